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

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_lib import Failure, Sim, check  # noqa: E402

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


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Broker:
    """mosquitto on 127.0.0.1:port, started and stopped by the test."""

    def __init__(self, work, extra="allow_anonymous true\n", port=None):
        self.work = work
        self.extra = extra
        self.port = port or free_port()
        self.popen = None
        self.start()

    def start(self):
        conf = os.path.join(self.work, "mosquitto.conf")
        with open(conf, "w", encoding="ascii") as f:
            f.write(f"listener {self.port} 127.0.0.1\npersistence false\nlog_dest stderr\n"
                    + self.extra)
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
        deadline = time.monotonic() + timeout
        while not predicate(self):
            check(time.monotonic() < deadline,
                  f"{what}: not within {timeout} s; the broker passed {self.got()!r}")
            time.sleep(0.02)

    def stop(self):
        if self.popen.poll() is None:
            self.popen.terminate()
        self.popen.wait(5)
        self.thread.join(5)


class Bridge:
    """tof_mqtt --stdin with a settings file; its stderr kept in a file."""

    def __init__(self, ctx, work, settings, name="bridge"):
        self.conf = os.path.join(work, f"{name}.conf")
        with open(self.conf, "w", encoding="ascii") as f:
            f.write(settings)
        self.err_path = os.path.join(work, f"{name}.err")
        with open(self.err_path, "wb") as err:
            self.popen = subprocess.Popen(ctx.bridge + ["--config", self.conf, "--stdin"],
                                          stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                          stderr=err)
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


def settings(port, **more):
    lines = [f"BROKER_HOST=127.0.0.1", f"BROKER_PORT={port}", f"NODE={NODE}"]
    lines += [f"{k}={v}" for k, v in more.items()]
    return "# written by the test\n" + "\n".join(lines) + "\n"


def online(sub):
    return any(m[3] == "online" for m in sub.got(STATUS))


def started(ctx, work, broker, **more):
    """A subscriber and a bridge that is connected (its online seen)."""
    sub = Sub(broker.port)
    time.sleep(0.2)  # the subscription in place
    bridge = Bridge(ctx, work, settings(broker.port, **more))
    sub.wait(online, 10, "the bridge's online")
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
            with Sim(ctx.sim, SIM_ARGS) as sim:
                poller = subprocess.Popen([ctx.poller], cwd=sim.dir, stdin=subprocess.DEVNULL,
                                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

                def relay():
                    for line in poller.stdout:
                        sent.append((time.monotonic(), line))
                        bridge.send(line)
                thread = threading.Thread(target=relay, daemon=True)
                thread.start()
                sub.wait(lambda s: len(states(s)) >= READINGS, 30, f"{READINGS} state messages")
                poller.terminate()
                poller.wait(5)
                thread.join(5)
                log = sim.log()
            time.sleep(0.3)  # a stray message behind the last one
            retained = Sub(broker.port, retained_only=True)
            time.sleep(0.5)
            retained.stop()
            status = bridge.end(signal.SIGTERM)
            sub.wait(lambda s: s.got(STATUS)[-1][3] == "offline", 5, "offline after SIGTERM")
        finally:
            for p in (poller,):
                if p is not None and p.poll() is None:
                    p.kill()
            if bridge is not None:
                bridge.end(signal.SIGKILL)
            if sub is not None:
                sub.stop()
            broker.stop()
        err = bridge.err()

    check(status == 0, f"SIGTERM: status {status}; it said {err!r}")
    # One state and one JSON message per reading line, in order.
    lines = [line.decode() for _, line in sent]
    want = [(m.group(1), m.group(2)) for m in
            (re.fullmatch(r"Tof id:(0x[0-9a-f]+) dist:([0-9]+)mm\r?\n", line) for line in lines) if m]
    got = [(m[2].rsplit("/", 1)[1], m[3]) for m in states(sub)]
    check(got == want[:len(got)] and len(want) - len(got) <= 1,
          f"state messages differ from the reading lines:\n  got  {got}\n  want {want}")
    answers = [(e["addr"], str(int(e["dist"]))) for e in log
               if e["kind"] == "ans" and e["fault"] == "none"]
    check(got == answers[:len(got)], f"the readings are not the simulator's answers: {got} {answers}")
    check(set(e["fault"].split(":")[0] for e in log if e["kind"] == "ans") >= {"crc", "addr", "count"},
          "the simulator's error answers did not come")
    check(any("error" in line for line in lines), "no error line passed by the bridge")
    jsons = [json.loads(m[3]) for m in sub.got(JSON_TOPIC)]
    check([(j["sensor"], str(j["mm"])) for j in jsons] == got,
          f"the JSON topic differs from the states: {jsons}")
    # Latency, from the line written to the bridge to the broker's delivery.
    pending = [(t, line) for t, line in sent if line.startswith(b"Tof id:")]
    latencies = [(m[0] - t) * 1000 for (t, _), m in zip(pending, states(sub))]
    print(f"latency from the reading line to the subscriber over {len(latencies)} readings: "
          f"median {statistics.median(latencies):.2f} ms, max {max(latencies):.2f} ms")

    # The device config and the health, retained (mqtt_discovery.py checks them).
    held = sorted(m[2] for m in retained.messages)
    check(held == sorted([f"homeassistant/device/tof_poll_{NODE}/config", f"tof/{NODE}/health",
                          STATUS]), f"retained: {held}")
    check(all(m[1] for m in retained.messages), f"not retained: {retained.messages}")
    check([m[3] for m in retained.messages if m[2] == STATUS] == ["online"],
          f"online not retained: {retained.messages}")
    check(err.count("\n") == 1 and "connected to" in err, f"it said more than it connected: {err!r}")


@scenario("lines")
def lines(ctx):
    """Only whole reading lines count, with at most one \\r: a table of lines."""
    cases = [
        (b"Tof id:0x50 dist:500mm\r\n", "0x50", "500"),
        (b"Tof id:0x20 dist:0mm\n", "0x20", "0"),
        (b"Tof id:0x5 dist:65535mm\r\n", "0x5", "65535"),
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
            sub.wait(lambda s: s.got(STATUS)[-1][3] == "offline", 5, "offline at the end of input")
        finally:
            if bridge is not None:
                bridge.end(signal.SIGKILL)
            if sub is not None:
                sub.stop()
            broker.stop()
    check(status == 0, f"end of input: status {status}; it said {bridge.err()!r}")
    want = [(s, mm) for _, s, mm in cases if s is not None]
    got = [(m[2].rsplit("/", 1)[1], m[3]) for m in states(sub)]
    check(got == want, f"state messages:\n  got  {got}\n  want {want}")
    # No config of a sensor's own: the device config holds the polled ones.
    check(not any(m[2].startswith("homeassistant/sensor/") for m in sub.got()),
          f"a per-sensor config: {[m[2] for m in sub.got()]}")


@scenario("last-will")
def last_will(ctx):
    """A bridge killed with SIGKILL: the broker publishes its offline."""
    with tempfile.TemporaryDirectory(prefix="tof_mqtt_") as work:
        broker = Broker(work)
        sub = bridge = None
        try:
            sub, bridge = started(ctx, work, broker)
            bridge.end(signal.SIGKILL)
            sub.wait(lambda s: s.got(STATUS)[-1][3] == "offline", 5, "the last will's offline")
            retained = Sub(broker.port, STATUS, retained_only=True)
            time.sleep(0.5)
            retained.stop()
        finally:
            if bridge is not None:
                bridge.end(signal.SIGKILL)
            if sub is not None:
                sub.stop()
            broker.stop()
    check([(m[1], m[3]) for m in retained.messages] == [(True, "offline")],
          f"the will is not a retained offline: {retained.messages}")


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
            if bridge is not None:
                bridge.end(signal.SIGKILL)
            if sub is not None:
                sub.stop()
            broker.stop()
    err = bridge.err()
    check(down.count("\n") == 2 and "lost the broker" in down.splitlines()[1],
          f"not one line for the lost broker: {down!r}")
    check(err.count("\n") == 3, f"more than one line per change: {err!r}")
    check([m[3] for m in states(sub)] == ["100"], f"after the reconnection: {states(sub)}")


def tls_material(work):
    """A throwaway CA, and a server certificate for 127.0.0.1 that it signs."""
    def run(*args):
        subprocess.run(["openssl", *args], cwd=work, check=True, capture_output=True)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=tof test CA",
        "-keyout", "ca.key", "-out", "ca.pem")
    run("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", "server.key",
        "-out", "server.csr")
    with open(os.path.join(work, "ext"), "w", encoding="ascii") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-days", "2", "-extfile", "ext", "-out", "server.pem")
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=other CA",
        "-keyout", "other.key", "-out", "other.pem")
    os.chmod(os.path.join(work, "server.key"), 0o644)  # mosquitto may drop root


@scenario("tls-password")
def tls_password(ctx):
    """TLS with the test's CA and a password: readings flow; a wrong password
    ends it with status 78 and one line; a server the CA did not sign is no
    broker (retried)."""
    with tempfile.TemporaryDirectory(prefix="tof_mqtt_") as work:
        os.chmod(work, 0o755)
        tls_material(work)
        passwd = os.path.join(work, "passwd")
        subprocess.run(["mosquitto_passwd", "-b", "-c", passwd, "pi", "s3cret pass"], check=True,
                       capture_output=True)
        os.chmod(passwd, 0o644)
        for name, secret in (("good", "s3cret pass\n"), ("bad", "wrong\n")):
            with open(os.path.join(work, f"{name}.pw"), "w", encoding="ascii") as f:
                f.write(secret)
        extra = (f"allow_anonymous false\npassword_file {passwd}\ncafile {work}/ca.pem\n"
                 f"certfile {work}/server.pem\nkeyfile {work}/server.key\n")
        broker = Broker(work, extra)
        bridges = []
        try:
            sub = Sub(broker.port, args=["--cafile", f"{work}/ca.pem", "-u", "pi", "-P", "s3cret pass"])
            time.sleep(0.3)
            good = Bridge(ctx, work, settings(broker.port, TLS="yes", CA_FILE=f"{work}/ca.pem",
                                              USERNAME="pi", PASSWORD_FILE=f"{work}/good.pw"), "good")
            bridges.append(good)
            sub.wait(online, 10, "online over TLS with the password")
            good.send("Tof id:0x20 dist:321mm\r\n")
            sub.wait(lambda s: len(states(s)) == 1, 5, "a reading over TLS")
            bad = Bridge(ctx, work, settings(broker.port, TLS="yes", CA_FILE=f"{work}/ca.pem",
                                             USERNAME="pi", PASSWORD_FILE=f"{work}/bad.pw",
                                             NODE="other"), "bad")
            bridges.append(bad)
            bad_status = bad.popen.wait(15)
            stranger = Bridge(ctx, work, settings(broker.port, TLS="yes", CA_FILE=f"{work}/other.pem",
                                                  USERNAME="pi", PASSWORD_FILE=f"{work}/good.pw",
                                                  NODE="stranger"), "stranger")
            bridges.append(stranger)
            stranger.wait_err(lambda e: "no broker at" in e, 15, "the unknown server's line")
            time.sleep(1.5)
            check(stranger.popen.poll() is None, "a server of another CA ended the bridge")
            with open(f"{work}/mosquitto.log", encoding="utf-8", errors="replace") as f:
                broker_log = f.read()
        finally:
            for b in bridges:
                b.end(signal.SIGKILL)
            sub.stop()
            broker.stop()
    check(bad_status == EXIT_CONFIG, f"rejected password: status {bad_status}, said {bad.err()!r}")
    check(bad.err().count("\n") == 1 and "refused" in bad.err() and "USERNAME" in bad.err(),
          f"rejected password: {bad.err()!r}")
    check(not any(m[2].startswith("tof/other/0x") for m in sub.got()), "the rejected one published")
    check("stranger" in stranger.err() or "no broker" in stranger.err(), stranger.err())
    check(stranger.err().count("\n") == 1, f"one line for the untrusted server: {stranger.err()!r}")
    check("s3cret" not in good.err() + broker_log, "the password shows in a log")


@scenario("settings")
def bad_settings(ctx):
    """A missing or bad setting: one line naming it, status 78, no broker needed."""
    with tempfile.TemporaryDirectory(prefix="tof_mqtt_") as work:
        ca = os.path.join(work, "ca.pem")
        open(ca, "w", encoding="ascii").close()
        cases = [
            ("BROKER_PORT=1883\n", "BROKER_HOST"),
            ("BROKER_HOST=\n", "BROKER_HOST"),
            ("BROKER_HOST=a b\n", "BROKER_HOST"),
            ("BROKER_HOST=h\nBROKER_PORT=0\n", "BROKER_PORT"),
            ("BROKER_HOST=h\nBROKER_PORT=65536\n", "BROKER_PORT"),
            ("BROKER_HOST=h\nBROKER_PORT=18x3\n", "BROKER_PORT"),
            ("BROKER_HOST=h\nTLS=maybe\n", "TLS"),
            ("BROKER_HOST=h\nBROKER_PASWORD=x\n", "BROKER_PASWORD"),
            ("BROKER_HOST=h\njust words\n", "KEY=VALUE"),
            (f"BROKER_HOST=h\nCA_FILE={ca}\n", "CA_FILE"),
            (f"BROKER_HOST=h\nTLS=yes\nCA_FILE={work}/none.pem\n", "CA_FILE"),
            ("BROKER_HOST=h\nNODE=pi.lan\n", "NODE"),
            ("BROKER_HOST=h\nTOPIC_PREFIX=tof/#\n", "TOPIC_PREFIX"),
            ("BROKER_HOST=h\nTOPIC_PREFIX=\n", "TOPIC_PREFIX"),
            ("BROKER_HOST=h\nJSON_TOPIC=/x/\n", "JSON_TOPIC"),
            ("BROKER_HOST=h\nEXPIRE_AFTER=-1\n", "EXPIRE_AFTER"),
            ("BROKER_HOST=h\nUSERNAME=pi\n", "USERNAME"),
            (f"BROKER_HOST=h\nUSERNAME=pi\nPASSWORD_FILE={work}/none\n", "PASSWORD_FILE"),
        ]
        bad = []
        env = {k: v for k, v in os.environ.items() if k != "CREDENTIALS_DIRECTORY"}
        for i, (text, name) in enumerate(cases):
            conf = os.path.join(work, f"{i}.conf")
            with open(conf, "w", encoding="ascii") as f:
                f.write(text)
            r = subprocess.run(ctx.bridge + ["--config", conf, "--stdin"], stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=10, env=env)
            err = r.stderr.decode("utf-8", "replace")
            if r.returncode != EXIT_CONFIG or err.count("\n") != 1 or name not in err:
                bad.append(f"{text!r}: status {r.returncode}, said {err!r}")
        r = subprocess.run(ctx.bridge + ["--config", f"{work}/missing.conf"], capture_output=True,
                           timeout=10)
        if r.returncode != EXIT_CONFIG or b"missing.conf" not in r.stderr:
            bad.append(f"missing file: status {r.returncode}, said {r.stderr!r}")
    check(not bad, "\n  ".join(["settings not rejected as they should be:"] + bad))
    print(f"{len(cases) + 1} bad settings: each one line naming it, status {EXIT_CONFIG}")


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
        except (Failure, OSError, subprocess.SubprocessError) as e:
            print(f"FAIL {name}: {e}")
            failed.append(name)
    if failed:
        print(f"{len(failed)} scenario(s) failed: {' '.join(failed)}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
