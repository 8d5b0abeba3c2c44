#!/usr/bin/python3
"""clang-tidy on one file of a compile database, its clean result kept.

    clang-tidy-cached.py DB ROOT CACHE FILE LOG

Runs `clang-tidy -p DB --quiet FILE` with its output in LOG and exits with
its status, unless CACHE holds a clean result under the same key: then LOG
gets that run's output, LOG.kept is made, and the status is 0. The key is
what decides the result: clang-tidy's version, every .clang-tidy under
ROOT, FILE's compile commands, and FILE preprocessed with each, comments
kept (NOLINT markers live in them). ROOT's path is left out of the key, so
a checkout elsewhere finds the results of this one. Only clean results are
kept: a finding is checked again on every run.
"""
import hashlib
import json
import os
import shlex
import subprocess
import sys
import tempfile


def preprocess_command(args, source):
    """The compile command with -E -C in place of -c and without -o."""
    out, skip = [], False
    for arg in args:
        if skip:
            skip = False
        elif arg == "-o":
            skip = True
        elif arg != "-c" and not arg.startswith("-o"):
            out.append(arg)
    return out + ["-E", "-C", "-o", "-"] if source in out else None


def key(db, root, path):
    """The key of PATH's result, or None where it cannot be worked out (no
    compile command, a preprocessing error): then clang-tidy runs."""
    with open(os.path.join(db, "compile_commands.json")) as f:
        entries = [e for e in json.load(f)
                   if os.path.realpath(os.path.join(e["directory"], e["file"])) == path]
    if not entries:
        return None
    h = hashlib.sha256()

    def part(name, data):
        if isinstance(data, str):
            data = data.encode()
        data = data.replace(root.encode(), b"<root>")
        h.update(b"%s %d\n" % (name.encode(), len(data)))
        h.update(data)

    part("tidy", subprocess.run(["clang-tidy", "--version"], capture_output=True, check=True).stdout)
    for dirpath, dirnames, filenames in sorted(os.walk(root)):
        dirnames[:] = sorted(d for d in dirnames if d != ".git" and not d.startswith("build"))
        if ".clang-tidy" in filenames:
            name = os.path.join(dirpath, ".clang-tidy")
            part("config " + os.path.relpath(name, root), open(name, "rb").read())
    part("file", os.path.relpath(path, root))
    # clang-tidy checks the file once for each command that compiles it.
    for entry in entries:
        args = entry.get("arguments") or shlex.split(entry["command"])
        cmd = preprocess_command(args, entry["file"])
        if cmd is None:
            return None
        pre = subprocess.run(cmd, cwd=entry["directory"], capture_output=True)
        if pre.returncode != 0:
            return None
        part("directory", entry["directory"])
        part("command", "\0".join(args))
        part("source", pre.stdout)
    return h.hexdigest()


def main():
    db, root, cache, file, log = sys.argv[1:]
    root = os.path.realpath(root)
    path = os.path.realpath(file)
    k = key(db, root, path)
    kept = os.path.join(cache, k) if k else None
    if kept and os.path.isfile(kept):
        with open(kept, "rb") as src, open(log, "wb") as dst:
            dst.write(src.read())
        os.utime(kept)
        open(log + ".kept", "wb").close()
        return 0
    with open(log, "wb") as out:
        rc = subprocess.run(["clang-tidy", "-p", db, "--quiet", file],
                            stdout=out, stderr=subprocess.STDOUT).returncode
    if rc == 0 and kept:
        os.makedirs(cache, exist_ok=True)
        fd, tmp = tempfile.mkstemp(dir=cache)
        with os.fdopen(fd, "wb") as dst, open(log, "rb") as src:
            dst.write(src.read())
        os.replace(tmp, kept)
    return rc


if __name__ == "__main__":
    sys.exit(main())
