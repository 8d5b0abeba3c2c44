"""tof_poll against pymodbus, an independent Modbus RTU slave, over a socat
pty pair. Checks the bytes on the wire in both directions, from socat's hex
dump, and the lines printed.

pymodbus keeps no time for us: on a busy machine an answer may come after
the poller's 10 ms, which costs that poll its reading, as the poller
promises. socat's dump says when each frame passed, so a cycle with an
answer later than LATE (or one that follows it, where the late bytes may
spill) is only held to the promise: its lines are readings of the slave's
values or error lines, never another value. Every other cycle is exact, and
the poller runs until CYCLES of them, within a bound.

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
LATE = 0.005  # seconds from a request to its answer, past which its poll is touched
READINGS = {b"Tof id:0x50 dist:500mm", b"Tof id:0x20 dist:100mm"}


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
    for direction, _, data in chunks(dump):
        sent[direction] += data
    return sent


def chunks(dump):
    """socat -x's transfers in order: (direction, seconds of the day, bytes)."""
    out = []
    for line in dump.splitlines():
        head = re.match(r"^([<>]) \d{4}/\d\d/\d\d (\d\d):(\d\d):(\d\d\.\d+)", line)
        if head:
            h, m, sec = int(head.group(2)), int(head.group(3)), float(head.group(4))
            out.append((head.group(1), h * 3600 + m * 60 + sec, bytearray()))
        elif out and re.fullmatch(r"\s*([0-9a-f]{2}\s*)+", line):
            out[-1][2].extend(bytes.fromhex(line))
    return out


def touched_polls(dump):
    """The polls (0, 1, 2, ... in the order of the requests) whose answer
    came later than LATE after the request, or not before the next one."""
    touched, at, n = set(), None, -1
    for direction, t, data in chunks(dump):
        if direction == ">":
            if at is not None:
                touched.add(n)  # no answer before the next request
            n += len(data) // 8
            at = t
        elif at is not None:
            if t - at > LATE:
                touched.add(n)
            at = None
    return touched


def judge(printed, touched):
    """The exact cycles of printed, or the first line that breaks the
    poller's promise (AssertionError)."""
    assert printed.startswith(b"ok\r\n"), f"printed {printed!r}"
    cycles = printed[4:].split(b"\r\n\r\n")[:-1]
    exact = 0
    for k, cycle in enumerate(cycles):
        # A late answer may spill into the poll after it, the next cycle's first.
        if not touched & {2 * k - 1, 2 * k, 2 * k + 1}:
            assert cycle + b"\r\n\r\n" == CYCLE, f"cycle {k + 1}, untouched by a late answer: {cycle!r}"
            exact += 1
        for line in cycle.split(b"\r\n"):
            assert line in READINGS or line.endswith(b"error!"), f"cycle {k + 1}: {line!r}"
    return exact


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
            def printed():
                with open(out_path, "rb") as f:
                    return f.read()

            def enough():
                with open(dump_path) as f:
                    touched = touched_polls(f.read())
                try:
                    return judge(printed(), touched) >= CYCLES
                except AssertionError:
                    return False  # judged again, to say why, once it ended

            wait_for(enough, 20)
            tof.send_signal(signal.SIGTERM)
            tof.wait(5)
            got = printed()
        finally:
            for p in reversed(procs):
                if p.poll() is None:
                    p.terminate()
                    try:
                        p.wait(5)
                    except subprocess.TimeoutExpired:
                        p.kill()
        with open(dump_path) as f:
            dump = f.read()
        wire = wire_bytes(dump)
        touched = touched_polls(dump)
        exact = judge(got, touched)
        assert exact >= CYCLES, f"{exact} exact cycles, {CYCLES} wanted: printed {got!r}"
        polls = len(wire[">"]) // 8
        assert wire[">"] == REQUESTS * (polls // 2) + REQUESTS[:8] * (polls % 2), \
            f"poller sent {wire['>'].hex(' ')}"
        assert wire["<"].startswith(ANSWERS * CYCLES), f"slave sent {wire['<'].hex(' ')}"
    print(f"pymodbus peer: {exact} exact cycles ({len(touched)} polls touched by a late answer), "
          "frames and lines exact")


if __name__ == "__main__":
    try:
        main()
    except AssertionError as e:
        print(f"FAIL: {e}", file=sys.stderr)
        sys.exit(1)
