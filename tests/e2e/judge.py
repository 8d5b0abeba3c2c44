#!/usr/bin/python3
"""The poller's cycles judged against tof_sim's log of what it answered and
when: a stall of the machine from a fault of the poller.

usage: judge.py --log SIM_LOG --output POLLER_OUTPUT [--clean N] [--stalls FILE]
                [--slack S] [--journal] [--unseen-stalls]

A stall (the simulator or the poller not scheduled in time, as under TCG or
on a starved machine) may cost the poller an answer: one that comes after
its 10 ms read is not a reading. What it never costs:
- every reading printed is exact: an answer that the simulator sent for that
  address, whole and with a good CRC, in the cycle that polled it (or, where
  the log shows the answer in flight late, the cycle after);
- no reading without such an answer, and no reading for a faulty one;
- a poll that nothing touched prints exactly what its answer's bytes make:
  the reading, "modbus crc error!", "modbus id error!" or "modbus length
  error!", or nothing for an answer shorter than 7 bytes or none;
- at least N cycles in which both polls kept the poller's rhythm and printed
  their exact readings.
A poll is touched when the log shows the simulator late with its answer
(sent more than 5 ms after the request), the requests off the poller's
rhythm (10 ms to read, 100 ms after a printed line, 500 ms after a cycle,
give or take `slack`), an earlier answer still on its way when its request
came, a stall of the stall log overlapping it, or its own fault's timing
(late, delay). The poll after a touched one may also find its bytes: it may
show any error line, or a reading of a real answer in flight. The polls of
the last cycle whose requests the simulator had not read yet when the run
ended (it was stopped, or starved) are touched. The lines of a cycle that
the poller's end cut off are judged as far as they go.

Exit status 0 when the output passes, 1 with the reasons otherwise. As a
module: judge(log_events, output_bytes, ...) returns a Verdict.
"""

import argparse
import os
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_lib import crc16, parse_log  # noqa: E402

OK = b"ok\r\n"
SENSORS = (0x50, 0x20)
RESPONSE_WAIT_S = 0.010
READING_PAUSE_S = 0.100
CYCLE_PAUSE_S = 0.500
PROMPT_S = 0.005  # an answer sent later than this after its request may miss the read
BATCH_S = 0.005   # two requests closer than the poller's rhythm by this: read together
ON_ITS_WAY_S = 0.005  # an earlier answer sent this close before a request may land in its read
ERRORS = {"id": "modbus id error!", "crc": "modbus crc error!", "length": "modbus length error!"}
DELAYING = ("late", "delay")
UNREAD = "the simulator had not read its request when the run ended"


def request_frame(addr):
    frame = [addr, 0x03, 0x00, 0x34, 0x00, 0x01]
    crc = crc16(frame)
    return bytes(frame + [crc & 0xFF, crc >> 8]).hex()


def outcome(addr, frame):
    """What the poller prints for the 7 bytes `frame` read for `addr`: a
    reading line, an error line, or None for fewer than 7 bytes."""
    if len(frame) < 7:
        return None
    frame = frame[:7]
    if frame[0] != addr:
        return ERRORS["id"]
    count = frame[2]
    if count + 5 > len(frame) or ((count + 1) & ~1) > 2:
        return ERRORS["length"]
    crc = crc16(frame[:count + 3])
    if frame[count + 3] != crc & 0xFF or frame[count + 4] != crc >> 8:
        return ERRORS["crc"]
    # Whole register pairs are copied: a count of 1 takes the CRC's first
    # byte as the low one, a count of 0 leaves the distance 0.
    value = frame[3] << 8 | frame[4] if count else 0
    return f"Tof id:{addr:#x} dist:{value}mm"


class Slot:
    """One poll: the request the simulator logged, its answer, and what the
    poller printed for it."""

    def __init__(self, addr, req):
        self.addr = addr
        self.req = req      # the req event, or None where the request was lost
        self.ans = None     # the ans event, if any
        self.touched = []   # why this poll may have missed its answer
        self.printed = None

    @property
    def frame(self):
        if not self.ans or self.ans.get("bytes", "-") == "-" or "lost" in self.ans:
            return b""
        return bytes.fromhex(self.ans["bytes"])

    @property
    def fault(self):
        return self.ans.get("fault", "none") if self.ans else "silent"

    def strict(self):
        return outcome(self.addr, self.frame)


class Verdict:
    def __init__(self):
        self.faults = []       # what the output must never do
        self.cycles = []       # the printed cycles, each a list of lines
        self.partial = []      # the lines of the last cycle, cut off by the poller's end
        self.slots = []
        self.clean = 0         # exact cycles in the poller's rhythm
        self.touched = 0       # polls a stall (or a delaying fault) touched
        self.missed = []       # untouched polls that printed nothing (unseen stalls)

    @property
    def ok(self):
        return not self.faults

    def summary(self):
        return (f"{len(self.cycles)} cycles judged, {self.clean} exact in the poller's rhythm, "
                f"{self.touched} polls touched by a stall or a late answer"
                + (f", {len(self.missed)} missed with no cause in the log" if self.missed else ""))


def printed_cycles(out, verdict):
    """The complete cycles of the output after "ok", each a list of lines;
    the lines of an unfinished one in verdict.partial."""
    if not out.startswith(OK):
        verdict.faults.append(f"the output does not start with ok\\r\\n: {out[:40]!r}")
        return []
    lines = out[len(OK):].split(b"\r\n")
    lines.pop()  # an unfinished line, or nothing
    cycles, current = [], []
    for line in lines:
        if b"\r" in line or b"\n" in line:
            verdict.faults.append(f"line {line!r} does not end in a single \\r\\n")
        if line == b"":
            cycles.append(current)
            current = []
        else:
            current.append(line.decode("ascii", "replace"))
    verdict.partial = current
    return cycles


def poll_slots(events):
    """The polls in the order the poller made them, from the log's requests:
    a request that tof_sim dropped as noise (ignored) keeps its place."""
    wanted = [request_frame(a) for a in SENSORS]
    slots, pending_noise = [], False
    answers = {e["n"]: e for e in events if e["kind"] == "ans"}
    for e in events:
        if e["kind"] == "ignored":
            pending_noise = True
            continue
        if e["kind"] != "req":
            continue
        if e["bytes"] != wanted[len(slots) % len(SENSORS)] and pending_noise and e["bytes"] in wanted:
            while e["bytes"] != wanted[len(slots) % len(SENSORS)]:
                slots.append(Slot(SENSORS[len(slots) % len(SENSORS)], None))
        pending_noise = False
        slot = Slot(SENSORS[len(slots) % len(SENSORS)], e)
        if e["bytes"] != wanted[len(slots) % len(SENSORS)]:
            slot.touched.append(f"request {e['bytes']} out of table order")
        slot.ans = answers.get(e["n"])
        slots.append(slot)
    return slots


def mark_touched(slots, stalls, slack):
    """Marks the polls whose answer a stall may have cost."""
    for i, s in enumerate(slots):
        if s.req is None:
            if not s.touched:
                s.touched.append("its request was lost")
            continue
        t = s.req["t"]
        if s.ans and s.ans.get("sent", "-").startswith("+") and float(s.ans["sent"]) > PROMPT_S:
            s.touched.append(f"answer sent {float(s.ans['sent']) * 1000:.0f} ms after the request")
        if s.fault.split(":")[0] in DELAYING:
            s.touched.append(f"its fault {s.fault}")
        prev = slots[i - 1] if i > 0 else None
        if prev is not None and prev.req is not None:
            expected = RESPONSE_WAIT_S + (READING_PAUSE_S if prev.printed else 0)
            if i % len(SENSORS) == 0:
                expected += CYCLE_PAUSE_S
            gap = t - prev.req["t"]
            if gap < expected - BATCH_S or gap > expected + slack:
                s.touched.append(f"{gap * 1000:.0f} ms after the request before, "
                                 f"{expected * 1000:.0f} ms expected")
            if gap < expected - BATCH_S:
                # The simulator read the request before late, after the
                # poller's read for it had passed.
                prev.touched.append("the simulator read its request late")
        for j in range(max(0, i - 2 * len(SENSORS)), i):
            p = slots[j]
            if p.ans and p.ans.get("bytes", "-") != "-" and p.ans["t"] > t - ON_ITS_WAY_S:
                # Sent after the poller's flush for this poll, or about then.
                s.touched.append(f"the answer to {p.addr:#x} n={p.req['n']} was still on its way")
                break
        start = prev.req["t"] if prev is not None and prev.req is not None else t - 1.0
        end = max(t, s.ans["t"] if s.ans else t) + RESPONSE_WAIT_S + 0.001
        for a, b in stalls:
            if a < end and b > start:
                s.touched.append(f"a stall of {(b - a) * 1000:.0f} ms")
                break


def allowed(slots, i, line, unseen=False):
    """Whether `line` (None: nothing printed) is right for poll i. With
    `unseen`, a poll that nothing in the log touched may also have missed
    its answer (see judge())."""
    s = slots[i]
    lenient = s.touched or (i > 0 and slots[i - 1].touched)
    if not lenient:
        return line == s.strict() or (unseen and line is None)
    if line is None or line in ERRORS.values():
        return True
    # A reading: a real answer of this address, whole, that may have been in
    # flight at this read: its own, or one of the last cycle's that its own
    # poll missed (touched, nothing printed). One the poller printed once is
    # never printed again.
    if outcome(s.addr, s.frame) == line:
        return True
    for j in range(max(0, i - 2 * len(SENSORS)), i):
        p = slots[j]
        if p.addr == s.addr and p.touched and p.printed is None and outcome(s.addr, p.frame) == line:
            return True
    return False


def assign(slots, first, lines, whole=True, unseen=False):
    """The lines of one printed cycle laid onto its polls, in order, at most
    one each; None when no way to lay them out is right. A cycle not `whole`
    is judged up to its last line only."""
    n = len(SENSORS)
    if len(lines) > n:
        return None

    def place(k, li):
        if k == n or (not whole and li == len(lines)):
            return [None] * (n - k) if li == len(lines) else None
        if first + k >= len(slots):
            return None
        options = []
        if li < len(lines):
            options.append(lines[li])
        options.append(None)
        for line in options:
            if allowed(slots, first + k, line, unseen):
                rest = place(k + 1, li + (line is not None))
                if rest is not None:
                    return [line] + rest
        return None
    return place(0, 0)


def judge(events, out, clean=0, stalls=(), slack=0.040, unseen=False,
          whole_run=False):
    """Judges the poller's output `out` (bytes) against the simulator's log
    `events` (parse_log's list). Returns a Verdict; its faults list says what
    was wrong. `unseen`: the poller runs where a stall may not show in the
    log at all (in a guest under TCG, the virtual CPU that takes the UART's
    interrupt waiting for a host core while the poller's keeps time): an
    untouched poll may then also print nothing, never another line; such
    polls are in the Verdict's `missed`. `whole_run`: `out` is all that the
    poller printed while the simulator logged `events`, so no cycle it went
    past may be missing."""
    v = Verdict()
    v.cycles = printed_cycles(out, v)
    slots = poll_slots(events)
    v.slots = slots
    n = len(SENSORS)
    cycles = v.cycles + ([v.partial] if v.partial else [])
    if len(slots) < n * len(cycles) - n:
        v.faults.append(f"{len(cycles)} cycles printed, but the simulator saw only "
                        f"{len(slots)} requests")
        return v
    # The poller prints a cycle's end before the next cycle's first request:
    # a request of a cycle after the next one printed means lines lost.
    logged = [sl for sl in slots if sl.req is not None]
    if whole_run and len(logged) > n * (len(v.cycles) + 1):
        v.faults.append(f"the simulator saw {len(logged)} requests, but the poller printed only "
                        f"{len(v.cycles)} whole cycles: the lines of cycle {len(v.cycles) + 1} are lost")
    # A last cycle's requests that the simulator had not read yet (stopped
    # or starved at the end): nothing of theirs was in the log.
    while len(slots) < n * len(cycles):
        slots.append(Slot(SENSORS[len(slots) % n], None))
        slots[-1].touched.append(UNREAD)
    # What each poll printed decides the rhythm of the next request: lay the
    # lines out first, on what is known so far, then judge with the marks.
    for k, lines in enumerate(cycles):
        got = guess_layout(slots, k * n, lines)
        for j in range(n):
            slots[k * n + j].printed = got[j]
    mark_touched(slots, stalls, slack)
    for k, lines in enumerate(v.cycles):
        got = assign(slots, k * n, lines, unseen=unseen)
        if got is None:
            v.faults.append(f"cycle {k + 1}: {lines} is not what the simulator's answers make: "
                            + "; ".join(describe(slots[k * n + j]) for j in range(n)))
            continue
        for j in range(n):
            slots[k * n + j].printed = got[j]
        if all(not slots[k * n + j].touched and got[j] == slots[k * n + j].strict()
               for j in range(n)):
            v.clean += 1
    if v.partial:
        # Cut off: the polls after its last line may not have been read yet.
        k = len(v.cycles)
        got = assign(slots, k * n, v.partial, whole=False, unseen=unseen)
        if got is None:
            v.faults.append(f"the last, unfinished cycle: {v.partial} is not what the simulator's "
                            "answers make: " + "; ".join(describe(s) for s in slots[k * n:k * n + n]))
        else:
            for j in range(n):
                slots[k * n + j].printed = got[j]
    v.touched = sum(1 for s in slots[:n * len(cycles)] if s.touched)
    v.missed = [s for s in slots[:n * len(v.cycles)]
                if not s.touched and s.printed is None and s.strict() is not None]
    if v.clean < clean:
        v.faults.append(f"only {v.clean} exact cycles in the poller's rhythm, {clean} wanted: "
                        + "; ".join(f"cycle {k + 1}: {describe(slots[k * n])} / "
                                    f"{describe(slots[k * n + 1])}"
                                    for k in range(min(len(v.cycles), 4))))
    return v


def guess_layout(slots, first, lines):
    """The lines of a cycle laid onto its polls by address alone (a reading
    names its poll; a lone error line is taken as the first poll's unless
    the second poll's answer makes it)."""
    n = len(SENSORS)
    got = [None] * n
    if len(lines) >= n:
        return (lines + [None] * n)[:n]
    for line in lines:
        for j in range(n):
            if line.startswith(f"Tof id:{slots[first + j].addr:#x} ") if first + j < len(slots) else False:
                got[j] = line
                break
        else:
            j = 1 if first + 1 < len(slots) and slots[first + 1].strict() == line else 0
            got[j] = line
    return got


def describe(s):
    if s.req is None:
        return f"{s.addr:#x}: {s.touched[0] if s.touched else 'request lost'}"
    what = f"{s.addr:#x} n={s.req['n']}: answer {s.fault}"
    if s.ans and s.ans.get("sent", "-") != "-":
        what += f" sent {s.ans['sent']}"
    what += f", makes {s.strict()!r}"
    if s.touched:
        what += f" (touched: {', '.join(s.touched)})"
    return what


def read_stalls(path, pids=None):
    """A stall log (stall.py's: 'START END PID...' in CLOCK_MONOTONIC seconds
    a line) as (start, end) pairs; with `pids`, only the stalls that stopped
    one of them at least."""
    if not path:
        return []
    stalls = []
    with open(path, encoding="ascii") as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 2 and (pids is None or pids & {int(p) for p in fields[2:]}):
                stalls.append((float(fields[0]), float(fields[1])))
    return stalls


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--log", required=True, help="tof_sim's --log file")
    parser.add_argument("--output", required=True, help="the poller's standard output, as printed")
    parser.add_argument("--clean", type=int, default=0, help="exact cycles wanted at least")
    parser.add_argument("--stalls", help="a stall log of stall.py")
    parser.add_argument("--slack", type=float, default=0.040,
                        help="seconds a request may come later than the poller's rhythm")
    parser.add_argument("--unseen-stalls", action="store_true",
                        help="the poller runs in a guest whose own stalls the log cannot show: "
                        "an untouched poll may also print nothing")
    parser.add_argument("--journal", action="store_true",
                        help="the output is as the journal keeps it: a line an entry, "
                        "without the carriage returns")
    args = parser.parse_args()
    with open(args.output, "rb") as f:
        out = f.read()
    if args.journal:
        out = b"".join(line.rstrip(b"\r") + b"\r\n" for line in out.split(b"\n")[:-1])
    v = judge(parse_log(args.log), out, args.clean, read_stalls(args.stalls), args.slack,
              unseen=args.unseen_stalls)
    for fault in v.faults:
        print(f"FAIL {fault}")
    print(("ok: " if v.ok else "") + v.summary())
    return 0 if v.ok else 1


if __name__ == "__main__":
    sys.exit(main())
