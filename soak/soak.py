#!/usr/bin/python3
"""Fault soak: tof_poll_sim against tof_sim with random faults.

usage: soak.py --sim TOF_SIM --poller TOF_POLL_SIM --minutes M [--pct P] [--seed N]

Runs the poller for M minutes against a simulator whose answers are faulty
with probability P percent (all fault kinds mixed), then checks, poll by
poll, the simulator's log against what the poller printed:

- the poller never ends by itself (no crash);
- every reading line is one that the simulator sent as a valid answer to
  that very poll (same sensor, same distance);
- every valid answer that was complete within the 10 ms response wait is
  printed, and every faulty one prints exactly the line its bytes call for.

Each line the poller prints is time-stamped on arrival with the monotonic
clock that the simulator's log uses too, and belongs to the last request the
simulator received before it. Prints the figures; exit status 0 only when
every check holds.
"""

import argparse
import collections
import os
import select
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from e2e_lib import crc16  # noqa: E402

LINK = "serial0"
ANSWER_LEN = 7  # the poller's one read per poll
# An answer whose last byte went out within IN_WAIT_S of the request is
# inside the poller's 10 ms response wait; one after LATE_S is outside it.
# In between the poller may or may not have it: either outcome is accepted.
IN_WAIT_S = 0.005
LATE_S = 0.015
# The kinds whose first part is sent at once and whose rest comes later.
SPLIT_KINDS = {"late": 3}


def line_for(addr, got):
    """The line the poller must print for the bytes `got` read for a poll of
    `addr`, or None when it must print nothing."""
    if len(got) < ANSWER_LEN:
        return None
    if got[0] != addr:
        return "modbus id error!\r"
    count = got[2]
    if count + 5 > len(got) or (count + 1) // 2 * 2 > 2:
        return "modbus length error!\r"
    crc = crc16(got[:count + 3])
    if got[count + 3] != crc & 0xFF or got[count + 4] != crc >> 8:
        return "modbus crc error!\r"
    dist = (got[3] << 8 | got[4]) if count > 0 else 0
    return f"Tof id:0x{addr:x} dist:{dist}mm\r"


def parse_log(path):
    reqs, answers, ignored = [], {}, 0
    with open(path, encoding="ascii") as f:
        for text in f:
            fields = text.split()
            if len(fields) < 2:
                continue
            t, kind = float(fields[0]), fields[1]
            kv = dict(field.partition("=")[::2] for field in fields[2:])
            if kind == "req":
                reqs.append((t, int(kv["n"]), bytes.fromhex(kv["bytes"])))
            elif kind == "ans":
                answers[int(kv["n"])] = kv
            elif kind == "ignored":
                ignored += 1
    return reqs, answers, ignored


class Poller:
    """The poller, its standard output time-stamped line by line."""

    def __init__(self, argv, cwd, err):
        self.popen = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=err)
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.popen.stdout:
            self.lines.append((time.monotonic(), raw.decode("ascii", "replace")))


def start_sim(args, work):
    log = os.path.join(work, "sim.log")
    argv = [os.path.abspath(args.sim), "--link", os.path.join(work, LINK),
            "--sensor", "0x50=step:1:7", "--sensor", "0x20=wave:2000:1500:17",
            "--random-faults", str(args.pct), "--seed", str(args.seed), "--log", log]
    sim = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT)
    ready, _, _ = select.select([sim.stdout], [], [], 10)
    first = sim.stdout.readline() if ready else b""
    if not first.startswith(b"ready"):
        sim.kill()
        sim.wait(5)
        sys.exit(f"soak: tof_sim did not get ready: {first!r}")
    return sim, log


def stop(proc, timeout=10):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
    try:
        return proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        return proc.wait(timeout)


def expected_for(addr, ans):
    """(kind, line) for one poll: kind is 'valid', 'fault' or 'edge' (the
    answer was completed near the end of the response wait)."""
    if ans is None:
        return "fault", None, "none given"
    fault = ans["fault"].split(":")[0]
    if fault == "silent":
        return "fault", None, fault
    data = bytes.fromhex(ans["bytes"])
    sent = float(ans["sent"])
    if fault in SPLIT_KINDS:
        arrived = data[:SPLIT_KINDS[fault]]
    elif sent <= IN_WAIT_S:
        arrived = data
    elif sent >= LATE_S:
        arrived = b""
    else:
        return "edge", line_for(addr, data[:ANSWER_LEN]), fault
    kind = "valid" if fault == "none" and sent <= IN_WAIT_S else "fault"
    return kind, line_for(addr, arrived[:ANSWER_LEN]), fault


def check(args, poller_lines, log):
    reqs, answers, ignored = parse_log(log)
    problems = []
    figures = collections.Counter()
    faults = collections.Counter()
    errors = collections.Counter()
    lines = [(t, text.rstrip("\n")) for t, text in poller_lines]
    if not lines or lines[0][1] != "ok\r":
        problems.append(f"the first line is not ok: {lines[:1]!r}")
    figures["cycles"] = sum(1 for _, text in lines if text == "\r")

    # The lines printed for each poll: those after its request, before the next.
    body = [(t, text) for t, text in lines[1:] if text != "\r"]
    per_poll = collections.defaultdict(list)
    i = 0
    for index, (t, _, _) in enumerate(reqs):
        end = reqs[index + 1][0] if index + 1 < len(reqs) else float("inf")
        while i < len(body) and body[i][0] < end:
            if body[i][0] < t:
                problems.append(f"line {body[i][1]!r} came before any request")
            else:
                per_poll[index].append(body[i][1])
            i += 1

    order = [req[0] for _, _, req in reqs]
    if order != [(0x50, 0x20)[k % 2] for k in range(len(order))]:
        problems.append("the requests do not go to 0x50 and 0x20 in turn")

    # The last poll may have been cut by the end of the run: not judged.
    for index, (t, n, req) in enumerate(reqs[:-1]):
        addr = req[0]
        ans = answers.get(n)
        kind, want, fault = expected_for(addr, ans)
        got = per_poll.get(index, [])
        figures["polls"] += 1
        faults[fault] += 1
        for text in got:
            if text.startswith("Tof id:"):
                figures["readings printed"] += 1
                if ans is None or ans["fault"] != "none" or text != (
                        f"Tof id:0x{addr:x} dist:{ans['dist']}mm\r"):
                    figures["readings never sent as valid"] += 1
                    problems.append(f"request {n}: printed {text!r}, "
                                    f"but the simulator sent {ans}")
            else:
                errors[text.strip()] += 1
        if kind == "valid":
            figures["readings expected"] += 1
            if want in got:
                figures["expected readings printed"] += 1
        if kind == "edge":
            figures["answers at the edge of the wait"] += 1
            ok = got in ([], [want])
        else:
            ok = got == ([want] if want else [])
        if not ok:
            problems.append(f"request {n} to 0x{addr:02x} ({fault}, t={t:.3f}): expected "
                            f"{want!r}, printed {got!r}; answer {ans}")
    figures["unanswered bytes ignored by the simulator"] = ignored
    return figures, faults, errors, problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sim", required=True)
    parser.add_argument("--poller", required=True)
    parser.add_argument("--minutes", type=float, required=True)
    parser.add_argument("--pct", type=float, default=10)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--keep", help="folder to keep the logs in")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="tof_soak.") as tmp:
        work = args.keep or tmp
        os.makedirs(work, exist_ok=True)
        sim, log = start_sim(args, work)
        crashed = None
        with open(os.path.join(work, "poller.err"), "wb") as err:
            try:
                poller = Poller([os.path.abspath(args.poller)], work, err)
            except OSError:
                stop(sim)
                raise
            try:
                deadline = time.monotonic() + args.minutes * 60
                while time.monotonic() < deadline:
                    if poller.popen.poll() is not None:
                        crashed = poller.popen.returncode
                        break
                    time.sleep(min(1.0, max(0.0, deadline - time.monotonic())))
            finally:
                status = stop(poller.popen)
                poller.reader.join(10)
                sim_status = stop(sim)
        with open(os.path.join(work, "poller.out"), "w", encoding="ascii") as out:
            out.writelines(f"{t:.6f} {text!r}\n" for t, text in poller.lines)
        figures, faults, errors, problems = check(args, poller.lines, log)

    if crashed is not None:
        problems.insert(0, f"the poller ended by itself, status {crashed}")
    elif status != -signal.SIGTERM:
        problems.insert(0, f"the poller did not end on SIGTERM: status {status}")
    if sim_status != 0:
        problems.append(f"tof_sim ended with status {sim_status}")

    injected = sum(c for k, c in faults.items() if k != "none")
    print(f"soak: {args.minutes:g} min, {args.pct:g} % faults, seed {args.seed}")
    print(f"  cycles                     {figures['cycles']}")
    print(f"  polls judged               {figures['polls']}")
    print(f"  faults injected            {injected} "
          f"({100.0 * injected / max(1, figures['polls']):.1f} %)")
    for kind in sorted(k for k in faults if k != "none"):
        print(f"    {kind:<24} {faults[kind]}")
    print(f"  readings expected          {figures['readings expected']}")
    print(f"  expected readings printed  {figures['expected readings printed']}")
    print(f"  readings printed           {figures['readings printed']}")
    print(f"  readings never sent valid  {figures['readings never sent as valid']}")
    print(f"  answers at the wait's edge {figures['answers at the edge of the wait']}")
    print(f"  error lines                {sum(errors.values())}")
    for text in sorted(errors):
        print(f"    {text:<24} {errors[text]}")
    print(f"  bytes ignored by tof_sim   {figures['unanswered bytes ignored by the simulator']}")
    for problem in problems[:20]:
        print(f"FAIL: {problem}")
    if len(problems) > 20:
        print(f"FAIL: ... and {len(problems) - 20} more")
    print("soak: " + ("PASS" if not problems else f"FAIL ({len(problems)} problems)"))
    return 0 if not problems else 1


if __name__ == "__main__":
    sys.exit(main())
