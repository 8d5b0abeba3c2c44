#!/usr/bin/env bash
# Builds the poller, the simulator, the floor loop and the benchmark helpers
# (build-bench/), the statically linked poller (build-bench-static/), then
# prints the benchmark's table (see bench/run_bench.py) and the Google
# Benchmark figures. Then the builds' footprint (bench/footprint.py): the
# size and peak RSS of the armhf build (ARMv6, static) under qemu-arm, the
# arm64 builds (dynamic and static) under qemu-aarch64 and the host's, from
# cross-builds in build-bench-ARCH/. Takes about 30 s. Extra arguments go to
# run_bench.py (--cycles N).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
. scripts/arch.sh
need_packages cmake make g++ libbenchmark-dev mbpoll procps qemu-user g++-arm-linux-gnueabi \
  binutils-arm-linux-gnueabi g++-aarch64-linux-gnu binutils-aarch64-linux-gnu

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench -j"$(jobs)" \
  --target tof_poll tof_poll_sim tof_sim floor_loop alloc_count micro_bench >/dev/null
cmake -S . -B build-bench-static -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
  -DTOF_STATIC=ON >/dev/null
cmake --build build-bench-static -j"$(jobs)" --target tof_poll tof_poll_sim >/dev/null
/usr/bin/python3 bench/run_bench.py --sim build-bench/sim/tof_sim \
  --poller build-bench/app/tof_poll_sim --alloc build-bench/bench/alloc_count.so \
  --floor build-bench/bench/floor_loop --static-poller build-bench-static/app/tof_poll_sim \
  --micro build-bench/bench/micro_bench "$@"

# footprint_build DIR ARCH STRIP [CMAKE ARGS...]: tof_poll and tof_poll_sim
# built in DIR for ARCH, and DIR/tof_poll.stripped.
footprint_build() {
  local dir=$1 arch=$2 strip=$3
  shift 3
  target_arch "$arch"
  forget_other_toolchain "$dir"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
    "${T_TOOLCHAIN[@]}" "$@" >/dev/null
  cmake --build "$dir" -j"$(jobs)" --target tof_poll tof_poll_sim >/dev/null
  "$strip" -o "$dir/tof_poll.stripped" "$dir/app/tof_poll"
}
footprint_build build-bench-armhf armhf arm-linux-gnueabi-strip
footprint_build build-bench-arm64 arm64 aarch64-linux-gnu-strip
footprint_build build-bench-arm64-static arm64 aarch64-linux-gnu-strip -DTOF_STATIC=ON
strip -o build-bench/tof_poll.stripped build-bench/app/tof_poll
strip -o build-bench-static/tof_poll.stripped build-bench-static/app/tof_poll
echo
b=$PWD
target_arch arm64
exec /usr/bin/python3 bench/footprint.py --sim build-bench/sim/tof_sim \
  --row "armhf (ARMv6, static), qemu-arm" "$b/build-bench-armhf/tof_poll.stripped" \
  "qemu-arm $b/build-bench-armhf/app/tof_poll_sim" \
  --row "armhf (ARMv6, static), qemu-arm -cpu arm1176" "$b/build-bench-armhf/tof_poll.stripped" \
  "qemu-arm -cpu arm1176 $b/build-bench-armhf/app/tof_poll_sim" \
  --row "arm64 (dynamic), qemu-aarch64" "$b/build-bench-arm64/tof_poll.stripped" \
  "qemu-aarch64 -L $T_SYSROOT $b/build-bench-arm64/app/tof_poll_sim" \
  --row "arm64 (static), qemu-aarch64" "$b/build-bench-arm64-static/tof_poll.stripped" \
  "qemu-aarch64 $b/build-bench-arm64-static/app/tof_poll_sim" \
  --row "$(uname -m) (dynamic), native" "$b/build-bench/tof_poll.stripped" \
  "$b/build-bench/app/tof_poll_sim" \
  --row "$(uname -m) (static), native" "$b/build-bench-static/tof_poll.stripped" \
  "$b/build-bench-static/app/tof_poll_sim"
