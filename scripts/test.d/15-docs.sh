#!/usr/bin/env bash
# The documentation holds what it says: every relative link between the
# tracked Markdown files names a tracked file and every #anchor a heading of
# its target (scripts/check-links.py), every script that a command in the
# docs runs is executable in git (scripts/check-doc-scripts.py), and the
# MQTT recipes of docs/service.md, run as written against a mosquitto broker of their own and
# fed by the simulated poller, publish one message per reading
# (tests/e2e/mqtt_recipe.py, from a pipe and from a journal), and the
# re-addressing recipe of docs/board.md, run as written with mbpoll against
# two simulated sensors at 0x50, moves one to 0x20 so that the poller reads
# both (tests/e2e/readdress_recipe.py). The poller and the simulator are
# built as the demo builds them (preset demo, build-demo/).
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh

need_packages python3 git cmake make g++ mosquitto mosquitto-clients systemd util-linux mbpoll

echo "--- anchor rules"
/usr/bin/python3 scripts/check-links.py --self-test ||
  { echo "15-docs: FAIL: the link checker's self-test" >&2; exit 1; }
echo "--- links and anchors"
/usr/bin/python3 scripts/check-links.py ||
  { echo "15-docs: FAIL: dead links or anchors (listed above)" >&2; exit 1; }

echo "--- scripts the docs run"
/usr/bin/python3 scripts/check-doc-scripts.py ||
  { echo "15-docs: FAIL: scripts that the docs run are not executable (listed above)" >&2; exit 1; }

echo "--- build tof_poll_sim and tof_sim"
demo_build ||
  { echo "15-docs: FAIL: building tof_poll_sim and tof_sim" >&2; exit 1; }
for source in pipe journal; do
  echo "--- MQTT recipe, from the $source"
  /usr/bin/python3 tests/e2e/mqtt_recipe.py --sim build-demo/sim/tof_sim \
    --poller build-demo/app/tof_poll_sim --source "$source" ||
    { echo "15-docs: FAIL: the MQTT recipe from the $source" >&2; exit 1; }
done
echo "--- re-addressing recipe"
/usr/bin/python3 tests/e2e/readdress_recipe.py --sim build-demo/sim/tof_sim \
  --poller build-demo/app/tof_poll_sim ||
  { echo "15-docs: FAIL: the re-addressing recipe of docs/board.md" >&2; exit 1; }
