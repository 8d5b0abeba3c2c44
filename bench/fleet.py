#!/usr/bin/python3
"""A fleet of bridges on one broker, through its outages: how they come back.

usage: bench/fleet.py --bridge TOF_MQTT [--boards N] [--outages S,S...]

Starts Debian's mosquitto on 127.0.0.1 (a free port), and N tof_mqtt (200
by default), each a board of its own (NODE fleet-I) reading standard input,
each fed a reading every 0.72 s. Then, for each outage (10 and 120 s by
default), stops the broker for that long, starts it again on the same port,
and waits for every bridge to say it is connected again, up to 60 s. It
reports, per outage:

  - the last bridge back: seconds from the broker's start to its
    "connected to" line;
  - the largest share of the fleet that connected within any 100 ms;
  - the readings lost: fed to the bridges from the stop until every bridge
    was back and 5 s more, and not delivered to a subscriber of the broker;
  - whether every board's discovery config, status "online" and health are
    retained on the broker 15 s after the last one is back.

A benchmark, not a test: it measures, and fails only when it cannot run.
It stops by itself (each outage's wait is bounded) and uses only loopback.
"""

import argparse
import os
import selectors
import socket
import subprocess
import sys
import tempfile
import threading
import time

PERIOD = 0.72  # seconds between readings, per board


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Broker:
    def __init__(self, work, port):
        self.conf = os.path.join(work, "mosquitto.conf")
        with open(self.conf, "w", encoding="ascii") as f:
            f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\n"
                    "max_connections -1\nlog_dest none\n")
        self.port = port
        self.popen = None

    def start(self):
        self.popen = subprocess.Popen(["mosquitto", "-c", self.conf], stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return time.monotonic()
            except OSError:
                time.sleep(0.01)
        sys.exit("fleet: mosquitto did not start")

    def stop(self):
        self.popen.terminate()
        self.popen.wait(10)


class Readings:
    """mosquitto_sub on every board's 0x50: the payloads delivered."""

    def __init__(self, port):
        self.got = set()
        self.popen = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port),
                                       "-t", "tof/+/0x50", "-v"], stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.popen.stdout:
            topic, _, mm = line.strip().partition(" ")
            self.got.add((topic.split("/")[1], mm))

    def stop(self):
        self.popen.terminate()
        self.popen.wait(10)


def retained(port, topic):
    """The topics retained under topic (whole once a later message is back)."""
    probe = f"fleet/probe/{time.monotonic_ns()}"
    # Into a file, not a pipe: a full pipe would hold mosquitto_sub before the probe.
    with tempfile.TemporaryFile("w+") as out:
        sub = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-t", topic,
                                "-t", probe, "--retained-only", "-F", "%t %p"],
                               stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while sub.poll() is None and time.monotonic() < deadline:
            subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-t", probe, "-m", "x"],
                           capture_output=True, timeout=10)
            time.sleep(0.1)
        if sub.poll() is None:
            sub.kill()
            sub.wait()
        out.seek(0)
        return [line.split(" ", 1) for line in out.read().splitlines() if " " in line]


class Fleet:
    def __init__(self, bridge, work, port, boards):
        self.bridges = []
        self.connected = {}  # board: [monotonic times of "connected to"]
        self.fed = []  # (monotonic time, board, mm)
        self.selector = selectors.DefaultSelector()
        env = {k: v for k, v in os.environ.items()
               if k not in ("CREDENTIALS_DIRECTORY", "STATE_DIRECTORY")}
        for i in range(boards):
            node = f"fleet-{i}"
            conf = os.path.join(work, f"{node}.conf")
            with open(conf, "w", encoding="ascii") as f:
                f.write(f"BROKER_HOST=127.0.0.1\nBROKER_PORT={port}\nNODE={node}\n")
            p = subprocess.Popen([bridge, "--config", conf, "--stdin"], stdin=subprocess.PIPE,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
            os.set_blocking(p.stderr.fileno(), False)
            self.selector.register(p.stderr, selectors.EVENT_READ, node)
            self.bridges.append((node, p))
            self.connected[node] = []
        self.running = True
        threading.Thread(target=self._said, daemon=True).start()
        threading.Thread(target=self._feed, daemon=True).start()

    def _said(self):
        pending = {}
        while self.running:
            for key, _ in self.selector.select(0.1):
                now = time.monotonic()
                data = os.read(key.fileobj.fileno(), 65536)
                if not data:
                    self.selector.unregister(key.fileobj)
                    continue
                text = pending.get(key.data, b"") + data
                *lines, pending[key.data] = text.split(b"\n")
                for line in lines:
                    if b"connected to" in line:
                        self.connected[key.data].append(now)

    def _feed(self):
        mm = 0
        start = time.monotonic()
        while self.running:
            mm += 1
            for node, p in self.bridges:
                try:
                    p.stdin.write(f"Tof id:0x50 dist:{mm}mm\r\n".encode())
                    p.stdin.flush()
                    self.fed.append((time.monotonic(), node, str(mm)))
                except (BrokenPipeError, OSError):
                    pass
            time.sleep(max(0.0, start + mm * PERIOD - time.monotonic()))

    def back_since(self, t):
        """Each board's first "connected to" at or after t (None if none)."""
        return {n: next((c for c in times if c >= t), None) for n, times in self.connected.items()}

    def stop(self):
        self.running = False
        for _, p in self.bridges:
            p.terminate()
        for _, p in self.bridges:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()


def crowd(times, window=0.1):
    """The most of times within any window seconds."""
    times = sorted(times)
    most, j = 0, 0
    for i, t in enumerate(times):
        while times[j] < t - window:
            j += 1
        most = max(most, i - j + 1)
    return most


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--bridge", required=True, help="the tof_mqtt to run")
    parser.add_argument("--boards", type=int, default=200)
    parser.add_argument("--outages", default="10,120", help="seconds the broker is away, in turn")
    args = parser.parse_args()
    rows = []
    with tempfile.TemporaryDirectory(prefix="tof_fleet_") as work:
        port = free_port()
        broker = Broker(work, port)
        broker.start()
        readings = Readings(port)
        started = time.monotonic()
        fleet = Fleet(os.path.abspath(args.bridge), work, port, args.boards)
        try:
            while any(v is None for v in fleet.back_since(started).values()):
                if time.monotonic() - started > 60:
                    sys.exit("fleet: not every bridge connected within 60 s of its start")
                time.sleep(0.2)
            time.sleep(5)
            for seconds in (float(s) for s in args.outages.split(",")):
                stopped = time.monotonic()
                readings.stop()
                broker.stop()
                time.sleep(seconds)
                up = broker.start()
                readings = Readings(port)
                back = fleet.back_since(up)
                while any(v is None for v in back.values()) and time.monotonic() - up < 60:
                    time.sleep(0.2)
                    back = fleet.back_since(up)
                times = [t for t in back.values() if t is not None]
                last = max(times) - up if len(times) == len(back) else None
                settle = (max(times) if times else up) + 5
                time.sleep(max(0.0, settle - time.monotonic()))
                fed = [(n, mm) for t, n, mm in fleet.fed if stopped <= t <= settle]
                lost = sum(1 for r in fed if r not in readings.got)
                time.sleep(max(0.0, settle + 10 - time.monotonic()))
                held = {kind: {t.split("/")[2 if kind == "device" else 1] for t, p in retained(port, topic)
                               if kind != "status" or p == "online"}
                        for kind, topic in (("device", "homeassistant/device/+/config"),
                                            ("status", "tof/+/status"), ("health", "tof/+/health"))}
                whole = all(len(v) == args.boards for v in held.values())
                rows.append((seconds, last, len(times), crowd(times), len(fed), lost, held, whole))
        finally:
            fleet.stop()
            readings.stop()
            broker.stop()
    n = args.boards
    print(f"{n} bridges ({args.bridge}), a reading each every {PERIOD} s, one mosquitto on 127.0.0.1")
    print("| outage | last back after the broker's start | back | most in any 100 ms | readings fed "
          "from the stop | lost | device, online, health retained |")
    print("|---|---|---|---|---|---|---|")
    for seconds, last, back, most, fed, lost, held, whole in rows:
        print(f"| {seconds:.0f} s | {'%.1f s' % last if last is not None else 'not all within 60 s'} "
              f"| {back} of {n} | {most} ({100 * most / n:.0f} %) | {fed} | {lost} ({100 * lost / max(fed, 1):.0f} %) "
              f"| {len(held['device'])}, {len(held['status'])}, {len(held['health'])}"
              f"{'' if whole else ' (not all)'} |")


if __name__ == "__main__":
    main()
