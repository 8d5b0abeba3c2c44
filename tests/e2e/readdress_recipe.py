#!/usr/bin/python3
"""The re-addressing recipe of docs/board.md, run as written, with mbpoll,
against tof_sim.

usage: readdress_recipe.py --sim TOF_SIM --poller 'COMMAND' [--doc FILE]

Takes the code blocks of the section "Giving each sensor its address" and
the mbpoll lines of the block in "An independent cross-check", and changes
only:
  - `/dev/serial0` into the simulator's link;
  - the placeholder in `REG=0x...` into the simulated sensor's register.

The simulator is started as the section's rehearsal block starts it, its
`--link` replaced: two sensors that both start at 0x50, the first with an
address register, the second unplugged, as the recipe wants the first alone
on the line; the register and the distances come from there, and the prose
must name them as the checks find them. Runs the ```sh block of step
1 and requires status 0, one function-06 request writing 32 into REG of
slave 80 and the sensor moved to 0x20 (the simulator's log). Runs each `$ `
command of the ```console block and requires its output to hold the lines
shown, in order (`...` standing for any lines), and status 1 where the
transcript shows a failure, 0 otherwise; empty lines do not count. Then wires the second sensor
(SIGUSR1), runs the cross-check, which must read both, and last COMMAND, the
poller, in the simulator's folder: its readings must show both sensors.
"""

import argparse
import os
import re
import shlex
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_lib import Failure, Proc, Sim, check, crc16  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FENCE = re.compile(r"^ *```(\w*)\s*$")


def section(text, title):
    """The text of the `## title` section, to the next heading of its level."""
    m = re.search(rf"^## {re.escape(title)}\n(.*?)(?=^## |\Z)", text, re.M | re.S)
    check(m, f"no section '## {title}'")
    return m.group(1)


def blocks(text):
    """The fenced code blocks of `text`: [(language, lines)], indentation removed."""
    found, lang, lines, indent = [], None, [], ""
    for line in text.split("\n"):
        m = FENCE.match(line)
        if lang is None and m:
            lang, lines, indent = m.group(1), [], line[:len(line) - len(line.lstrip())]
        elif lang is not None and m and not m.group(1):
            found.append((lang, lines))
            lang = None
        elif lang is not None:
            lines.append(line[len(indent):] if line.startswith(indent) else line.lstrip())
    return found


def as_here(line, link, reg):
    """The doc's line with the device and the register placeholder replaced."""
    line = line.replace("/dev/serial0", link)
    return re.sub(r"^REG=0x\.\.\.(?=\s|$)", f"REG={reg}", line)


def simulator(steps):
    """The rehearsal's tof_sim arguments, its --link left out, and what its
    two sensors are: (args, register text, first mm, second mm)."""
    lines = [x for lang, lines in steps if lang == "sh" for x in lines if x.startswith("tof_sim ")]
    check(len(lines) == 1, f"want one tof_sim line in the section, found {lines}")
    words = shlex.split(lines[0])[1:]
    if words and words[-1] == "&":
        words.pop()
    check("--link" in words, f"no --link in {lines[0]!r}")
    at = words.index("--link")
    args = words[:at] + words[at + 2:]
    sensors = [words[i + 1] for i, w in enumerate(words) if w == "--sensor"]
    m = [re.fullmatch(r"0x50=(\d+),addr-reg:(0x[0-9a-fA-F]+)", sensors[0] if sensors else ""),
         re.fullmatch(r"0x50=(\d+),unplugged", sensors[1] if len(sensors) > 1 else "")]
    check(len(sensors) == 2 and all(m),
          f"want 0x50=MM,addr-reg:REG and 0x50=MM,unplugged in {lines[0]!r}")
    return args, m[0].group(2), int(m[0].group(1)), int(m[1].group(1))


def transcript(lines):
    """A console block as [(command, expected lines)]."""
    steps = []
    for line in lines:
        if line.startswith("$ "):
            steps.append((line[2:], []))
        else:
            check(steps, f"output before any command in the console block: {line!r}")
            steps[-1][1].append(line.rstrip())
    return steps


def shows(expected, got):
    """Whether the lines `got` hold `expected` in order, "..." for any lines.
    Empty lines do not count: where mbpoll's output and errors go to one
    terminal, their order around its empty lines is the buffers'."""
    got = [line.rstrip() for line in got if line.strip()]
    expected = [line for line in expected if line.strip()]
    at = 0
    free = True  # a "..." before: the next lines may start anywhere
    for line in expected:
        if line == "...":
            free = True
            continue
        while free and at < len(got) and got[at] != line:
            at += 1
        if at >= len(got) or got[at] != line:
            return False
        at += 1
        free = False
    return True


def bash(script, cwd):
    run = subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=cwd, capture_output=True,
                         text=True, timeout=60, stdin=subprocess.DEVNULL)
    return run.returncode, run.stdout + run.stderr


def with_crc(frame):
    crc = crc16(frame)
    return bytes(frame) + bytes([crc & 0xFF, crc >> 8])


def rehearse(ctx, doc):
    steps = blocks(section(doc, "Giving each sensor its address"))
    write = [lines for lang, lines in steps if lang == "sh" and any("REG=" in x for x in lines)]
    console = [lines for lang, lines in steps if lang == "console"]
    check(len(write) == 1 and len(console) == 1,
          f"want one ```sh block setting REG and one ```console block, found {steps}")
    cross = [x for lang, lines in blocks(section(doc, "An independent cross-check"))
             if lang == "sh" for x in lines if x.startswith("mbpoll ")]
    check(cross, "no mbpoll line in the cross-check")
    sim_args, reg_text, first_mm, second_mm = simulator(steps)
    reg = int(reg_text, 16)
    prose = section(doc, "Giving each sensor its address")
    for said in (f"`REG={reg_text}`", f"reads {second_mm} at 80 and {first_mm} at 32"):
        check(said in " ".join(prose.split()), f"the rehearsal's prose does not say {said!r}")

    with Sim(ctx.sim, sim_args) as sim:
        script = "\n".join(as_here(x, sim.link, reg_text) for x in write[0])
        status, out = bash(script, sim.dir)
        check(status == 0, f"step 1 ended with status {status}:\n{script}\n{out}")
        log = sim.log()
        want = with_crc([0x50, 6, reg >> 8, reg & 0xFF, 0, 0x20]).hex()
        writes = [e["bytes"] for e in log if e["kind"] == "req" and e["bytes"][2:4] == "06"]
        check(writes == [want], f"step 1 wrote {writes}, expected [{want}]")
        moves = [(e["from"], e["to"]) for e in log if e["kind"] == "moved"]
        check(moves == [("0x50", "0x20")], f"moves after step 1: {moves}")
        print(f"step 1: {want} written, the sensor moved to 0x20")

        for command, expected in transcript(console[0]):
            command = as_here(command, sim.link, reg_text)
            status, out = bash(command, sim.dir)
            want_status = 1 if any(" failed: " in x for x in expected) else 0
            check(status == want_status and shows(expected, out.split("\n")),
                  f"`{command}`: status {status} (expected {want_status}), output\n{out}\n"
                  f"does not show\n" + "\n".join(expected))
            print(f"step 3: `{command}` shows what the recipe shows")

        sim.proc.popen.send_signal(signal.SIGUSR1)  # the second sensor, wired
        deadline = time.monotonic() + 5
        while not any(e["kind"] == "plugged" for e in sim.log()):
            check(time.monotonic() < deadline, "tof_sim logged no plugged sensor after SIGUSR1")
            time.sleep(0.02)
        for line in cross:
            command = as_here(line, sim.link, reg_text)
            status, out = bash(command, sim.dir)
            values = re.findall(r"^\[52\]:\s*(\d+)$", out, re.M)
            check(status == 0 and values == [str(second_mm), str(first_mm)],
                  f"`{command}`: status {status}, values {values}:\n{out}")
            print(f"cross-check: `{command}` reads {values}")

        want = {f"Tof id:0x50 dist:{second_mm}mm", f"Tof id:0x20 dist:{first_mm}mm"}
        poller = Proc(ctx.poller, sim.dir)
        try:
            poller.read_until(lambda out: want <= set(out.decode("ascii", "replace").split("\r\n")),
                              20)
        finally:
            poller.stop(signal.SIGTERM)
        print(f"the poller reads {sorted(want)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sim", required=True, help="path of tof_sim")
    parser.add_argument("--poller", required=True,
                        help="command line of the poller that opens serial0 in its folder")
    parser.add_argument("--doc", default=os.path.join(ROOT, "docs", "board.md"))
    ctx = parser.parse_args()
    ctx.sim = os.path.abspath(ctx.sim)
    ctx.poller = [os.path.abspath(w) if os.path.exists(w) else w
                  for w in shlex.split(ctx.poller)]
    with open(ctx.doc, encoding="utf-8") as f:
        doc = f.read()
    try:
        rehearse(ctx, doc)
    except (Failure, OSError, subprocess.SubprocessError) as e:
        print(f"FAIL readdress recipe: {e}")
        return 1
    print("PASS readdress recipe")
    return 0


if __name__ == "__main__":
    sys.exit(main())
