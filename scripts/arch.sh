# Shared by the cross-build, static and package stages, scripts/tarball.sh
# and bench/bench.sh: what each target architecture needs and what its
# binaries must look like, and configure_preset for the cross-builds.
# Source it after lib.sh, do not run it.

# target_arch ARCH: sets these for a Debian architecture, armhf, arm64 or the
# build machine's own (amd64):
#   T_PACKAGES   Debian packages of its compiler and binutils
#   T_QEMU       the qemu-user emulator that runs its programs here (none for the host)
#   T_SYSROOT    the target's libraries, for qemu's -L (none for the host and
#                for static builds)
#   T_LINKING    how its cross-built and packaged binaries are linked:
#                dynamic, or static (armhf)
#   T_READELF    readelf for its binaries
#   T_OBJDUMP    objdump for its binaries (armhf only: check_armv6)
#   T_CLASS      ELF class (readelf -h), ELF32 or ELF64
#   T_MACHINE    machine (readelf -h)
#   T_FILE       what `file` says of every binary for it, whatever the linking
#   T_LOADER     the dynamic loader of its ABI (none for armhf)
target_arch() {
    local arch=$1
    T_QEMU='' T_SYSROOT='' T_LINKING=dynamic T_LOADER='' T_OBJDUMP=''
    case $arch in
    armhf)
        # Every 32-bit Raspberry Pi OS, the ARMv6 Pi 1 and Zero included:
        # ARMv6 code linked statically with armel's libraries, as Debian's
        # armhf ones are ARMv7 (cmake/arm-linux-gnueabi.cmake). The build
        # attributes and the barriers are checked in check_abi.
        T_PACKAGES=(g++-arm-linux-gnueabi binutils-arm-linux-gnueabi)
        T_QEMU=qemu-arm T_LINKING=static
        T_READELF=arm-linux-gnueabi-readelf T_OBJDUMP=arm-linux-gnueabi-objdump
        T_CLASS=ELF32 T_MACHINE=ARM
        T_FILE=("ELF 32-bit LSB" ", ARM," "EABI5")
        ;;
    arm64)
        T_PACKAGES=(g++-aarch64-linux-gnu binutils-aarch64-linux-gnu)
        T_QEMU=qemu-aarch64 T_SYSROOT=/usr/aarch64-linux-gnu
        T_READELF=aarch64-linux-gnu-readelf T_CLASS=ELF64 T_MACHINE=AArch64
        T_FILE=("ELF 64-bit LSB" ", ARM aarch64,")
        T_LOADER=/lib/ld-linux-aarch64.so.1
        ;;
    amd64)
        [ "$(dpkg --print-architecture)" = amd64 ] ||
            { echo "error: amd64 is built only on an amd64 machine" >&2; return 2; }
        T_PACKAGES=(g++ binutils)
        T_READELF=readelf T_CLASS=ELF64 T_MACHINE='Advanced Micro Devices X86-64'
        T_FILE=("ELF 64-bit LSB" ", x86-64,")
        T_LOADER=/lib64/ld-linux-x86-64.so.2
        ;;
    *)
        echo "error: unknown architecture '$arch' (armhf, arm64, amd64)" >&2
        return 2
        ;;
    esac
}

# configure_preset NAME [ARGS...]: `cmake --preset NAME ARGS...`, quietly,
# and sets PRESET_DIR to its build folder. A build folder keeps the
# compiler it was first configured with, whatever toolchain file a preset
# names later: a folder first configured with another toolchain file (the
# armhf folders of the ARMv7 build before) is configured afresh (--fresh).
configure_preset() {
    local out want have
    out=$(cmake --preset "$@" 2>&1) || { printf '%s\n' "$out" >&2; return 1; }
    PRESET_DIR=$(sed -n 's/^-- Build files have been written to: //p' <<<"$out")
    [ -n "$PRESET_DIR" ] || { printf '%s\n' "$out" >&2; return 1; }
    want=$(sed -n 's/^CMAKE_TOOLCHAIN_FILE:[A-Z]*=//p' "$PRESET_DIR/CMakeCache.txt")
    have=$(sed -n 's/^include("\(.*\)")$/\1/p' "$PRESET_DIR"/CMakeFiles/*/CMakeSystem.cmake 2>/dev/null |
        tail -n1)
    [ "$have" != "$want" ] || return 0
    echo "note: ${PRESET_DIR##*/} was configured with ${have:-no toolchain file}: configuring it afresh" >&2
    out=$(cmake --preset "$@" --fresh 2>&1) || { printf '%s\n' "$out" >&2; return 1; }
}

# check_armv6 EXE LINKING: the rules for a 32-bit ARM binary that runs on every
# Raspberry Pi, ARM1176 (Pi 1, Zero) included, from its build attributes
# (readelf -A, for the whole binary: the highest of its objects): ARMv6 or
# older, no Thumb-2, no floating-point unit or NEON assumed, and linked
# statically (armel's loader and libraries are not on the board); and from
# its code (objdump -d), no CP15 barrier. Sets ARMV6_BAD to what is wrong;
# returns 1 if anything is.
check_armv6() {
    local exe=$1 linking=$2 attrs cpu thumb fp cp15
    ARMV6_BAD=()
    attrs=$("$T_READELF" -A "$exe")
    cpu=$(sed -n 's/^ *Tag_CPU_arch: //p' <<<"$attrs")
    case $cpu in
    v4 | v4T | v5T | v5TE | v5TEJ | v6 | v6K | v6KZ) ;;
    *) ARMV6_BAD+=("Tag_CPU_arch is '${cpu:-none}', not ARMv6 or older") ;;
    esac
    thumb=$(sed -n 's/^ *Tag_THUMB_ISA_use: //p' <<<"$attrs")
    case $thumb in
    '' | No | Thumb-1) ;;
    *) ARMV6_BAD+=("Tag_THUMB_ISA_use is '$thumb', not Thumb-1 or none") ;;
    esac
    # The soft-float calling convention, no VFP or NEON code assumed: the
    # binary carries its libraries, so the board's hard-float one does not
    # meet it.
    fp=$(grep -Eo 'Tag_(FP_arch|ABI_VFP_args|Advanced_SIMD_arch): .*' <<<"$attrs" | paste -sd, - || true)
    [ -z "$fp" ] || ARMV6_BAD+=("it assumes a floating-point unit ($fp)")
    [ "$linking" = static ] || ARMV6_BAD+=("it is not meant to be linked statically")
    # No barrier written as ARMv6 writes it, a CP15 operation: DMB (mcr p15,
    # 0, Rn, c7, c10, 5), DSB (c7, c10, 4), ISB (c7, c5, 4). ARMv7 deprecates
    # them; a 64-bit kernel, which 32-bit Raspberry Pi OS boots on a Pi 4 and
    # 5, traps each one and logs it, or without its emulation stops the
    # program with SIGILL. Barriers go through the kernel's helper page.
    # objdump writes "mcr 15, 0, r0, cr7, cr10, {5}"; newer ones "p15", "c7".
    if ! cp15=$("$T_OBJDUMP" -d "$exe" | awk '
        /^[0-9a-f]+ <.*>:$/ { fn = $2; sub(/:$/, "", fn) }
        /\tmcr[a-z]*[ \t]+p?15, 0, [a-z0-9]+, c?r?7, c?r?(10, \{?[45]\}?|5, \{?4\}?)$/ {
            if (!n++) { first = $0; sub(/^ */, "", first); gsub(/\t/, " ", first); in_fn = fn }
        }
        END { if (n) printf "%d, the first in %s: %s", n, in_fn, first }'); then
        ARMV6_BAD+=("$T_OBJDUMP -d fails")
    elif [ -n "$cp15" ]; then
        ARMV6_BAD+=("it holds CP15 barriers, which a 64-bit kernel traps: $cp15")
    fi
    [ ${#ARMV6_BAD[@]} -eq 0 ]
}

# check_abi EXE dynamic|static: checks, with `file` and readelf (and for ARM
# objdump: check_armv6), that EXE is a binary for the architecture of the
# last target_arch, linked as asked: a
# dynamic one names the ABI's loader and needs shared libraries, a static one
# has no loader and no dynamic section. Prints what `file` says; returns 1
# after naming everything that is wrong.
check_abi() {
    local exe=$1 linking=$2 desc header program dynamic want bad=()
    desc=$(file -b "$exe")
    echo "${exe##*/}: $desc"
    for want in "${T_FILE[@]}"; do
        [[ $desc == *"$want"* ]] || bad+=("'file' lacks '$want'")
    done
    # Read whole, never piped into grep -q: an early exit would break the pipe.
    header=$("$T_READELF" -h "$exe")
    program=$("$T_READELF" -l "$exe")
    dynamic=$("$T_READELF" -d "$exe")
    grep -Eq "Class: +$T_CLASS\$" <<<"$header" || bad+=("ELF class is not $T_CLASS")
    grep -Eq "Data: +2's complement, little endian\$" <<<"$header" || bad+=("not little-endian")
    grep -Eq "Machine: +$T_MACHINE\$" <<<"$header" || bad+=("machine is not $T_MACHINE")
    case $linking in
    dynamic)
        for want in "dynamically linked" "interpreter $T_LOADER,"; do
            [[ $desc == *"$want"* ]] || bad+=("'file' lacks '$want'")
        done
        grep -q "Requesting program interpreter: $T_LOADER\]" <<<"$program" ||
            bad+=("readelf shows no loader $T_LOADER")
        grep -q '(NEEDED)' <<<"$dynamic" || bad+=("it needs no shared library")
        ;;
    static)
        [[ $desc == *"statically linked"* ]] || bad+=("'file' does not say 'statically linked'")
        [[ $desc != *interpreter* ]] || bad+=("'file' names a loader")
        ! grep -q INTERP <<<"$program" || bad+=("it asks for a loader (INTERP)")
        grep -q 'There is no dynamic section' <<<"$dynamic" ||
            bad+=("it has a dynamic section")
        ;;
    *)
        echo "error: check_abi: linking is dynamic or static, not '$linking'" >&2
        return 2
        ;;
    esac
    if [ "$T_MACHINE" = ARM ]; then
        check_armv6 "$exe" "$linking" || bad+=("${ARMV6_BAD[@]}")
    fi
    [ ${#bad[@]} -eq 0 ] && return 0
    for want in "${bad[@]}"; do
        echo "error: $exe: $want" >&2
    done
    return 1
}
