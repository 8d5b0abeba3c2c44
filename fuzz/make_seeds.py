#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets from the known frames.

Run from anywhere: python3 fuzz/make_seeds.py. The files it writes are
committed; rerun it after changing a frame here.
"""
import pathlib


def crc16(data: bytes) -> bytes:
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return bytes([crc & 0xFF, crc >> 8])


def answer(addr: int, data: bytes) -> bytes:
    body = bytes([addr, 0x03, len(data)]) + data
    return body + crc16(body)


FRAMES = {
    "answer_0x50_500": answer(0x50, bytes([0x01, 0xF4])),
    "answer_0x20_100": answer(0x20, bytes([0x00, 0x64])),
    "answer_0x50_65535": answer(0x50, bytes([0xFF, 0xFF])),
    "answer_0x20_0": answer(0x20, bytes([0x00, 0x00])),
    "count_0": answer(0x50, b"") + b"\x00\x00",
    "count_1": answer(0x50, b"\x07") + b"\x00",
    "count_3_too_long": answer(0x50, b"\x01\x02\x03"),
    "count_255": bytes([0x50, 0x03, 0xFF, 0x01, 0xF4, 0x45, 0x9F]),
    "bad_crc": bytes([0x50, 0x03, 0x02, 0x01, 0xF5, 0x45, 0x9F]),
    "other_sensor": answer(0x20, bytes([0x01, 0xF4])),
    "exception": b"\x50\x83\x02" + crc16(b"\x50\x83\x02") + b"\x00\x00",
    "request_echo": bytes.fromhex("50030034 0001C845"),
    "late_tail_then_answer": bytes.fromhex("459f") + answer(0x20, bytes([0x00, 0x64]))[:5],
    "short_6": answer(0x50, bytes([0x01, 0xF4]))[:6],
}

# fuzz_data_manage: address, destination size, frame (0 to 16 bytes).
# fuzz_receive: sensor pick (bit 0: 0x50 or 0x20), then 7 bytes.
TARGETS = {
    "fuzz_data_manage": lambda addr, frame: bytes([addr, 2]) + frame[:16],
    "fuzz_receive": lambda addr, frame: bytes([0 if addr == 0x50 else 1])
    + (frame + bytes(7))[:7],
}


def main() -> None:
    root = pathlib.Path(__file__).resolve().parent / "corpus"
    for target, make in TARGETS.items():
        folder = root / target
        folder.mkdir(parents=True, exist_ok=True)
        for name, frame in FRAMES.items():
            for addr in (0x50, 0x20):
                (folder / f"{name}.poll_{addr:02x}").write_bytes(make(addr, frame))
    # Lengths 0 to 16 for the decoder, the answer padded with line noise.
    longest = answer(0x50, bytes([0x01, 0xF4])) + bytes(range(0xF0, 0xF9))
    for length in range(17):
        frame = longest[:length]
        (root / "fuzz_data_manage" / f"length_{length:02d}").write_bytes(bytes([0x50, 2]) + frame)


if __name__ == "__main__":
    main()
