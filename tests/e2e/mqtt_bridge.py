#!/usr/bin/python3
"""tof_mqtt against a mosquitto broker of the test's own.

usage: mqtt_bridge.py --bridge 'COMMAND' --sim TOF_SIM --poller TOF_POLL_SIM [NAME ...]
       mqtt_bridge.py --list

COMMAND runs tof_mqtt, split like a shell line (a cross-built one under
qemu-arm, for instance).

Each scenario starts Debian's mosquitto on 127.0.0.1 with a free port and a
configuration of its own, mosquitto_sub on every topic, and the bridge
reading standard input (the source of a board without systemd: the
journal source is checked on a booted system, scripts/system/guest-mqtt.sh).
Runs the named scenarios, all when none is named; exit status 0 only when all
of them pass.

Boards of their own (a host name and a machine id each) are bridges in
namespaces of their own (unshare: a user, mount and UTS namespace), with
another /etc/machine-id bound over the real one.
"""

import argparse
import json
import os
import re
import shlex
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import traceback

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_lib import Failure, Sim, check  # noqa: E402
from mqtt_judge import Stalls, judge_lines, report  # noqa: E402

NODE = "testpi"
STATUS = f"tof/{NODE}/status"
JSON_TOPIC = "tof/readings"
EXIT_CONFIG = 78
SIM_ARGS = [
    "--sensor", "0x50=step:9998:1", "--sensor", "0x20=step:0:1",
    "--fault", "0x50=ok,silent,ok*", "--fault", "0x20=ok,crc,addr,count,ok*",
]
READINGS = 10  # state messages awaited from the simulated poller

SCENARIOS = {}


def scenario(name):
    def register(fn):
        SCENARIOS[name] = fn
        return fn
    return register


def reserved_port():
    """A port of 127.0.0.1 held for the test: a socket bound to it, never
    listening, with SO_REUSEADDR, so that mosquitto (which sets it too) may
    listen there, again after a restart, while no other program is given it
    meanwhile (the kernel hands out no bound port)."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    HELD.append(s)  # for the life of the test
    return s.getsockname()[1]


HELD = []


class Broker:
    """mosquitto on 127.0.0.1:port, started and stopped by the test."""

    def __init__(self, work, extra="allow_anonymous true\n", port=None, more=""):
        self.work = work
        self.extra = extra
        self.more = more  # further listeners, after the first one's settings
        self.port = port or reserved_port()
        self.popen = None
        self.start()

    def start(self):
        conf = os.path.join(self.work, "mosquitto.conf")
        with open(conf, "w", encoding="ascii") as f:
            f.write(f"listener {self.port} 127.0.0.1\npersistence false\nlog_dest stderr\n"
                    + self.extra + self.more)
        self.log = open(os.path.join(self.work, "mosquitto.log"), "ab")
        self.popen = subprocess.Popen(["mosquitto", "-c", conf], stdin=subprocess.DEVNULL,
                                      stdout=self.log, stderr=self.log)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and self.popen.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        self.stop()
        with open(os.path.join(self.work, "mosquitto.log"), encoding="utf-8",
                  errors="replace") as f:
            raise Failure(f"mosquitto did not start on 127.0.0.1:{self.port}:\n{f.read()}")

    def logged(self):
        with open(os.path.join(self.work, "mosquitto.log"), encoding="utf-8",
                  errors="replace") as f:
            return f.read()

    def stop(self):
        if self.popen is not None and self.popen.poll() is None:
            self.popen.terminate()
            try:
                self.popen.wait(5)
            except subprocess.TimeoutExpired:
                self.popen.kill()
                self.popen.wait(5)
        self.log.close()


class Sub:
    """mosquitto_sub: every message as (arrival time, retained, topic, payload)."""

    def __init__(self, port, topic="#", args=(), retained_only=False):
        argv = ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-t", topic, "-F", "%r %t %p"]
        if retained_only:
            argv.append("--retained-only")
        self.popen = subprocess.Popen(argv + list(args), stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.messages = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for raw in self.popen.stdout:
            now = time.monotonic()
            retained, topic, payload = raw.decode("utf-8", "replace").rstrip("\n").split(" ", 2)
            with self.lock:
                self.messages.append((now, retained == "1", topic, payload))

    def got(self, topic=None):
        with self.lock:
            return [m for m in self.messages if topic is None or m[2] == topic]

    def wait(self, predicate, timeout, what):
        """what: the text of the failure, or a function that makes it then."""
        deadline = time.monotonic() + timeout
        while not predicate(self):
            check(time.monotonic() < deadline,
                  f"{what() if callable(what) else what}: not within {timeout} s; "
                  f"the broker passed {self.got()!r}")
            time.sleep(0.02)

    def stop(self):
        # mosquitto_sub catches SIGTERM to disconnect first, and on a
        # loaded machine (two cores, an ARM1176 under qemu-arm beside it)
        # that took more than 5 s once. What it printed is read already.
        if self.popen.poll() is None:
            self.popen.terminate()
            try:
                self.popen.wait(5)
            except subprocess.TimeoutExpired:
                self.popen.kill()
                self.popen.wait(5)
        self.thread.join(5)


class Relay:
    """A TCP relay in front of a broker that notes the protocol of each
    CONNECT passed through: ("MQTT", 4) is 3.1.1, ("MQIsdp", 3) is 3.1.
    cut_subscribes: that many connections are closed, both ends, when the
    client's first SUBSCRIBE comes, before the broker sees it (a link lost
    before the SUBACK)."""

    def __init__(self, broker_port, cut_subscribes=0):
        self.broker_port = broker_port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.connects = []
        self.cut_subscribes = cut_subscribes
        self.cuts = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
                upstream = socket.create_connection(("127.0.0.1", self.broker_port), timeout=5)
            except OSError:
                if self.listener.fileno() < 0:
                    return
                continue
            if self.cuts < self.cut_subscribes:
                self.cuts += 1
                threading.Thread(target=self._cut_at_subscribe, args=(client, upstream),
                                 daemon=True).start()
            else:
                threading.Thread(target=self._pump, args=(client, upstream, True), daemon=True).start()
            threading.Thread(target=self._pump, args=(upstream, client, False), daemon=True).start()

    @staticmethod
    def _cut_at_subscribe(src, dst):
        """The client's packets to the broker, whole, up to its first
        SUBSCRIBE (type 8), at which both ends are closed."""
        buf = b""
        try:
            while data := src.recv(65536):
                buf += data
                while len(buf) >= 2:
                    n, size, shift = 1, 0, 0
                    while n < len(buf) and n < 5:
                        size |= (buf[n] & 0x7f) << shift
                        shift += 7
                        n += 1
                        if buf[n - 1] & 0x80 == 0:
                            break
                    else:
                        break  # the length is not whole yet
                    if len(buf) < n + size:
                        break
                    if buf[0] >> 4 == 8:
                        return
                    dst.sendall(buf[:n + size])
                    buf = buf[n + size:]
        except OSError:
            pass
        finally:
            Relay._close_both(src, dst)

    def _pump(self, src, dst, first_is_connect):
        head = b""
        try:
            while data := src.recv(65536):
                if first_is_connect and len(head) < 64:
                    head += data
                    if len(head) >= 12 and head[0] >> 4 == 1:
                        # fixed header, remaining length (1 byte here), name, level
                        n = 1
                        while head[n] & 0x80:
                            n += 1
                        at = n + 1
                        size = int.from_bytes(head[at:at + 2], "big")
                        name = head[at + 2:at + 2 + size].decode("ascii", "replace")
                        self.connects.append((name, head[at + 2 + size]))
                        first_is_connect = False
                dst.sendall(data)
        except OSError:
            pass
        finally:
            Relay._close_both(src, dst)

    @staticmethod
    def _close_both(src, dst):
        for end in (src, dst):
            try:
                end.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self.listener.close()


class Bridge:
    """tof_mqtt --stdin with a settings file; its stderr kept in a file."""

    def __init__(self, ctx, work, settings, name="bridge", board=None, state_dir=None):
        """board: (host name, machine id) of a board of its own; state_dir:
        the unit's state folder ($STATE_DIRECTORY)."""
        self.conf = os.path.join(work, f"{name}.conf")
        with open(self.conf, "w", encoding="ascii") as f:
            f.write(settings)
        self.err_path = os.path.join(work, f"{name}.err")
        env = {k: v for k, v in os.environ.items()
               if k not in ("CREDENTIALS_DIRECTORY", "STATE_DIRECTORY")}
        if state_dir is not None:
            env["STATE_DIRECTORY"] = state_dir
        wrap = []
        if board is not None:
            machine_id = os.path.join(work, f"{name}.machine-id")
            with open(machine_id, "w", encoding="ascii") as f:
                f.write(board[1] + "\n")
            wrap = ["unshare", "--map-root-user", "--mount", "--uts", "sh", "-c",
                    'mount --bind "$1" /etc/machine-id && echo "$2" >/proc/sys/kernel/hostname'
                    ' && shift 2 && exec "$@"', "sh", machine_id, board[0]]
        with open(self.err_path, "wb") as err:
            self.popen = subprocess.Popen(wrap + ctx.bridge + ["--config", self.conf, "--stdin"],
                                          stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                          stderr=err, env=env)
        self.said = None

    def send(self, line):
        self.popen.stdin.write(line.encode() if isinstance(line, str) else line)
        self.popen.stdin.flush()

    def err(self):
        """What it said on stderr so far (all of it, once it was ended)."""
        if self.said is None:
            with open(self.err_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        return self.said

    def wait_err(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        while not predicate(self.err()):
            check(time.monotonic() < deadline and self.popen.poll() is None,
                  f"{what}: not within {timeout} s (status {self.popen.poll()}); it said {self.err()!r}")
            time.sleep(0.02)

    def end(self, sig=signal.SIGTERM):
        if self.popen.poll() is None:
            self.popen.send_signal(sig)
        try:
            return self.popen.wait(10)
        except subprocess.TimeoutExpired:
            self.popen.kill()
            self.popen.wait(5)
            raise Failure(f"tof_mqtt did not end on signal {sig}")
        finally:
            if self.said is None:
                self.said = self.err()


def retained_on(port, topic="#"):
    """The retained messages on topic, as a new subscriber is given them.
    Whole once a message sent after the subscription came back behind them
    (mosquitto_sub --retained-only ends at it); fails when the broker could
    not be asked within 10 s, never reads that as nothing retained."""
    probe = f"tof-test/retained/{os.getpid()}-{time.monotonic_ns()}"
    sub = Sub(port, topic, args=["-t", probe], retained_only=True)
    deadline = time.monotonic() + 10
    try:
        while sub.popen.poll() is None and time.monotonic() < deadline:
            # Until the subscription is in place, a probe is lost: again.
            subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-t", probe, "-m", "x"],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=10)
            time.sleep(0.05)
        status = sub.popen.poll()
    finally:
        sub.stop()
    check(status == 0, f"the retained messages on {topic} not read (mosquitto_sub: status {status})")
    return [m for m in sub.messages if m[2] != probe]


def stop_all(broker, bridges=(), subs=()):
    """The end of a scenario, whatever happened: bridges killed, subscribers
    and the broker stopped."""
    for b in bridges:
        if b is not None:
            b.end(signal.SIGKILL)
    for s in subs:
        if s is not None:
            s.stop()
    if broker is not None:
        broker.stop()


def settings(port, **more):
    """The settings for a broker on 127.0.0.1:port; NODE=None leaves it unset."""
    more = {"NODE": NODE, **more}
    lines = [f"BROKER_HOST=127.0.0.1", f"BROKER_PORT={port}"]
    lines += [f"{k}={v}" for k, v in more.items() if v is not None]
    return "# written by the test\n" + "\n".join(lines) + "\n"


def online(sub, status=STATUS):
    return any(m[3] == "online" for m in sub.got(status))


def last_status(sub, status=STATUS):
    """The last payload on a status topic; None before any."""
    got = sub.got(status)
    return got[-1][3] if got else None


def started(ctx, work, broker, **more):
    """A subscriber and a bridge that is connected (its online seen)."""
    sub = Sub(broker.port)
    bridge = None
    try:
        time.sleep(0.2)  # the subscription in place
        bridge = Bridge(ctx, work, settings(broker.port, **more))
        sub.wait(online, 10, "the bridge's online")
    except BaseException:
        # The caller gets neither to end: they must not outlive the test.
        if bridge is not None:
            bridge.end(signal.SIGKILL)
        sub.stop()
        raise
    return sub, bridge


def states(sub, sensor=None):
    return [m for m in sub.got() if re.fullmatch(rf"tof/{NODE}/0x[0-9a-f]+", m[2])
            and (sensor is None or m[2].endswith("/" + sensor))]


@scenario("readings")
def readings(ctx):
    """The simulated poller's readings, one state message each, in order, with
    the recipe's JSON topic; the discovery configs; a clean stop."""
    with tempfile.TemporaryDirectory(prefix="tof_mqtt_") as work:
        broker = Broker(work)
        sub = bridge = poller = None
        try:
            sub, bridge = started(ctx, work, broker)
            sent = []  # (time, line) as the relay passed each line on
            with Sim(ctx.sim, SIM_ARGS) as sim, Stalls(sim.proc.popen.pid) as stalls:
                poller = subprocess.Popen([ctx.poller], cwd=sim.dir, stdin=subprocess.DEVNULL,
                                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

                def relay():
                    for line in poller.stdout:
                        sent.append((time.monotonic(), line))
                        bridge.send(line)
                thread = threading.Thread(target=relay, daemon=True)
                thread.start()
                # A starved host costs answers, never a wrong reading: as long
                # as it takes, within a bound.
                sub.wait(lambda s: len(states(s)) >= READINGS, 40,
                         lambda: f"{READINGS} state messages (it had {len(states(sub))})")
                poller.terminate()
                poller.wait(5)
                thread.join(5)
                log = sim.log()
            time.sleep(0.3)  # a stray message behind the last one
            retained = retained_on(broker.port)
            status = bridge.end(signal.SIGTERM)
            sub.wait(lambda s: last_status(s) == "offline", 5, "offline after SIGTERM")
        finally:
            if poller is not None and poller.poll() is None:
                poller.kill()
            stop_all(broker, [bridge], [sub])
        err = bridge.err()

    check(status == 0, f"SIGTERM: status {status}; it said {err!r}")
    # One state and one JSON message per reading line, in order.
    lines = [line.decode() for _, line in sent]
    want = [(m.group(1), m.group(2)) for m in
            (re.fullmatch(r"Tof id:(0x[0-9a-f]+) dist:([0-9]+)mm\r?\n", line) for line in lines) if m]
    got = [(m[2].rsplit("/", 1)[1], m[3]) for m in states(sub)]
    check(got == want[:len(got)] and len(want) - len(got) <= 1,
          f"state messages differ from the reading lines:\n  got  {got}\n  want {want}")
    # The poller's lines against the simulator's log: each reading exact,
    # each injected fault its own error line, a poll without either only
    # where the log shows the host late.
    # (What it said on stderr before its ok, the journal's way, is no poll's.)
    out = b"".join(line for _, line in sent)
    v = judge_lines(log, out[out.find(b"ok\r\n"):], stalls.windows)
    check(v.ok, "the poller's lines against the simulator's log:\n" + report(v))
    check(set(e["fault"].split(":")[0] for e in log if e["kind"] == "ans") >= {"crc", "addr", "count"},
          "the simulator's error answers did not come")
    print(v.summary())
    jsons = [json.loads(m[3]) for m in sub.got(JSON_TOPIC)]
    # One topic for every board: each message names its board.
    check([(j["sensor"], str(j["mm"])) for j in jsons] == got and all(j["node"] == NODE for j in jsons)
          and all(sorted(j) == ["mm", "node", "sensor"] for j in jsons),
          f"the JSON topic differs from the states: {jsons}")
    # Latency, from the line written to the bridge to the broker's delivery.
    pending = [(t, line) for t, line in sent if line.startswith(b"Tof id:")]
    latencies = [(m[0] - t) * 1000 for (t, _), m in zip(pending, states(sub))]
    print(f"latency from the reading line to the subscriber over {len(latencies)} readings: "
          f"median {statistics.median(latencies):.2f} ms, max {max(latencies):.2f} ms")

    # The device config and the health, retained (mqtt_discovery.py checks them).
    held = sorted(m[2] for m in retained)
    check(held == sorted([f"homeassistant/device/tof_poll_{NODE}/config", f"tof/{NODE}/health",
                          STATUS]), f"retained: {held}")
    check(all(m[1] for m in retained), f"not retained: {retained}")
    check([m[3] for m in retained if m[2] == STATUS] == ["online"],
          f"online not retained: {retained}")
    check(err.count("\n") == 1 and "connected to" in err, f"it said more than it connected: {err!r}")


@scenario("lines")
def lines(ctx):
    """Only whole reading lines of the sensors tof_poll polls, with a distance
    a register holds written as tof_poll writes it, count: a table of lines.
    No other line makes a state message or a discovery config."""
    cases = [
        (b"Tof id:0x50 dist:500mm\r\n", "0x50", "500"),
        (b"Tof id:0x20 dist:0mm\n", "0x20", "0"),
        (b"Tof id:0x50 dist:65535mm\r\n", "0x50", "65535"),
        (b"ok\r\n", None, None),
        (b"\r\n", None, None),
        (b"modbus crc error!\r\n", None, None),
        (b"Tof id:0x50 dist:500mm\r\r\n", None, None),
        (b" Tof id:0x50 dist:500mm\n", None, None),
        (b"Tof id:0x50 dist:500mm \n", None, None),
        (b"Tof id:0x50 dist:mm\n", None, None),
        (b"Tof id:0x dist:5mm\n", None, None),
        (b"Tof id:0X50 dist:5mm\n", None, None),
        (b"Tof id:0x50  dist:5mm\n", None, None),
        (b"Tof id:0x50 dist:-5mm\n", None, None),
        (b"Tof id:0x50 dist:5cm\n", None, None),
        (b"Tof id:0x150 dist:5mm\n", None, None),
        (b"Tof id:0x50 dist:123456mm\n", None, None),
        (b"x" * 300 + b"Tof id:0x50 dist:9mm\n", None, None),
        (b"Tof id:0x50 dist:\xff9mm\n", None, None),
        # What tof_poll can never print: other addresses, a distance past
        # 65535, leading zeros.
        (b"Tof id:0x5 dist:1012mm\r\n", None, None),
        (b"Tof id:0xff dist:1012mm\r\n", None, None),
        (b"Tof id:0x0 dist:1012mm\r\n", None, None),
        (b"Tof id:0x05 dist:1012mm\r\n", None, None),
        (b"Tof id:0x050 dist:1012mm\r\n", None, None),
        (b"Tof id:0x50 dist:65536mm\r\n", None, None),
        (b"Tof id:0x50 dist:99999mm\r\n", None, None),
        (b"Tof id:0x50 dist:00042mm\r\n", None, None),
        (b"Tof id:0x20 dist:00mm\r\n", None, None),
        (b"Tof id:0x20 dist:42mm\r\n", "0x20", "42"),
        (b"Tof id:0x50 dist:77mm", None, None),  # cut: no end of line before the end
    ]
    with tempfile.TemporaryDirectory(prefix="tof_mqtt_") as work:
        broker = Broker(work)
        sub = bridge = None
        try:
            sub, bridge = started(ctx, work, broker)
            for line, _, _ in cases:
                bridge.send(line)
            bridge.popen.stdin.close()
            status = bridge.popen.wait(10)
            sub.wait(lambda s: last_status(s) == "offline", 5, "offline at the end of input")
        finally:
            stop_all(broker, [bridge], [sub])
    check(status == 0, f"end of input: status {status}; it said {bridge.err()!r}")
    want = [(s, mm) for _, s, mm in cases if s is not None]
    got = [(m[2].rsplit("/", 1)[1], m[3]) for m in sub.got() if m[2].startswith("tof/")
           and m[2] not in (STATUS, JSON_TOPIC, f"tof/{NODE}/health")]
    check(got == want, f"state messages:\n  got  {got}\n  want {want}")
    configs = sorted({m[2] for m in sub.got() if m[2].startswith("homeassistant/")})
    check(configs == [f"homeassistant/device/tof_poll_{NODE}/config"],
          f"discovery configs beyond the device's: {configs}")


@scenario("last-will")
def last_will(ctx):
    """A bridge killed with SIGKILL: the broker publishes its offline."""
    with tempfile.TemporaryDirectory(prefix="tof_mqtt_") as work:
        broker = Broker(work)
        sub = bridge = None
        try:
            sub, bridge = started(ctx, work, broker)
            bridge.end(signal.SIGKILL)
            sub.wait(lambda s: last_status(s) == "offline", 5, "the last will's offline")
            retained = retained_on(broker.port, STATUS)
        finally:
            stop_all(broker, [bridge], [sub])
    check([(m[1], m[3]) for m in retained] == [(True, "offline")],
          f"the will is not a retained offline: {retained}")


@scenario("reconnect")
def reconnect(ctx):
    """The broker stopped and started again: one line each way, readings
    dropped while it is away, flowing again after."""
    with tempfile.TemporaryDirectory(prefix="tof_mqtt_") as work:
        broker = Broker(work)
        sub = bridge = None
        try:
            sub, bridge = started(ctx, work, broker)
            bridge.send("Tof id:0x50 dist:1mm\r\n")
            sub.wait(lambda s: len(states(s)) == 1, 5, "the first reading")
            sub.stop()
            broker.stop()
            bridge.wait_err(lambda e: "lost the broker" in e, 10, "the line for the lost broker")
            for mm in range(2, 12):  # dropped: no broker
                bridge.send(f"Tof id:0x50 dist:{mm}mm\r\n")
                time.sleep(0.1)
            time.sleep(2.5)  # several tries, each failing, none said
            down = bridge.err()
            broker.start()
            sub = Sub(broker.port)
            bridge.wait_err(lambda e: e.count("connected to") == 2, 40, "connected again")
            sub.wait(online, 10, "online again")
            bridge.send("Tof id:0x50 dist:100mm\r\n")
            sub.wait(lambda s: len(states(s)) >= 1, 5, "a reading after the reconnection")
            time.sleep(0.3)
        finally:
            stop_all(broker, [bridge], [sub])
    err = bridge.err()
    check(down.count("\n") == 2 and "lost the broker" in down.splitlines()[1],
          f"not one line for the lost broker: {down!r}")
    check(err.count("\n") == 3, f"more than one line per change: {err!r}")
    check([m[3] for m in states(sub)] == ["100"], f"after the reconnection: {states(sub)}")


def tls_material(work):
    """A throwaway CA; a server certificate for 127.0.0.1 that it signs, and
    one that names only broker.example; and another CA."""
    def run(*args):
        subprocess.run(["openssl", *args], cwd=work, check=True, capture_output=True)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=tof test CA",
        "-keyout", "ca.key", "-out", "ca.pem")
    for name, san in (("server", "IP:127.0.0.1"), ("named", "DNS:broker.example")):
        run("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + san.split(":")[1],
            "-keyout", f"{name}.key", "-out", f"{name}.csr")
        with open(os.path.join(work, f"{name}.ext"), "w", encoding="ascii") as f:
            f.write(f"subjectAltName={san}\n")
        run("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", f"{name}.ext", "-out", f"{name}.pem")
        os.chmod(os.path.join(work, f"{name}.key"), 0o644)  # mosquitto may drop root
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=other CA",
        "-keyout", "other.key", "-out", "other.pem")


def tls_listener(work, port, cert):
    return (f"listener {port} 127.0.0.1\ncafile {work}/ca.pem\n"
            f"certfile {work}/{cert}.pem\nkeyfile {work}/{cert}.key\n")


def password_file(work, name, secret):
    """A password file as the bridge takes it: for its owner only."""
    path = os.path.join(work, f"{name}.pw")
    with open(path, "w", encoding="ascii") as f:
        f.write(secret + "\n")
    os.chmod(path, 0o600)
    return path


@scenario("tls-password")
def tls_password(ctx):
    """TLS with the test's CA and a password: readings flow; a wrong password
    is one line, retried (the broker may still be starting), never published."""
    with tempfile.TemporaryDirectory(prefix="tof_mqtt_") as work:
        os.chmod(work, 0o755)
        tls_material(work)
        passwd = os.path.join(work, "passwd")
        subprocess.run(["mosquitto_passwd", "-b", "-c", passwd, "pi", "s3cret pass"], check=True,
                       capture_output=True)
        os.chmod(passwd, 0o644)
        good_pw = password_file(work, "good", "s3cret pass")
        bad_pw = password_file(work, "bad", "wrong")
        extra = (f"allow_anonymous false\npassword_file {passwd}\ncafile {work}/ca.pem\n"
                 f"certfile {work}/server.pem\nkeyfile {work}/server.key\n")
        broker = Broker(work, extra)
        bridges = []
        sub = None
        try:
            sub = Sub(broker.port, args=["--cafile", f"{work}/ca.pem", "-u", "pi", "-P", "s3cret pass"])
            time.sleep(0.3)
            good = Bridge(ctx, work, settings(broker.port, TLS="yes", CA_FILE=f"{work}/ca.pem",
                                              USERNAME="pi", PASSWORD_FILE=good_pw), "good")
            bridges.append(good)
            sub.wait(online, 10, "online over TLS with the password")
            good.send("Tof id:0x20 dist:321mm\r\n")
            sub.wait(lambda s: len(states(s)) == 1, 5, "a reading over TLS")
            bad = Bridge(ctx, work, settings(broker.port, TLS="yes", CA_FILE=f"{work}/ca.pem",
                                             USERNAME="pi", PASSWORD_FILE=bad_pw,
                                             NODE="other"), "bad")
            bridges.append(bad)
            bad.wait_err(lambda e: "refused" in e, 10, "the refused password's line")
            bad.send("Tof id:0x20 dist:322mm\r\n")
            # A few more tries, each refused: as long as a loaded host takes.
            deadline = time.monotonic() + 15
            while broker.logged().count("not authorised") < 2 and time.monotonic() < deadline:
                time.sleep(0.1)
            check(bad.popen.poll() is None,
                  f"a refused password ended the bridge: status {bad.popen.poll()}")
            broker_log = broker.logged()
        finally:
            stop_all(broker, bridges, [sub])
    check(bad.err().count("\n") == 1 and "refused" in bad.err() and "USERNAME" in bad.err()
          and "retrying" in bad.err(), f"rejected password: {bad.err()!r}")
    check(broker_log.count("not authorised") >= 2, f"the refusal was not retried:\n{broker_log}")
    check(not any(m[2].startswith("tof/other/") for m in sub.got()), "the rejected one published")
    check("s3cret" not in good.err() + broker_log, "the password shows in a log")


@scenario("tls-failures")
def tls_failures(ctx):
    """Each TLS failure named once, as OpenSSL tells it, and retried: a
    certificate of another CA, one that does not name the host (with the
    names it has; host-name verification on), a port without TLS."""
    with tempfile.TemporaryDirectory(prefix="tof_mqtt_") as work:
        os.chmod(work, 0o755)
        tls_material(work)
        tls_port, named_port = reserved_port(), reserved_port()
        broker = Broker(work, more=tls_listener(work, tls_port, "server")
                        + tls_listener(work, named_port, "named"))
        cases = [  # name, port, CA, what its one line says
            ("untrusted", tls_port, "other.pem", ["is not trusted (OpenSSL: ", "CA_FILE"]),
            ("wrong-name", named_port, "ca.pem",
             ["does not name 127.0.0.1 (it names DNS:broker.example)", "IP entry"]),
            ("plain", broker.port, "ca.pem", [f"no TLS at 127.0.0.1:{broker.port}", "BROKER_PORT"]),
        ]
        bridges = {}
        sub = None
        try:
            sub = Sub(broker.port)
            for name, port, ca, _ in cases:
                bridges[name] = Bridge(ctx, work, settings(port, TLS="yes", CA_FILE=f"{work}/{ca}",
                                                           NODE=name), name)
            for name, _, _, words in cases:
                bridges[name].wait_err(lambda e, w=words: w[0] in e, 10, f"{name}'s line")
                bridges[name].send("Tof id:0x50 dist:5mm\r\n")
            time.sleep(3)  # several tries each
            running = {name: b.popen.poll() for name, b in bridges.items()}
        finally:
            stop_all(broker, bridges.values(), [sub])
    check(all(status is None for status in running.values()),
          f"a TLS failure ended the bridge: {running}")
    for name, _, _, words in cases:
        err = bridges[name].err()
        check(err.count("\n") == 1 and all(w in err for w in words) and "retrying" in err,
              f"{name}: not one line that names it: {err!r}")
        print(f"{name}: {err.strip()}")
    check(not any(m[2].startswith("tof/") and not m[2].endswith("/status") for m in sub.got()),
          f"published over a failed TLS: {sub.got()}")


def node_of(bridge):
    """The node a bridge said it connected as."""
    m = re.search(r"connected to \S+ as (\S+)", bridge.err())
    return m.group(1) if m else None


@scenario("identity")
def identity(ctx):
    """Two boards that both keep the host name raspberrypi, NODE unset, on one
    broker: distinct nodes (host name and a suffix from the machine id), both
    stay connected. The node is kept in the state folder: the same after a
    restart under another host name. A NODE set is used as it is."""
    with tempfile.TemporaryDirectory(prefix="tof_mqtt_") as work:
        broker = Broker(work)
        boards = {"a": "0123456789abcdef0123456789abcdef", "b": "fedcba9876543210fedcba9876543210"}
        bridges = []
        sub = None
        try:
            sub = Sub(broker.port)
            time.sleep(0.2)
            states_dirs = {}
            for name, machine_id in boards.items():
                states_dirs[name] = os.path.join(work, f"state-{name}")
                os.mkdir(states_dirs[name])
                bridges.append(Bridge(ctx, work, settings(broker.port, NODE=None), name,
                                      board=("raspberrypi", machine_id),
                                      state_dir=states_dirs[name]))
            for b in bridges:
                b.wait_err(lambda e: "connected to" in e, 10, "connected")
            time.sleep(4)  # long enough for a takeover or two
            nodes = [node_of(b) for b in bridges]
            for b in bridges:
                b.send("Tof id:0x50 dist:7mm\r\n")
            sub.wait(lambda s: sum(1 for m in s.got() if m[2].endswith("/0x50")) >= 2, 5,
                     "a reading from each board")
            up = [b.popen.poll() is None and b.err().count("\n") == 2 for b in bridges]
            kept = {}
            for name in boards:
                with open(os.path.join(states_dirs[name], "node"), encoding="ascii") as f:
                    kept[name] = f.read()
            for b in bridges:
                b.end()
            # Board a again, renamed, with its state folder: the node stays.
            again = Bridge(ctx, work, settings(broker.port, NODE=None), "again",
                           board=("renamed", boards["a"]), state_dir=states_dirs["a"])
            bridges.append(again)
            again.wait_err(lambda e: "connected to" in e, 10, "connected again")
            # Board b without a state folder (by hand): the same node, derived.
            by_hand = Bridge(ctx, work, settings(broker.port, NODE=None), "by-hand",
                             board=("raspberrypi", boards["b"]))
            bridges.append(by_hand)
            by_hand.wait_err(lambda e: "connected to" in e, 10, "connected by hand")
            # NODE set: as it is, nothing kept.
            named = Bridge(ctx, work, settings(broker.port, NODE="My_Pi-1"), "named",
                           board=("raspberrypi", boards["a"]), state_dir=states_dirs["b"])
            bridges.append(named)
            named.wait_err(lambda e: "connected to" in e, 10, "connected with NODE")
            # Board a's kept node empty, cut short or not a node (a power cut
            # while an older bridge wrote it): never fatal, chosen again as a
            # board with none kept chooses it.
            again.end()
            node_file = os.path.join(states_dirs["a"], "node")
            torn = {}
            for what, content in [("empty", b""), ("cut short", nodes[0][:7].encode()),
                                  ("zeros", b"\0" * 16), ("not a node", b"no good/node\n")]:
                with open(node_file, "wb") as f:
                    f.write(content)
                b = Bridge(ctx, work, settings(broker.port, NODE=None), f"torn-{len(torn)}",
                           board=("raspberrypi", boards["a"]), state_dir=states_dirs["a"])
                bridges.append(b)
                b.wait_err(lambda e: "connected to" in e, 10, f"connected, its kept node {what}")
                b.end()
                with open(node_file, encoding="ascii", errors="replace") as f:
                    torn[what] = (node_of(b), b.err(), f.read())
            time.sleep(0.3)
            broker_log = broker.logged()
        finally:
            stop_all(broker, bridges, [sub])
    check(all(n is not None and re.fullmatch(r"raspberrypi-[0-9a-f]{6}", n) for n in nodes)
          and nodes[0] != nodes[1], f"the default nodes: {nodes}")
    check("already connected" not in broker_log, f"one took over the other:\n{broker_log}")
    check(all(up), f"not both connected all along: {[b.err() for b in bridges[:2]]}")
    check([kept["a"], kept["b"]] == [nodes[0] + "\n", nodes[1] + "\n"], f"kept: {kept}")
    check(all(f"NODE is not set: this board is {n}" in b.err() for n, b in zip(nodes, bridges)),
          f"the chosen node not said: {[b.err() for b in bridges[:2]]}")
    check(node_of(again) == nodes[0], f"renamed board: {node_of(again)}, not {nodes[0]}")
    check(node_of(by_hand) == nodes[1], f"by hand: {node_of(by_hand)}, not {nodes[1]}")
    check(node_of(named) == "My_Pi-1", f"NODE set: {node_of(named)}")
    for what, (node, said, kept_now) in torn.items():
        lines = [line for line in said.splitlines() if f"{node_file}: " in line]
        check(node == nodes[0] and kept_now == nodes[0] + "\n" and len(lines) == 1
              and "chosen again" in lines[0] and f"this board is {nodes[0]}" in lines[0],
              f"kept node {what}: connected as {node}, kept {kept_now!r} after; it said {said!r}")
    configs = {m[2]: json.loads(m[3]) for m in sub.got()
               if m[2].startswith("homeassistant/device/") and m[3]}
    ids = {c["components"]["distance_0x50"]["unique_id"] for c in configs.values()}
    devices = {c["device"]["identifiers"][0] for c in configs.values()}
    want = {f"tof_poll_{n}_0x50" for n in nodes + ["My_Pi-1"]}
    check(ids == want and len(devices) == 3, f"unique ids {ids}, devices {devices}; want {want}")
    print(f"default nodes of two boards named raspberrypi: {nodes[0]}, {nodes[1]}")


@scenario("kept-node")
def kept_node(ctx):
    """The node a board chose is kept so that a power cut leaves the old file
    or the new one, whole: written to a file beside it, flushed, renamed over
    it, and then the folder flushed, as its system calls show (strace)."""
    with tempfile.TemporaryDirectory(prefix="tof_mqtt_") as work:
        state = os.path.join(work, "state")
        os.mkdir(state)
        conf = os.path.join(work, "t.conf")
        with open(conf, "w", encoding="ascii") as f:
            f.write(settings(reserved_port(), NODE=None))
        trace = os.path.join(work, "trace")
        env = {k: v for k, v in os.environ.items() if k != "CREDENTIALS_DIRECTORY"}
        env["STATE_DIRECTORY"] = state
        # A sanitized build: LeakSanitizer cannot work under ptrace (the
        # other scenarios look for leaks).
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        # Its input ends at once: the node is kept before the broker is asked.
        r = subprocess.run(["strace", "-f", "-qq", "-y", "-o", trace,
                            "-e", "trace=fsync,fdatasync,rename,renameat,renameat2"]
                           + ctx.bridge + ["--config", conf, "--stdin"],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=30, env=env)
        with open(trace, encoding="utf-8", errors="replace") as f:
            calls = [line.split(None, 1)[1].strip() for line in f if " " in line]
        with open(os.path.join(state, "node"), encoding="ascii") as f:
            kept = f.read()
    node_new, node = f"{state}/node.new", f"{state}/node"
    want = [rf"f(data)?sync\(\d+<{re.escape(node_new)}>\) = 0",
            rf"rename(at2?)?\(.*\"{re.escape(node_new)}\", .*\"{re.escape(node)}\".*\) = 0",
            rf"f(data)?sync\(\d+<{re.escape(state)}>\) = 0"]
    at = 0
    for call in calls:
        if at < len(want) and re.fullmatch(want[at], call):
            at += 1
    check(r.returncode == 0 and re.fullmatch(r"[A-Za-z0-9_-]+\n", kept),
          f"status {r.returncode}, kept {kept!r}: {r.stderr!r}")
    check(at == len(want), f"the node not kept durably: no {want[at] if at < len(want) else ''} "
          f"in its order among its calls {calls}")
    print(f"node {kept.strip()} kept: flushed, renamed over, the folder flushed")


@scenario("subscribe-cut")
def subscribe_cut(ctx):
    """A connection lost before the broker answered the subscriptions is
    said as a lost connection, not as a refused subscription, with no
    publish errors after it; the next connection subscribes and goes on."""
    with tempfile.TemporaryDirectory(prefix="tof_mqtt_") as work:
        broker = Broker(work)
        relay = Relay(broker.port, cut_subscribes=1)
        bridge = sub = None
        try:
            sub = Sub(broker.port)
            bridge = Bridge(ctx, work, settings(relay.port))
            bridge.wait_err(lambda e: e.count("connected to") >= 2, 15, "connected again after the cut")
            sub.wait(online, 10, "online after the cut")
            bridge.send("Tof id:0x50 dist:7mm\r\n")
            sub.wait(lambda s: s.got(f"tof/{NODE}/0x50"), 10, "a reading after the cut")
            said = bridge.err()
        finally:
            relay.close()
            stop_all(broker, [b for b in [bridge] if b], [s for s in [sub] if s])
    check(relay.cuts == 1 and "lost the broker" in said, f"the cut not said as a loss: {said!r}")
    check("refused a subscription" not in said and "cannot publish" not in said,
          f"a lost connection read as a refusal: {said!r}")
    print("a connection cut before its SUBACK: said as lost, subscribed again on the next")


class Closer:
    """A port that takes each TCP connection and closes it at once, before
    any answer: what a broker at max_connections, or still starting, does."""

    def __init__(self, port):
        self.listener = socket.create_server(("127.0.0.1", port))
        self.taken = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.taken += 1
            conn.close()

    def close(self):
        self.listener.close()


@scenario("full")
def full_broker(ctx):
    """A broker that takes the TCP connection and closes it before it answers
    (full, or still starting) is said as that, not as no broker; once it
    takes the bridge, the bridge is in within the back-off's cap. No broker
    at all is said as no broker."""
    with tempfile.TemporaryDirectory(prefix="tof_mqtt_") as work:
        port = reserved_port()
        closer = Closer(port)
        broker = bridge = nobody = None
        try:
            bridge = Bridge(ctx, work, settings(port))
            bridge.wait_err(lambda e: "closes them before it answers" in e or "no broker" in e, 15,
                            "the closing broker said")
            time.sleep(2)  # its retries within the episode say nothing more
            said_full = bridge.err()
            closer.close()
            broker = Broker(work, port=port)
            room = time.monotonic()
            bridge.wait_err(lambda e: "connected to" in e, 15, "connected once the broker took it")
            in_after = time.monotonic() - room
            nobody = Bridge(ctx, work, settings(reserved_port()), "nobody")
            nobody.wait_err(lambda e: "no broker" in e or "closes" in e, 15, "no broker said")
            said_none = nobody.err()
        finally:
            closer.close()
            stop_all(broker, [bridge, nobody])
    check(closer.taken >= 2 and "closes them before it answers" in said_full and "no broker" not in said_full
          and said_full.count("closes them") == 1, f"a closing broker said as: {said_full!r}")
    check(in_after <= 12, f"in {in_after:.1f} s after the broker took connections")
    check("no broker at" in said_none and "closes" not in said_none, f"no broker said as: {said_none!r}")
    print(f"a broker that closed {closer.taken} connections said as such; in {in_after:.1f} s once it took them")


@scenario("takeover")
def takeover(ctx):
    """Two bridges with one NODE (one client id) on one broker: each takes the
    connection over from the other; said once, naming the id and the fix, and
    the reconnections back off instead of going on every second."""
    window = 40  # seconds watched: the bounds reach the cap, 10 s, in some 20
    with tempfile.TemporaryDirectory(prefix="tof_mqtt_") as work:
        broker = Broker(work)
        bridges = []
        try:
            for name in ("one", "two"):
                bridges.append(Bridge(ctx, work, settings(broker.port, NODE="twin"), name))
            time.sleep(window)
            # mosquitto's lines start with the time in seconds.
            takeovers = [int(line.split(":")[0]) for line in broker.logged().splitlines()
                         if "already connected" in line]
            running = [b.popen.poll() for b in bridges]
        finally:
            stop_all(broker, bridges)
    said = [b.err().count("takes over the id tof_mqtt-twin") for b in bridges]
    check(running == [None, None], f"a bridge ended: {running}")
    check(sum(said) >= 1 and max(said) == 1, f"the takeover not said once: {[b.err() for b in bridges]}")
    err = "".join(b.err() for b in bridges)
    check("NODE" in err and ("one.conf" in err or "two.conf" in err), f"the fix not named: {err!r}")
    # The bounds of the waits double at each takeover, the waits a random
    # share of them: once the bounds near the cap, some gaps between
    # takeovers are several seconds. With the first bound each time they
    # stay at the connection's second or two.
    gaps = [b - a for a, b in zip(takeovers, takeovers[1:])]
    check(len(takeovers) >= 3 and max(gaps) >= 4, f"no back-off: takeovers {gaps} s apart")
    print(f"{len(takeovers)} takeovers in {window} s between two bridges of one NODE, {gaps} s apart")


@scenario("refusal")
def refusal(ctx):
    """A broker that refuses the credentials (its logins not checked yet),
    then accepts the same ones: one line, retries with MQTT 3.1.1 only, and
    the bridge connects without a restart."""
    with tempfile.TemporaryDirectory(prefix="tof_mqtt_") as work:
        os.chmod(work, 0o755)
        passwd = os.path.join(work, "passwd")

        def users(password):
            subprocess.run(["mosquitto_passwd", "-b", "-c", passwd, "pi", password], check=True,
                           capture_output=True)
            os.chmod(passwd, 0o644)
        users("not yet")
        extra = f"allow_anonymous false\npassword_file {passwd}\n"
        broker = Broker(work, extra)
        pw = password_file(work, "pi", "the pass")
        relay = Relay(broker.port)
        bridge = sub = None
        try:
            bridge = Bridge(ctx, work, settings(relay.port, USERNAME="pi", PASSWORD_FILE=pw))
            bridge.wait_err(lambda e: "refused" in e, 10, "the refusal's line")
            # A few more tries: as long as a loaded host takes.
            deadline = time.monotonic() + 15
            while len(relay.connects) < 2 and time.monotonic() < deadline:
                time.sleep(0.1)
            check(bridge.popen.poll() is None, f"the refusal ended it: {bridge.err()!r}")
            refused = list(relay.connects)
            broker.stop()
            users("the pass")
            broker.start()
            sub = Sub(broker.port, args=["-u", "pi", "-P", "the pass"])
            bridge.wait_err(lambda e: "connected to" in e, 20, "connected once accepted")
            sub.wait(online, 10, "online once accepted")
        finally:
            relay.close()
            stop_all(broker, [bridge], [sub])
    # Then, while the broker restarts, maybe "no broker at".
    lines = bridge.err().splitlines()
    check(sum("refused" in line for line in lines) == 1 and "not authorized" in lines[0]
          and "still starting" in lines[0] and "retrying" in lines[0]
          and "connected to" in lines[-1], f"not one line for the refusals: {lines}")
    check(len(refused) >= 2, f"{len(refused)} tries refused: not retried")
    check(set(refused) == {("MQTT", 4)}, f"not MQTT 3.1.1 alone: the CONNECTs were {refused}")
    print(f"refused {len(refused)} times, each a CONNECT of MQTT 3.1.1; then connected")


@scenario("flood")
def flood(ctx):
    """Readings faster than the broker takes them: each one refused is
    counted and the count said once; the offline is retained at the end
    although the queue was full."""
    total = 20000
    with tempfile.TemporaryDirectory(prefix="tof_mqtt_") as work:
        broker = Broker(work)
        sub = bridge = None
        try:
            sub, bridge = started(ctx, work, broker, JSON_TOPIC="")
            bridge.send(b"".join(b"Tof id:0x50 dist:%dmm\r\n" % (i % 65536) for i in range(total)))
            bridge.popen.stdin.close()
            status = bridge.popen.wait(20)
            sub.wait(lambda s: last_status(s) == "offline", 10, "offline after the flood")
            time.sleep(0.5)
            retained = retained_on(broker.port, STATUS)
        finally:
            stop_all(broker, [bridge], [sub])
    err = bridge.err()
    check(status == 0, f"status {status}; it said {err!r}")
    m = re.findall(r"(\d+) readings dropped while connected: the client's queue", err)
    delivered = len(states(sub))
    check(len(m) == 1, f"the drops not said once: {err!r}")
    dropped = int(m[0])
    check(dropped > 0 and delivered + dropped == total,
          f"{delivered} delivered and {dropped} said dropped of {total}")
    check([x[3] for x in retained] == ["offline"] and "not delivered" not in err,
          f"the status retained at the end: {retained}; it said {err!r}")
    print(f"{total} readings at once: {delivered} delivered, {dropped} dropped and said")


@scenario("frozen")
def frozen(ctx):
    """A broker that stops answering (SIGSTOP) while readings come: said
    within seconds, the readings meanwhile dropped rather than delivered late
    when it wakes (a freeze shorter than the broker's own keep-alive limit,
    so that it reads what was sent meanwhile), and counted; frozen longer,
    the keep-alive ends the connection within bounded time; once the broker
    answers again, readings flow."""
    short, long = 5, 18
    with tempfile.TemporaryDirectory(prefix="tof_mqtt_") as work:
        broker = Broker(work)
        sub = bridge = None
        sent = {}  # mm -> the time its line was sent
        windows = []  # (stopped, resumed) of each freeze
        said = []
        noticed = []  # the readings sent in the first freeze once the bridge said it
        try:
            sub, bridge = started(ctx, work, broker, JSON_TOPIC="")
            mm = 0

            def send_for(seconds, frozen=False):
                nonlocal mm
                end = time.monotonic() + seconds
                while time.monotonic() < end:
                    mm += 1
                    sent[mm] = time.monotonic()
                    if frozen and not windows and "does not answer" in bridge.err():
                        noticed.append(mm)
                    bridge.send(f"Tof id:0x50 dist:{mm}mm\r\n")
                    time.sleep(0.1)

            def freeze(seconds, back):
                send_for(1)
                stopped = time.monotonic()
                os.kill(broker.popen.pid, signal.SIGSTOP)
                try:
                    send_for(seconds, frozen=True)
                    said.append(bridge.err())
                finally:
                    os.kill(broker.popen.pid, signal.SIGCONT)
                windows.append((stopped, time.monotonic()))
                bridge.wait_err(back, 30, "back after the freeze")
                first_after = mm + 1
                send_for(1.5)
                sub.wait(lambda s: any(int(x[3]) >= first_after for x in states(s)), 10,
                         "readings after the freeze")
            freeze(short, lambda e: "answers again" in e)
            freeze(long, lambda e: e.count("connected to") >= 2)
        finally:
            stop_all(broker, [bridge], [sub])
    check(said[0].count("does not answer") == 1 and "lost the broker" not in said[0],
          f"the short freeze not said once: {said[0]!r}")
    m = re.search(r"answers again; (\d+) readings dropped while it did not", bridge.err())
    # Every reading sent once the bridge had said so is dropped and counted
    # (those before it may be, too): as many as this host managed to send.
    check(m and len(noticed) >= 10 and int(m.group(1)) >= len(noticed),
          f"the drops not counted ({len(noticed)} sent after the bridge said the freeze): "
          f"{bridge.err()!r}")
    check("lost the broker" in said[1][len(said[0]):],
          f"the long freeze not ended by the keep-alive: {said[1]!r}")
    late = [(int(x[3]), round(x[0] - sent[int(x[3])], 1)) for x in states(sub)
            if any(stopped + 3 < sent[int(x[3])] < resumed for stopped, resumed in windows)]
    check(not late, f"readings of a freeze delivered late (mm, age in s): {late[:10]}")
    stale = [(int(x[3]), round(x[0] - sent[int(x[3])], 1)) for x in states(sub)
             if x[0] - sent[int(x[3])] > 1]
    print(f"first freeze: {m.group(1)} readings dropped, {len(noticed)} of them sent once it was said")
    print(f"broker frozen {short} s and {long} s: readings delivered over 1 s late: {len(stale)}, "
          f"oldest {max((a for _, a in stale), default=0)} s (sent before the bridge saw the freeze)")


@scenario("settings")
def bad_settings(ctx):
    """A missing or bad setting, or a credential file that cannot be used:
    one line naming the setting and its line, status 78, no broker needed,
    and never the value itself."""
    with tempfile.TemporaryDirectory(prefix="tof_mqtt_") as work:
        ca = os.path.join(work, "ca.pem")
        open(ca, "w", encoding="ascii").close()
        os.mkdir(os.path.join(work, "folder"))
        open_pw = os.path.join(work, "open.pw")
        with open(open_pw, "w", encoding="ascii") as f:
            f.write("hunter2\n")
        os.chmod(open_pw, 0o644)
        h = "BROKER_HOST=h\n"
        # settings text, what the one line must hold, the value it must not
        cases = [
            (b"BROKER_PORT=1883\n", ["BROKER_HOST is not set"], None),
            (b"BROKER_HOST=\n", ["line 1: BROKER_HOST"], None),
            (b"BROKER_HOST=a b\n", ["line 1: BROKER_HOST"], b"a b"),
            (b"BROKER_HOST=broker.lan:1883\n",
             ["line 1: BROKER_HOST has a port", "BROKER_PORT"], b"broker.lan"),
            (b"BROKER_HOST=mqtt://broker.lan\n",
             ["line 1: BROKER_HOST has a scheme", "TLS=yes"], b"broker.lan"),
            (b"BROKER_HOST=[fd00::99]\n", ["line 1: BROKER_HOST", "without them"], b"fd00::99"),
            (b"BROKER_HOST=h\x00idden\n", ["line 1: holds a NUL"], b"idden"),
            (h.encode() + b"BROKER_HOST=h2\n", ["line 2: BROKER_HOST is set twice", "line 1"], b"h2"),
            (h.encode() + b"NODE=a\n#\nNODE=b\n", ["line 4: NODE is set twice", "line 2"], None),
            (h.encode() + b"BROKER_PORT=0\n", ["line 2: BROKER_PORT"], None),
            (h.encode() + b"BROKER_PORT=65536\n", ["line 2: BROKER_PORT"], b"65536"),
            (h.encode() + b"BROKER_PORT=18x3\n", ["line 2: BROKER_PORT"], b"18x3"),
            (h.encode() + b"TLS=maybe\n", ["line 2: TLS"], b"maybe"),
            (h.encode() + b"BROKER_PASWORD=hunter2\n", ["line 2: unknown setting BROKER_PASWORD"],
             b"hunter2"),
            (h.encode() + b"hunter2 pasted here\n", ["line 2: not KEY=VALUE"], b"hunter2"),
            (h.encode() + b"hunter2 x=y\n", ["line 2: unknown setting"], b"hunter2"),
            (h.encode() + f"CA_FILE={ca}\n".encode(), ["line 2: CA_FILE", "TLS"], None),
            (h.encode() + f"TLS=yes\nCA_FILE={work}/none.pem\n".encode(), ["line 3: CA_FILE"], None),
            (h.encode() + f"TLS=yes\nCA_FILE={work}/folder\n".encode(),
             ["line 3: CA_FILE", "folder"], None),
            (h.encode() + b"NODE=pi.lan\n", ["line 2: NODE"], b"pi.lan"),
            (h.encode() + b"NODE=" + b"n" * 70000 + b"\n", ["line 2: NODE"], b"nnnn"),
            (h.encode() + b"NODE=pi\x07\n", ["line 2: NODE"], b"pi\x07"),
            (h.encode() + b"TOPIC_PREFIX=tof/#\n", ["line 2: TOPIC_PREFIX", "+ or #"], b"tof/#"),
            (h.encode() + b"TOPIC_PREFIX=tof/+/x\n", ["line 2: TOPIC_PREFIX", "+ or #"], b"tof/+"),
            (h.encode() + b"TOPIC_PREFIX=\n", ["line 2: TOPIC_PREFIX", "empty"], None),
            (h.encode() + b"TOPIC_PREFIX=t\x1bof\n", ["line 2: TOPIC_PREFIX", "control"], b"t\x1bof"),
            (h.encode() + b"TOPIC_PREFIX=t\xc2\x85of\n", ["line 2: TOPIC_PREFIX", "control"], None),
            (h.encode() + b"TOPIC_PREFIX=t\xffof\n", ["line 2: TOPIC_PREFIX", "UTF-8"], None),
            (h.encode() + b"TOPIC_PREFIX=t\xc0\xafof\n", ["line 2: TOPIC_PREFIX", "UTF-8"], None),
            (h.encode() + b"DISCOVERY_PREFIX=" + b"d" * 129 + b"\n", ["line 2: DISCOVERY_PREFIX"], b"ddd"),
            (h.encode() + b"JSON_TOPIC=/x/\n", ["line 2: JSON_TOPIC"], b"/x/"),
            (h.encode() + b"EXPIRE_AFTER=-1\n", ["line 2: EXPIRE_AFTER"], None),
            (h.encode() + b"USERNAME=pi\n", ["line 2: USERNAME", "no password"], None),
            (h.encode() + b"USERNAME=p\ti\n", ["line 2: USERNAME"], None),
            (h.encode() + b"PASSWORD_FILE=/x\n", ["line 2: PASSWORD_FILE", "USERNAME is not"], None),
            (h.encode() + f"USERNAME=pi\nPASSWORD_FILE={work}/none\n".encode(),
             ["line 3: PASSWORD_FILE", "No such file"], None),
            (h.encode() + f"USERNAME=pi\nPASSWORD_FILE={work}/folder\n".encode(),
             ["line 3: PASSWORD_FILE", "folder"], None),
            (h.encode() + f"USERNAME=pi\nPASSWORD_FILE={open_pw}\n".encode(),
             ["line 3: PASSWORD_FILE", "mode 0644", f"chmod 600 {open_pw}"], b"hunter2"),
        ]
        bad = []
        env = {k: v for k, v in os.environ.items()
               if k not in ("CREDENTIALS_DIRECTORY", "STATE_DIRECTORY")}

        def run(conf, more_env=None):
            r = subprocess.run(ctx.bridge + ["--config", conf, "--stdin"], stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=10, env={**env, **(more_env or {})})
            return r.returncode, r.stderr

        for i, (text, words, secret) in enumerate(cases):
            conf = os.path.join(work, f"{i}.conf")
            with open(conf, "wb") as f:
                f.write(text)
            status, err = run(conf)
            said = err.decode("utf-8", "replace")
            if (status != EXIT_CONFIG or said.count("\n") != 1 or not said.startswith(f"tof_mqtt: {conf}: ")
                    or not all(w in said for w in words) or (secret is not None and secret in err)):
                bad.append(f"{text[:60]!r}: status {status}, said {err[:300]!r}")
        for what, conf, more_env, words in [
            ("missing file", f"{work}/missing.conf", None, ["missing.conf", "No such file"]),
            ("folder", f"{work}/folder", None, ["folder: is a folder"]),
        ]:
            status, err = run(conf, more_env)
            if status != EXIT_CONFIG or err.count(b"\n") != 1 or not all(w.encode() in err for w in words):
                bad.append(f"{what}: status {status}, said {err!r}")
    check(not bad, "\n  ".join(["settings not rejected as they should be:"] + bad))
    print(f"{len(cases) + 2} bad settings: each one line naming it, status {EXIT_CONFIG}")


def project_version():
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "..", "..", "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(tof_poll VERSION (\S+)", f.read()).group(1)


@scenario("cli")
def cli(ctx):
    """--help: the options and every setting, on standard output, status 0;
    --version: the project's version; anything else: the usage, status 2."""
    def run(*args):
        r = subprocess.run(ctx.bridge + list(args), capture_output=True, timeout=10,
                           stdin=subprocess.DEVNULL)
        return r.returncode, r.stdout.decode(), r.stderr.decode()
    status, out, err = run("--help")
    keys = re.findall(r"^#?([A-Z_]+)=", open(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                      "..", "..", "packaging", "tof-poll-mqtt.conf"), encoding="utf-8").read(), re.M)
    missing = [w for w in ["--config", "--stdin", "--help", "--version"] + keys if w not in out]
    check(status == 0 and not err and not missing and len(keys) >= 11,
          f"--help: status {status}, missing {missing}, stderr {err!r}")
    status, out, err = run("--version")
    check(status == 0 and out == f"tof_mqtt {project_version()}\n" and not err,
          f"--version: status {status}, {out!r} {err!r}; want tof_mqtt {project_version()}")
    for args in (["--bogus"], ["--config"], ["extra"]):
        status, out, err = run(*args)
        check(status == 2 and err.startswith("usage: tof_mqtt") and not out,
              f"{args}: status {status}, {out!r} {err!r}")


def main(scenarios=SCENARIOS, doc=__doc__):
    """Runs the named scenarios of `scenarios` (all when none is named), with
    the command line of this file or of another that shares it."""
    parser = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    parser.add_argument("--bridge", help="the command line of tof_mqtt")
    parser.add_argument("--sim", help="path of tof_sim")
    parser.add_argument("--poller", help="path of tof_poll_sim")
    parser.add_argument("--list", action="store_true", help="print the scenario names")
    parser.add_argument("names", nargs="*", help="scenarios to run (default: all)")
    ctx = parser.parse_args()
    if ctx.list:
        print("\n".join(scenarios))
        return 0
    if not ctx.bridge or not ctx.sim or not ctx.poller:
        parser.error("--bridge, --sim and --poller are required")
    unknown = [n for n in ctx.names if n not in scenarios]
    if unknown:
        parser.error(f"unknown scenarios: {' '.join(unknown)}")
    ctx.sim, ctx.poller = map(os.path.abspath, (ctx.sim, ctx.poller))
    ctx.bridge = shlex.split(ctx.bridge)
    if "/" in ctx.bridge[0]:
        ctx.bridge[0] = os.path.abspath(ctx.bridge[0])
    failed = []
    for name in ctx.names or scenarios:
        try:
            scenarios[name](ctx)
            print(f"PASS {name}")
        except Failure as e:
            print(f"FAIL {name}: {e}")
            failed.append(name)
        except Exception as e:  # a fault of the test or its tools: a FAIL too, with where
            where = traceback.extract_tb(e.__traceback__)[-1]
            print(f"FAIL {name}: {type(e).__name__}: {e} (at line {where.lineno}: {where.line})")
            failed.append(name)
    if failed:
        print(f"{len(failed)} scenario(s) failed: {' '.join(failed)}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
