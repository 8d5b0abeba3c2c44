#!/usr/bin/env bash
# The demo without hardware: builds tof_poll and the sensor simulator, and
# runs the real poller against two simulated sensors whose distances move,
# until Ctrl-C. On the board, run build/app/tof_poll instead (see README).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
need_packages cmake make g++

# A build of its own without the tests, so that the demo needs no test packages.
# (CMake preset demo, in build-demo/)
cmake --preset demo >/dev/null
cmake --build --preset demo -j"$(jobs)" >/dev/null

root=$PWD
run_dir=$(mktemp -d "${TMPDIR:-/tmp}/tof_demo.XXXXXX")
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$run_dir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# 0x50 swings slowly around 500 mm, 0x20 ramps from 100 to 900 mm.
"$root/build-demo/sim/tof_sim" --link "$run_dir/serial0" \
  --sensor 0x50=wave:500:200:10 --sensor 0x20=ramp:100:900:20 >/dev/null &
sim_pid=$!
for _ in $(seq 100); do
  [ -L "$run_dir/serial0" ] && break
  kill -0 "$sim_pid" 2>/dev/null || { echo "error: tof_sim did not start" >&2; exit 1; }
  sleep 0.05
done
[ -L "$run_dir/serial0" ] || { echo "error: tof_sim made no link" >&2; exit 1; }

echo "tof_poll against simulated sensors 0x50 and 0x20; Ctrl-C ends it" >&2
# tof_poll_sim opens ./serial0, the simulator's link.
(cd "$run_dir" && "$root/build-demo/app/tof_poll_sim") || true
