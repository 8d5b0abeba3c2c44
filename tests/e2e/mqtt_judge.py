"""The simulated poller's lines judged against tof_sim's own log, for the MQTT
checks: what tof_poll promises on any machine, loaded or not.

tof_poll sends a request, sleeps 10 ms and reads once; an answer that comes
later is no reading, and a late answer that lands in the next poll's window
is that poll's "modbus id error!" (or another error line). So on a starved
host (tof_sim not run in time) polls go without a reading, and the checks
must not count on every answer being read. What always holds:
  - every reading line is exact: the distance the simulator answered to that
    very request, for the sensor it polled; never invented, never stale;
  - a poll whose answer came in time, after a request read in time, prints
    exactly what that answer calls for: its reading, its own error line for
    an injected fault (a CRC error as a CRC error), nothing for a silent one;
  - a poll may print nothing, or an error line, only where the log shows
    that the host was late: its answer left late (sent=+S), its request was
    read off the rhythm the poller keeps, or an earlier answer was still on
    its way when the poll began.

Stalls made on purpose prove the checks: with TOF_E2E_STALLS=1 in the
environment, the scenarios that run tof_sim stop it with SIGSTOP for 50 to
400 ms at random moments 0.5 to 2 s apart (TOF_E2E_STALLS=SEED for a seed of
one's own), then SIGCONT it; the windows are printed, and never used to
judge: the log alone must tell.
"""

import os
import random
import re
import signal
import threading
import time

SENSORS = ("0x50", "0x20")  # tof_poll's polling order
REQUESTS = {"0x50": "500300340001c845", "0x20": "200300340001c375"}
# tof_poll's own pauses: the read window, after a reading, after a cycle.
RESPONSE_WAIT_S = 0.010
READING_PAUSE_S = 0.100
CYCLE_PAUSE_S = 0.500
# What a host that keeps up stays within: on an idle one an answer leaves
# 0.1 ms after its request, and each request comes 0.2 to 0.5 ms after the
# poller's pauses. A request sooner than the pauses allow was read late.
LATE_S = 0.005       # an answer that left later than this may miss the window
SLOW_S = 0.005       # a request later than the rhythm: read late, or sent late
EARLY_S = 0.002      # a request sooner than the rhythm: the one before was read late
ON_ITS_WAY_S = 0.005  # an earlier answer that left this close to a request

ERROR_LINES = {"modbus crc error!": "crc", "modbus id error!": "addr",
               "modbus length error!": "count"}
ANY_ERROR = "any error"  # what faults without a line of their own may print


def reading(sensor, mm):
    return ("reading", sensor, int(mm))


def error(kind):
    return ("error", kind)


def show(outcome):
    if outcome is None:
        return "nothing"
    if outcome == ANY_ERROR:
        return "nothing or an error line"
    if outcome[0] == "reading":
        return f"{outcome[1]}={outcome[2]}"
    return f"{outcome[1]} error"


def parse_line(line):
    """One line of the poller (str, without its \\r\\n) as an outcome; False
    for a line that tof_poll never prints inside a cycle."""
    if line in ERROR_LINES:
        return error(ERROR_LINES[line])
    m = re.fullmatch(r"Tof id:(0x[0-9a-f]+) dist:([0-9]+)mm", line)
    return reading(m.group(1), m.group(2)) if m else False


class Poll:
    """One request of the poller and what came of it."""

    def __init__(self, index, sensor):
        self.index = index  # from 0, in the poller's order
        self.sensor = sensor
        self.req = None     # the simulator's req event, once matched
        self.ans = None     # its ans event, if logged
        self.printed = None
        self.cycle_done = False  # its cycle's empty line was printed
        self.late = []      # why the log excuses this poll, if it does

    def expected(self):
        """What the answer calls for: an outcome, None or ANY_ERROR."""
        a = self.ans
        if a is None or a.get("bytes") == "-" or "lost" in a:
            return None
        kind = a["fault"].split(":")[0]
        if kind == "none":
            return reading(a["addr"], a["dist"])
        if kind in ("crc", "addr", "count"):
            return error(kind)
        return ANY_ERROR  # late, delay, short, garbage, exception, collision

    def sent(self):
        s = self.ans.get("sent", "-") if self.ans else "-"
        return float(s) if s != "-" else None

    def describe(self):
        n = self.req["n"] if self.req else "?"
        why = f" (excused: {', '.join(self.late)})" if self.late else ""
        return (f"poll {self.index + 1} (req n={n}, {self.sensor}): printed {show(self.printed)}, "
                f"the answer calls for {show(self.expected())}{why}")


class Verdict:
    def __init__(self):
        self.faults = []
        self.polls = []
        self.cycles = 0

    @property
    def ok(self):
        return not self.faults

    def good(self, sensor=None):
        """The readings printed (all exact once the verdict is ok)."""
        return [p.printed for p in self.polls if p.printed and p.printed[0] == "reading"
                and (sensor is None or p.sensor == sensor)]

    def excused(self):
        return [p for p in self.polls if p.late]

    def summary(self):
        missed = sum(1 for p in self.polls if p.req and p.printed != p.expected()
                     and not (p.expected() == ANY_ERROR and (p.printed is None or p.printed[0] == "error")))
        return (f"{len(self.polls)} polls in {self.cycles} cycles, {len(self.good())} readings; "
                f"{len(self.excused())} polls the log excuses, {missed} polls without what "
                f"their answer calls for")

    def report(self):
        """The faults, and every poll that the log excused, for a failure."""
        lines = list(self.faults)
        lines += ["  " + p.describe() for p in self.excused()]
        return "\n".join(lines)


def poller_lines(out):
    """The poller's output (bytes) as lines without their \\r\\n, and the
    unfinished rest."""
    text = out.decode("ascii", "replace")
    *lines, rest = text.split("\n")
    return [line[:-1] if line.endswith("\r") else line for line in lines], rest


def judge(log, out, sensors=SENSORS):
    """Judges the poller's output `out` (bytes, from its first "ok") against
    the simulator's log (e2e_lib.parse_log's events) of the same run."""
    v = Verdict()
    lines, _ = poller_lines(out)
    if not lines or lines[0] != "ok":
        v.faults.append(f"the poller's output does not start with ok: {lines[:3]}")
        return v
    if "ok" in lines[1:]:
        v.faults.append("the poller started again in the middle: a second ok")
        return v
    # The cycles as printed; the last one may be cut off by the poller's end.
    cycles, current = [], []
    for line in lines[1:]:
        if line == "":
            cycles.append((current, True))
            current = []
        else:
            current.append(line)
    if current:
        cycles.append((current, False))
    v.cycles = sum(1 for _, done in cycles if done)

    reqs = [e for e in log if e["kind"] == "req"]
    answers = {e["n"]: e for e in log if e["kind"] == "ans"}
    ignored = [e for e in log if e["kind"] == "ignored"]
    if ignored:
        v.faults.append(f"the simulator took bytes for no request: {ignored[:3]}")
    layouts = []
    for c, (cycle_lines, done) in enumerate(cycles):
        outcomes = [parse_line(line) for line in cycle_lines]
        if False in outcomes or len(outcomes) > len(sensors):
            v.faults.append(f"cycle {c + 1} is not one line at most per sensor: {cycle_lines}")
            return v
        polls = [Poll(c * len(sensors) + j, s) for j, s in enumerate(sensors)]
        for p in polls:
            p.cycle_done = done
        v.polls += polls
        layouts.append((polls, layout(outcomes, sensors)))
    for i, p in enumerate(v.polls):
        if i < len(reqs):
            p.req = reqs[i]
            p.ans = answers.get(p.req["n"])
            if p.req["bytes"] != REQUESTS[p.sensor]:
                v.faults.append(f"request {i + 1} is {p.req['bytes']}, not {p.sensor}'s read")
                return v
    # Every line follows a whole answer read, and so the 100 ms pause: a
    # cycle's layout decides the rhythm, and with it the excuses.
    for polls, choices in layouts:
        for p, o in zip(polls, choices[0]):
            p.printed = o
    for polls, choices in layouts:
        for choice in choices:
            for p, o in zip(polls, choice):
                p.printed = o
            excuse(v.polls)
            faults = check_cycle(polls)
            if not faults:
                break
        if faults:
            for p, o in zip(polls, choices[0]):
                p.printed = o
            excuse(v.polls)
            v.faults += check_cycle(polls)
    excuse(v.polls)
    return v


def layout(outcomes, sensors):
    """The ways a cycle's lines may lie on its polls: two lines are one each,
    in order; a lone reading is its sensor's; a lone error line is either
    poll's, whichever the log explains."""
    n = len(sensors)
    if len(outcomes) == n:
        return [outcomes]
    if not outcomes:
        return [[None] * n]
    if outcomes[0][0] == "reading":
        ats = [sensors.index(outcomes[0][1])] if outcomes[0][1] in sensors else [0]
    else:
        ats = range(n)
    return [[outcomes[0] if j == at else None for j in range(n)] for at in ats]


def excuse(polls):
    """Marks the polls that the log shows the host was late for: the answer
    left late, the request came off the poller's rhythm (read late, or sent
    late), or an earlier answer was still on its way when it began."""
    timed = [p for p in polls if p.req is not None]
    for p in polls:
        # At the end only (a request missing before would shift the rest).
        p.late = [] if p.req is not None else ["the simulator had not read its request yet"]
    for i, p in enumerate(timed):
        s = p.sent()
        if s is not None and s > LATE_S:
            p.late.append(f"its answer left {s * 1000:.1f} ms after the request")
        if i > 0:
            gap = p.req["t"] - timed[i - 1].req["t"]
            want = rhythm(timed[i - 1])
            if gap > want + SLOW_S:
                p.late.append(f"its request came {gap * 1000:.1f} ms after the one before, "
                              f"not {want * 1000:.0f}")
        if i + 1 < len(timed):
            gap = timed[i + 1].req["t"] - p.req["t"]
            want = rhythm(p)
            if gap < want - EARLY_S:
                p.late.append(f"the next request came {gap * 1000:.1f} ms after it, "
                              f"not {want * 1000:.0f}: this one was read late")
    own = [bool(p.late) for p in timed]
    for i, p in enumerate(timed):
        for q in timed[:i]:
            if has_bytes(q) and q.ans["t"] > p.req["t"] - ON_ITS_WAY_S:
                p.late.append(f"poll {q.index + 1}'s answer was still on its way")
                break
        else:
            if i > 0 and own[i - 1] and has_bytes(timed[i - 1]):
                p.late.append(f"poll {i}'s answer was late and may have landed here")


def has_bytes(p):
    return p.ans is not None and p.ans.get("bytes", "-") != "-"


def rhythm(p):
    """The least time from poll p's request to the next, as tof_poll sleeps."""
    wait = RESPONSE_WAIT_S
    if p.printed is not None:  # a whole answer read, a reading or not
        wait += READING_PAUSE_S
    if p.sensor == SENSORS[-1]:
        wait += CYCLE_PAUSE_S
    return wait


def check_cycle(polls):
    faults = []
    if not polls[0].cycle_done:
        # Cut off by the poller's end: the polls after its last line.
        printed = [i for i, p in enumerate(polls) if p.printed is not None]
        polls = polls[:printed[-1] + 1] if printed else []
    for p in polls:
        want, got = p.expected(), p.printed
        if p.req is None:
            if got is not None:
                faults.append(f"poll {p.index + 1} ({p.sensor}) printed {show(got)}, but the "
                              f"simulator saw no such request")
            continue
        if got is not None and got[0] == "reading":
            if got != want:
                faults.append(p.describe() + ": a reading that was not answered")
            continue
        if got == want or (want == ANY_ERROR and (got is None or got[0] == "error")):
            continue
        if p.late and (got is None or got[0] == "error"):
            continue
        faults.append(p.describe())
    return faults


class Stalls:
    """While in use, stops a process with SIGSTOP for 50 to 400 ms at random
    moments 0.5 to 2 s apart, then SIGCONT: a host that does not run it in
    time. Only where TOF_E2E_STALLS is set (see above); a no-op otherwise."""

    def __init__(self, pid):
        self.pid = pid
        setting = os.environ.get("TOF_E2E_STALLS", "")
        self.on = setting not in ("", "0")
        seed = int(setting) if setting.isdigit() and setting != "1" else random.randrange(1 << 30)
        self.seed = seed
        self.rng = random.Random(seed)
        self.windows = []
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self.done.wait(self.rng.uniform(0.5, 2.0)):
            length = self.rng.uniform(0.050, 0.400)
            start = time.monotonic()
            try:
                os.kill(self.pid, signal.SIGSTOP)
            except ProcessLookupError:
                return
            try:
                self.done.wait(length)
            finally:
                try:
                    os.kill(self.pid, signal.SIGCONT)
                except ProcessLookupError:
                    return
            self.windows.append((start, time.monotonic()))

    def __enter__(self):
        if self.on:
            self.thread.start()
        return self

    def __exit__(self, *exc):
        if self.on:
            self.done.set()
            self.thread.join(5)
            print(f"stalls (seed {self.seed}): " + ", ".join(
                f"{a:.3f}+{(b - a) * 1000:.0f}ms" for a, b in self.windows))
        return False


def judge_readings(log, got, sensors=SENSORS):
    """Judges readings seen downstream of the poller, without its other
    lines: `got` is [(sensor, mm)] in order, the simulator's log (with
    distances that never repeat, as step: sensors give) says which poll
    each one came from. Each must be an answer's reading, in order; each
    answer skipped before the last one must be excused by the log."""
    v = Verdict()
    reqs = [e for e in log if e["kind"] == "req"]
    answers = {e["n"]: e for e in log if e["kind"] == "ans"}
    for i, e in enumerate(reqs):
        p = Poll(i, sensors[i % len(sensors)])
        p.req, p.ans = e, answers.get(e["n"])
        p.cycle_done = True
        if e["bytes"] != REQUESTS[p.sensor]:
            v.faults.append(f"request {i + 1} is {e['bytes']}, not {p.sensor}'s read")
            return v
        want = p.expected()
        # Unseen here: an error line taken as printed where one is due
        # (for the rhythm); the readings are laid on below.
        p.printed = want if want not in (None, ANY_ERROR) and want[0] == "error" else None
        v.polls.append(p)
    at = 0
    for sensor, mm in got:
        r = reading(sensor, mm)
        while at < len(v.polls) and v.polls[at].expected() != r:
            at += 1
        if at == len(v.polls):
            v.faults.append(f"reading {sensor}={mm}: no answer of the simulator after the one "
                            f"before gave it")
            return v
        v.polls[at].printed = r
        at += 1
    v.polls = v.polls[:at]  # after the last reading: cut off by the end
    v.cycles = at // len(sensors)
    excuse(v.polls)
    for p in v.polls:
        want = p.expected()
        if want is not None and want != ANY_ERROR and want[0] == "reading" and p.printed != want \
                and not p.late:
            v.faults.append(p.describe() + ": skipped")
    return v
