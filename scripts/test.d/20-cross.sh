#!/usr/bin/env bash
# The real target: cross-builds tof_poll and the unit tests for armhf (32-bit
# ARM, EABI5, hard-float) into build-armhf/ and runs them under qemu-arm: the
# unit tests through CTest, then the normal and late-answer end-to-end
# scenarios with the armhf tof_poll_sim against the host-built tof_sim.
# Also shows that a board build needs nothing but a compiler and CMake.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh

need_packages cmake make g++ g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf \
    qemu-user googletest file python3

root=$PWD
xbuild=$root/build-armhf
hbuild=$root/build
sysroot=/usr/arm-linux-gnueabihf
fail() {
    echo "20-cross: FAIL: $*" >&2
    exit 1
}

echo "--- armhf cross-build"
cmake -S . -B "$xbuild" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/arm-linux-gnueabihf.cmake" >/dev/null
cmake --build "$xbuild" -j"$(jobs)"

echo "--- armhf ABI"
# `file` shows the class, machine, EABI version and the loader; the hard-float
# loader is ld-linux-armhf.so.3, and the build attributes say that floating
# point arguments travel in VFP registers (the hard-float calling convention).
for exe in "$xbuild/app/tof_poll" "$xbuild/app/tof_poll_sim"; do
    desc=$(file -b "$exe")
    echo "${exe#"$root"/}: $desc"
    for want in "ELF 32-bit LSB" ", ARM," "EABI5" "dynamically linked" \
        "interpreter /lib/ld-linux-armhf.so.3"; do
        [[ $desc == *"$want"* ]] || fail "${exe##*/} is not armhf: 'file' lacks '$want'"
    done
    attrs=$(arm-linux-gnueabihf-readelf -A "$exe")
    grep -q 'Tag_ABI_VFP_args: VFP registers' <<<"$attrs" ||
        fail "${exe##*/} does not use the hard-float calling convention"
done

echo "--- unit tests under qemu-arm"
# A cross-build registers only the tests that run through the emulator; the
# ones that start tof_poll_sim themselves would need binfmt_misc for an ARM
# program. The end-to-end scenarios below run the armhf poller under
# qemu-arm explicitly instead.
ctest --test-dir "$xbuild" --output-on-failure -j"$(jobs)" --no-tests=error
ctest --test-dir "$xbuild" --show-only=json-v1 | /usr/bin/python3 -c '
import json, sys
tests = json.load(sys.stdin)["tests"]
native = [t["name"] for t in tests if not t["command"][0].endswith("/qemu-arm")]
sys.exit(f"not run under qemu-arm: {native}" if native else 0)' ||
    fail "an armhf test does not run under qemu-arm"

echo "--- end-to-end scenarios: armhf tof_poll_sim under qemu-arm, host tof_sim"
scenarios=$root/tests/e2e/scenarios.py
if [ ! -f "$scenarios" ]; then
    echo "!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!" >&2
    echo "!!! 20-cross: tests/e2e/scenarios.py is missing: the armhf poller   !!!" >&2
    echo "!!! has NOT been run against the simulator.                        !!!" >&2
    echo "!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!" >&2
    exit 1
fi
cmake -S . -B "$hbuild" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$hbuild" -j"$(jobs)" --target tof_sim
/usr/bin/python3 "$scenarios" --sim "$hbuild/sim/tof_sim" \
    --poller "qemu-arm -L $sysroot $xbuild/app/tof_poll_sim" normal late

echo "--- board build: only a compiler and CMake"
# What a board does natively, here with the host compiler: a PATH with only
# CMake, make, g++ and its binutils (no qemu, no clang), and GoogleTest's
# package lookup disabled.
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
