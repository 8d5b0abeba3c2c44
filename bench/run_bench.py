#!/usr/bin/python3
"""Benchmark of the poller against tof_sim, with mbpoll side by side.

usage: run_bench.py --sim TOF_SIM --poller TOF_POLL_SIM --alloc ALLOC_COUNT_SO
                    [--cycles N] [--micro MICRO_BENCH]

Runs, at the same time and each against a simulator of its own:
  both    the poller, both sensors answering: cycle period, CPU per
          transaction between the end of cycle 2 and the end of cycle N,
          peak RSS;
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
BOTH = ["--sensor", "0x50=500", "--sensor", "0x20=100"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sim", required=True)
    parser.add_argument("--poller", required=True)
    parser.add_argument("--alloc", required=True, help="alloc_count.so")
    parser.add_argument("--cycles", type=int, default=20)
    parser.add_argument("--micro", help="micro_bench (Google Benchmark)")
    args = parser.parse_args()
    n = max(args.cycles, 3)
    args.sim, args.poller = os.path.abspath(args.sim), os.path.abspath(args.poller)

    with tempfile.TemporaryDirectory(prefix="tof_bench_") as tmp:
        count_file = os.path.join(tmp, "allocs")
        env = dict(os.environ, LD_PRELOAD=os.path.abspath(args.alloc), ALLOC_COUNT_FILE=count_file)

        def allocs():
            with open(count_file, "rb") as f:
                return {"allocs": int.from_bytes(f.read(8), sys.byteorder)}

        sessions = []
        try:
            both = Session("both", args.sim, BOTH, [args.poller])
            sessions.append(both)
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
            want = {both: [(2, None), (n, None)], counted: [(2, allocs), (n, allocs)],
                    none: [(2, None), (n, None)]}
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

    def per_tx(s, key="cpu", scale=1000.0):
        a, b = s.samples[2], s.samples[n]
        return (b[key] - a[key]) / max(1, b["reqs"] - a["reqs"]) / scale

    period_both = statistics.median(cycle_periods(both.final_requests, REQ_50)) * 1000
    period_none = statistics.median(cycle_periods(none.final_requests, REQ_50)) * 1000
    cpu_poll, cpu_mb = per_tx(both), per_tx(mbpoll)
    rss_poll, rss_mb = both.samples["hwm"], mbpoll.samples["hwm"]
    a2, an = counted.samples[2]["allocs"], counted.samples[n]["allocs"]

    rows = [
        ("median cycle, both answering", f"{period_both:.2f} ms", "720 ms nominal",
         f"+{period_both - 720:.2f} ms", period_both - 720 <= 1.0),
        ("median cycle, neither answering", f"{period_none:.2f} ms", "520 ms nominal",
         f"+{period_none - 520:.2f} ms", period_none - 520 <= 1.0),
        ("CPU per transaction", f"{cpu_poll:.1f} us", f"mbpoll {cpu_mb:.1f} us",
         f"x{cpu_poll / cpu_mb:.2f}", cpu_poll < cpu_mb),
        ("context switches per transaction", f"{per_tx(both, 'switches', 1):.2f}",
         f"mbpoll {per_tx(mbpoll, 'switches', 1):.2f}",
         f"x{per_tx(both, 'switches', 1) / per_tx(mbpoll, 'switches', 1):.2f}", None),
        ("peak RSS (VmHWM)", f"{rss_poll} KiB", f"mbpoll {rss_mb} KiB",
         f"x{rss_poll / rss_mb:.2f}", rss_poll <= rss_mb),
        (f"heap allocations after 2 / {n} cycles", f"{a2} / {an}", "equal", f"+{an - a2}",
         a2 == an),
    ]
    print(f"machine: {platform.machine()}, {cpu_model()}, {os.cpu_count()} CPUs, "
          f"Linux {platform.release()}")
    print(f"{n} cycles; CPU per transaction from cycle 2 to {n} "
          f"({both.samples[n]['reqs'] - both.samples[2]['reqs']} transactions)\n")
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
