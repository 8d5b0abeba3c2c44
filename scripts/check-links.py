#!/usr/bin/python3
"""Checks the links between the project's Markdown files.

usage: check-links.py [--self-test | --tree DIR]

Over every Markdown file that git tracks: each relative link (inline, image
or reference definition) must name a tracked file or a folder holding tracked
files, and each #anchor must name a heading (or an HTML id/name) of the
target, by GitHub's rules for heading anchors. Links with a scheme
(https:, mailto:, ...) are not followed. Links inside code spans and fenced
code blocks are not links. Prints every dead link and fails if there is any.

--tree DIR checks the same over the files under DIR as they are (an
installed or extracted package, say, no git): every Markdown file there,
each link to a file or folder under DIR. A tree with no Markdown file
passes.

--self-test checks the anchor rules against headings whose anchors GitHub is
known to give, and --tree on a small tree of live and dead links.
"""

import contextlib
import io
import os
import re
import subprocess
import sys
import tempfile
from urllib.parse import unquote

FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})")
ATX = re.compile(r"^ {0,3}(#{1,6})(?:[ \t]+(.*?))?(?:[ \t]+#+)?[ \t]*$")
SETEXT = re.compile(r"^ {0,3}(=+|-+)[ \t]*$")
CODE_SPAN = re.compile(r"(`+)(.+?)\1", re.S)
INLINE = re.compile(r"!?\[((?:[^\[\]]|\[[^\[\]]*\])*)\]\(\s*(<[^>]*>|[^\s)]*)(?:\s+(?:\"[^\"]*\"|'[^']*'))?\s*\)")
REF_DEF = re.compile(r"^ {0,3}\[([^\]]+)\]:[ \t]*(<[^>]*>|\S+)", re.M)
HTML_ID = re.compile(r"<[a-zA-Z][^>]*?\s(?:id|name)=[\"']([^\"']+)[\"']")
SCHEME = re.compile(r"^[a-zA-Z][a-zA-Z0-9+.-]*:")


def blank_fences(text):
    """The text with fenced code blocks replaced by empty lines (line numbers kept)."""
    out, fence = [], None
    for line in text.split("\n"):
        m = FENCE.match(line)
        if fence is None and m:
            fence = m.group(1)
            out.append("")
        elif fence is not None:
            if m and m.group(1)[0] == fence[0] and len(m.group(1)) >= len(fence) \
                    and not line.strip()[len(m.group(1)):].strip():
                fence = None
            out.append("")
        else:
            out.append(line)
    return "\n".join(out)


def blank_code_spans(text):
    """Code spans replaced by spaces of the same length (offsets kept)."""
    return CODE_SPAN.sub(lambda m: " " * len(m.group(0)), text)


def heading_text(raw):
    """The text GitHub renders for a heading's Markdown."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", raw)  # links and images: their text
    text = re.sub(r"<[^>]+>", "", text)  # HTML tags
    text = text.replace("`", "")
    text = re.sub(r"(\*+|(?<!\w)_+|_+(?!\w))", "", text)  # emphasis markers
    return text.strip()


def slug(text):
    """GitHub's anchor for a heading text, before duplicates are numbered:
    lower case, punctuation dropped (letters, digits, '_', '-' and spaces
    stay), each space a hyphen."""
    text = text.lower()
    text = "".join(c for c in text if c.isalnum() or c in "_- ")
    return text.replace(" ", "-")


def anchors(text):
    """Every anchor a Markdown text offers: its headings, numbered as GitHub
    numbers repeated ones (-1, -2, ...), and HTML id/name attributes."""
    found, seen = set(), {}
    lines = blank_fences(text).split("\n")
    for i, line in enumerate(lines):
        m = ATX.match(line)
        raw = None
        if m:
            raw = m.group(2) or ""
        elif i > 0 and lines[i - 1].strip() and SETEXT.match(line) \
                and not ATX.match(lines[i - 1]) and not lines[i - 1].lstrip().startswith(("-", "*", "|")):
            raw = lines[i - 1].strip()
        if raw is None:
            continue
        base = slug(heading_text(raw))
        n = seen.get(base, 0)
        seen[base] = n + 1
        found.add(base if n == 0 else f"{base}-{n}")
    found.update(HTML_ID.findall(text))
    return found


def links(text):
    """(line number, target) of every link in a Markdown text."""
    body = blank_code_spans(blank_fences(text))
    result = []
    for m in INLINE.finditer(body):
        result.append((body.count("\n", 0, m.start()) + 1, m.group(2)))
    for m in REF_DEF.finditer(body):
        result.append((body.count("\n", 0, m.start()) + 1, m.group(2)))
    return [(line, t[1:-1] if t.startswith("<") else t) for line, t in result]


def tracked_files(root):
    try:
        out = subprocess.run(["git", "-C", root, "ls-files", "-z"], check=True,
                             capture_output=True).stdout
    except (OSError, subprocess.CalledProcessError) as e:
        sys.exit(f"check-links: FAIL: cannot list the tracked files with git: {e}")
    return {os.path.normpath(p) for p in out.decode().split("\0") if p}


def tree_files(root):
    """Every file under root (symbolic links that lead to one included), and
    every folder, as paths relative to root."""
    if not os.path.isdir(root):
        sys.exit(f"check-links: FAIL: {root} is no folder")
    files, folders = set(), {"."}
    for d, subdirs, names in os.walk(root):
        rel = os.path.relpath(d, root)
        folders.update(os.path.normpath(os.path.join(rel, s)) for s in subdirs)
        files.update(os.path.normpath(os.path.join(rel, n)) for n in names
                     if os.path.isfile(os.path.join(d, n)))
    return files, folders


def check(root, tree=False):
    """Checks the tracked files of the checkout at root, or with tree every
    file under root."""
    if tree:
        files, folders = tree_files(root)
        scope = f"under {root}"
    else:
        files = tracked_files(root)
        scope = "tracked"
        folders = {"."}
        for p in files:  # every folder that holds a tracked file, at any depth
            d = os.path.dirname(p)
            while d:
                folders.add(d)
                d = os.path.dirname(d)
    docs = sorted(p for p in files if p.lower().endswith(".md"))
    if not docs and not tree:
        sys.exit("check-links: FAIL: no tracked Markdown files found")
    cache = {}

    def anchors_of(path):
        if path not in cache:
            with open(os.path.join(root, path), encoding="utf-8") as f:
                cache[path] = anchors(f.read())
        return cache[path]

    dead, count = [], 0
    for doc in docs:
        with open(os.path.join(root, doc), encoding="utf-8") as f:
            text = f.read()
        for line, target in links(text):
            if SCHEME.match(target) or target.startswith("//"):
                continue
            count += 1
            where = f"{doc}:{line}: '{target}'"
            path, _, frag = target.partition("#")
            path = unquote(path)
            if path.startswith("/"):
                dead.append(f"{where}: absolute path; use a path relative to {doc}")
                continue
            dest = os.path.normpath(os.path.join(os.path.dirname(doc), path)) if path else doc
            if dest.startswith(".."):
                dead.append(f"{where}: points outside {'the tree' if tree else 'the repository'}")
                continue
            if dest not in files and dest not in folders:
                dead.append(f"{where}: no such {'' if tree else 'tracked '}file or folder ({dest})")
                continue
            if not frag:
                continue
            if dest not in files or not dest.lower().endswith(".md"):
                dead.append(f"{where}: anchor into {dest}, which is no Markdown file")
            elif unquote(frag) not in anchors_of(dest):
                dead.append(f"{where}: {dest} has no heading with the anchor #{frag}")
    for d in dead:
        print(d)
    print(f"check-links: {len(docs)} Markdown files {scope}, {count} relative links, {len(dead)} dead")
    return not dead


# Headings and the anchors GitHub gives them.
SLUG_CASES = [
    ("Cross-building for armhf", "cross-building-for-armhf"),
    ("RS-485", "rs-485"),
    ("An independent cross-check", "an-independent-cross-check"),
    ("`tof_sim` and `--fault`", "tof_sim-and---fault"),
    ("What's new?", "whats-new"),
    ("Board & wiring", "board--wiring"),
    ("**Bold** and _emphasis_", "bold-and-emphasis"),
    ("[A link](other.md) here", "a-link-here"),
    ("Größe in mm", "größe-in-mm"),
    ("Version 1.0.0 (armhf)", "version-100-armhf"),
]


def self_test():
    bad = [(h, want, slug(heading_text(h))) for h, want in SLUG_CASES
           if slug(heading_text(h)) != want]
    doc = "# Notes\n\n## Notes\n\nSetext\n------\n\n```\n# not a heading\n```\n<a id=\"here\"></a>\n"
    want = {"notes", "notes-1", "setext", "here"}
    if anchors(doc) != want:
        bad.append(("repeated, setext, fenced and HTML anchors", want, anchors(doc)))
    text = "[a](x.md) `[b](y.md)` [wrapped\ntext](z.md#q \"title\")\n\n```\n[c](w.md)\n```\n[r]: <ref.md>\n"
    want = [(1, "x.md"), (1, "z.md#q"), (7, "ref.md")]
    if links(text) != want:
        bad.append(("links outside code", want, links(text)))
    with tempfile.TemporaryDirectory() as tree:  # --tree: live links, dead ones, one leaving it
        os.makedirs(os.path.join(tree, "doc", "docs"))
        with open(os.path.join(tree, "doc", "docs", "b.md"), "w", encoding="utf-8") as f:
            f.write("# B x\n")
        with open(os.path.join(tree, "doc", "a.md"), "w", encoding="utf-8") as f:
            f.write("[b](docs/b.md#b-x) [c](docs/c.md) [up](../../a.md) [d](docs/) [e](docs/b.md#nope)\n")
        with contextlib.redirect_stdout(io.StringIO()) as out:
            passed = check(tree, tree=True)
        dead = [line.split(": ")[1] for line in out.getvalue().splitlines()[:-1]]
        want = ["'docs/c.md'", "'../../a.md'", "'docs/b.md#nope'"]
        if passed or dead != want:
            bad.append(("--tree", want, dead))
    for what, want, got in bad:
        print(f"check-links self-test: {what!r}: want {want!r}, got {got!r}")
    print(f"check-links self-test: {'FAILED' if bad else 'passed'}")
    return not bad


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if sys.argv[1:] == ["--self-test"]:
        return 0 if self_test() else 1
    if len(sys.argv) == 3 and sys.argv[1] == "--tree":
        return 0 if check(sys.argv[2], tree=True) else 1
    if sys.argv[1:]:
        sys.exit(__doc__)
    return 0 if check(root) else 1


if __name__ == "__main__":
    sys.exit(main())
