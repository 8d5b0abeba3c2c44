#!/usr/bin/python3
"""tof_mqtt's Home Assistant discovery against a mosquitto broker of the test's own.

usage: mqtt_discovery.py --bridge 'COMMAND' --sim TOF_SIM --poller TOF_POLL_SIM [NAME ...]
       mqtt_discovery.py --list

The device config as Home Assistant's MQTT docs define it, the move from
1.0.0's per-sensor configs, the line's health counted against tof_sim's own
log with the real poller, --forget, and the republication after Home
Assistant's online. The broker, the subscriber and the bridge are those of
mqtt_bridge.py.
"""

import datetime
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_lib import Failure, Sim, check  # noqa: E402
from mqtt_bridge import NODE, STATUS, Broker, Bridge, Sub, main, retained_on, settings  # noqa: E402
from mqtt_judge import SENSORS, Stalls, judge_lines, report  # noqa: E402
import judge  # noqa: E402

DEVICE_TOPIC = f"homeassistant/device/tof_poll_{NODE}/config"
HEALTH = f"tof/{NODE}/health"
OLD = {s: f"homeassistant/sensor/tof_poll_{NODE}/{s}/config" for s in ("0x50", "0x20")}
MIGRATE = {"migrate_discovery": True}
DELAY = (1.0, 5.0)  # the republication's random delay, in seconds
HEALTH_INTERVAL = 5.0  # at most one health message per interval

# Home Assistant's documented keys, full name: abbreviation, from its MQTT
# pages (device-based discovery, MQTT sensor, the shared device and origin).
ROOT_KEYS = {"device": "dev", "origin": "o", "components": "cmps", "availability": "avty",
             "availability_mode": "avty_mode", "availability_topic": "avty_t",
             "availability_template": "avty_tpl", "payload_available": "pl_avail",
             "payload_not_available": "pl_not_avail", "state_topic": "stat_t", "qos": "qos",
             "encoding": "e"}
DEVICE_KEYS = {"identifiers": "ids", "connections": "cns", "name": "name", "manufacturer": "mf",
               "model": "mdl", "model_id": "mdl_id", "sw_version": "sw", "hw_version": "hw",
               "serial_number": "sn", "configuration_url": "cu", "suggested_area": "sa",
               "via_device": "via_device"}
ORIGIN_KEYS = {"name": "name", "sw_version": "sw", "support_url": "url"}
AVAILABILITY_KEYS = {"topic": "t", "payload_available": "pl_avail",
                     "payload_not_available": "pl_not_avail", "value_template": "val_tpl"}
SENSOR_KEYS = {"platform": "p", "name": "name", "unique_id": "uniq_id",
               "default_entity_id": "def_ent_id", "state_topic": "stat_t",
               "device_class": "dev_cla", "unit_of_measurement": "unit_of_meas",
               "state_class": "stat_cla", "expire_after": "exp_aft",
               "suggested_display_precision": "sug_dsp_prc", "entity_category": "ent_cat",
               "value_template": "val_tpl", "icon": "ic", "enabled_by_default": "en",
               "force_update": "frc_upd", "json_attributes_topic": "json_attr_t",
               "json_attributes_template": "json_attr_tpl", "availability": "avty",
               "availability_topic": "avty_t", "availability_mode": "avty_mode",
               "payload_available": "pl_avail", "payload_not_available": "pl_not_avail",
               "qos": "qos", "encoding": "e", "options": "ops", "entity_picture": "ent_pic",
               "last_reset_value_template": "lrst_val_tpl"}
DEVICE_CLASSES = {"distance", "timestamp", None}
STATE_CLASSES = {"measurement", "total", "total_increasing", None}

# What 1.0.0 published for a sensor, byte for byte.
OLD_CONFIG = ('{{"name":"Distance {s}","unique_id":"tof_poll_{n}_{s}","object_id":"tof_poll_{n}_{s}",'
              '"state_topic":"tof/{n}/{s}","device_class":"distance","unit_of_measurement":"mm",'
              '"state_class":"measurement","expire_after":30,"availability_topic":"tof/{n}/status",'
              '"payload_available":"online","payload_not_available":"offline","device":'
              '{{"identifiers":["tof_poll_{n}"],"name":"tof_poll {n}",'
              '"model":"tof_poll time-of-flight sensors","manufacturer":"tof_poll"}}}}')

SCENARIOS = {}


def scenario(name):
    return lambda fn: SCENARIOS.setdefault(name, fn)


def keys_of(obj, known, where):
    """The keys of obj that Home Assistant does not document for `where`."""
    allowed = set(known) | set(known.values())
    return [f"{where}.{k}" for k in obj if k not in allowed]


def full(obj, known):
    """obj with its abbreviated keys spelled out."""
    back = {v: k for k, v in known.items()}
    return {back.get(k, k): v for k, v in obj.items()}


def check_device_config(payload):
    """The device config against Home Assistant's documented keys; returns it
    with its keys spelled out."""
    config = full(json.loads(payload), ROOT_KEYS)
    unknown = keys_of(json.loads(payload), ROOT_KEYS, "root")
    for name in ("device", "origin", "components"):
        check(isinstance(config.get(name), dict), f"the device config lacks {name}: {config}")
    config["device"] = full(config["device"], DEVICE_KEYS)
    config["origin"] = full(config["origin"], ORIGIN_KEYS)
    unknown += keys_of(config["device"], DEVICE_KEYS, "device")
    unknown += keys_of(config["origin"], ORIGIN_KEYS, "origin")
    check(config["origin"].get("name"), f"origin without its name: {config['origin']}")
    check(config["device"].get("identifiers") or config["device"].get("connections"),
          f"a device without identifiers: {config['device']}")
    for i, entry in enumerate(config.get("availability", [])):
        unknown += keys_of(entry, AVAILABILITY_KEYS, f"availability[{i}]")
        check(full(entry, AVAILABILITY_KEYS).get("topic"), f"availability without topic: {entry}")
    for key, raw in list(config["components"].items()):
        unknown += keys_of(raw, SENSOR_KEYS, f"components.{key}")
        e = full(raw, SENSOR_KEYS)
        config["components"][key] = e
        for required in ("platform", "unique_id", "state_topic"):
            check(e.get(required), f"component {key} lacks {required}: {e}")
        check(e["platform"] == "sensor", f"{key}: platform {e['platform']}")
        check(e.get("device_class") in DEVICE_CLASSES and e.get("state_class") in STATE_CLASSES,
              f"{key}: device_class/state_class {e}")
        check(e.get("entity_category") in (None, "diagnostic"), f"{key}: entity_category {e}")
        check(re.fullmatch(r"sensor\.[a-z0-9_]+", e.get("default_entity_id", "")),
              f"{key}: default_entity_id {e.get('default_entity_id')!r} is no sensor entity id")
    check(not unknown, f"keys Home Assistant does not document: {unknown}")
    return config


class Poller:
    """The real poller (tof_poll_sim) against a tof_sim, its lines passed to
    the bridge as the journal would."""

    def __init__(self, ctx, sim, bridge):
        self.popen = subprocess.Popen([ctx.poller], cwd=sim.dir, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.lines = []
        self.times = []  # the wall-clock time each line was passed on
        self.thread = threading.Thread(target=self._relay, args=(bridge,), daemon=True)
        self.thread.start()

    def _relay(self, bridge):
        for line in self.popen.stdout:
            self.lines.append(line)
            self.times.append(time.time())
            bridge.send(line)

    def cycles(self):
        return sum(1 for line in self.lines if line == b"\r\n")

    def stop(self):
        if self.popen.poll() is None:
            self.popen.terminate()
        self.popen.wait(5)
        self.thread.join(5)


def pub(broker, topic, payload, retain=False):
    subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port), "-t", topic, "-m",
                    payload] + (["-r"] if retain else []), check=True, timeout=10)


def retained(broker):
    """What the broker holds retained: {topic: payload}."""
    return {m[2]: m[3] for m in retained_on(broker.port)}


def ready(ctx, work, broker):
    """A subscriber surely in place (a probe came back through it), then a
    bridge whose connection is ready: its health published (not one retained
    from before)."""
    sub = Sub(broker.port)
    deadline = time.monotonic() + 10
    while not sub.got("tof-test/probe"):
        check(time.monotonic() < deadline, "mosquitto_sub did not subscribe within 10 s")
        pub(broker, "tof-test/probe", "x")
        time.sleep(0.1)
    bridge = Bridge(ctx, work, settings(broker.port))
    sub.wait(lambda s: any(not m[1] for m in s.got(HEALTH)), 10, "the health at the connection")
    return sub, bridge


def ending(broker, *procs):
    for p in procs:
        if p is not None:
            p.end() if isinstance(p, Bridge) else p.stop()
    broker.stop()


@scenario("device-config")
def device_config(ctx):
    """The retained device config: Home Assistant's keys only, the required
    ones there, 1.0.0's unique_ids, and every diagnostic reading a field of
    the retained health message."""
    with tempfile.TemporaryDirectory(prefix="tof_mqtt_") as work:
        broker = Broker(work)
        sub = bridge = None
        try:
            sub, bridge = ready(ctx, work, broker)
            held = retained(broker)
        finally:
            ending(broker, bridge, sub)
    check(sorted(held) == sorted([DEVICE_TOPIC, STATUS, HEALTH]), f"retained: {sorted(held)}")
    config = check_device_config(held[DEVICE_TOPIC])
    print(f"the device config, {len(held[DEVICE_TOPIC])} bytes, "
          f"{len(config['components'])} entities: {held[DEVICE_TOPIC]}")
    check(config["availability"] == [{"topic": STATUS, "payload_available": "online",
                                      "payload_not_available": "offline"}],
          f"availability: {config['availability']}")
    check(config["device"]["identifiers"] == [f"tof_poll_{NODE}"], f"device {config['device']}")
    check(config["origin"]["name"] == "tof_mqtt" and config["origin"].get("sw_version"),
          f"origin {config['origin']}")
    components = config["components"]
    for s in ("0x50", "0x20"):
        e = components[f"distance_{s}"]
        check(e["unique_id"] == f"tof_poll_{NODE}_{s}", f"1.0.0's unique_id: {e}")
        check(e["default_entity_id"] == f"sensor.tof_poll_{NODE}_{s}" and "object_id" not in e,
              f"entity id of {s}: {e}")
        check((e["device_class"], e["unit_of_measurement"], e["state_class"],
               e["suggested_display_precision"], e["state_topic"]) ==
              ("distance", "mm", "measurement", 0, f"tof/{NODE}/{s}"), f"distance {s}: {e}")
    health = json.loads(held[HEALTH])
    diagnostics = {k: e for k, e in components.items() if e.get("entity_category") == "diagnostic"}
    fields = {re.fullmatch(r"\{\{ value_json\.(\w+) \}\}", e["value_template"]).group(1)
              for e in diagnostics.values()}
    check(fields == set(health), f"the diagnostics read {sorted(fields)}, the health has "
          f"{sorted(health)}")
    check(all(e["state_topic"] == HEALTH for e in diagnostics.values()), f"{diagnostics}")
    check(set(components) - set(diagnostics) == {"distance_0x50", "distance_0x20"},
          f"entities that are neither: {sorted(components)}")


@scenario("migration")
def migration(ctx):
    """1.0.0's two configs retained before the bridge starts: migrate on
    each, then the device config with the same unique_ids, then each
    emptied; nothing of 1.0.0 stays retained. A second start moves nothing."""
    with tempfile.TemporaryDirectory(prefix="tof_mqtt_") as work:
        broker = Broker(work)
        sub = bridge = None
        try:
            for s, topic in OLD.items():
                pub(broker, topic, OLD_CONFIG.format(n=NODE, s=s), retain=True)
            sub, bridge = ready(ctx, work, broker)
            time.sleep(0.3)
            held = retained(broker)
            bridge.end()
            first = [m for m in sub.got() if not m[1] and m[2].startswith("homeassistant/")]
            sub.stop()
            sub, bridge = ready(ctx, work, broker)
            second = [m for m in sub.got() if not m[1] and m[2].startswith("homeassistant/")]
        finally:
            ending(broker, bridge, sub)
    steps = [(m[2], "migrate" if m[3] and json.loads(m[3]) == MIGRATE else
              "empty" if m[3] == "" else "config") for m in first]
    want_first = sorted((OLD[s], "migrate") for s in OLD)
    check(sorted(steps[:2]) == want_first and steps[2] == (DEVICE_TOPIC, "config")
          and sorted(steps[3:]) == sorted((OLD[s], "empty") for s in OLD),
          f"not migrate, device config, empty: {steps}")
    check(not any(t.startswith("homeassistant/sensor/") for t in held),
          f"1.0.0's configs stay retained: {sorted(held)}")
    ids = {e["unique_id"] for e in json.loads(held[DEVICE_TOPIC])["components"].values()}
    check({f"tof_poll_{NODE}_{s}" for s in OLD} <= ids, f"1.0.0's unique_ids lost: {ids}")
    check([(m[2], m[3] == "") for m in second] == [(DEVICE_TOPIC, False)],
          f"the second start did more than publish: {[(m[2], m[3][:30]) for m in second]}")


def health_of(lines, sensors=SENSORS):
    """The health that tof_poll's lines make, counted here on their own:
    per sensor the whole cycles (from an ok or an empty line to the next
    empty line) without its reading, each kind of error line, the starts."""
    h = {f"polls_missed_{s}": 0 for s in sensors}
    h.update(crc_errors=0, address_errors=0, length_errors=0, poller_starts=0)
    errors = {"modbus crc error!": "crc_errors", "modbus id error!": "address_errors",
              "modbus length error!": "length_errors"}
    seen, whole = set(), False
    for raw in lines:
        line = raw.decode("ascii", "replace").rstrip("\n").removesuffix("\r")
        if line == "ok":
            h["poller_starts"] += 1
            seen, whole = set(), True
        elif line == "":
            if whole:
                for s in sensors:
                    h[f"polls_missed_{s}"] += s not in seen
            seen, whole = set(), True
        elif line in errors:
            h[errors[line]] += 1
        elif m := re.fullmatch(r"Tof id:(0x[0-9a-f]+) dist:[0-9]+mm", line):
            seen.add(m.group(1))
    return h


@scenario("counters")
def counters(ctx):
    """The health against the real poller's lines, and those against
    tof_sim's own log: every fault injected that came in time (3 CRC answers,
    an address and a count error and 2 silent polls of 0x20, a silent poll of
    0x50) is its own count, every poll the poller printed nothing for is a
    poll missed; on a host that keeps up, 7 polls missed for 0x20 and 1 for
    0x50. One start; the time of the last reading; one message per change,
    at most one per interval."""
    sim_args = ["--sensor", "0x50=500", "--sensor", "0x20=300",
                "--fault", "0x50=ok*2,silent", "--fault", "0x20=crc*3,silent*2,addr,count"]
    cycles = 8
    with tempfile.TemporaryDirectory(prefix="tof_mqtt_") as work:
        broker = Broker(work)
        sub = bridge = poller = None
        try:
            sub, bridge = ready(ctx, work, broker)
            with Sim(ctx.sim, sim_args) as sim, Stalls(sim.proc.popen.pid) as stalls:
                poller = Poller(ctx, sim, bridge)
                deadline = time.monotonic() + 40
                while poller.cycles() < cycles:
                    check(time.monotonic() < deadline, f"{cycles} poll cycles: it had "
                          f"{poller.cycles()}, the last lines {poller.lines[-5:]}")
                    time.sleep(0.1)
                poller.stop()
                log = sim.log()
            time.sleep(HEALTH_INTERVAL + 1)  # the last change's message
        finally:
            ending(broker, bridge, sub, poller)
    answers = [e for e in log if e["kind"] == "ans"]
    faults = {s: [e["fault"].split(":")[0] for e in answers if e["addr"] == s and e["fault"] != "none"]
              for s in SENSORS}
    check(faults == {"0x50": ["silent"], "0x20": ["crc"] * 3 + ["silent"] * 2 + ["addr", "count"]},
          f"the simulator's faults: {faults}")
    out = b"".join(poller.lines)
    # stderr's lines before the ok are no poll's
    v = judge_lines(log, out[out.find(b"ok\r\n"):], stalls.windows)
    check(v.ok, "the poller's lines against the simulator's log:\n" + report(v))
    want = health_of(poller.lines)
    if not v.touched:  # no poll the host was late for: the faults alone
        check(want == {"polls_missed_0x50": 1, "polls_missed_0x20": 7, "crc_errors": 3,
                       "address_errors": 1, "length_errors": 1, "poller_starts": 1},
              f"the lines' health, with no poll touched: {want}\n"
              + "\n".join(f"{judge.describe(s)}, printed {s.printed!r}" for s in v.slots))
    messages = sub.got(HEALTH)
    last = json.loads(messages[-1][3])
    got = {k: x for k, x in last.items() if k != "last_reading"}
    check(got == want, f"the health:\n  got  {got}\n  want {want} (the poller's lines)")
    when = datetime.datetime.fromisoformat(last["last_reading"])
    read_at = max(t for t, line in zip(poller.times, poller.lines) if line.startswith(b"Tof id:"))
    check(when.utcoffset() is not None and abs(when.timestamp() - read_at) < 2,
          f"last_reading {last['last_reading']} against the last reading line at {read_at}")
    check(json.loads(messages[0][3])["last_reading"] is None, f"first: {messages[0]}")
    gaps = [b[0] - a[0] for a, b in zip(messages, messages[1:])]
    check(all(g >= HEALTH_INTERVAL - 0.3 for g in gaps),
          f"health messages closer than {HEALTH_INTERVAL} s: {gaps}")
    check(all(m[1] is False for m in messages), "a health message flagged retained live")
    print(v.summary())
    print(f"{len(messages)} health messages over the run, gaps {[round(g, 2) for g in gaps]} s")


@scenario("republish")
def republish(ctx):
    """Home Assistant's online (retained before, then twice live): one device
    config after a random delay each time, none for the retained one."""
    with tempfile.TemporaryDirectory(prefix="tof_mqtt_") as work:
        broker = Broker(work)
        sub = bridge = None
        try:
            pub(broker, "homeassistant/status", "online", retain=True)
            sub, bridge = ready(ctx, work, broker)
            time.sleep(DELAY[1] + 1)
            at_start = len(sub.got(DEVICE_TOPIC))
            sent = []
            for _ in range(2):
                sent.append(time.monotonic())
                pub(broker, "homeassistant/status", "online")
                time.sleep(DELAY[1] + 1)
            configs = [m[0] for m in sub.got(DEVICE_TOPIC)][at_start:]
        finally:
            ending(broker, bridge, sub)
    check(at_start == 1, f"{at_start} device configs at the connection (a retained online)")
    check(len(configs) == 2, f"{len(configs)} device configs for 2 onlines")
    delays = [c - s for s, c in zip(sent, configs)]
    check(all(DELAY[0] - 0.05 <= d <= DELAY[1] + 0.5 for d in delays),
          f"the delays {delays} are outside {DELAY} s")
    print(f"republished after {', '.join(f'{d:.2f}' for d in delays)} s")


@scenario("forget")
def forget(ctx):
    """--forget clears all this board left retained and says each topic; the
    other board's stays until --forget --node names it; a broker that does
    not answer ends it within its bound."""
    other = "otherpi"
    with tempfile.TemporaryDirectory(prefix="tof_mqtt_") as work:
        broker = Broker(work)
        sub = bridge = None
        try:
            sub, bridge = ready(ctx, work, broker)
            bridge.end()
            sub.wait(lambda s: s.got(STATUS)[-1][3] == "offline", 5, "offline at the end")
            # A sensor that 1.0.0 once saw, and another board.
            stray = f"homeassistant/sensor/tof_poll_{NODE}/0x5/config"
            pub(broker, stray, OLD_CONFIG.format(n=NODE, s="0x5"), retain=True)
            for topic in (f"homeassistant/device/tof_poll_{other}/config", f"tof/{other}/status"):
                pub(broker, topic, "x", retain=True)
            before = retained(broker)
            runs = []
            for extra in ([], [], ["--node", other]):
                runs.append(subprocess.run(ctx.bridge + ["--config", bridge.conf, "--forget"] + extra,
                                           capture_output=True, timeout=20, text=True))
                runs[-1].held = retained(broker)
            broker.stop()
            t0 = time.monotonic()
            gone = subprocess.run(ctx.bridge + ["--config", bridge.conf, "--forget"],
                                  capture_output=True, timeout=30, text=True)
            bound = time.monotonic() - t0
        finally:
            ending(broker, bridge, sub)
    mine = sorted(t for t in before if other not in t)
    check(mine == sorted([DEVICE_TOPIC, STATUS, HEALTH, stray]), f"before --forget: {mine}")
    first, again, old = runs
    check(first.returncode == 0 and sorted(first.stdout.split()[1::2]) == mine,
          f"--forget: status {first.returncode}, said {first.stdout!r} {first.stderr!r}")
    check(sorted(first.held) == sorted(t for t in before if other in t),
          f"retained after --forget: {sorted(first.held)}")
    check(again.returncode == 0 and "nothing" in again.stdout, f"again: {again.stdout!r}")
    check(old.returncode == 0 and old.stdout.count("cleared") == 2 and not old.held,
          f"--forget --node {other}: {old.stdout!r}, left {sorted(old.held)}")
    check(gone.returncode == 1 and "nothing cleared" in gone.stderr and bound < 15,
          f"no broker: status {gone.returncode} after {bound:.1f} s, said {gone.stderr!r}")


if __name__ == "__main__":
    sys.exit(main(SCENARIOS, __doc__))
