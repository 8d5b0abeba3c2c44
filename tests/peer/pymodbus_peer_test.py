"""tof_poll against pymodbus, an independent Modbus RTU slave, over a socat
pty pair. Checks the bytes on the wire in both directions, from socat's hex
dump, and the lines printed.

usage: pymodbus_peer_test.py TOF_POLL_SIM
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"  # Debian's, which has python3-pymodbus

REQUESTS = bytes.fromhex("50 03 00 34 00 01 C8 45" "20 03 00 34 00 01 C3 75")
ANSWERS = bytes.fromhex("50 03 02 01 F4 45 9F" "20 03 02 00 64 05 A8")
CYCLE = b"Tof id:0x50 dist:500mm\r\nTof id:0x20 dist:100mm\r\n\r\n"
CYCLES = 3


def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


def wire_bytes(dump):
    """Bytes per direction from socat -x: '>' left to right, '<' right to left."""
    sent = {">": bytearray(), "<": bytearray()}
    direction = None
    for line in dump.splitlines():
        head = re.match(r"^([<>]) \d{4}/", line)
        if head:
            direction = head.group(1)
        elif direction and re.fullmatch(r"\s*([0-9a-f]{2}\s*)+", line):
            sent[direction] += bytes.fromhex(line)
    return sent


def main():
    poller = os.path.abspath(sys.argv[1])
    procs = []
    with tempfile.TemporaryDirectory(prefix="tof-peer-") as tmp:
        link, port = os.path.join(tmp, "serial0"), os.path.join(tmp, "slave")
        dump_path = os.path.join(tmp, "socat.log")
        try:
            with open(dump_path, "w") as dump:
                procs.append(subprocess.Popen(
                    ["socat", "-x", f"pty,raw,echo=0,link={link}",
                     f"pty,raw,echo=0,link={port}"], stderr=dump))
            assert wait_for(lambda: os.path.exists(link) and os.path.exists(port), 5), \
                "socat made no pty pair"
            slave = subprocess.Popen([PYTHON, os.path.join(HERE, "pymodbus_slave.py"), port,
                                      "500", "100"], stderr=subprocess.PIPE)
            procs.append(slave)
            time.sleep(1.0)  # let the server open its port
            assert slave.poll() is None, slave.stderr.read().decode()

            out_path = os.path.join(tmp, "out")
            with open(out_path, "wb") as out:
                tof = subprocess.Popen([poller], cwd=tmp, stdin=subprocess.DEVNULL, stdout=out,
                                       stderr=subprocess.DEVNULL)
            procs.append(tof)
            expected = b"ok\r\n" + CYCLE * CYCLES

            def printed():
                with open(out_path, "rb") as f:
                    return f.read()

            wait_for(lambda: len(printed()) >= len(expected), 10)
            tof.send_signal(signal.SIGTERM)
            tof.wait(5)
            got = printed()
            assert got.startswith(expected), f"printed {got!r}"
        finally:
            for p in reversed(procs):
                if p.poll() is None:
                    p.terminate()
                    try:
                        p.wait(5)
                    except subprocess.TimeoutExpired:
                        p.kill()
        with open(dump_path) as f:
            wire = wire_bytes(f.read())
        assert wire[">"].startswith(REQUESTS * CYCLES), f"poller sent {wire['>'].hex(' ')}"
        assert wire["<"].startswith(ANSWERS * CYCLES), f"slave sent {wire['<'].hex(' ')}"
    print(f"pymodbus peer: {CYCLES} cycles, frames and lines exact")


if __name__ == "__main__":
    try:
        main()
    except AssertionError as e:
        print(f"FAIL: {e}", file=sys.stderr)
        sys.exit(1)
