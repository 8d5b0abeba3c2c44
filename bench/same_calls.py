#!/usr/bin/python3
"""Checks that the floor loop makes the poller's system calls and sleeps.

usage: same_calls.py --sim TOF_SIM --poller TOF_POLL_SIM --floor FLOOR_LOOP
                     [--cycles N]

Runs tof_poll_sim and floor_loop under strace, each against a simulator of
its own with both sensors answering, for N poll cycles (2 by default), and
compares their system calls from the "ok" line to the end of cycle N: the
call, its descriptor, the sizes, the sleeps and the results. The floor is
only a floor of the poller's cost if the two match; exit status 1 and the
first difference if they do not.
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

REQ_50 = "500300340001c845"
BOTH = ["--sensor", "0x50=500", "--sensor", "0x20=100"]
CALL = re.compile(r"^(?P<name>\w+)\((?P<args>.*)\)\s+=\s+(?P<result>.*)$")
CYCLE_PAUSE = "tv_nsec=500000000"


def trace(sim, program, n_cycles, out_dir):
    """Runs `program` under strace against a simulator until it has made
    n_cycles cycles; returns the trace's lines."""
    link = os.path.join(out_dir, "serial0")
    log = os.path.join(out_dir, "sim.log")
    strace_out = os.path.join(out_dir, "strace")
    sim_proc = subprocess.Popen([sim, "--link", link, "--log", log] + BOTH,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    master = None
    try:
        deadline = time.monotonic() + 10
        while not os.path.islink(link):
            if time.monotonic() > deadline or sim_proc.poll() is not None:
                raise RuntimeError("tof_sim did not start")
            time.sleep(0.01)
        master = subprocess.Popen(["strace", "-o", strace_out, program], cwd=out_dir,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 5 + 2 * n_cycles
        while cycle_starts(log) <= n_cycles:
            if time.monotonic() > deadline or master.poll() is not None:
                raise RuntimeError(f"{os.path.basename(program)} made no {n_cycles} cycles")
            time.sleep(0.02)
    finally:
        if master is not None:
            # SIGTERM to strace would only detach it: end the traced
            # program, and strace ends with it.
            for pid in children(master.pid):
                os.kill(pid, signal.SIGTERM)
        sim_proc.send_signal(signal.SIGTERM)
        for proc in (master, sim_proc):
            if proc is not None and proc.poll() is None:
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait(5)
    with open(strace_out) as f:
        return f.read().splitlines()


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except FileNotFoundError:
        return []


def cycle_starts(log):
    try:
        with open(log) as f:
            return sum(1 for line in f if line.split()[1:2] == ["req"] and REQ_50 in line)
    except FileNotFoundError:
        return 0


def loop_calls(lines, n_cycles):
    """The calls from the write of "ok" to the n-th cycle pause, each with
    what must match: descriptor, sizes or arguments, result. Data bytes are
    left out: the floor's reading lines are precomputed."""
    calls, started = [], False
    for line in lines:
        m = CALL.match(line)
        if not m:
            continue
        name, args, result = m["name"], m["args"], m["result"]
        if not started:
            started = name == "write" and args.startswith('1, "ok\\r\\n"')
            continue
        if name in ("read", "write"):
            fd, _, rest = args.partition(", ")
            args = f"{fd}, ..., {rest.rpartition(', ')[2]}"
        calls.append(f"{name}({args}) = {result}")
        if name == "clock_nanosleep" and CYCLE_PAUSE in args:
            n_cycles -= 1
            if n_cycles == 0:
                return calls
    raise RuntimeError(f"trace ends before the cycles are complete: {calls[-3:]}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sim", required=True)
    parser.add_argument("--poller", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--cycles", type=int, default=2)
    args = parser.parse_args()
    got = {}
    for key in ("poller", "floor"):
        with tempfile.TemporaryDirectory(prefix=f"tof_calls_{key}_") as tmp:
            program = os.path.abspath(getattr(args, key))
            got[key] = loop_calls(trace(os.path.abspath(args.sim), program, args.cycles, tmp),
                                  args.cycles)
    poller, floor = got["poller"], got["floor"]
    for i, (a, b) in enumerate(zip(poller, floor)):
        if a != b:
            print(f"call {i + 1} differs: poller {a}, floor {b}")
            return 1
    if len(poller) != len(floor):
        print(f"the poller makes {len(poller)} calls in {args.cycles} cycles, the floor {len(floor)}")
        return 1
    print(f"floor_loop makes the poller's {len(poller)} system calls of {args.cycles} cycles:")
    print("\n".join(f"  {c}" for c in poller[:len(poller) // args.cycles]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
