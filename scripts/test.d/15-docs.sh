#!/usr/bin/env bash
# The documentation's links: every relative link between the tracked
# Markdown files names a tracked file, and every #anchor a heading of its
# target (scripts/check-links.py). First the checker's own anchor rules.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh

need_packages python3 git

echo "--- anchor rules"
/usr/bin/python3 scripts/check-links.py --self-test ||
  { echo "15-docs: FAIL: the link checker's self-test" >&2; exit 1; }
echo "--- links and anchors"
/usr/bin/python3 scripts/check-links.py ||
  { echo "15-docs: FAIL: dead links or anchors (listed above)" >&2; exit 1; }
