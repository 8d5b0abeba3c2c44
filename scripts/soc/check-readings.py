#!/usr/bin/python3
"""One UART's run of a SoC guest judged against its tof_sim's log
(tests/e2e/judge.py), and the faults the stage injects looked up in it:

usage: check-readings.py --log SIM_LOG --output POLLER_OUTPUT --clean N
                         [--slack S] [--stalls FILE --pid PID ...]
                         [--fault ADDR:POLL=KIND ...]

--output is the poller's standard output, as printed. --stalls is
stall.py's log; only the stalls of the processes given with --pid (the
guest's QEMU and this UART's tof_sim) count for this UART. Each --fault is
a fault the simulator must have applied to that poll of that sensor (as
--fault gave it: crc, delay:300, addr:0x20); where nothing but the fault
itself touched that poll, it must print exactly what its answer makes (for
a delayed answer: nothing). Prints a summary, a line per fault found, a
FAIL line per fault of the run, and the reason each cycle was not exact;
exit status 1 on a FAIL.
"""

import argparse
import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
import judge  # noqa: E402
from e2e_lib import parse_log  # noqa: E402


def kind_key(kind):
    """A fault kind comparable with the log's: tof_sim logs addr:0x20 as addr:32."""
    name, _, arg = kind.partition(":")
    return (name, int(arg, 0) if arg else None)


def parse_fault(text):
    where, _, kind = text.partition("=")
    addr, _, poll = where.partition(":")
    if not kind or not poll:
        raise argparse.ArgumentTypeError(f"{text!r} is not ADDR:POLL=KIND")
    return int(addr, 0), int(poll), kind


def own(slot, reason):
    """Whether `reason` is the slot's own fault's doing, not a stall's."""
    if reason.startswith("its fault "):
        return True
    return slot.fault.split(":")[0] in judge.DELAYING and reason.startswith("answer sent ")


def check_faults(v, faults, failures, found_lines):
    n = len(judge.SENSORS)
    judged = v.slots[:n * len(v.cycles)]
    for addr, poll, kind in faults:
        name = f"{kind} from {addr:#x} (its poll {poll})"
        found = [i for i, s in enumerate(v.slots)
                 if s.ans and int(s.ans.get("addr", "-1"), 0) == addr and s.ans.get("poll") == str(poll)]
        if not found:
            failures.append(f"the simulator never answered {addr:#x}'s poll {poll}: no {kind}")
            continue
        i = found[0]
        s = v.slots[i]
        if kind_key(s.fault) != kind_key(kind):
            failures.append(f"{name}: the simulator applied {s.fault}")
            continue
        if i >= len(judged):
            failures.append(f"{name}: its cycle {i // n + 1} was not printed")
            continue
        # A delayed answer comes whole after the read: a poll that nothing
        # else touched prints nothing for it, unless a stall after the
        # request stretched the wait, which the next request's rhythm shows.
        delayed = s.fault.split(":")[0] == "delay"
        want = None if delayed else s.strict()
        others = [r for r in s.touched if not own(s, r)]
        if i > 0 and v.slots[i - 1].touched:
            others.append("the poll before was touched")
        if delayed and i + 1 < len(v.slots) and any("expected" in r for r in v.slots[i + 1].touched):
            others.append("the poll after was off the rhythm")
        where = f"{name} in cycle {i // n + 1}: printed {s.printed!r}"
        if others:
            found_lines.append(f"{where} (not judged: {'; '.join(others)})")
        elif s.printed is None and want is not None:
            # Its answer missed with no cause in the log: the guest's own stall.
            found_lines.append(f"{where} (missed: no cause in the log)")
        elif s.printed != want:
            failures.append(f"{where}, {want!r} wanted")
        else:
            found_lines.append(where)


def not_exact(v):
    """Why each printed cycle that is not exact is not."""
    n = len(judge.SENSORS)
    why = []
    for k in range(len(v.cycles)):
        slots = v.slots[k * n:(k + 1) * n]
        reasons = [f"{s.addr:#x}: {', '.join(s.touched)}" for s in slots if s.touched]
        reasons += [f"{s.addr:#x} printed {s.printed!r}, its answer makes {s.strict()!r}"
                    for s in slots if not s.touched and s.printed != s.strict()]
        if reasons:
            why.append(f"cycle {k + 1}: {'; '.join(reasons)}")
    return why


def recovered(v, faults, failures):
    """The poller is itself again after the faults: an exact cycle after the
    last fault's."""
    n = len(judge.SENSORS)
    last = -1
    for addr, poll, _ in faults:
        for i, s in enumerate(v.slots):
            if s.ans and int(s.ans.get("addr", "-1"), 0) == addr and s.ans.get("poll") == str(poll):
                last = max(last, i // n)
    exact = [k for k in range(last + 1, len(v.cycles))
             if all(not s.touched and s.printed == s.strict() for s in v.slots[k * n:(k + 1) * n])]
    if faults and last >= 0 and not exact:
        failures.append(f"no exact cycle after the faults' last, cycle {last + 1}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--log", required=True)
    parser.add_argument("--output", required=True)
    parser.add_argument("--clean", type=int, required=True)
    parser.add_argument("--slack", type=float, default=0.040)
    parser.add_argument("--stalls")
    parser.add_argument("--pid", type=int, action="append", default=[])
    parser.add_argument("--fault", type=parse_fault, action="append", default=[])
    args = parser.parse_args()
    with open(args.output, "rb") as f:
        out = f.read()
    # The guest's virtual CPUs wait for host cores where the log cannot see
    # it (the one that takes the UART's interrupt, while tof_poll's keeps
    # time): an answer may be missed with no cause in the log, never read
    # wrong.
    v = judge.judge(parse_log(args.log), out, args.clean,
                    judge.read_stalls(args.stalls, set(args.pid)), args.slack, unseen=True)
    failures, found = list(v.faults), []
    check_faults(v, args.fault, failures, found)
    recovered(v, args.fault, failures)
    print(v.summary())
    for line in found:
        print(line)
    for failure in failures:
        print(f"FAIL {failure}")
    for line in not_exact(v):
        print(f"  not exact: {line}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
