"""What the MQTT checks add to judge.py: its judgement of the simulated
poller's lines against tof_sim's log, with the timing of a host (not of an
emulated guest), on a line without noise; the same for readings seen only
downstream of the poller (the recipe's messages); and stalls made on purpose.

With TOF_E2E_STALLS=1 in the environment, the scenarios that run tof_sim
stall it with stall.py's Staller (a random seed; TOF_E2E_STALLS=SEED for one
of one's own). Each judgement is then made twice, on tof_sim's log alone (a
starved host keeps no stall log: the log must tell) and with the stall log;
both must pass.
"""

import os
import random
import tempfile

import judge
from stall import Staller

SENSORS = tuple(f"{a:#x}" for a in judge.SENSORS)  # tof_poll's polling order
# On a host that keeps up, each request comes 0.2 to 0.5 ms after the
# poller's pauses: one later than this was read late, or sent late.
SLACK = 0.005
ERROR_LINES = tuple(judge.ERRORS.values())


class Stalls:
    """While in use, stalls tof_sim (pid) where TOF_E2E_STALLS is set; a
    no-op otherwise. `windows` holds the stalls once it is left."""

    def __init__(self, pid):
        self.pid = pid
        setting = os.environ.get("TOF_E2E_STALLS", "")
        self.on = setting not in ("", "0")
        self.seed = int(setting) if setting.isdigit() and setting != "1" else random.randrange(1 << 30)
        self.windows = []
        self.staller = None

    def __enter__(self):
        if self.on:
            fd, path = tempfile.mkstemp(prefix="tof_stalls_")
            os.close(fd)
            self.staller = Staller(self.seed, path).start()
            self.staller.add(self.pid)
        return self

    def __exit__(self, *exc):
        if self.staller is not None:
            self.staller.close()
            self.windows = self.staller.stalls()
            os.unlink(self.staller.log_path)
            print(f"stalls (seed {self.seed}): " + ", ".join(
                f"{a:.3f}+{(b - a) * 1000:.0f}ms" for a, b in self.windows))
        return False


def quiet_line(log, slots):
    """Faults of a run without noise on the line: tof_sim drops no bytes,
    and the requests come in the poller's table order."""
    faults = [f"the simulator took bytes for no request: {e}" for e in log if e["kind"] == "ignored"]
    faults += [f"{judge.describe(s)}: not the poller's request" for s in slots
               if any(r.endswith("out of table order") for r in s.touched)]
    return faults[:3]


def twice(judgement, stalls):
    """judgement(stall windows) on the log alone, and with `stalls` where
    there were any: the first verdict, with the faults of both."""
    v = judgement(())
    if stalls:
        with_log = judgement(stalls)
        if v.faults:
            v.faults.insert(0, "on tof_sim's log alone (with the stall log too: "
                            + ("; ".join(with_log.faults) if with_log.faults else "passed") + "):")
        else:
            v.faults += [f"with the stall log: {f}" for f in with_log.faults]
    return v


def judge_lines(log, out, stalls=()):
    """The poller's output `out` (bytes, from its first "ok") against the
    simulator's log (e2e_lib.parse_log's events) of the same run: judge.py's
    Verdict. Every reading exact; where nothing touched a poll, exactly what
    its answer makes; a touched one may miss it."""
    def judgement(windows):
        v = judge.judge(log, out, 0, windows, SLACK)
        v.faults += quiet_line(log, v.slots)
        return v
    return twice(judgement, stalls)


class Readings(judge.Verdict):
    def __init__(self, got):
        super().__init__()
        self.got = got
        self.polls = 0  # up to the last reading's

    def summary(self):
        return (f"{len(self.got)} readings over {self.polls} polls, {self.touched} polls touched "
                f"by a stall or a late answer")


def judge_readings(log, got, stalls=()):
    """Readings seen downstream of the poller, without its other lines:
    `got` is [(sensor, mm)] in order; the simulator's log (with distances
    that never repeat, as step: sensors give) says which poll each came
    from. Each must be an answer's reading, in order; each answer's reading
    skipped before the last one must be of a poll that judge.py finds
    touched. A Readings verdict: judge.py's, its slots up to the last
    reading's judged."""
    def judgement(windows):
        v = Readings(got)
        slots = v.slots = judge.poll_slots(log)
        v.faults += quiet_line(log, slots)
        # Unseen here: an error line, taken as printed where the answer
        # makes one (it decides the rhythm); the readings are laid on below.
        for s in slots:
            s.printed = s.strict() if s.strict() in ERROR_LINES else None
        at = 0
        for sensor, mm in got:
            line = f"Tof id:{sensor} dist:{mm}mm"
            while at < len(slots) and slots[at].strict() != line:
                at += 1
            if at == len(slots):
                v.faults.append(f"reading {sensor}={mm}: no answer of the simulator after the "
                                "one before gave it")
                return v
            slots[at].printed = line
            at += 1
        v.polls = at  # after the last reading: cut off by the end
        judge.mark_touched(slots, windows, SLACK)
        v.touched = sum(1 for s in slots[:at] if s.touched)
        for i, s in enumerate(slots[:at]):
            if not judge.allowed(slots, i, s.printed):
                v.faults.append(f"{judge.describe(s)}: skipped")
        return v
    return twice(judgement, stalls)


def report(v):
    """The faults, and every poll that was touched, for a failure."""
    return "\n".join(v.faults + [f"  {judge.describe(s)}, printed {s.printed!r}"
                                 for s in v.slots if s.touched])
