#!/usr/bin/python3
"""The MQTT bridge's figures, next to the recipe's `sed | mosquitto_pub`.

usage: mqtt_bench.py --bridge TOF_MQTT [--readings N]

Both get the same input on a pipe, poll cycles as tof_poll prints them (a
reading of 0x50, one of 0x20, the empty line), and publish to a mosquitto of
the benchmark's own on 127.0.0.1:
  - CPU per reading: user + system time of the bridge (of sed and
    mosquitto_pub together for the recipe), from wait4, over N readings
    written one every 0.5 ms;
  - peak RSS: VmHWM of each process at the end of its input;
  - latency: from the reading line written to the pipe to its message at a
    mosquitto_sub, over 200 readings 10 ms apart (median and 99th percentile).
The bridge publishes two messages per reading (its state topic and the
recipe's JSON topic), the recipe one. Prints figures, judges nothing.
"""

import argparse
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

RECIPE_SED = r's/^Tof id:\(0x[0-9a-f]\+\) dist:\([0-9]\+\)mm\r\?$/{"sensor":"\1","mm":\2}/p'


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"mqtt_bench: no broker on 127.0.0.1:{port}")


def vm_hwm(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    sys.exit(f"mqtt_bench: no VmHWM for {pid}")


class Publisher:
    """The bridge, or the recipe's two processes, reading a pipe."""

    def __init__(self, kind, bridge, port, work):
        self.kind = kind
        if kind == "bridge":
            conf = os.path.join(work, "bridge.conf")
            with open(conf, "w", encoding="ascii") as f:
                f.write(f"BROKER_HOST=127.0.0.1\nBROKER_PORT={port}\nNODE=bench\n")
            self.procs = [subprocess.Popen([bridge, "--config", conf, "--stdin"],
                                           stdin=subprocess.PIPE, stderr=subprocess.DEVNULL)]
            self.stdin = self.procs[0].stdin
        else:
            sed = subprocess.Popen(["sed", "-u", "-n", RECIPE_SED], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE)
            pub = subprocess.Popen(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-t",
                                    "tof/readings", "-l"], stdin=sed.stdout)
            sed.stdout.close()
            self.procs = [sed, pub]
            self.stdin = sed.stdin

    def end(self):
        """Closes the input; returns (CPU seconds, [peak RSS KiB per process])."""
        # VmHWM while they run: wait4's ru_maxrss would count the Python
        # process that each was forked from, before its exec.
        rss = [vm_hwm(p.pid) for p in self.procs]
        self.stdin.close()
        cpu = 0.0
        for p in self.procs:
            _, _, usage = os.wait4(p.pid, 0)
            p.returncode = 0
            cpu += usage.ru_utime + usage.ru_stime
        return cpu, rss


def cycle_lines(i):
    return [f"Tof id:0x50 dist:{i % 65536}mm\r\n".encode(),
            f"Tof id:0x20 dist:{(i * 7) % 65536}mm\r\n".encode(), b"\r\n"]


def ready(pub, port, topic):
    """Feeds readings until the first one reaches the broker: connected."""
    sub = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-t", topic,
                            "-C", "1"], stdout=subprocess.DEVNULL)
    time.sleep(0.2)
    deadline = time.monotonic() + 10
    while sub.poll() is None:
        if time.monotonic() > deadline:
            sub.kill()
            sys.exit(f"mqtt_bench: the {pub.kind} published nothing")
        pub.stdin.write(b"Tof id:0x50 dist:1mm\r\n")
        pub.stdin.flush()
        time.sleep(0.05)


def cpu_and_rss(kind, bridge, port, work, readings):
    pub = Publisher(kind, bridge, port, work)
    topic = "tof/bench/0x50" if kind == "bridge" else "tof/readings"
    ready(pub, port, topic)
    for i in range(readings // 2):
        for line in cycle_lines(i):
            pub.stdin.write(line)
            pub.stdin.flush()
        time.sleep(0.001)
    cpu, rss = pub.end()
    return cpu / readings, rss  # the start-up and the first readings too: small


def latency(kind, bridge, port, work, n=200):
    topic = "tof/bench/0x50" if kind == "bridge" else "tof/readings"
    pub = Publisher(kind, bridge, port, work)
    ready(pub, port, topic)
    sub = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-t", topic],
                           stdout=subprocess.PIPE)
    arrivals = []

    def read():
        for _ in sub.stdout:
            arrivals.append(time.monotonic())
    thread = threading.Thread(target=read, daemon=True)
    thread.start()
    time.sleep(0.3)
    arrivals.clear()
    sent = []
    for i in range(n):
        sent.append(time.monotonic())
        pub.stdin.write(f"Tof id:0x50 dist:{1000 + i}mm\r\n".encode())
        pub.stdin.flush()
        time.sleep(0.01)
    time.sleep(0.5)
    sub.terminate()
    sub.wait(5)
    pub.end()
    got = [(a - s) * 1000 for s, a in zip(sent, arrivals)]
    if len(got) != n:
        sys.exit(f"mqtt_bench: the {kind} passed {len(got)} of {n} readings")
    got.sort()
    return statistics.median(got), got[int(0.99 * (n - 1))]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bridge", required=True)
    parser.add_argument("--readings", type=int, default=2000)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="tof_mqtt_bench_") as work:
        port = free_port()
        conf = os.path.join(work, "mosquitto.conf")
        with open(conf, "w", encoding="ascii") as f:
            f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\n")
        broker = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        try:
            wait_port(port)
            rows = []
            for kind, name in (("bridge", "tof_mqtt --stdin"), ("recipe", "sed | mosquitto_pub")):
                cpu, rss = cpu_and_rss(kind, args.bridge, port, work, args.readings)
                median, p99 = latency(kind, args.bridge, port, work)
                rows.append((f"MQTT CPU per reading, {name}", f"{cpu * 1e6:.1f} us"))
                rows.append((f"MQTT peak RSS, {name}", " + ".join(f"{r} KiB" for r in rss)))
                rows.append((f"MQTT latency line to subscriber, {name}",
                             f"{median:.2f} ms median, {p99:.2f} ms p99"))
        finally:
            broker.terminate()
            broker.wait(5)
    width = max(len(r[0]) for r in rows)
    print(f"MQTT bridge and recipe, {args.readings} readings on a pipe, mosquitto on 127.0.0.1")
    for name, value in rows:
        print(f"{name:<{width}}  {value}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
