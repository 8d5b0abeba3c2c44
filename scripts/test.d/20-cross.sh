#!/usr/bin/env bash
# The real targets: cross-builds tof_poll and the unit tests for armhf (ARMv6,
# linked statically, for every 32-bit Raspberry Pi) into build-armhf/ and for
# arm64 (AArch64) into build-arm64/, and runs them under qemu-arm and
# qemu-aarch64: the unit tests through CTest, then the normal, late-answer and wrong-address
# end-to-end scenarios with the cross-built tof_poll_sim against the
# host-built tof_sim; for armhf both on qemu's default CPU and on the ARM1176
# of the Pi 1 and Zero. Checks each ABI with file and readelf. Shows that the
# ARM1176 run can fail: an ARMv7 build (Debian's armhf compiler) fails the ABI
# check and dies there. Also shows that a board build needs nothing but a
# compiler and CMake.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
. scripts/arch.sh

need_packages cmake make g++ g++-arm-linux-gnueabi binutils-arm-linux-gnueabi \
    g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf g++-aarch64-linux-gnu binutils-aarch64-linux-gnu qemu-user googletest file python3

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
release_build tof_sim

# cross_check ARCH [CPU...]: everything above for one architecture, the
# tests on qemu's default CPU and on each CPU named.
cross_check() {
    local arch=$1 xbuild=$root/build-$1 exe cpu
    shift
    target_arch "$arch"

    echo "--- $arch cross-build"
    configure_preset "$arch" || fail "configuring the $arch cross-build"
    cmake --build --preset "$arch" -j"$(jobs)" || fail "the $arch cross-build"

    echo "--- $arch ABI"
    # `file` shows the class, machine, ABI and the loader; readelf the same
    # from the ELF headers, and for armhf the build attributes.
    for exe in "$xbuild/app/tof_poll" "$xbuild/app/tof_poll_sim"; do
        check_abi "$exe" "$T_LINKING" || fail "${exe##*/} is not the $arch binary it should be"
    done

    # A cross-build registers only the tests that run through the emulator;
    # the ones that start tof_poll_sim themselves would need binfmt_misc for
    # an ARM program. The end-to-end scenarios below run the cross-built
    # poller under qemu explicitly instead.
    ctest --test-dir "$xbuild" --show-only=json-v1 | /usr/bin/python3 -c '
import json, sys
qemu = "/" + sys.argv[1]
tests = json.load(sys.stdin)["tests"]
native = [t["name"] for t in tests if not t["command"][0].endswith(qemu)]
sys.exit(f"not run under {qemu[1:]}: {native}" if native else 0)' "$T_QEMU" ||
        fail "a $arch test does not run under $T_QEMU"
    for cpu in '' "$@"; do
        echo "--- unit tests under $T_QEMU, ${cpu:-default} CPU"
        # qemu-user takes its -cpu from QEMU_CPU.
        env ${cpu:+QEMU_CPU=$cpu} ctest --preset "$arch" -j"$(jobs)" ||
            fail "the $arch unit tests on the ${cpu:-default} CPU"

        echo "--- end-to-end scenarios: $arch tof_poll_sim under $T_QEMU, ${cpu:-default} CPU, host tof_sim"
        /usr/bin/python3 "$scenarios" --sim "$hbuild/sim/tof_sim" --poller \
            "$T_QEMU ${cpu:+-cpu $cpu} ${T_SYSROOT:+-L $T_SYSROOT} $xbuild/app/tof_poll_sim" \
            normal late wrong_address || fail "the $arch poller fails end-to-end scenarios on the ${cpu:-default} CPU"
    done
}

# arm1176: the Raspberry Pi 1's and Zero's CPU (ARMv6).
cross_check armhf arm1176
cross_check arm64

echo "--- the ARM1176 run can fail: an ARMv7 tof_poll_sim"
# Built with Debian's armhf compiler, whose libraries and start files are
# ARMv7 with Thumb-2 whatever -march says: the armhf ABI check rejects it,
# and on the ARM1176 it dies with SIGILL (status 132) before main, while on
# qemu's default CPU it runs like the ARMv6 build.
v7=$root/build-armv7
configure_preset armv7 || fail "configuring the ARMv7 build"
cmake --build --preset armv7 -j"$(jobs)" >/dev/null || fail "the ARMv7 build"
target_arch armhf
if check_abi "$v7/app/tof_poll_sim" static 2>"$v7/abi.err"; then
    fail "the armhf ABI check takes the ARMv7 tof_poll_sim"
fi
if ! grep -q "Tag_CPU_arch is 'v7'" "$v7/abi.err" ||
    ! grep -q "Tag_THUMB_ISA_use is 'Thumb-2'" "$v7/abi.err"; then
    cat "$v7/abi.err" >&2
    fail "the armhf ABI check does not name ARMv7 and Thumb-2"
fi
echo "the armhf ABI check rejects it:"
sed 's/^error: [^:]*: /  /' "$v7/abi.err"
mkdir -p "$v7/empty"
# The CPU through QEMU_CPU, as for the unit tests above; the scenario after
# this takes -cpu.
for cpu in arm1176 any; do
    set +e
    (cd "$v7/empty" && QEMU_CPU=$cpu timeout 60 qemu-arm -L /usr/arm-linux-gnueabihf \
        "$v7/app/tof_poll_sim" </dev/null >/dev/null 2>&1)
    rc=$?
    set -e
    case $cpu in
    arm1176) want=132 ;;  # SIGILL
    any) want=255 ;;      # it runs, and finds no serial port
    esac
    [ "$rc" -eq "$want" ] || fail "the ARMv7 tof_poll_sim on the $cpu CPU: status $rc, not $want"
    echo "the ARMv7 tof_poll_sim on the $cpu CPU: status $rc"
done
if /usr/bin/python3 "$scenarios" --sim "$hbuild/sim/tof_sim" \
    --poller "qemu-arm -cpu arm1176 -L /usr/arm-linux-gnueabihf $v7/app/tof_poll_sim" normal; then
    fail "the ARMv7 tof_poll_sim passes the scenario on the ARM1176"
fi

echo "--- the CP15 check can fail: std::atomic built for ARMv6"
# gcc writes a barrier for ARMv6 as a CP15 operation, which a 64-bit kernel
# traps; for ARMv5TE, as the bridge is built (bridge/CMakeLists.txt), it
# calls libgcc, which uses the kernel's helper page. The ABI check must
# reject the first and take the second; both run on the ARM1176.
cp15=$root/build-armhf/cp15
mkdir -p "$cp15"
printf '%s\n' '#include <atomic>' 'std::atomic<int> ticks;' \
    'int main() { ticks.fetch_add(1); return ticks.load(); }' >"$cp15/atomic.cpp"
target_arch armhf
for march in armv6 armv5te; do
    arm-linux-gnueabi-g++ -march="$march" -marm -O2 -static "$cp15/atomic.cpp" -o "$cp15/$march" ||
        fail "building the $march std::atomic program"
    if check_abi "$cp15/$march" static >/dev/null 2>"$cp15/$march.err"; then
        [ "$march" = armv5te ] || fail "the armhf ABI check takes an ARMv6 std::atomic with CP15 barriers"
    elif [ "$march" = armv6 ] && grep -q 'it holds CP15 barriers' "$cp15/$march.err"; then
        echo "the armhf ABI check rejects it for ARMv6:"
        sed 's/^error: [^:]*: /  /' "$cp15/$march.err"
    else
        cat "$cp15/$march.err" >&2
        fail "the armhf ABI check on the $march std::atomic program"
    fi
    QEMU_CPU=arm1176 qemu-arm "$cp15/$march" && rc=0 || rc=$?
    [ "$rc" -eq 1 ] || fail "the $march std::atomic program on the ARM1176: status $rc, not 1"
done
echo "and takes it for ARMv5TE, through the kernel's helpers"

echo "--- board build: only a compiler and CMake"
# What a board does natively, here with the host compiler: a PATH with only
# CMake, make, g++ and its binutils (no qemu, no clang), and GoogleTest's
# package lookup disabled, and no compiler launcher (scripts/test.sh's
# ccache). The plain command of docs/board.md, not a preset: a board's CMake
# may be older than 3.25, the first to read the presets.
board=$(mktemp -d)
trap 'rm -rf "$board"' EXIT
mkdir "$board/bin"
for tool in cmake make g++ as ld ar ranlib; do
    ln -s "$(command -v "$tool")" "$board/bin/$tool"
done
env -u CMAKE_C_COMPILER_LAUNCHER -u CMAKE_CXX_COMPILER_LAUNCHER \
    PATH=$board/bin cmake -S . -B "$board/build" -DBUILD_TESTING=OFF --no-warn-unused-cli \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >/dev/null ||
    fail "the board build does not configure with only a compiler and CMake"
PATH=$board/bin cmake --build "$board/build" -j"$(jobs)" >/dev/null ||
    fail "the board build does not build with only a compiler and CMake"
[ -x "$board/build/app/tof_poll" ] || fail "the board build made no tof_poll"
echo "20-cross: ok"
