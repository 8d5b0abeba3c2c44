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
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_lib  # noqa: E402
import judge  # noqa: E402
from e2e_lib import Failure, Proc, Sim, check  # noqa: E402
from stall import Staller  # noqa: E402

OK = b"ok\r\n"
READ_50 = "Tof id:0x50 dist:500mm"
READ_20 = "Tof id:0x20 dist:100mm"
NORMAL = ["--sensor", "0x50=500", "--sensor", "0x20=100"]
# Every reading differs from the one before: a reading printed twice, or
# held over a missed answer, shows.
STEPS = ["--sensor", "0x50=step:500:1", "--sensor", "0x20=step:100:1"]
REQ_50 = "500300340001c845"
REQ_20 = "200300340001c375"
# Cycles a run may print beyond the exact ones it wants, for those a stall cost.
EXTRA_CYCLES = 12

SCENARIOS = {}


def scenario(name):
    def register(fn):
        SCENARIOS[name] = fn
        return fn
    return register


def has_cycles(n):
    return lambda out: out.startswith(OK) and out.count(b"\r\n\r\n") >= n


def requests(log):
    return [e for e in log if e["kind"] == "req"]


def answers(log):
    return [e for e in log if e["kind"] == "ans"]


def stalls():
    return e2e_lib.STALLER.stalls() if e2e_lib.STALLER is not None else []


def run_judged(ctx, sim, clean, since=0):
    """Runs the poller until the judge finds `clean` exact cycles in its
    output (or it has printed clean + EXTRA_CYCLES cycles), stops it with
    SIGTERM, and returns the judge's verdict over the simulator's log from
    event `since` on. Fails on any fault the judge finds. A stall may cost
    cycles, never a wrong line: the run goes on until it has its exact ones."""
    poller = Proc(ctx.poller, sim.dir)
    bound = clean + EXTRA_CYCLES
    try:
        printed = 0
        deadline = time.monotonic() + 3 + 1.5 * bound
        while time.monotonic() < deadline:
            printed += 1
            poller.read_until(has_cycles(min(printed, bound)), max(0.1, deadline - time.monotonic()))
            if printed >= clean and (printed >= bound or judge_now(sim, poller, since).clean >= clean):
                break
    finally:
        status = poller.stop(signal.SIGTERM)
    check(status == -signal.SIGTERM, f"poller ended with {status}, not by SIGTERM")
    v = judge_now(sim, poller, since, clean)
    check(v.ok, "; ".join(v.faults))
    ctx.verdicts.append(v)
    return v


def judge_now(sim, poller, since, clean=0):
    return judge.judge(sim.log()[since:], poller.out, clean, stalls(),
                       whole_run=poller.popen.poll() is not None)


@scenario("normal")
def normal(ctx):
    """Exact bytes, "ok" first, table order, the empty line; requests on the
    wire in table order; the 100 ms pause after a reading and the 500 ms
    after a cycle (the judge holds the poller's rhythm): 3 exact cycles."""
    with Sim(ctx.sim, NORMAL) as sim:
        v = run_judged(ctx, sim, 3)
        log = sim.log()
    wire = [e["bytes"] for e in requests(log)][:6]
    check(wire == [REQ_50, REQ_20] * 3, f"requests on the wire: {wire}")
    check([READ_50, READ_20] in v.cycles, f"no normal cycle among {v.cycles}")


@scenario("max_distance")
def max_distance(ctx):
    """65535 prints as such, never negative; so does 32768 (the sign bit)."""
    with Sim(ctx.sim, ["--sensor", "0x50=65535", "--sensor", "0x20=32768"]) as sim:
        v = run_judged(ctx, sim, 2)
    want = ["Tof id:0x50 dist:65535mm", "Tof id:0x20 dist:32768mm"]
    check(want in v.cycles, f"cycles {v.cycles}, expected {want} among them")


@scenario("silent")
def silent(ctx):
    """A sensor that is not on the bus: no line for it, and no 100 ms pause
    after its poll (the judge's rhythm)."""
    with Sim(ctx.sim, ["--sensor", "0x20=100"]) as sim:
        v = run_judged(ctx, sim, 3)
        log = sim.log()
    check(answers(log) and all(a["addr"] == "0x20" for a in answers(log)),
          "the simulator answered for 0x50")
    check([READ_20] in v.cycles and all(c in ([READ_20], []) for c in v.cycles),
          f"cycles {v.cycles}")


@scenario("silent_both")
def silent_both(ctx):
    """Neither sensor answers: only empty lines, one per cycle of about 520 ms."""
    with Sim(ctx.sim, ["--sensor", "0x21=100"]) as sim:
        v = run_judged(ctx, sim, 3)
    check(all(c == [] for c in v.cycles), f"cycles {v.cycles}")


# Faults of sensor 0x50 in its second poll (between good ones): the lines
# that poll shows when no stall touches it, and whether the poller then
# pauses 100 ms (the judge's rhythm, from what was printed). The judge makes
# the same lines of the answer's bytes; the table says them independently.
FAULT_CASES = {
    "bad_crc": ("crc", ["modbus crc error!"]),
    "wrong_address": ("addr", ["modbus id error!"]),
    "wrong_address_other_sensor": ("addr:0x20", ["modbus id error!"]),
    "oversized_count": ("count", ["modbus length error!"]),
    "count_slightly_large": ("count:4", ["modbus length error!"]),
    "short": ("short:6", []),
    "late": ("late", []),
    "delayed": ("delay", []),
    "garbage": ("garbage:12", None),  # the message depends on the bytes
}


def fault_scenario(name, fault, want_lines):
    def run(ctx):
        args = STEPS + ["--fault", f"0x50=ok,{fault},ok*"]
        with Sim(ctx.sim, args) as sim:
            v = run_judged(ctx, sim, 3)
            log = sim.log()
        faulty = [a for a in answers(log) if a["addr"] == "0x50" and a["poll"] == "2"]
        check(faulty and not faulty[0]["fault"].startswith("none"),
              f"the simulator did not apply {fault}: {faulty}")
        slot = next(s for s in v.slots if s.req and s.req["n"] == faulty[0]["n"])
        printed = [slot.printed] if slot.printed else []
        if want_lines is None:  # garbage: an error line unless it is lost to a stall
            check(slot.touched or (printed and printed[0].startswith("modbus ")),
                  f"no error line for the garbage: {printed}")
        elif not slot.touched:
            check(printed == want_lines, f"the faulty poll printed {printed}, expected {want_lines}")
        # The poll after the fault, and the cycle after it, recover.
        after = v.slots[v.slots.index(slot) + 1:v.slots.index(slot) + 4]
        for s in after:
            if not s.touched and not any(p.touched for p in v.slots[v.slots.index(s) - 1:v.slots.index(s)]):
                check(s.printed == s.strict(), f"no recovery after {fault}: {judge.describe(s)} "
                      f"printed {s.printed!r}")
    run.__doc__ = f"Fault {fault} on one poll of 0x50, then recovery."
    return run


for _name, (_fault, _lines) in FAULT_CASES.items():
    scenario(_name)(fault_scenario(_name, _fault, _lines))


def stalled(slot):
    """Whether something other than the slot's own delaying fault touched it."""
    own = slot.fault.split(":")[0] in judge.DELAYING
    return any(not (own and (r.startswith("its fault") or r.startswith("answer sent")))
               for r in slot.touched)


@scenario("late_tail")
def late_tail(ctx):
    """Both answers of a cycle late, the tail of 0x50's arriving within the
    response wait for 0x20: the read for 0x20 then holds 0x20's first part
    and 0x50's tail, which the CRC check rejects; no reading comes from the
    mix, and the next cycle is clean again."""
    args = STEPS + ["--fault", "0x50=ok,late:15,ok*", "--fault", "0x20=ok,late:40,ok*"]
    with Sim(ctx.sim, args) as sim:
        v = run_judged(ctx, sim, 2)
        log = sim.log()
    s50, s20 = v.slots[2], v.slots[3]
    if stalled(s50) or stalled(s20) or len(v.cycles) < 2:
        return  # the judge held the guarantees; the exact mix needs no stall
    got = v.cycles[1]
    # Where the tail fell: before the poller's flush or after its read for
    # 0x20 (it is dropped), or in the 10 ms wait for 0x20. Near the edges
    # both outcomes are right. The log times the request when the simulator
    # reads it, after the poller's flush: a tail sent just around then may
    # come after the flush but before 0x20's first bytes, and the read for
    # 0x20 then starts with 0x50's tail.
    req_20 = s20.req["t"]
    tail = [a["t"] for a in answers(log) if a["addr"] == "0x50" and a["poll"] == "2"][0]
    outcomes = []
    if tail < req_20 + 0.002 or tail > req_20 + 0.008:
        outcomes.append([])
    if req_20 - 0.002 < tail < req_20 + 0.012:
        outcomes.append(["modbus crc error!"])
    if req_20 - 0.002 < tail < req_20 + 0.002:
        outcomes.append(["modbus id error!"])
    check(got in outcomes, f"cycle 2 is {got}, expected one of {outcomes} "
          f"(tail {tail - req_20:+.4f} s from the request to 0x20)")


@scenario("pipe_sigterm")
def pipe_sigterm(ctx):
    """Standard output is a pipe; SIGTERM at an arbitrary moment loses no
    reading line: every answer the poller could read shows up, whole, in
    order, the last, unfinished cycle's too (the judge holds each poll that
    nothing touched to its answer's line, and lets the last requests be
    unread)."""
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
        v = judge.judge(log, out, 0, stalls(), whole_run=True)
        check(v.ok, f"after {wait_s} s: " + "; ".join(v.faults))
        printed = [line for line in out[len(OK):].decode("ascii").split("\r\n") if line]
        check(len(printed) >= (4 if not stalls() else 1), f"after {wait_s} s: printed {printed}")


@scenario("restart")
def restart(ctx):
    """The simulator outlives the poller: a second poller run works as the first."""
    with Sim(ctx.sim, NORMAL) as sim:
        for _ in range(2):
            run_judged(ctx, sim, 2, since=len(sim.log()))
        check(sim.proc.popen.poll() is None, "tof_sim ended when the poller did")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sim", help="path of tof_sim")
    parser.add_argument("--poller", help="the poller's command line")
    parser.add_argument("--list", action="store_true", help="print the scenario names")
    parser.add_argument("--stall", type=int, metavar="SEED",
                        help="stall the simulator and the poller on purpose (stall.py), "
                        "at random moments drawn from SEED")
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
    if ctx.stall is not None:
        stall_log = tempfile.NamedTemporaryFile(prefix="tof_stalls_", delete=False)
        stall_log.close()
        e2e_lib.STALLER = Staller(ctx.stall, stall_log.name).start()
    for name in ctx.names or SCENARIOS:
        try:
            ctx.verdicts = []
            SCENARIOS[name](ctx)
            print(f"PASS {name}" + "".join(f" ({v.summary()})" for v in ctx.verdicts))
        except (Failure, OSError) as e:
            print(f"FAIL {name}: {e}")
            failed.append(name)
    if e2e_lib.STALLER is not None:
        print(f"stalls made on purpose (seed {ctx.stall}): {len(e2e_lib.STALLER.stalls())}")
        e2e_lib.STALLER.close()
        os.unlink(e2e_lib.STALLER.log_path)
    if failed:
        print(f"{len(failed)} scenario(s) failed: {' '.join(failed)}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
