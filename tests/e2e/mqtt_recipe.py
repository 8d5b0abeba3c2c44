#!/usr/bin/python3
"""The MQTT recipes of the documentation, run as written, against a mosquitto
broker of their own.

usage: mqtt_recipe.py --sim TOF_SIM --poller 'COMMAND' [--source pipe|journal]
                      [--doc FILE]...

Takes each recipe from the ```sh block after the comment
`<!-- mqtt-recipe: pipe` or `<!-- mqtt-recipe: journal` in the documents
(README.md and docs/*.md unless --doc names others; each recipe exactly once),
and changes only:
  - `-h localhost` into `-h 127.0.0.1 -p PORT`, PORT a free one;
  - pipe: the leading `tof_poll` into COMMAND (split like a shell line), run in
    the simulator's folder, which holds its link as serial0;
  - journal: `--namespace=tof-poll -u tof-poll` into `-t tof_poll` (the
    unit's SyslogIdentifier). The poller's output and errors reach the
    journal through `systemd-cat -t tof_poll`, the same stream transport that
    the unit's StandardOutput= and StandardError=journal use; the journal is
    a journald of the test's own, in a private mount namespace (so this
    source needs root). That the service's journal namespace holds the
    readings and that the recipe's journalctl follows it is checked on a
    booted system, by the DEP-8 test debian/tests/readings.

Starts mosquitto on 127.0.0.1:PORT with a configuration of its own, tof_sim
with two sensors and faults that make every kind of error line, a
mosquitto_sub on every topic, and the recipe; then checks that the broker got
exactly one message per reading, on the recipe's topic, carrying the sensor
and distance of the answer it came from, in order, with no carriage return,
and nothing for "ok", the empty lines and the error lines. Stops all it
started.
"""

import argparse
import glob
import json
import os
import re
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_lib import Failure, Proc, Sim, check  # noqa: E402
from mqtt_judge import ERROR_LINES, Stalls, judge_readings, report  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOPIC = "tof/readings"
READY_TOPIC = "tof-test/ready"
MESSAGES = 8  # readings awaited at least: about six poll cycles with the faults below
SIM_ARGS = [
    # 0x50 crosses from four to five digits, 0x20 starts at 0 mm.
    "--sensor", "0x50=step:9998:1", "--sensor", "0x20=step:0:1",
    # 0x50: a poll without answer (no line); 0x20: a crc, an id and a length
    # error line, each in place of a reading.
    "--fault", "0x50=ok,silent,ok*", "--fault", "0x20=ok,crc,addr,count,ok*",
]
ERROR_FAULTS = {"crc", "addr", "count"}  # fault kinds that make an error line
# Journal source: a reading line of a sensor that is not on the bus, written
# to the journal until it comes out of the recipe, so that the recipe is known
# to follow the journal before the poller starts.
PROBE_LINE = b"Tof id:0x7f dist:1mm\r\n"
PROBE_MESSAGE = f'{TOPIC} {{"sensor":"0x7f","mm":1}}'
# Journal source: a reading already in the journal when the recipe starts; it
# is old and must not be published.
OLD_LINE = b"Tof id:0x7e dist:2mm\r\n"
JOURNALD_CONF = """[Journal]
Storage=volatile
ReadKMsg=no
ForwardToSyslog=no
ForwardToKMsg=no
ForwardToConsole=no
ForwardToWall=no
"""


def recipes(paths, name):
    """The one-line command in the ```sh block after `<!-- mqtt-recipe: NAME`,
    which must appear exactly once in the documents."""
    found = []
    for path in paths:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for m in re.finditer(r"<!--\s*mqtt-recipe:\s*(\w+)\b.*?-->\s*\n(```sh\n(.*?)\n```)?", text, re.S):
            if m.group(1) == name:
                check(m.group(2), f"{path}: no ```sh block right after '<!-- mqtt-recipe: {name}'")
                found.append((path, m.group(3)))
    check(len(found) == 1, f"want one '<!-- mqtt-recipe: {name}' in {paths}, found {len(found)}")
    path, block = found[0]
    check("\n" not in block, f"{path}: the {name} recipe is not one line: {block!r}")
    return block


def tail(command):
    """Everything after the first pipe sign: the filter and the publisher."""
    check("|" in command, f"no pipe in {command!r}")
    return command.split("|", 1)[1].strip()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_broker(work):
    """mosquitto on a free 127.0.0.1 port; returns (popen, port)."""
    log_path = os.path.join(work, "mosquitto.log")
    for _ in range(5):
        port = free_port()
        conf = os.path.join(work, "mosquitto.conf")
        with open(conf, "w", encoding="ascii") as f:
            f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\n"
                    "persistence false\nlog_dest stderr\n")
        with open(log_path, "wb") as log:
            broker = subprocess.Popen(["mosquitto", "-c", conf], stdin=subprocess.DEVNULL,
                                      stdout=log, stderr=log)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and broker.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return broker, port
            except OSError:
                time.sleep(0.05)
        stop(broker)
        # Another program may have taken the port in between: try another.
    with open(log_path, encoding="utf-8", errors="replace") as f:
        raise Failure(f"mosquitto did not start on 127.0.0.1; its log:\n{f.read()}")


def stop(popen, sig=signal.SIGTERM, group=False):
    """Ends a child (or, with group=True, its process group) that we started."""
    if popen.poll() is None:
        try:
            if group:
                os.killpg(popen.pid, sig)
            else:
                popen.send_signal(sig)
        except ProcessLookupError:
            pass
    try:
        popen.wait(5)
    except subprocess.TimeoutExpired:
        if group:
            os.killpg(popen.pid, signal.SIGKILL)
        else:
            popen.kill()
        popen.wait(5)


def start_group(command, cwd, out_path):
    """`bash -c COMMAND` in a process group of its own, output to a file."""
    with open(out_path, "wb") as out:
        return subprocess.Popen(["/bin/bash", "-c", command], cwd=cwd, stdin=subprocess.DEVNULL,
                                stdout=out, stderr=out, start_new_session=True)


def judged(log, got, stalls):
    """The messages `got` against the simulator's log: each the reading of an
    answer, in order, none skipped unless the log shows the host late (see
    mqtt_judge.py). Returns the verdict and the fault kinds answered before
    the last reading."""
    readings = []
    for message in got:
        reading = json.loads(message.split(" ", 1)[1])
        check(sorted(reading) == ["mm", "sensor"] and isinstance(reading["mm"], int),
              f"payload is not {{\"sensor\", \"mm\"}}: {message!r}")
        readings.append((reading["sensor"], reading["mm"]))
    v = judge_readings(log, readings, stalls)
    check(v.ok, "messages differ from the readings:\n  got  " + "\n       ".join(got)
          + "\n" + report(v))
    faults = {s.ans["fault"].split(":")[0] for s in v.slots[:v.polls]
              if s.ans and s.ans["fault"] != "none"}
    return v, faults


def private_journal(work):
    """A journald of our own in this (private) mount namespace: empty /run
    and journal folders, its own configuration. Returns its Popen."""
    check(os.geteuid() == 0, "the journal source needs root (a private journald)")
    mounts = [["-t", "tmpfs", "tmpfs", "/run"]]
    if os.path.isdir("/var/log/journal"):
        mounts.append(["-t", "tmpfs", "tmpfs", "/var/log/journal"])
    conf = os.path.join(work, "journald.conf")
    with open(conf, "w", encoding="ascii") as f:
        f.write(JOURNALD_CONF)
    if os.path.exists("/etc/systemd/journald.conf"):
        mounts.append(["--bind", conf, "/etc/systemd/journald.conf"])
    for m in mounts:
        subprocess.run(["mount"] + m, check=True)
    os.makedirs("/run/systemd/journal")
    os.makedirs("/run/log/journal")
    with open(os.path.join(work, "journald.log"), "wb") as log:
        journald = subprocess.Popen(["/lib/systemd/systemd-journald"], stdin=subprocess.DEVNULL,
                                    stdout=log, stderr=log)
    deadline = time.monotonic() + 10
    while not os.path.exists("/run/systemd/journal/stdout"):
        if journald.poll() is not None or time.monotonic() > deadline:
            stop(journald)
            with open(os.path.join(work, "journald.log"), encoding="utf-8", errors="replace") as f:
                raise Failure(f"systemd-journald did not start; its log:\n{f.read()}")
        time.sleep(0.05)
    return journald


def run(args):
    pipe = recipes(args.doc, "pipe")
    journal = recipes(args.doc, "journal")
    check(journal.startswith("journalctl --namespace=tof-poll -u tof-poll -o cat -f"),
          f"the journal recipe does not follow the service's journal: {journal!r}")
    check(tail(journal) == tail(pipe),
          f"the journal and pipe recipes differ after the source:\n  {journal}\n  {pipe}")
    check(re.match(r"tof_poll\s*\|", pipe), f"the pipe recipe does not start with 'tof_poll |': {pipe!r}")
    check(pipe.count("-h localhost") == 1,
          f"the pipe recipe does not name its broker as '-h localhost' once: {pipe!r}")
    recipe = pipe if args.source == "pipe" else journal

    with tempfile.TemporaryDirectory(prefix="tof_mqtt_") as work:
        journald = private_journal(work) if args.source == "journal" else None
        broker, port = start_broker(work)
        started = []  # process groups
        sub = None
        try:
            command = recipe.replace("-h localhost", f"-h 127.0.0.1 -p {port}")
            if args.source == "pipe":
                command = re.sub(r"^tof_poll", lambda _: args.poller, command)
            else:
                command = command.replace("--namespace=tof-poll -u tof-poll", "-t tof_poll", 1)
            print(f"broker on 127.0.0.1:{port}; recipe: {command}")

            # A retained message tells when the subscription is in place.
            subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-t", READY_TOPIC,
                            "-r", "-m", "ready"], check=True, timeout=10)
            sub = Proc(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-t", "#", "-v"], work)
            sub.read_until(lambda out: out.startswith(f"{READY_TOPIC} ready\n".encode()), 10)

            def messages(out):
                lines = out.decode("utf-8", "replace").split("\n")[1:-1]
                while args.source == "journal" and lines and lines[0] == PROBE_MESSAGE:
                    lines.pop(0)
                return lines

            with Sim(args.sim, SIM_ARGS) as sim, Stalls(sim.proc.popen.pid) as stalls:
                recipe_out = os.path.join(work, "recipe.out")
                if args.source == "pipe":
                    started.append(start_group(command, sim.dir, recipe_out))
                else:
                    subprocess.run(["systemd-cat", "-t", "tof_poll"], input=OLD_LINE, check=True)
                    deadline = time.monotonic() + 10
                    while OLD_LINE.rstrip(b"\r\n") not in subprocess.run(
                            ["journalctl", "-t", "tof_poll", "-o", "cat"], capture_output=True,
                            check=True).stdout:
                        check(time.monotonic() < deadline, "journald did not store a line")
                        time.sleep(0.05)
                    started.append(start_group(command, work, recipe_out))
                    deadline = time.monotonic() + 15
                    while PROBE_MESSAGE.encode() not in sub.out:
                        check(time.monotonic() < deadline and started[0].poll() is None,
                              f"the journal recipe passed no probe line on; got {sub.out!r}")
                        subprocess.run(["systemd-cat", "-t", "tof_poll"], input=PROBE_LINE, check=True)
                        sub.pump(0.3)
                    poller = f"{args.poller} 2>&1 | systemd-cat -t tof_poll"  # the unit: StandardError=journal
                    started.append(start_group(poller, sim.dir, os.path.join(work, "poller.out")))
                try:
                    sub.read_until(lambda out: len(messages(out)) >= MESSAGES, 40)
                finally:
                    sub.pump(0.3)  # a stray message right behind the last one
                    recipe_status = started[0].poll()
                    for group in started:
                        stop(group, group=True)
                log = sim.log()
            if args.source == "journal":
                stored = subprocess.run(["journalctl", "-t", "tof_poll", "-o", "cat"],
                                        capture_output=True, check=True).stdout
        finally:
            for group in started:
                stop(group, group=True)
            if sub is not None:
                sub.stop()
            stop(broker)
            if journald is not None:
                stop(journald)
        with open(recipe_out, "rb") as f:
            recipe_said = f.read()

    check(recipe_status is None, f"the recipe ended by itself (status {recipe_status}): {recipe_said!r}")
    check(b"\r" not in sub.out, f"a message carries a carriage return: {sub.out!r}")
    got = messages(sub.out)
    stray = [m for m in got if not m.startswith(f"{TOPIC} {{")]
    check(not stray, f"messages that are no reading: {stray!r}")
    v, faults = judged(log, got, stalls.windows)
    check(ERROR_FAULTS <= faults and "silent" in faults,
          f"the simulator's faults did not come before the last reading: {sorted(faults)}")
    if args.source == "journal":
        # The journal held what the recipe must drop: empty lines (journald
        # keeps them as a lone carriage return) and error lines: those of the
        # faults that came in time (the others may be missed polls).
        errors = [f"{s.strict()}\n".encode() for i, s in enumerate(v.slots[:v.polls])
                  if s.strict() in ERROR_LINES and not s.touched
                  and not (i and v.slots[i - 1].touched)]
        for line in [OLD_LINE.rstrip(b"\r\n") + b"\n", b"ok\n", b"\r\n"] + errors:
            check(line in stored, f"the journal lacks the line {line!r}: {stored[:400]!r}")
    print(f"{args.source}: {len(got)} messages, one per reading, past {sorted(faults)} faults; "
          + v.summary())


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--poller", required=True)
    parser.add_argument("--source", choices=["pipe", "journal"], default="pipe")
    parser.add_argument("--doc", action="append")
    parser.add_argument("--in-namespace", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.source == "journal" and not args.in_namespace:
        # Again, in a mount namespace of its own, for the private journal.
        argv = ["unshare", "--mount", "--propagation", "private", sys.executable,
                os.path.abspath(__file__), "--in-namespace"] + sys.argv[1:]
        return subprocess.run(argv, check=False).returncode
    args.doc = args.doc or [os.path.join(ROOT, "README.md")] + sorted(
        glob.glob(os.path.join(ROOT, "docs", "*.md")))
    # Both run in temporary folders: paths relative to here become absolute.
    args.sim = os.path.abspath(args.sim)
    poller = shlex.split(args.poller)
    if poller and "/" in poller[0]:
        poller[0] = os.path.abspath(poller[0])
    args.poller = shlex.join(poller)
    try:
        run(args)
    except Failure as e:
        print(f"mqtt_recipe: FAIL ({args.source}): {e}", file=sys.stderr)
        return 1
    print(f"mqtt_recipe: {args.source}: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
