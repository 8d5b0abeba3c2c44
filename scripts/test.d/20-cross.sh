#!/usr/bin/env bash
# The real targets: cross-builds tof_poll and the unit tests for armhf (32-bit
# ARM, EABI5, hard-float) into build-armhf/ and for arm64 (AArch64) into
# build-arm64/, and runs them under qemu-arm and qemu-aarch64: the unit tests
# through CTest, then the normal and late-answer end-to-end scenarios with the
# cross-built tof_poll_sim against the host-built tof_sim. Checks each ABI
# with file and readelf. Also shows that a board build needs nothing but a
# compiler and CMake.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
. scripts/arch.sh

need_packages cmake make g++ g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf \
    g++-aarch64-linux-gnu binutils-aarch64-linux-gnu qemu-user googletest file python3

root=$PWD
hbuild=$root/build
fail() {
    echo "20-cross: FAIL: $*" >&2
    exit 1
}

scenarios=$root/tests/e2e/scenarios.py
if [ ! -f "$scenarios" ]; then
    echo "!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!" >&2
    echo "!!! 20-cross: tests/e2e/scenarios.py is missing: the cross-built    !!!" >&2
    echo "!!! pollers have NOT been run against the simulator.               !!!" >&2
    echo "!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!" >&2
    exit 1
fi
echo "--- host tof_sim"
cmake --preset release >/dev/null
cmake --build --preset release -j"$(jobs)" --target tof_sim

# cross_check ARCH: everything above for one architecture.
cross_check() {
    local arch=$1 xbuild=$root/build-$1 exe
    target_arch "$arch"

    echo "--- $arch cross-build"
    cmake --preset "$arch" >/dev/null || fail "configuring the $arch cross-build"
    cmake --build --preset "$arch" -j"$(jobs)" || fail "the $arch cross-build"

    echo "--- $arch ABI"
    # `file` shows the class, machine, ABI and the loader; readelf the same
    # from the ELF headers, and for armhf the hard-float build attributes.
    for exe in "$xbuild/app/tof_poll" "$xbuild/app/tof_poll_sim"; do
        check_abi "$exe" dynamic || fail "${exe##*/} is not a dynamically linked $arch binary"
    done

    echo "--- unit tests under $T_QEMU"
    # A cross-build registers only the tests that run through the emulator;
    # the ones that start tof_poll_sim themselves would need binfmt_misc for
    # an ARM program. The end-to-end scenarios below run the cross-built
    # poller under qemu explicitly instead.
    ctest --preset "$arch" -j"$(jobs)"
    ctest --test-dir "$xbuild" --show-only=json-v1 | /usr/bin/python3 -c '
import json, sys
qemu = "/" + sys.argv[1]
tests = json.load(sys.stdin)["tests"]
native = [t["name"] for t in tests if not t["command"][0].endswith(qemu)]
sys.exit(f"not run under {qemu[1:]}: {native}" if native else 0)' "$T_QEMU" ||
        fail "a $arch test does not run under $T_QEMU"

    echo "--- end-to-end scenarios: $arch tof_poll_sim under $T_QEMU, host tof_sim"
    /usr/bin/python3 "$scenarios" --sim "$hbuild/sim/tof_sim" \
        --poller "$T_QEMU -L $T_SYSROOT $xbuild/app/tof_poll_sim" normal late ||
        fail "the $arch poller fails end-to-end scenarios"
}

cross_check armhf
cross_check arm64

echo "--- board build: only a compiler and CMake"
# What a board does natively, here with the host compiler: a PATH with only
# CMake, make, g++ and its binutils (no qemu, no clang), and GoogleTest's
# package lookup disabled. The plain command of docs/board.md, not a preset:
# a board's CMake may be older than 3.25, the first to read the presets.
board=$(mktemp -d)
trap 'rm -rf "$board"' EXIT
mkdir "$board/bin"
for tool in cmake make g++ as ld ar ranlib; do
    ln -s "$(command -v "$tool")" "$board/bin/$tool"
done
PATH=$board/bin cmake -S . -B "$board/build" -DBUILD_TESTING=OFF --no-warn-unused-cli \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >/dev/null ||
    fail "the board build does not configure with only a compiler and CMake"
PATH=$board/bin cmake --build "$board/build" -j"$(jobs)" >/dev/null ||
    fail "the board build does not build with only a compiler and CMake"
[ -x "$board/build/app/tof_poll" ] || fail "the board build made no tof_poll"
echo "20-cross: ok"
