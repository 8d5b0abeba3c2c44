#!/usr/bin/env bash
# Builds the poller, the simulator, the floor loop and the benchmark helpers
# (preset bench, build-bench/), the statically linked poller (the build
# machine's own static build, preset static-amd64, build-static-amd64/), then
# prints the benchmark's table (see bench/run_bench.py) and the Google
# Benchmark figures, then the MQTT bridge's next to the recipe's
# (bench/mqtt_bench.py). Then the builds' footprint (bench/footprint.py): the
# size and peak RSS of the armhf build (ARMv6, static) under qemu-arm, the
# arm64 builds (dynamic and static) under qemu-aarch64 and the host's, from
# the cross-builds' presets (armhf's static-armhf, arm64, static-arm64).
# Extra arguments go to run_bench.py (--cycles N).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
. scripts/arch.sh
need_packages cmake make g++ libbenchmark-dev mbpoll procps qemu-user g++-arm-linux-gnueabi \
  binutils-arm-linux-gnueabi g++-aarch64-linux-gnu binutils-aarch64-linux-gnu googletest

cmake --preset bench >/dev/null
cmake --build --preset bench -j"$(jobs)" >/dev/null
cmake --preset static-amd64 >/dev/null
cmake --build --preset static-amd64 -j"$(jobs)" >/dev/null
/usr/bin/python3 bench/run_bench.py --sim build-bench/sim/tof_sim \
  --poller build-bench/app/tof_poll_sim --alloc build-bench/bench/alloc_count.so \
  --floor build-bench/bench/floor_loop --static-poller build-static-amd64/app/tof_poll_sim \
  --micro build-bench/bench/micro_bench "$@"

# The MQTT bridge next to the recipe's sed | mosquitto_pub (bench/mqtt_bench.py).
need_packages "libpaho-mqtt-dev:$(dpkg --print-architecture)" "libssl-dev:$(dpkg --print-architecture)" \
  mosquitto mosquitto-clients
cmake --build --preset bench -j"$(jobs)" --target tof_mqtt >/dev/null
echo
/usr/bin/python3 bench/mqtt_bench.py --bridge build-bench/bridge/tof_mqtt

# footprint_build PRESET STRIP: tof_poll and tof_poll_sim built by PRESET,
# and tof_poll.stripped in its build folder.
footprint_build() {
  configure_preset "$1"
  cmake --build --preset "$1" -j"$(jobs)" --target tof_poll tof_poll_sim >/dev/null
  "$2" -o "$PRESET_DIR/tof_poll.stripped" "$PRESET_DIR/app/tof_poll"
}
footprint_build static-armhf arm-linux-gnueabi-strip
footprint_build arm64 aarch64-linux-gnu-strip
footprint_build static-arm64 aarch64-linux-gnu-strip
footprint_build bench strip
footprint_build static-amd64 strip
echo
b=$PWD
target_arch arm64
exec /usr/bin/python3 bench/footprint.py --sim build-bench/sim/tof_sim \
  --row "armhf (ARMv6, static), qemu-arm" "$b/build-static-armhf/tof_poll.stripped" \
  "qemu-arm $b/build-static-armhf/app/tof_poll_sim" \
  --row "armhf (ARMv6, static), qemu-arm -cpu arm1176" "$b/build-static-armhf/tof_poll.stripped" \
  "qemu-arm -cpu arm1176 $b/build-static-armhf/app/tof_poll_sim" \
  --row "arm64 (dynamic), qemu-aarch64" "$b/build-arm64/tof_poll.stripped" \
  "qemu-aarch64 -L $T_SYSROOT $b/build-arm64/app/tof_poll_sim" \
  --row "arm64 (static), qemu-aarch64" "$b/build-static-arm64/tof_poll.stripped" \
  "qemu-aarch64 $b/build-static-arm64/app/tof_poll_sim" \
  --row "$(uname -m) (dynamic), native" "$b/build-bench/tof_poll.stripped" \
  "$b/build-bench/app/tof_poll_sim" \
  --row "$(uname -m) (static), native" "$b/build-static-amd64/tof_poll.stripped" \
  "$b/build-static-amd64/app/tof_poll_sim"
