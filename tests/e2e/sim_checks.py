#!/usr/bin/python3
"""Checks of tof_sim itself: against mbpoll, an independent Modbus master,
and against raw frames written to its link.

usage: sim_checks.py --sim TOF_SIM [--poller IGNORED] [NAME ...]
       sim_checks.py --list
"""

import argparse
import collections
import os
import re
import select
import signal
import subprocess
import sys
import tempfile
import termios
import time
import tty

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_lib import Failure, Sim, check, crc16  # noqa: E402

CHECKS = {}


def named(name):
    def register(fn):
        CHECKS[name] = fn
        return fn
    return register


def with_crc(frame):
    crc = crc16(frame)
    return bytes(frame) + bytes([crc & 0xFF, crc >> 8])


def request(addr, fn=3, reg=0x34, count=1):
    return with_crc([addr, fn, reg >> 8, reg & 0xFF, count >> 8, count & 0xFF])


class Master:
    """A bare master on the simulator's link: raw writes, timed reads."""

    def __init__(self, link):
        self.fd = os.open(link, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(self.fd)
        termios.tcflush(self.fd, termios.TCIFLUSH)

    def ask(self, frame, quiet=0.05, limit=1.0):
        """Writes `frame`; returns [(seconds after the write, bytes), ...] read
        until `quiet` seconds pass with nothing new, or `limit` in all. The
        clock starts before the write: a stall of this process then makes an
        answer look later, never earlier, than the simulator sent it."""
        start = time.monotonic()
        os.write(self.fd, frame)
        got = []
        last = start
        while True:
            now = time.monotonic()
            wait = min(last + quiet, start + limit) - now
            if wait <= 0:
                return got
            ready, _, _ = select.select([self.fd], [], [], wait)
            if ready:
                data = os.read(self.fd, 512)
                last = time.monotonic()
                got.append((last - start, data))

    def close(self):
        os.close(self.fd)


def joined(parts):
    return b"".join(data for _, data in parts)


@named("mbpoll")
def mbpoll(ctx):
    """mbpoll, an independent master, reads the configured distances."""
    with Sim(ctx.sim, ["--sensor", "0x50=500", "--sensor", "0x20=100"]) as sim:
        run = subprocess.run(["mbpoll", "-m", "rtu", "-b", "115200", "-P", "none", "-a", "80,32",
                              "-0", "-r", "52", "-c", "1", "-1", sim.link],
                             capture_output=True, text=True, timeout=30, stdin=subprocess.DEVNULL)
    values = [line.split(":")[1].strip() for line in run.stdout.splitlines()
              if line.startswith("[52]:")]
    check(run.returncode == 0 and values == ["500", "100"],
          f"mbpoll exit {run.returncode}, values {values}:\n{run.stdout}{run.stderr}")


@named("bus_rules")
def bus_rules(ctx):
    """Which frames get which answer, as on a real bus."""
    cases = [
        # (what, bytes written, answer expected)
        ("a good request", request(0x50), with_crc([0x50, 3, 2, 0x01, 0xF4])),
        ("another address", request(0x51), b""),
        ("the broadcast address", request(0), b""),
        ("a bad CRC", request(0x50)[:-1] + b"\x00", b""),
        ("noise before a request", b"\x13\x00\xff" + request(0x20), with_crc([0x20, 3, 2, 0, 100])),
        ("another register", request(0x50, reg=0x35), with_crc([0x50, 0x83, 2])),
        ("two registers", request(0x50, count=2), with_crc([0x50, 0x83, 2])),
        ("another function", request(0x20, fn=4), with_crc([0x20, 0x84, 1])),
        ("a request in two writes", None, with_crc([0x50, 3, 2, 0x01, 0xF4])),
    ]
    with Sim(ctx.sim, ["--sensor", "0x50=500", "--sensor", "0x20=100"]) as sim:
        master = Master(sim.link)
        try:
            for what, frame, want in cases:
                if frame is None:
                    os.write(master.fd, request(0x50)[:3])
                    got = joined(master.ask(request(0x50)[3:]))
                else:
                    got = joined(master.ask(frame))
                check(got == want, f"{what}: answer {got.hex()}, expected {want.hex()}")
        finally:
            master.close()
        log = sim.log()
    ignored = [e["bytes"] for e in log if e["kind"] == "ignored"]
    check(ignored == [request(0x50)[:-1].hex() + "00", "1300ff"],
          f"ignored bytes in the log: {ignored}")


@named("frame_gap")
def frame_gap(ctx):
    """A request in two pieces 30 ms apart: lost with the default 2 ms frame
    gap (both pieces ignored), answered with --frame-gap 100."""
    good = with_crc([0x50, 3, 2, 0x01, 0xF4])
    for args, want in (([], b""), (["--frame-gap", "100"], good)):
        with Sim(ctx.sim, ["--sensor", "0x50=500"] + args) as sim:
            master = Master(sim.link)
            try:
                os.write(master.fd, request(0x50)[:3])
                time.sleep(0.03)
                got = joined(master.ask(request(0x50)[3:], quiet=0.15))
            finally:
                master.close()
            log = sim.log()
        check(got == want, f"{args or 'default'}: answer {got.hex()}, expected {want.hex()}")
        ignored = [e["bytes"] for e in log if e["kind"] == "ignored"]
        want_ignored = [request(0x50)[:3].hex(), request(0x50)[3:].hex()] if not want else []
        check(ignored == want_ignored, f"{args or 'default'}: ignored bytes in the log: {ignored}")


def mbpoll_run(link, args, values=()):
    """mbpoll once on `link`: its exit status and its output."""
    run = subprocess.run(["mbpoll", "-m", "rtu", "-b", "115200", "-P", "none", "-o", "0.3", "-1"] +
                         args + [link] + [str(v) for v in values],
                         capture_output=True, text=True, timeout=30, stdin=subprocess.DEVNULL)
    return run.returncode, run.stdout + run.stderr


@named("readdress")
def readdress(ctx):
    """A sensor moved by mbpoll's function-06 write to its address register:
    the echo, then answers at the new address only; bad writes get the
    exceptions a slave gives; SIGUSR1 plugs in a second sensor at the old
    address; two sensors at one address garble each other's answers."""
    args = ["--sensor", "0x50=321,addr-reg:0x0002", "--sensor", "0x50=400,unplugged",
            "--sensor", "0x21=7"]
    write = ["-a", "80", "-t", "4", "-0", "-r", "2"]
    read = ["-t", "4", "-0", "-r", "52", "-c", "1"]
    cases = [
        # (what, mbpoll arguments, values written, exit status, text in the output)
        ("another register", ["-a", "80", "-t", "4", "-0", "-r", "3"], [32], 1,
         "Illegal data address"),
        ("address 0", write, [0], 1, "Illegal data value"),
        ("address 248", write, [248], 1, "Illegal data value"),
        ("a sensor that takes no writes", ["-a", "33", "-t", "4", "-0", "-r", "2"], [32], 1,
         "Illegal function"),
        ("the still unmoved sensor", ["-a", "80"] + read, [], 0, "[52]: \t321"),
        ("the write of 32", write, [32], 0, "Written 1 references."),
        ("the new address", ["-a", "32"] + read, [], 0, "[52]: \t321"),
        ("the old address", ["-a", "80"] + read, [], 1, "Connection timed out"),
    ]
    with Sim(ctx.sim, args) as sim:
        for what, mb_args, values, status, text in cases:
            got, out = mbpoll_run(sim.link, mb_args, values)
            check(got == status and text in out,
                  f"{what}: mbpoll exit {got}, expected {status} and {text!r}:\n{out}")
        sim.proc.popen.send_signal(signal.SIGUSR1)
        deadline = time.monotonic() + 5
        while not any(e["kind"] == "plugged" for e in sim.log()) and time.monotonic() < deadline:
            time.sleep(0.02)
        got, out = mbpoll_run(sim.link, ["-a", "80,32"] + read)
        values = [line.split(":")[1].strip() for line in out.splitlines()
                  if line.startswith("[52]:")]
        check(got == 0 and values == ["400", "321"], f"after SIGUSR1: {values}:\n{out}")
        # Back to 0x50 beside the other: both answer every request at once.
        got, out = mbpoll_run(sim.link, ["-a", "32", "-t", "4", "-0", "-r", "2"], [80])
        check(got == 0, f"the write of 80: mbpoll exit {got}:\n{out}")
        master = Master(sim.link)
        try:
            got = joined(master.ask(request(0x50)))
        finally:
            master.close()
        want = bytes(a & b for a, b in zip(with_crc([0x50, 3, 2, 0x01, 0x90]),
                                           with_crc([0x50, 3, 2, 0x01, 0x41])))
        check(got == want, f"collision: {got.hex()}, expected {want.hex()}")
        log = sim.log()
    moves = [(e["from"], e["to"]) for e in log if e["kind"] == "moved"]
    check(moves == [("0x50", "0x20"), ("0x20", "0x50")], f"moves in the log: {moves}")
    plugged = [e["addr"] for e in log if e["kind"] == "plugged"]
    check(plugged == ["0x50"], f"plugged in the log: {plugged}")
    kinds = [e["fault"] for e in log if e["kind"] == "ans"]
    check(kinds == ["exception"] * 4 + ["none", "write", "none", "none", "none", "write",
                                        "collision"], f"answers in the log: {kinds}")


# Fault: what the answer to a read of 0x50 (distance 500) must be. Each entry
# is a list of (bytes, earliest arrival in s, latest arrival in s).
GOOD = with_crc([0x50, 3, 2, 0x01, 0xF4])
FAULT_BYTES = {
    "ok": [(GOOD, 0, 0.02)],
    "silent": [],
    "late": [(GOOD[:3], 0, 0.02), (GOOD[3:], 0.028, 0.2)],
    "late:100": [(GOOD[:3], 0, 0.02), (GOOD[3:], 0.098, 0.3)],
    "delay": [(GOOD, 0.028, 0.2)],
    "delay:60": [(GOOD, 0.058, 0.25)],
    "crc": [(GOOD[:6] + bytes([GOOD[6] ^ 0xFF]), 0, 0.02)],
    "addr": [(with_crc([0x51, 3, 2, 0x01, 0xF4]), 0, 0.02)],
    "addr:0x20": [(with_crc([0x20, 3, 2, 0x01, 0xF4]), 0, 0.02)],
    "count": [(with_crc([0x50, 3, 255, 0x01, 0xF4]), 0, 0.02)],
    "count:4": [(with_crc([0x50, 3, 4, 0x01, 0xF4]), 0, 0.02)],
    "short": [(GOOD[:4], 0, 0.02)],
    "short:1": [(GOOD[:1], 0, 0.02)],
}


@named("fault_bytes")
def fault_bytes(ctx):
    """Every fault kind puts on the line what --help says, at the time it says;
    the script runs poll by poll and ends in correct answers."""
    script = ",".join(FAULT_BYTES) + ",garbage:9,garbage"
    with Sim(ctx.sim, ["--sensor", "0x50=500", "--fault", f"0x50={script}"]) as sim:
        master = Master(sim.link)
        try:
            for fault, want in FAULT_BYTES.items():
                got = master.ask(request(0x50), quiet=0.15)
                check(len(got) == len(want), f"{fault}: got parts {got}, expected {want}")
                for (t, data), (bytes_, earliest, latest) in zip(got, want):
                    check(data == bytes_ and earliest <= t <= latest,
                          f"{fault}: got {data.hex()} after {t:.3f} s, expected {bytes_.hex()} "
                          f"after {earliest}..{latest} s")
            for n in (9, 7):
                got = joined(master.ask(request(0x50)))
                check(len(got) == n, f"garbage: {len(got)} bytes, expected {n}")
            got = joined(master.ask(request(0x50)))
            check(got == GOOD, f"after the script: {got.hex()}")
        finally:
            master.close()
        faults = [e["fault"] for e in sim.log() if e["kind"] == "ans"]
    want = ["none", "silent", "late:30", "late:100", "delay:30", "delay:60", "crc", "addr:81",
            "addr:32", "count:255", "count:4", "short:4", "short:1", "garbage:9", "garbage:7",
            "none"]
    check(faults == want, f"faults in the log: {faults}")


@named("random_faults")
def random_faults(ctx):
    """--random-faults: about the given share of answers is faulty, every kind
    turns up, the same seed gives the same answers, and the log tells each
    valid reading and how soon it was complete."""
    runs = []
    for seed in ("7", "7", "8"):
        args = ["--sensor", "0x50=step:1:1", "--random-faults", "40", "--seed", seed]
        with Sim(ctx.sim, args) as sim:
            master = Master(sim.link)
            try:
                for _ in range(150):
                    os.write(master.fd, request(0x50))
                    time.sleep(0.002)
                time.sleep(0.2)  # the delayed answers
            finally:
                master.close()
            # In request order: delayed answers are logged when they go out.
            runs.append(sorted((e for e in sim.log() if e["kind"] == "ans"),
                               key=lambda e: int(e["n"])))
    first = runs[0]
    check(len(first) == 150, f"{len(first)} answers logged for 150 requests")
    kinds = collections.Counter(a["fault"].split(":")[0] for run in runs for a in run)
    faulty = 450 - kinds["none"]
    check(130 <= faulty <= 230, f"{faulty} of 450 answers faulty with 40 %")
    check(set(kinds) == {"none", "silent", "late", "delay", "crc", "addr", "count", "short",
                         "garbage"}, f"fault kinds seen: {dict(kinds)}")
    strip = [[(a["fault"], a["bytes"]) for a in run] for run in runs]
    check(strip[0] == strip[1], "the same seed gave other answers")
    check(strip[0] != strip[2], "another seed gave the same answers")
    valid = [a for a in first if a["fault"] == "none"]
    for a in valid:
        dist = int(a["dist"])
        check(a["bytes"] == with_crc([0x50, 3, 2, dist >> 8, dist & 0xFF]).hex() and
              dist == int(a["poll"]), f"a valid answer's log line does not add up: {a}")
    # Valid answers go out at once, the delaying faults' 30 ms later. A busy
    # machine may hold the simulator back now and then (7.6 ms seen beside
    # the other stages), so most of them, not each, within 5 ms.
    sent = sorted(float(a["sent"]) for a in valid)
    check(sent and sent[len(sent) // 2] < 0.005,
          f"valid answers sent {sent[len(sent) // 2]:.4f} s after their request at the median")
    for a in first:
        if a["fault"].startswith(("late", "delay")):
            check(float(a["sent"]) >= 0.029, f"a delayed answer was complete early: {a}")


@named("moving")
def moving(ctx):
    """A ramp moves within its bounds, and so does a wave."""
    args = ["--sensor", "0x50=ramp:100:900:2", "--sensor", "0x20=wave:500:100:2"]
    with Sim(ctx.sim, args) as sim:
        master = Master(sim.link)
        try:
            ramp, wave = [], []
            for _ in range(8):
                for addr, seen in ((0x50, ramp), (0x20, wave)):
                    got = joined(master.ask(request(addr), quiet=0.01))
                    check(len(got) == 7, f"no answer from {addr:#x}: {got!r}")
                    seen.append(got[3] << 8 | got[4])
                time.sleep(0.1)
        finally:
            master.close()
    check(all(100 <= v <= 900 for v in ramp) and len(set(ramp)) >= 6, f"ramp: {ramp}")
    check(all(400 <= v <= 600 for v in wave) and len(set(wave)) >= 4, f"wave: {wave}")


@named("signals")
def signals(ctx):
    """SIGINT, SIGTERM and SIGHUP end it at once with status 0 and no link left,
    also while a master holds the link open and after one went away."""
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        with Sim(ctx.sim, ["--sensor", "0x50=500"]) as sim:
            master = Master(sim.link)
            check(joined(master.ask(request(0x50))) == GOOD, "no answer")
            master.close()
            master = Master(sim.link)  # a second master after the first left
            check(joined(master.ask(request(0x50))) == GOOD, "no answer after a reopen")
            status = sim.proc.stop(sig, timeout=3)
            master.close()
            sim.status = status
            check(status == 0, f"status {status} after signal {sig}")
            check(not os.path.lexists(sim.link), f"link left after signal {sig}")


@named("bad_arguments")
def bad_arguments(ctx):
    """A bad command line: a clear message naming the problem, status 2, no link."""
    cases = [
        ([], "--link"),
        (["--link", "L"], "--sensor"),
        (["--link", "L", "--sensor", "0x50"], "0x50"),
        (["--link", "L", "--sensor", "0=5"], "0=5"),
        (["--link", "L", "--sensor", "248=5"], "248=5"),
        (["--link", "L", "--sensor", "0x50=65536"], "0x50=65536"),
        (["--link", "L", "--sensor", "0x50=-1"], "0x50=-1"),
        (["--link", "L", "--sensor", "0x50=wave:1:2"], "wave"),
        (["--link", "L", "--sensor", "0x50=1", "--sensor", "80=2"], "twice"),
        (["--link", "L", "--sensor", "0x50=1,unplugged", "--sensor", "80=2,unplugged",
          "--fault", "80=crc"], "more than one"),
        (["--link", "L", "--sensor", "0x50=1,addr-reg"], "addr-reg"),
        (["--link", "L", "--sensor", "0x50=1,addr-reg:65536"], "addr-reg:65536"),
        (["--link", "L", "--sensor", "0x50=1,addr-reg:1,addr-reg:2"], "addr-reg:2"),
        (["--link", "L", "--sensor", "0x50=1,unplugged,unplugged"], "each once"),
        (["--link", "L", "--sensor", "0x50=1,"], "0x50=1,"),
        (["--link", "L", "--sensor", "0x50=1", "--fault", "0x20=crc"], "0x20=crc"),
        (["--link", "L", "--sensor", "0x50=1", "--fault", "0x50=melt"], "melt"),
        (["--link", "L", "--sensor", "0x50=1", "--fault", "0x50=crc:3"], "crc:3"),
        (["--link", "L", "--sensor", "0x50=1", "--fault", "0x50=short:7"], "short:7"),
        (["--link", "L", "--sensor", "0x50=1", "--fault", "0x50=silent*,ok"], "silent*"),
        (["--link", "L", "--sensor", "0x50=1", "--random-faults", "101"], "101"),
        (["--link", "L", "--sensor", "0x50=1", "--seed", "x"], "x"),
        (["--link", "L", "--sensor", "0x50=1", "--frame-gap", "0"], "--frame-gap '0'"),
        (["--link", "L", "--sensor", "0x50=1", "--frame-gap", "1001"], "1001"),
        (["--link", "L", "--sensor", "0x50=1", "--bogus"], "--bogus"),
        (["--link", "L", "--sensor", "0x50=1", "extra"], "extra"),
    ]
    with tempfile.TemporaryDirectory() as tmp:
        for args, named_in_error in cases:
            run = subprocess.run([ctx.sim] + args, capture_output=True, text=True, cwd=tmp,
                                 timeout=10, stdin=subprocess.DEVNULL)
            check(run.returncode == 2 and named_in_error in run.stderr and
                  run.stderr.startswith("tof_sim: "),
                  f"{args}: status {run.returncode}, stderr {run.stderr!r}")
            check(os.listdir(tmp) == [], f"{args} left files: {os.listdir(tmp)}")
        with open(os.path.join(tmp, "L"), "w"):
            pass  # a plain file where the link should go is not replaced
        run = subprocess.run([ctx.sim, "--link", "L", "--sensor", "0x50=1"], capture_output=True,
                             text=True, cwd=tmp, timeout=10, stdin=subprocess.DEVNULL)
        check(run.returncode == 1 and "not a symlink" in run.stderr and
              os.path.isfile(os.path.join(tmp, "L")), f"plain file at the link: {run.stderr!r}")
    run = subprocess.run([ctx.sim, "--help"], capture_output=True, text=True, timeout=10)
    check(run.returncode == 0 and "--fault ADDR=SCRIPT" in run.stdout and "man tof_sim" in run.stdout
          and "--version" in run.stdout, "--help does not sum up the options and point to tof_sim(1)")
    # The installed version, as the packages' version is the project's.
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "CMakeLists.txt"),
              encoding="utf-8") as f:
        version = re.search(r"project\(tof_poll VERSION (\S+)", f.read()).group(1)
    run = subprocess.run([ctx.sim, "--version"], capture_output=True, text=True, timeout=10,
                         stdin=subprocess.DEVNULL)
    check(run.returncode == 0 and run.stdout == f"tof_sim {version}\n" and not run.stderr,
          f"--version: status {run.returncode}, said {run.stdout!r} {run.stderr!r}")


def hold_time():
    """The master keeps its timing on a busy machine where it may (root, or
    an RLIMIT_RTPRIO): SCHED_FIFO, as tof_sim runs (e2e_lib.Sim)."""
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(10))
    except OSError:
        pass


def main():
    hold_time()
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sim", help="path of tof_sim")
    parser.add_argument("--poller", help="not used; accepted like scenarios.py")
    parser.add_argument("--list", action="store_true", help="print the check names")
    parser.add_argument("names", nargs="*", help="checks to run (default: all)")
    ctx = parser.parse_args()
    if ctx.list:
        print("\n".join(CHECKS))
        return 0
    if not ctx.sim:
        parser.error("--sim is required")
    ctx.sim = os.path.abspath(ctx.sim)  # some checks run it in a temporary folder
    failed = []
    for name in ctx.names or CHECKS:
        if name not in CHECKS:
            parser.error(f"unknown check {name}")
        try:
            CHECKS[name](ctx)
            print(f"PASS {name}")
        except (Failure, OSError, subprocess.SubprocessError) as e:
            print(f"FAIL {name}: {e}")
            failed.append(name)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
