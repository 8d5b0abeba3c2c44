#!/usr/bin/env bash
# The benchmark runs: bench/bench.sh for a few cycles must print every row of
# its table and of the builds' footprint (size and peak RSS of the armhf,
# arm64 and host builds) with a figure in it (the figures are printed, never
# judged here), and bench/same_calls.py must find that the floor loop makes
# the poller's system calls and sleeps, without which the floor ratio would
# mean nothing.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh

need_packages cmake make g++ python3 strace

fail() {
    echo "75-bench: FAIL: $*" >&2
    exit 1
}

echo "--- bench/bench.sh --cycles 3"
out=$(bash bench/bench.sh --cycles 3 2>&1) || { echo "$out"; fail "bench/bench.sh"; }
echo "$out"
for row in "median cycle, both answering" "median cycle, neither answering" \
    "CPU per transaction, to the floor" "CPU per transaction, to mbpoll" \
    "CPU per transaction, static build" "context switches per transaction" \
    "peak RSS (VmHWM)" "peak RSS (VmHWM), static build" "heap allocations after 2 / 3 cycles"; do
    grep -Eq "^${row//[()\/]/.}  +[0-9]" <<<"$out" || fail "the table has no figure for '$row'"
done
grep -q '^bm_factory_crc16_request ' <<<"$out" || fail "no Google Benchmark figures"
for who in "tof_mqtt --stdin" "sed | mosquitto_pub"; do
    for row in "MQTT CPU per reading" "MQTT peak RSS" "MQTT latency line to subscriber"; do
        grep -Eq "^$row, ${who//|/.}  +[0-9]" <<<"$out" || fail "the table has no figure for '$row, $who'"
    done
done
# The footprint: a size and a peak RSS for every build.
for row in "armhf (ARMv6, static), qemu-arm" "armhf (ARMv6, static), qemu-arm -cpu arm1176" \
    "arm64 (dynamic), qemu-aarch64" "arm64 (static), qemu-aarch64" \
    "$(uname -m) (dynamic), native" "$(uname -m) (static), native"; do
    grep -Eq "^${row//[()]/.}  +[0-9]+ KiB  +[0-9]+ KiB" <<<"$out" ||
        fail "the footprint has no size and RSS for '$row'"
done

echo "--- the floor loop makes the poller's system calls"
/usr/bin/python3 bench/same_calls.py --sim build-bench/sim/tof_sim \
    --poller build-bench/app/tof_poll_sim --floor build-bench/bench/floor_loop ||
    fail "floor_loop and tof_poll_sim make different system calls"
echo "75-bench: ok"
