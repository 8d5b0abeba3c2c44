#!/usr/bin/python3
"""End-to-end scenarios: the poller, run as a program, against tof_sim.

usage: scenarios.py --sim TOF_SIM --poller 'COMMAND' [NAME ...]
       scenarios.py --list

COMMAND is split like a shell line and run in a fresh temporary folder that
holds the simulator's link under the name serial0 (tof_poll_sim opens that).
Runs the named scenarios, all when none is named; exit status 0 only when all
of them pass.
"""

import argparse
import os
import shlex
import signal
import statistics
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_lib import Failure, Proc, Sim, check  # noqa: E402

OK = b"ok\r\n"
READ_50 = "Tof id:0x50 dist:500mm"
READ_20 = "Tof id:0x20 dist:100mm"
NORMAL = ["--sensor", "0x50=500", "--sensor", "0x20=100"]
REQ_50 = "500300340001c845"
REQ_20 = "200300340001c375"

# The poller's own pauses, and loose bounds around them: CI machines may be
# slow and loaded, so a check only tells "about 10 ms" from "at least 100 ms".
NO_PAUSE_MAX_S = 0.080
PAUSE_MIN_S = 0.095

SCENARIOS = {}


def scenario(name):
    def register(fn):
        SCENARIOS[name] = fn
        return fn
    return register


def cycles(out):
    """The complete poll cycles in `out` (after "ok"), each a list of lines
    without their "\\r\\n". Checks that every line ends in "\\r\\n"."""
    check(out.startswith(OK), f"output does not start with ok\\r\\n: {out[:40]!r}")
    body = out[len(OK):]
    lines = body.split(b"\r\n")
    lines.pop()  # after the last "\r\n": an unfinished line or nothing
    for line in lines:
        check(b"\r" not in line and b"\n" not in line,
              f"line {line!r} does not end in a single \\r\\n")
    done, current = [], []
    for line in lines:
        if line == b"":
            done.append(current)
            current = []
        else:
            current.append(line.decode("ascii"))
    return done


def has_cycles(n):
    return lambda out: out.startswith(OK) and out.count(b"\r\n\r\n") >= n


def requests(log):
    return [e for e in log if e["kind"] == "req"]


def answers(log):
    return [e for e in log if e["kind"] == "ans"]


def run_poller(ctx, sim, n_cycles):
    """Runs the poller until it has printed `n_cycles` cycles, then stops it
    with SIGTERM. Returns the cycles."""
    poller = Proc(ctx.poller, sim.dir)
    try:
        out = poller.read_until(has_cycles(n_cycles), 2 + 1.5 * n_cycles)
    finally:
        status = poller.stop(signal.SIGTERM)
    check(status == -signal.SIGTERM, f"poller ended with {status}, not by SIGTERM")
    return cycles(out)[:n_cycles]


def request_gaps(log, first, second):
    """Seconds from each request to `first` to the request right after it, if
    that one goes to `second`."""
    reqs = requests(log)
    return [b["t"] - a["t"] for a, b in zip(reqs, reqs[1:])
            if a["bytes"] == first and b["bytes"] == second]


@scenario("normal")
def normal(ctx):
    """Exact bytes, "ok" first, table order, the empty line; requests on the
    wire; the 100 ms pause after a reading and the cycle period."""
    with Sim(ctx.sim, NORMAL) as sim:
        poller = Proc(ctx.poller, sim.dir)
        try:
            out = poller.read_until(has_cycles(3), 8)
        finally:
            poller.stop()
        log = sim.log()
    cycle = f"{READ_50}\r\n{READ_20}\r\n\r\n".encode()
    check(out.startswith(OK + cycle * 3), f"output is not ok and 3 normal cycles: {out!r}")
    wire = [e["bytes"] for e in requests(log)][:6]
    check(wire == [REQ_50, REQ_20] * 3, f"requests on the wire: {wire}")
    gaps = request_gaps(log, REQ_50, REQ_20)
    check(gaps and min(gaps) >= PAUSE_MIN_S, f"no 100 ms pause after a reading: {gaps}")
    periods = [b["t"] - a["t"] for a, b in zip(requests(log)[0::2], requests(log)[2::2])]
    check(0.70 <= statistics.median(periods) <= 1.0,
          f"cycle period {statistics.median(periods):.3f} s, about 0.72 s expected")


@scenario("max_distance")
def max_distance(ctx):
    """65535 prints as such, never negative; so does 32768 (the sign bit)."""
    with Sim(ctx.sim, ["--sensor", "0x50=65535", "--sensor", "0x20=32768"]) as sim:
        got = run_poller(ctx, sim, 2)
    want = [["Tof id:0x50 dist:65535mm", "Tof id:0x20 dist:32768mm"]] * 2
    check(got == want, f"cycles {got}, expected {want}")


@scenario("silent")
def silent(ctx):
    """A sensor that is not on the bus: no line for it, and no 100 ms pause
    after its poll."""
    with Sim(ctx.sim, ["--sensor", "0x20=100"]) as sim:
        got = run_poller(ctx, sim, 3)
        log = sim.log()
    check(got == [[READ_20]] * 3, f"cycles {got}")
    check(answers(log) and all(a["addr"] == "0x20" for a in answers(log)),
          "the simulator answered for 0x50")
    gaps = request_gaps(log, REQ_50, REQ_20)
    check(len(gaps) >= 3 and max(gaps) <= NO_PAUSE_MAX_S,
          f"0x50 -> 0x20 request gaps {gaps}: a pause after a silent sensor")


@scenario("silent_both")
def silent_both(ctx):
    """Neither sensor answers: only empty lines, one per cycle of about 520 ms."""
    with Sim(ctx.sim, ["--sensor", "0x21=100"]) as sim:
        got = run_poller(ctx, sim, 3)
        log = sim.log()
    check(got == [[]] * 3, f"cycles {got}")
    starts = [e["t"] for e in requests(log) if e["bytes"] == REQ_50]
    periods = [b - a for a, b in zip(starts, starts[1:])]
    check(periods and 0.50 <= statistics.median(periods) <= 0.70,
          f"cycle periods {periods}: about 0.52 s expected")


# Faults of sensor 0x50 in cycle 2 (between two good cycles): the lines that
# cycle shows before the 0x20 reading, and whether the poller pauses 100 ms.
FAULT_CASES = {
    "bad_crc": ("crc", ["modbus crc error!"], True),
    "wrong_address": ("addr", ["modbus id error!"], True),
    "wrong_address_other_sensor": ("addr:0x20", ["modbus id error!"], True),
    "oversized_count": ("count", ["modbus length error!"], True),
    "count_slightly_large": ("count:4", ["modbus length error!"], True),
    "short": ("short:6", [], False),
    "late": ("late", [], False),
    "delayed": ("delay", [], False),
    "garbage": ("garbage:12", None, True),  # the message depends on the bytes
}


def fault_scenario(name, fault, want_lines, pause):
    def run(ctx):
        args = NORMAL + ["--fault", f"0x50=ok,{fault},ok*"]
        with Sim(ctx.sim, args) as sim:
            got = run_poller(ctx, sim, 3)
            log = sim.log()
        faulty = [a for a in answers(log) if a["addr"] == "0x50" and a["poll"] == "2"]
        check(faulty and not faulty[0]["fault"].startswith("none"),
              f"the simulator did not apply {fault}: {faulty}")
        lines = want_lines
        if lines is None:  # garbage: an id error unless it starts with the address
            first = faulty[0]["bytes"][:2]
            lines = ["modbus id error!"] if first != "50" else got[1][:1]
            check(got[1][:1] and got[1][0].startswith("modbus "), f"no error line: {got[1]}")
        want = [[READ_50, READ_20], lines + [READ_20], [READ_50, READ_20]]
        check(got == want, f"cycles {got}, expected {want}")
        gap = request_gaps(log, REQ_50, REQ_20)[1]
        if pause:
            check(gap >= PAUSE_MIN_S, f"no 100 ms pause after a rejected answer ({gap:.3f} s)")
        else:
            check(gap <= NO_PAUSE_MAX_S, f"a pause after an incomplete answer ({gap:.3f} s)")
    run.__doc__ = f"Fault {fault} on one poll of 0x50, then recovery."
    return run


for _name, (_fault, _lines, _pause) in FAULT_CASES.items():
    scenario(_name)(fault_scenario(_name, _fault, _lines, _pause))


@scenario("late_tail")
def late_tail(ctx):
    """Both answers of a cycle late, the tail of 0x50's arriving within the
    response wait for 0x20: the read for 0x20 then holds 0x20's first part
    and 0x50's tail, which the CRC check rejects; no reading comes from the
    mix, and the next cycle is clean again."""
    args = NORMAL + ["--fault", "0x50=ok,late:15,ok*", "--fault", "0x20=ok,late:40,ok*"]
    with Sim(ctx.sim, args) as sim:
        got = run_poller(ctx, sim, 3)
        log = sim.log()
    check(got[0] == [READ_50, READ_20] and got[2] == [READ_50, READ_20],
          f"cycles 1 and 3 are not normal: {got}")
    # Where the tail fell: before the poller's flush or after its read for
    # 0x20 (it is dropped), or in the 10 ms wait for 0x20. Near the edges
    # both outcomes are right. The log times the request when the simulator
    # reads it, after the poller's flush: a tail sent just around then may
    # come after the flush but before 0x20's first bytes, and the read for
    # 0x20 then starts with 0x50's tail.
    req_20 = [e["t"] for e in requests(log) if e["bytes"] == REQ_20][1]
    tail = [a["t"] for a in answers(log) if a["addr"] == "0x50" and a["poll"] == "2"][0]
    outcomes = []
    if tail < req_20 + 0.002 or tail > req_20 + 0.008:
        outcomes.append([])
    if req_20 - 0.002 < tail < req_20 + 0.012:
        outcomes.append(["modbus crc error!"])
    if req_20 - 0.002 < tail < req_20 + 0.002:
        outcomes.append(["modbus id error!"])
    check(got[1] in outcomes, f"cycle 2 is {got[1]}, expected one of {outcomes} "
          f"(tail {tail - req_20:+.4f} s from the request to 0x20)")


@scenario("pipe_sigterm")
def pipe_sigterm(ctx):
    """Standard output is a pipe; SIGTERM at an arbitrary moment loses no
    reading line: every answer the simulator sent, except one the poller may
    not have read yet, shows up, whole, in order."""
    args = ["--sensor", "0x50=step:1:1", "--sensor", "0x20=step:1000:1"]
    for wait_s in (1.9, 2.37):
        with Sim(ctx.sim, args) as sim:
            poller = Proc(ctx.poller, sim.dir)
            try:
                poller.read_until(lambda out: out.startswith(OK), 5)
                time.sleep(wait_s)  # meanwhile its lines wait in the pipe
            finally:
                status = poller.stop(signal.SIGTERM)
            log = sim.log()
        out = poller.out
        check(status == -signal.SIGTERM, f"poller ended with {status}")
        check(out.endswith(b"\r\n"), f"output ends in a partial line: {out[-30:]!r}")
        printed = [line for line in out[len(OK):].decode("ascii").split("\r\n") if line]
        sent = [f"Tof id:{int(a['addr'], 16):#x} dist:{a['dist']}mm"
                for a in answers(log) if a["fault"] == "none"]
        check(printed in (sent, sent[:-1]) and len(printed) >= 4,
              f"after {wait_s} s: printed {printed}, the simulator sent {sent}")


@scenario("restart")
def restart(ctx):
    """The simulator outlives the poller: a second poller run works as the first."""
    with Sim(ctx.sim, NORMAL) as sim:
        for _ in range(2):
            got = run_poller(ctx, sim, 2)
            check(got == [[READ_50, READ_20]] * 2, f"cycles {got}")
        check(sim.proc.popen.poll() is None, "tof_sim ended when the poller did")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sim", help="path of tof_sim")
    parser.add_argument("--poller", help="the poller's command line")
    parser.add_argument("--list", action="store_true", help="print the scenario names")
    parser.add_argument("names", nargs="*", help="scenarios to run (default: all)")
    ctx = parser.parse_args()
    if ctx.list:
        print("\n".join(SCENARIOS))
        return 0
    if not ctx.sim or not ctx.poller:
        parser.error("--sim and --poller are required")
    unknown = [n for n in ctx.names if n not in SCENARIOS]
    if unknown:
        parser.error(f"unknown scenarios: {' '.join(unknown)}")
    # Both run in temporary folders: paths relative to here must not break.
    ctx.sim = os.path.abspath(ctx.sim)
    ctx.poller = shlex.split(ctx.poller)
    if "/" in ctx.poller[0]:
        ctx.poller[0] = os.path.abspath(ctx.poller[0])
    failed = []
    for name in ctx.names or SCENARIOS:
        try:
            SCENARIOS[name](ctx)
            print(f"PASS {name}")
        except (Failure, OSError) as e:
            print(f"FAIL {name}: {e}")
            failed.append(name)
    if failed:
        print(f"{len(failed)} scenario(s) failed: {' '.join(failed)}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
