#!/usr/bin/python3
"""Benchmark of the poller against tof_sim, with its floor and mbpoll side by side.

usage: run_bench.py --sim TOF_SIM --poller TOF_POLL_SIM --alloc ALLOC_COUNT_SO
                    --floor FLOOR_LOOP --static-poller STATIC_TOF_POLL_SIM
                    [--cycles N] [--micro MICRO_BENCH]

Runs, at the same time and each against a simulator of its own:
  both    the poller, both sensors answering: cycle period, CPU per
          transaction between the end of cycle 2 and the end of cycle N,
          peak RSS;
  floor   floor_loop, both sensors answering: the poller's system calls
          and sleeps and nothing else (bench/same_calls.py checks that);
          CPU per transaction measured as for the poller;
  static  the statically linked poller, both sensors answering: peak RSS
          and CPU per transaction;
  allocs  the poller with the allocation counter preloaded: heap
          allocations at the end of cycle 2 and of cycle N;
  none    the poller, neither sensor answering: cycle period;
  mbpoll  mbpoll polling the same two sensors: CPU per transaction over as
          many transactions, after the same two cycles, and peak RSS.
Then prints a table, the targets met or missed, and Google Benchmark figures
when --micro is given. Prints figures; it is not a test.
"""

import argparse
import os
import platform
import signal
import statistics
import subprocess
import sys
import tempfile
import time

TICK_NS = 1  # /proc/PID/schedstat counts nanoseconds


def cpu_ns(pid):
    """CPU time of the process so far (all its threads' run time, ns)."""
    with open(f"/proc/{pid}/schedstat") as f:
        return int(f.read().split()[0]) * TICK_NS


def status_field(pid, name):
    """A number from /proc/PID/status, e.g. VmHWM (KiB) or voluntary_ctxt_switches."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {name}")


def switches(pid):
    return (status_field(pid, "voluntary_ctxt_switches") +
            status_field(pid, "nonvoluntary_ctxt_switches"))


def requests(log_path):
    """Arrival times of the requests in the simulator's log, with their bytes."""
    out = []
    try:
        with open(log_path) as f:
            for line in f:
                fields = line.split()
                if len(fields) >= 4 and fields[1] == "req":
                    out.append((float(fields[0]), fields[3].partition("=")[2]))
    except FileNotFoundError:
        pass
    return out


class Session:
    """One simulator in a temporary folder and one master polling it."""

    def __init__(self, name, sim, sensors, master, env=None, master_args_link=False):
        self.name = name
        self.tmp = tempfile.TemporaryDirectory(prefix=f"tof_bench_{name}_")
        self.dir = self.tmp.name
        self.log = os.path.join(self.dir, "sim.log")
        link = os.path.join(self.dir, "serial0")
        self.sim = subprocess.Popen([sim, "--link", link, "--log", self.log] + sensors,
                                    stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not os.path.islink(link):
            if time.monotonic() > deadline or self.sim.poll() is not None:
                raise RuntimeError(f"{name}: tof_sim did not start")
            time.sleep(0.01)
        argv = master + ([link] if master_args_link else [])
        try:
            self.master = subprocess.Popen(argv, cwd=self.dir, env=env,
                                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL)
        except OSError:
            self.sim.terminate()
            self.sim.wait(5)
            raise
        self.samples = {}

    def requests(self):
        return requests(self.log)

    def sample(self, key, extra=None):
        self.samples[key] = {"cpu": cpu_ns(self.master.pid), "reqs": len(self.requests()),
                             "switches": switches(self.master.pid)}
        if extra:
            self.samples[key].update(extra())

    def stop(self):
        if self.master.poll() is None:
            self.samples["hwm"] = status_field(self.master.pid, "VmHWM")
        for proc in (self.master, self.sim):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(5)
        self.final_requests = self.requests()
        self.tmp.cleanup()


def cycle_periods(reqs, first_bytes):
    starts = [t for t, b in reqs if b == first_bytes]
    return [b - a for a, b in zip(starts, starts[1:])]


REQ_50 = "500300340001c845"
FLOOR_RATIO = 1.05  # the poller's CPU per transaction over the floor's, at most
BOTH = ["--sensor", "0x50=500", "--sensor", "0x20=100"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sim", required=True)
    parser.add_argument("--poller", required=True)
    parser.add_argument("--alloc", required=True, help="alloc_count.so")
    parser.add_argument("--floor", required=True, help="floor_loop")
    parser.add_argument("--static-poller", required=True,
                        help="tof_poll_sim built with -DTOF_STATIC=ON")
    parser.add_argument("--cycles", type=int, default=20)
    parser.add_argument("--pairs", type=int, default=4,
                        help="pollers and floor loops run side by side for the CPU figures")
    parser.add_argument("--micro", help="micro_bench (Google Benchmark)")
    args = parser.parse_args()
    n = max(args.cycles, 3)
    args.sim, args.poller = os.path.abspath(args.sim), os.path.abspath(args.poller)
    args.floor, args.static_poller = os.path.abspath(args.floor), os.path.abspath(args.static_poller)

    with tempfile.TemporaryDirectory(prefix="tof_bench_") as tmp:
        count_file = os.path.join(tmp, "allocs")
        env = dict(os.environ, LD_PRELOAD=os.path.abspath(args.alloc), ALLOC_COUNT_FILE=count_file)

        def allocs():
            with open(count_file, "rb") as f:
                return {"allocs": int.from_bytes(f.read(8), sys.byteorder)}

        sessions = []
        try:
            # The poller and the floor in pairs, the first of a pair started
            # first in every other pair: the CPU figures are sums over each
            # group, --pairs times the transactions in the same time, with
            # the machine's ups and downs on both sides.
            pollers, floors = [], []
            for i in range(args.pairs):
                for group, name, program in sorted(
                        [(pollers, "both", args.poller), (floors, "floor", args.floor)],
                        key=lambda g: g[1], reverse=i % 2 == 1):
                    group.append(Session(f"{name}{i}", args.sim, BOTH, [program]))
                    sessions.append(group[-1])
            both = pollers[0]
            static = Session("static", args.sim, BOTH, [args.static_poller])
            sessions.append(static)
            counted = Session("allocs", args.sim, BOTH, [args.poller], env=env)
            sessions.append(counted)
            none = Session("none", args.sim, ["--sensor", "0x01=0"], [args.poller])
            sessions.append(none)
            mbpoll = Session("mbpoll", args.sim, BOTH,
                             ["mbpoll", "-m", "rtu", "-b", "115200", "-P", "none", "-a", "80,32",
                              "-0", "-r", "52", "-c", "1", "-l", "200"], master_args_link=True)
            sessions.append(mbpoll)
            # A cycle ends when the next one's first request arrives: sample
            # right then, at the same point of the loop every time.
            want = {s: [(2, None), (n, None)] for s in pollers + floors + [none, static]}
            want[counted] = [(2, allocs), (n, allocs)]
            deadline = time.monotonic() + 3 + n * 1.2
            while want and time.monotonic() < deadline:
                for s in list(want):
                    starts = sum(1 for _, b in s.requests() if b == REQ_50)
                    cycle, extra = want[s][0]
                    if starts > cycle:
                        s.sample(cycle, extra)
                        want[s].pop(0)
                        if not want[s]:
                            del want[s]
                # mbpoll: the same number of transactions as the poller
                # makes from cycle 2 to cycle N, after the same start-up.
                reqs = len(mbpoll.requests())
                if 2 not in mbpoll.samples and reqs >= 4:
                    mbpoll.sample(2)
                time.sleep(0.005)
            if want:
                raise RuntimeError(f"cycles did not come in time: {[s.name for s in want]}")
            target = 4 + 2 * (n - 2)
            while len(mbpoll.requests()) < target and time.monotonic() < deadline + 20:
                time.sleep(0.005)
            mbpoll.sample(n)
        finally:
            for s in sessions:
                s.stop()

    def per_tx(group, key="cpu", scale=1000.0):
        """Sum over the sessions of `group` (one or a list) from cycle 2 to N."""
        group = group if isinstance(group, list) else [group]
        total = sum(s.samples[n][key] - s.samples[2][key] for s in group)
        txs = sum(s.samples[n]["reqs"] - s.samples[2]["reqs"] for s in group)
        return total / max(1, txs) / scale

    period_both = statistics.median(cycle_periods(both.final_requests, REQ_50)) * 1000
    period_none = statistics.median(cycle_periods(none.final_requests, REQ_50)) * 1000
    cpu_poll, cpu_mb, cpu_floor = per_tx(pollers), per_tx(mbpoll), per_tx(floors)
    cpu_static = per_tx(static)
    rss_poll, rss_mb, rss_static = both.samples["hwm"], mbpoll.samples["hwm"], static.samples["hwm"]
    sw_poll, sw_floor = per_tx(pollers, "switches", 1), per_tx(floors, "switches", 1)
    sw_mb = per_tx(mbpoll, "switches", 1)
    a2, an = counted.samples[2]["allocs"], counted.samples[n]["allocs"]

    rows = [
        ("median cycle, both answering", f"{period_both:.2f} ms", "720 ms nominal",
         f"+{period_both - 720:.2f} ms", period_both - 720 <= 1.0),
        ("median cycle, neither answering", f"{period_none:.2f} ms", "520 ms nominal",
         f"+{period_none - 520:.2f} ms", period_none - 520 <= 1.0),
        ("CPU per transaction, to the floor", f"{cpu_poll:.1f} us", f"floor {cpu_floor:.1f} us",
         f"x{cpu_poll / cpu_floor:.3f}", cpu_poll / cpu_floor <= FLOOR_RATIO),
        ("CPU per transaction, to mbpoll", f"{cpu_poll:.1f} us", f"mbpoll {cpu_mb:.1f} us",
         f"x{cpu_poll / cpu_mb:.2f}", cpu_poll < cpu_mb),
        ("CPU per transaction, static build", f"{cpu_static:.1f} us", f"floor {cpu_floor:.1f} us",
         f"x{cpu_static / cpu_floor:.3f}", None),
        ("context switches per transaction", f"{sw_poll:.2f}",
         f"floor {sw_floor:.2f}, mbpoll {sw_mb:.2f}",
         f"x{sw_poll / sw_floor:.2f}, x{sw_poll / sw_mb:.2f}", None),
        ("peak RSS (VmHWM)", f"{rss_poll} KiB", f"mbpoll {rss_mb} KiB",
         f"x{rss_poll / rss_mb:.2f}", rss_poll <= rss_mb),
        ("peak RSS (VmHWM), static build", f"{rss_static} KiB",
         f"dynamic {rss_poll} KiB, mbpoll {rss_mb} KiB",
         f"x{rss_static / rss_poll:.2f}, x{rss_static / rss_mb:.2f}", None),
        (f"heap allocations after 2 / {n} cycles", f"{a2} / {an}", "equal", f"+{an - a2}",
         a2 == an),
    ]
    print(f"machine: {platform.machine()}, {cpu_model()}, {os.cpu_count()} CPUs, "
          f"Linux {platform.release()}")
    print(f"{n} cycles; CPU per transaction from cycle 2 to {n} "
          f"({both.samples[n]['reqs'] - both.samples[2]['reqs']} transactions a master; "
          f"{args.pairs} pollers and {args.pairs} floor loops)\n")
    widths = [max(len(r[i]) for r in rows) for i in range(4)]
    head = ("figure", "tof_poll", "against", "ratio / excess")
    widths = [max(w, len(h)) for w, h in zip(widths, head)]
    line = "  ".join(h.ljust(w) for h, w in zip(head, widths)) + "  target"
    print(line)
    print("-" * len(line))
    for r in rows:
        verdict = "" if r[4] is None else "met" if r[4] else "MISSED"
        print("  ".join(c.ljust(w) for c, w in zip(r[:4], widths)) + "  " + verdict)
    if args.micro:
        print()
        sys.stdout.flush()
        subprocess.run([args.micro, "--benchmark_min_time=0.2"], check=True)
    return 0


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown CPU"


if __name__ == "__main__":
    sys.exit(main())
