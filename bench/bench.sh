#!/usr/bin/env bash
# Builds the poller, the simulator, the floor loop and the benchmark helpers
# (build-bench/), the statically linked poller (build-bench-static/), then
# prints the benchmark's table (see bench/run_bench.py) and the Google
# Benchmark figures. Takes about 20 s. Extra arguments go to run_bench.py
# (--cycles N).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
need_packages cmake make g++ libbenchmark-dev mbpoll procps

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench -j"$(jobs)" \
  --target tof_poll_sim tof_sim floor_loop alloc_count micro_bench >/dev/null
cmake -S . -B build-bench-static -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
  -DTOF_STATIC=ON >/dev/null
cmake --build build-bench-static -j"$(jobs)" --target tof_poll_sim >/dev/null
exec /usr/bin/python3 bench/run_bench.py --sim build-bench/sim/tof_sim \
  --poller build-bench/app/tof_poll_sim --alloc build-bench/bench/alloc_count.so \
  --floor build-bench/bench/floor_loop --static-poller build-bench-static/app/tof_poll_sim \
  --micro build-bench/bench/micro_bench "$@"
