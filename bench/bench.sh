#!/usr/bin/env bash
# Builds the poller, the simulator, the floor loop and the benchmark helpers
# (preset bench, build-bench/), the statically linked poller (the build
# machine's own static build, preset static-amd64, build-static-amd64/), then
# prints the benchmark's table (see bench/run_bench.py) and the Google
# Benchmark figures. Takes about 20 s. Extra arguments go to run_bench.py
# (--cycles N).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
need_packages cmake make g++ libbenchmark-dev mbpoll procps

cmake --preset bench >/dev/null
cmake --build --preset bench -j"$(jobs)" >/dev/null
cmake --preset static-amd64 >/dev/null
cmake --build --preset static-amd64 -j"$(jobs)" >/dev/null
exec /usr/bin/python3 bench/run_bench.py --sim build-bench/sim/tof_sim \
  --poller build-bench/app/tof_poll_sim --alloc build-bench/bench/alloc_count.so \
  --floor build-bench/bench/floor_loop --static-poller build-static-amd64/app/tof_poll_sim \
  --micro build-bench/bench/micro_bench "$@"
