#!/usr/bin/python3
"""The builds' footprint: each one's size and peak RSS while it polls.

usage: footprint.py --sim TOF_SIM --row LABEL BINARY 'COMMAND' [--row ...]

COMMAND is split like a shell line and run in a temporary folder (give
absolute paths) that holds the simulator's link serial0.

For each row: the size of BINARY (the stripped tof_poll as it ships), and the
peak RSS (VmHWM) of COMMAND, a tof_poll_sim of the same build, after it has
polled tof_sim's two answering sensors for three cycles. A cross-built
poller runs under qemu-user, whose RSS holds the emulator's own memory as
well as the program's, so such a figure compares with the other builds under
the same emulator, not with a native one. Prints figures; it is not a test.
"""

import argparse
import os
import shlex
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_bench import BOTH, REQ_50, Session  # noqa: E402

CYCLES = 3


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sim", required=True)
    parser.add_argument("--row", nargs=3, action="append", required=True,
                        metavar=("LABEL", "BINARY", "COMMAND"))
    args = parser.parse_args()
    sim = os.path.abspath(args.sim)

    sessions = []
    try:
        # All at once, each against a simulator of its own.
        for label, _, command in args.row:
            sessions.append(Session(label, sim, BOTH, shlex.split(command)))
        deadline = time.monotonic() + 10 + CYCLES * 1.5
        while time.monotonic() < deadline:
            if all(sum(1 for _, b in s.requests() if b == REQ_50) > CYCLES for s in sessions):
                break
            time.sleep(0.05)
        else:
            late = [s.name for s in sessions
                    if sum(1 for _, b in s.requests() if b == REQ_50) <= CYCLES]
            raise RuntimeError(f"{CYCLES} cycles did not come in time: {late}")
    finally:
        for s in sessions:
            s.stop()

    rows = [(label, f"{os.path.getsize(binary) / 1024:.0f} KiB", f"{s.samples['hwm']} KiB")
            for (label, binary, _), s in zip(args.row, sessions)]
    head = ("build", "tof_poll, stripped", f"peak RSS (VmHWM), {CYCLES} cycles")
    widths = [max(len(r[i]) for r in rows + [head]) for i in range(3)]
    print("  ".join(h.ljust(w) for h, w in zip(head, widths)))
    print("-" * (sum(widths) + 4))
    for r in rows:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
