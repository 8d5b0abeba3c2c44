#!/usr/bin/python3
"""Checks that every script the docs tell a user to run can be run as written.

usage: check-doc-scripts.py

Over every Markdown file that git tracks, the commands are the lines of its
sh and console code blocks and its code spans of more than one word. Each
tracked .sh or .py file that such a command names (not one it sources with
`.` or `source`) must be mode 100755 in git and start with "#!". Prints
every script that is not and fails if there is any.
"""

import re
import subprocess
import sys

FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})\s*(\S*)")
CODE_SPAN = re.compile(r"(`+)(.+?)\1", re.S)
WORD = re.compile(r"[A-Za-z0-9_./-]+\.(?:sh|py)\b")


def commands(text):
    """The command lines of a Markdown text: sh/console block lines, and
    code spans (outside blocks) of more than one word."""
    fence, lang, prose = None, "", []
    for line in text.split("\n"):
        m = FENCE.match(line)
        if fence is None and m:
            fence, lang = m.group(1), m.group(2)
        elif fence is not None:
            if m and m.group(1)[0] == fence[0] and len(m.group(1)) >= len(fence) and not m.group(2):
                fence = None
            elif lang in ("sh", "console", "shell", "bash"):
                yield line
        else:
            prose.append(line)
    for m in CODE_SPAN.finditer("\n".join(prose)):
        span = m.group(2).strip()
        if len(span.split()) > 1:
            yield span


def named_scripts(line):
    """The .sh and .py paths a command line names, those sourced left out."""
    for m in WORD.finditer(line):
        before = line[:m.start()].rstrip().split()
        if before and before[-1] in (".", "source"):
            continue
        yield m.group(0).lstrip("./") if m.group(0).startswith("./") else m.group(0)


def main():
    tracked = {}
    for entry in subprocess.run(["git", "ls-files", "-s"], capture_output=True, text=True,
                                check=True).stdout.splitlines():
        mode, _, _, path = entry.split(None, 3)
        tracked[path] = mode
    bad = []
    for doc in sorted(p for p in tracked if p.endswith(".md")):
        with open(doc, encoding="utf-8") as f:
            text = f.read()
        for line in commands(text):
            for name in named_scripts(line):
                # Relative to the repository root, or to the document's folder.
                folder = doc.rsplit("/", 1)[0] + "/" if "/" in doc else ""
                path = name if name in tracked else folder + name
                if path not in tracked:
                    continue
                with open(path, "rb") as f:
                    shebang = f.read(2) == b"#!"
                if tracked[path] != "100755" or not shebang:
                    bad.append(f"{doc}: `{line.strip()}` runs {path}, which is mode "
                               f"{tracked[path]}{'' if shebang else ' with no #! line'}")
    for b in sorted(set(bad)):
        print(b)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
