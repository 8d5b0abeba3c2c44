#!/usr/bin/env python3
"""Pulls out and plugs in the booted-system test's USB adapter when the guest asks.

    usb-plug.py QMP_SOCKET CONTROL_SOCKET DRIVER=... id=ID [KEY=VALUE ...]

scripts/test.d/80-system.sh runs it beside QEMU. QMP_SOCKET is QEMU's QMP
monitor, CONTROL_SOCKET the host end of a virtio serial port that the guest's
checks (scripts/system/guest-usb.sh) write to; the KEY=VALUE arguments are the
adapter's -device arguments (driver=usb-serial id=ftdi chardev=... bus=...).

Each line from the guest is a request, and each gets one line back once QMP
has carried it out:
    del   device_del of the adapter, answered when QEMU reports it deleted
    add   device_add with the same arguments
The answer is "del ok", "add ok" or "ERR <what went wrong>". Every request is
logged on standard output with the host's monotonic time. The helper ends
when the control socket closes (QEMU exits).
"""
import json
import socket
import sys
import time

CONNECT_SECONDS = 30
REPLY_SECONDS = 10


def connect(path):
    """Connects to QEMU's unix socket PATH, waiting for QEMU to create it."""
    until = time.monotonic() + CONNECT_SECONDS
    while True:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
            return s
        except (FileNotFoundError, ConnectionRefusedError):
            s.close()
            if time.monotonic() > until:
                raise
            time.sleep(0.05)


class Qmp:
    """A QMP client: commands, and the events that arrive between them."""

    def __init__(self, path):
        self.sock = connect(path)
        self.sock.settimeout(REPLY_SECONDS)
        self.rx = self.sock.makefile("rb")
        self.events = []
        greeting = self._message()
        if "QMP" not in greeting:
            raise RuntimeError(f"no QMP greeting: {greeting}")
        self.execute("qmp_capabilities")

    def _message(self):
        line = self.rx.readline()
        if not line:
            raise RuntimeError("QMP closed")
        return json.loads(line)

    def execute(self, command, **arguments):
        """Runs COMMAND; returns its "return" value or raises with its error."""
        self.sock.sendall(json.dumps({"execute": command, "arguments": arguments}).encode() + b"\n")
        while True:
            msg = self._message()
            if "event" in msg:
                self.events.append(msg)
            elif "error" in msg:
                raise RuntimeError(f"{command}: {msg['error'].get('desc', msg['error'])}")
            elif "return" in msg:
                return msg["return"]

    def wait_event(self, name, device):
        """Waits for event NAME about DEVICE (it may have come already)."""
        while True:
            for ev in self.events:
                if ev["event"] == name and ev.get("data", {}).get("device") == device:
                    self.events.remove(ev)
                    return
            self.events.append(self._message())


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    qmp_path, control_path = sys.argv[1:3]
    device = dict(arg.split("=", 1) for arg in sys.argv[3:])
    if "driver" not in device or "id" not in device:
        sys.exit("usb-plug.py: the device arguments need driver= and id=")
    qmp = Qmp(qmp_path)
    control = connect(control_path)
    requests = control.makefile("rb")
    print(f"{time.monotonic():.6f} ready: {device}", flush=True)
    for raw in requests:
        request = raw.decode(errors="replace").strip()
        started = time.monotonic()
        try:
            if request == "del":
                qmp.execute("device_del", id=device["id"])
                qmp.wait_event("DEVICE_DELETED", device["id"])
            elif request == "add":
                qmp.execute("device_add", **device)
            else:
                raise RuntimeError(f"unknown request '{request}'")
            answer = f"{request} ok"
        except (RuntimeError, OSError, ValueError) as e:
            answer = f"ERR {e}"
        done = time.monotonic()
        print(f"{started:.6f} {request}: {answer} ({(done - started) * 1000:.1f} ms)", flush=True)
        control.sendall(answer.encode() + b"\n")
    print(f"{time.monotonic():.6f} the control port closed", flush=True)


if __name__ == "__main__":
    main()
