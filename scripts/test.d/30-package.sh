#!/usr/bin/env bash
# Install and packaging: `cmake --install` with a prefix, the Debian packages
# for the host (build/) and for armhf (build-armhf/), their contents, the
# armhf package's dependencies, a clean dpkg -i / dpkg -r / dpkg -P of the
# host package, and systemd-analyze verify on the installed unit.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh

need_packages cmake make g++ g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf \
    dpkg-dev file systemd

root=$PWD
hbuild=$root/build
xbuild=$root/build-armhf
work=$(mktemp -d)
installed_here=
cleanup() {
    if [ -n "$installed_here" ]; then
        dpkg_locked -P tof-poll >/dev/null 2>&1 || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "30-package: FAIL: $*" >&2
    exit 1
}

# dpkg ARGS...: dpkg, waiting (bounded) while apt or another dpkg holds the
# package database.
dpkg_locked() {
    local try out
    for try in $(seq 60); do
        if out=$(dpkg "$@" 2>&1); then
            [ -z "$out" ] || echo "$out"
            return 0
        fi
        grep -qi 'lock' <<<"$out" || { echo "$out" >&2; return 1; }
        sleep 2
    done
    echo "$out" >&2
    return 1
}

echo "--- device unit names"
# The unit binds to systemd's device unit for SERIAL_DEVICE.
for path in /dev/serial0 /dev/ttyUSB0 /dev/ttyAMA-0 /dev/serial/by-id/usb-FTDI_A1-if00-port0 \
    //dev//ttyS0/ "/dev/odd name+é"; do
    got=$(cmake -DTOF_DEVICE_PATH="$path" -P packaging/device-unit.cmake 2>&1)
    want=$(systemd-escape --path --suffix=device "$path")
    [ "$got" = "$want" ] || fail "device unit of '$path': got '$got', systemd says '$want'"
done

echo "--- cmake --install --prefix"
cmake -S . -B "$hbuild" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$hbuild" -j"$(jobs)" >/dev/null
cmake --install "$hbuild" --prefix "$work/prefix" >/dev/null
for f in bin/tof_poll lib/systemd/system/tof-poll.service share/doc/tof-poll/README.md \
    share/doc/tof-poll/copyright; do
    [ -f "$work/prefix/$f" ] || fail "cmake --install did not install $f"
done
grep -qx "ExecStart=$work/prefix/bin/tof_poll" "$work/prefix/lib/systemd/system/tof-poll.service" ||
    fail "the installed unit does not start the installed binary"

# check_deb BUILD ARCH MACHINE: builds the package in BUILD and checks it is
# tof-poll_VERSION_ARCH.deb with the binary (`file` matches MACHINE), the
# unit, the README and the copyright file. Prints the package's path.
check_deb() {
    local build=$1 arch=$2 machine=$3 deb version listing unit
    rm -f "$build"/tof-poll_*.deb
    cmake --build "$build" -j"$(jobs)" --target package >"$work/package-$arch.log" 2>&1 ||
        { cat "$work/package-$arch.log" >&2; fail "cpack for $arch"; }
    deb=$(echo "$build"/tof-poll_*.deb)
    [ -f "$deb" ] || fail "no package in ${build#"$root"/}"
    version=$(dpkg-deb -f "$deb" Version)
    [ "$(dpkg-deb -f "$deb" Package)" = tof-poll ] || fail "$deb: wrong package name"
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$deb: not for $arch"
    [ "${deb##*/}" = "tof-poll_${version}_${arch}.deb" ] || fail "$deb: wrong file name"
    # Exactly these files (no test programs, no simulator), all under /usr.
    listing=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)
    want=$(printf '%s\n' ./usr/bin/tof_poll ./usr/lib/systemd/system/tof-poll.service \
        ./usr/share/doc/tof-poll/README.md ./usr/share/doc/tof-poll/copyright | sort)
    [ "$listing" = "$want" ] ||
        fail "${deb##*/} holds:"$'\n'"$listing"$'\n'"instead of:"$'\n'"$want"
    mkdir -p "$work/$arch"
    dpkg-deb -x "$deb" "$work/$arch"
    file -b "$work/$arch/usr/bin/tof_poll" | grep -q "$machine" ||
        fail "${deb##*/}: the binary is not for $arch: $(file -b "$work/$arch/usr/bin/tof_poll")"
    unit=$work/$arch/usr/lib/systemd/system/tof-poll.service
    grep -qx 'ExecStart=/usr/bin/tof_poll' "$unit" || fail "${deb##*/}: the unit's ExecStart"
    grep -qx 'Documentation=file:///usr/share/doc/tof-poll/README.md' "$unit" ||
        fail "${deb##*/}: the unit's Documentation"
    echo "$deb"
}

echo "--- host package"
host_arch=$(dpkg --print-architecture)
case $host_arch in
amd64) host_machine=x86-64 ;;
arm64) host_machine=aarch64 ;;
armhf) host_machine='32-bit LSB.*ARM' ;;
*) host_machine=. ;;
esac
host_deb=$(check_deb "$hbuild" "$host_arch" "$host_machine")
echo "${host_deb#"$root"/}: $(dpkg-deb -f "$host_deb" Depends)"

echo "--- armhf package"
cmake -S . -B "$xbuild" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/arm-linux-gnueabihf.cmake" >/dev/null
arm_deb=$(check_deb "$xbuild" armhf '32-bit LSB.*ARM, EABI5')
depends=$(dpkg-deb -f "$arm_deb" Depends)
echo "${arm_deb#"$root"/}: $depends"
# Its Depends are written by hand (dpkg-shlibdeps knows only host libraries):
# they must name the package of every library the binary needs, and a libc
# at least as new as the newest glibc symbol version it uses.
arm_bin=$work/armhf/usr/bin/tof_poll
for lib in $(arm-linux-gnueabihf-readelf -d "$arm_bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    case $lib in
    libc.so.6 | libm.so.6) pkg=libc6 ;;
    libgcc_s.so.1) pkg=libgcc-s1 ;;
    libstdc++.so.6) pkg=libstdc++6 ;;
    *) fail "the armhf binary needs $lib, which no package dependency names" ;;
    esac
    grep -Eq "(^|, )$pkg( |,|$)" <<<"$depends" || fail "armhf Depends lacks $pkg (for $lib)"
done
need_glibc=$(arm-linux-gnueabihf-objdump -T "$arm_bin" | grep -o 'GLIBC_[0-9.]*' |
    sed 's/GLIBC_//' | sort -uV | tail -n1)
have_glibc=$(sed -n 's/.*libc6 (>= \([0-9.]*\)).*/\1/p' <<<"$depends")
[ -n "$have_glibc" ] || fail "armhf Depends gives no libc6 version"
dpkg --compare-versions "$have_glibc" ge "$need_glibc" ||
    fail "armhf binary needs glibc $need_glibc, the package asks for libc6 >= $have_glibc"

echo "--- dpkg -i / -r / -P of the host package"
[ "$(id -u)" -eq 0 ] || fail "installing the package needs root"
# One install test at a time on this machine.
exec 9>/tmp/tof-poll-package-test.lock
flock -w 300 9 || fail "another package test holds /tmp/tof-poll-package-test.lock"
status() { dpkg-query -W -f='${Status}' tof-poll 2>/dev/null || true; }
if [ "$(status)" = "install ok installed" ]; then
    fail "tof-poll is already installed here; remove it first (dpkg -P tof-poll)"
fi
dpkg_locked -P tof-poll >/dev/null  # a leftover config-files entry
mapfile -t files < <(dpkg-deb -c "$host_deb" | awk '$1 !~ /^d/ {sub(/^\./, "", $6); print $6}')
installed_here=1
dpkg_locked -i "$host_deb" >/dev/null
[ "$(status)" = "install ok installed" ] || fail "dpkg -i: status is '$(status)'"
for f in "${files[@]}"; do
    [ -f "$f" ] || fail "dpkg -i did not install $f"
done
# The installed program runs: without the device it says so and exits with 255.
if [ ! -e /dev/serial0 ]; then
    set +e
    out=$(cd "$work" && timeout 10 /usr/bin/tof_poll </dev/null 2>&1)
    rc=$?
    set -e
    [ $rc -eq 255 ] && [ "$out" = $'serial port open faild!\r' ] ||
        fail "installed tof_poll without a device: status $rc, output '$out'"
fi
unit=/usr/lib/systemd/system/tof-poll.service
verify=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify complains: $verify"
echo "systemd-analyze verify $unit: clean"
# Enabled (offline, as on a board), then removed: no dangling links stay.
systemctl --no-reload enable tof-poll.service >/dev/null 2>&1 || fail "systemctl enable"
links=$(find /etc/systemd/system -name tof-poll.service)
[ -n "$links" ] || fail "systemctl enable made no links"
dpkg_locked -r tof-poll >/dev/null
for f in "${files[@]}"; do
    [ ! -e "$f" ] || fail "dpkg -r left $f"
done
links=$(find /etc/systemd/system -name tof-poll.service)
[ -z "$links" ] || fail "dpkg -r left the links of systemctl enable: $links"
dpkg_locked -P tof-poll >/dev/null
[ -z "$(status)" ] || [ "$(status)" = "unknown ok not-installed" ] ||
    fail "dpkg -P: status is '$(status)'"
installed_here=
echo "30-package: ok"
