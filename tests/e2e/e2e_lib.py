"""Shared helpers of the end-to-end checks: a tof_sim in a temporary folder,
programs run against its link, and the simulator's log."""

import os
import resource
import select
import shutil
import signal
import subprocess
import tempfile
import time


def crc16(data):
    """Modbus CRC-16, computed here independently of the C++ code."""
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


LINK_NAME = "serial0"

# A stall.Staller that stalls every Proc while it runs, where a check is
# proven under stalls made on purpose; None otherwise.
STALLER = None


class Failure(AssertionError):
    pass


def check(cond, message):
    if not cond:
        raise Failure(message)


def parse_log(path):
    """The simulator's log as a list of dicts: 't' (float), 'kind' and the
    key=value fields."""
    events = []
    with open(path, encoding="ascii") as f:
        for line in f:
            fields = line.split()
            if len(fields) < 2:
                continue
            event = {"t": float(fields[0]), "kind": fields[1]}
            for field in fields[2:]:
                key, _, value = field.partition("=")
                event[key] = value
            events.append(event)
    return events


def real_time_prefix():
    """chrt's words that run a command under SCHED_FIFO where this process
    may (root, or an RLIMIT_RTPRIO); none otherwise. Through chrt rather
    than a preexec_fn, which is not safe beside the tests' threads."""
    allowed = os.geteuid() == 0 or resource.getrlimit(resource.RLIMIT_RTPRIO)[0] >= 10
    return ["chrt", "-f", "10"] if allowed and shutil.which("chrt") else []


class Proc:
    """A child process whose standard output is collected without blocking.
    `real_time`: it runs under SCHED_FIFO where it may (see Sim)."""

    def __init__(self, argv, cwd, stdin=subprocess.DEVNULL, real_time=False):
        self.argv = argv
        self.popen = subprocess.Popen((real_time_prefix() if real_time else []) + argv, cwd=cwd,
                                      stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        os.set_blocking(self.popen.stdout.fileno(), False)
        self.out = b""
        if STALLER is not None:
            STALLER.add(self.popen.pid)

    def pump(self, timeout):
        """Collects what is ready within `timeout` seconds. False at EOF."""
        ready, _, _ = select.select([self.popen.stdout], [], [], max(0.0, timeout))
        if not ready:
            return True
        chunk = self.popen.stdout.read()
        if chunk:
            self.out += chunk
            return True
        return chunk is None  # None: nothing yet; b"": end of file

    def read_until(self, predicate, timeout):
        """Collects output until predicate(out) holds; fails after `timeout` s."""
        deadline = time.monotonic() + timeout
        while not predicate(self.out):
            left = deadline - time.monotonic()
            if left <= 0 or not self.pump(min(left, 0.2)):
                break
        check(predicate(self.out),
              f"{os.path.basename(self.argv[0])}: expected output did not come within "
              f"{timeout:.0f} s; got {self.out!r}; exit status {self.popen.poll()}")
        return self.out

    def stop(self, sig=signal.SIGTERM, timeout=5.0):
        """Sends `sig` (if still running), collects the rest, returns the status."""
        if STALLER is not None:
            STALLER.remove(self.popen.pid)
        if self.popen.poll() is None:
            self.popen.send_signal(sig)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.pump(0.1):
            if self.popen.poll() is not None and not self.pump(0):
                break
        try:
            self.popen.wait(max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            self.popen.kill()
            self.popen.wait(5)
            raise Failure(f"{self.argv[0]} did not end on signal {sig}")
        rest = self.popen.stdout.read()
        if rest:
            self.out += rest
        self.err = self.popen.stderr.read() or b""
        self.popen.stdout.close()
        self.popen.stderr.close()
        return self.popen.returncode


class Sim:
    """tof_sim in a fresh temporary folder, its link named serial0 there. It
    plays the sensors, which answer in the hardware's time: it runs under
    SCHED_FIFO where the tests may, so that a busy machine does not hold it
    back past a master's read (the judge still tells a stall that does)."""

    def __init__(self, sim_path, args):
        self.tmp = tempfile.TemporaryDirectory(prefix="tof_e2e_")
        self.dir = self.tmp.name
        self.link = os.path.join(self.dir, LINK_NAME)
        self.log_path = os.path.join(self.dir, "sim.log")
        self.proc = Proc([sim_path, "--link", self.link, "--log", self.log_path] + args,
                         self.dir, real_time=True)
        self.proc.read_until(lambda out: b"ready " in out, 10)
        check(os.path.islink(self.link), "tof_sim reported ready but made no link")
        self.status = None

    def log(self):
        return parse_log(self.log_path)

    def close(self):
        """Stops the simulator; it must end at once with status 0 and remove its link."""
        if self.status is None:
            self.status = self.proc.stop(signal.SIGTERM)
            check(self.status == 0, f"tof_sim ended with status {self.status}: {self.proc.err!r}")
            check(not os.path.lexists(self.link), "tof_sim left its link behind")

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        try:
            if self.proc.popen.poll() is None:
                if exc_type is None:
                    self.close()
                else:
                    self.proc.stop(signal.SIGKILL)
        finally:
            self.tmp.cleanup()
        return False
