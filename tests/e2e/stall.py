#!/usr/bin/python3
"""Stalls made on purpose: stops processes with SIGSTOP for a random while,
at random moments, then continues them, as a starved machine or a TCG guest
waiting for a host core would. Each stall is logged as 'START END PID...' in
CLOCK_MONOTONIC seconds (time.monotonic(), the clock of tof_sim's log), so
that judge.py can tell the polls a stall touched.

usage: stall.py --seed N --log FILE --pid PID [--pid PID ...] [--seconds S]
                [--length MIN:MAX] [--apart MIN:MAX]

Stops each time one of the processes, or all of them together, for MIN to
MAX milliseconds (50:400), MIN to MAX seconds apart (0.5:2), until every
process has ended or S seconds (600) have passed. Every process stopped is
continued before it exits, also on SIGTERM.
"""

import argparse
import os
import random
import signal
import sys
import threading
import time


class Staller:
    """A thread that stalls the processes registered with it."""

    def __init__(self, seed, log_path, length=(0.050, 0.400), apart=(0.5, 2.0)):
        self.rng = random.Random(seed)
        self.log_path = log_path
        self.length = length
        self.apart = apart
        self.pids = []
        self.lock = threading.Lock()
        self.stopped = []
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        open(log_path, "w", encoding="ascii").close()

    def start(self):
        self.thread.start()
        return self

    def add(self, pid):
        with self.lock:
            self.pids.append(pid)

    def remove(self, pid):
        """No more stalls of `pid`; continued at once if stopped now."""
        with self.lock:
            if pid in self.pids:
                self.pids.remove(pid)
            if pid in self.stopped:
                self._signal(pid, signal.SIGCONT)
                self.stopped.remove(pid)

    def close(self):
        self.done.set()
        self.thread.join(5)
        with self.lock:
            for pid in self.stopped:
                self._signal(pid, signal.SIGCONT)
            self.stopped = []

    def stalls(self):
        """The stalls so far, as (start, end) pairs."""
        with open(self.log_path, encoding="ascii") as f:
            return [tuple(float(x) for x in line.split()[:2]) for line in f if line.strip()]

    @staticmethod
    def _signal(pid, sig):
        try:
            os.kill(pid, sig)
            return True
        except ProcessLookupError:
            return False

    def _run(self):
        while not self.done.wait(self.rng.uniform(*self.apart)):
            with self.lock:
                if not self.pids:
                    continue
                # One of them, or all together: a lone peer late, or the machine.
                pick = self.rng.randrange(len(self.pids) + 1)
                victims = list(self.pids) if pick == len(self.pids) else [self.pids[pick]]
                victims = [p for p in victims if self._signal(p, signal.SIGSTOP)]
                self.stopped = victims
                start = time.monotonic()
            self.done.wait(self.rng.uniform(*self.length))
            with self.lock:
                for pid in self.stopped:
                    self._signal(pid, signal.SIGCONT)
                end = time.monotonic()
                if self.stopped:
                    with open(self.log_path, "a", encoding="ascii") as f:
                        f.write(f"{start:.6f} {end:.6f} {' '.join(map(str, self.stopped))}\n")
                self.stopped = []


def span(text):
    lo, _, hi = text.partition(":")
    return float(lo), float(hi or lo)


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seed", type=int, required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--pid", type=int, action="append", required=True)
    parser.add_argument("--seconds", type=float, default=600)
    parser.add_argument("--length", type=span, default=(50, 400), help="milliseconds")
    parser.add_argument("--apart", type=span, default=(0.5, 2.0), help="seconds")
    args = parser.parse_args()
    staller = Staller(args.seed, args.log, tuple(x / 1000 for x in args.length), args.apart)
    for pid in args.pid:
        staller.add(pid)
    signal.signal(signal.SIGTERM, lambda *_: staller.done.set())
    staller.start()
    deadline = time.monotonic() + args.seconds
    while not staller.done.is_set() and time.monotonic() < deadline:
        for pid in list(staller.pids):
            if not alive(pid):
                staller.remove(pid)
        if not staller.pids:
            break
        staller.done.wait(0.2)
    staller.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
