#!/usr/bin/env bash
# Prepares what the SoC stage boots on one of QEMU's Raspberry Pi machines
# and prints its folder:
#
#   scripts/soc/kit.sh MACHINE [RELEASE]
#
# MACHINE: raspi0, raspi2b or raspi3b; RELEASE: Debian's trixie (13, the
# default) or bookworm (12). The folder holds `vmlinuz` and `board.dtb`
# (RELEASE's kernel for the board and its device tree, edited as the
# machine needs), `busybox` (from
# busybox-static), `lib/` (the C and C++ run-time libraries, for a
# dynamically linked tof_poll) and `info` (shell assignments: the machine's
# QEMU command, its UARTs' addresses, the package architecture it runs).
# Every package comes from the machine's apt mirror, its index verified from
# the archive's signature down (scripts/system/archive.sh), at the version
# that scripts/soc/pins (or the file $TOF_SOC_PINS names) gives for RELEASE;
# a pin the mirror has moved past is noted, and the mirror's version taken.
# The kit is cached under $XDG_CACHE_HOME/tof-poll/ (~/.cache by default),
# keyed by the versions it is made of and this script: a kit under the pins'
# key is used at once, with no network; otherwise the mirror's index says
# what a kit would take now, and the kit is keyed by that.
set -euo pipefail
[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: $0 MACHINE [RELEASE]" >&2; exit 2; }
machine=$1
release=${2:-trixie}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib.sh"
fail() {
    echo "soc kit ($machine): FAIL: $*" >&2
    exit 1
}

# The machines. PL011 and mini UART: their physical addresses, for earlycon.
# mini_off: the Zero's and the Pi 2's device trees ship with the mini UART
# disabled (tcgetattr on it then fails with EIO).
case $machine in
raspi0)
    # Debian's "rpi" flavour is armel: the ARMv6 kernel for the Pi Zero, Zero W and 1.
    deb_arch=armel pkg_arch=armhf qemu=qemu-system-arm kernel=rpi
    dtb=bcm2835-rpi-zero.dtb pl011=0x20201000 mini=0x20215040
    # QEMU rejects a read at 0x2000A020 and bcm2835_power_probe panics on it.
    append="initcall_blacklist=bcm2835_power_driver_init" ;;
raspi2b)
    deb_arch=armhf pkg_arch=armhf qemu=qemu-system-arm kernel=armmp
    dtb=bcm2836-rpi-2-b.dtb pl011=0x3f201000 mini=0x3f215040 append= ;;
raspi3b)
    deb_arch=arm64 pkg_arch=arm64 qemu=qemu-system-aarch64 kernel=arm64
    dtb=broadcom/bcm2837-rpi-3-b.dtb pl011=0x3f201000 mini=0x3f215040 append= ;;
*) echo "error: no kit for machine '$machine' (raspi0, raspi2b or raspi3b)" >&2; exit 2 ;;
esac
case $release in
bookworm | trixie) ;;
*) echo "error: no kit for release '$release' (bookworm or trixie)" >&2; exit 2 ;;
esac

# --- the pins' key, from the repository alone
pins_file=${TOF_SOC_PINS:-$here/pins}
pins=$(awk -v r="$release" -v a="$deb_arch" '$1 == r && $2 == a {print $3 "=" $4}' "$pins_file")
grep -q '^linux-image-[^=]*-'"$kernel"'=' <<<"$pins" ||
    fail "$pins_file names no linux-image-*-$kernel for $release $deb_arch"
grep -q '^busybox-static=' <<<"$pins" || fail "$pins_file names no busybox-static for $release $deb_arch"
# key_of VERSIONS: the key of a kit made of VERSIONS (PACKAGE=VERSION, one a line).
key_of() { printf '%s\n' "$machine" "$release" "$1" | cat - "$here/kit.sh" | sha256sum | cut -c1-16; }
cache_root=${XDG_CACHE_HOME:-$HOME/.cache}/tof-poll
name=soc-$machine-$release
mkdir -p "$cache_root"
exec 8>"$cache_root/$name.lock"
flock -w 900 8 || fail "another run holds $cache_root/$name.lock"
# cached KEY: prints the kit folder of KEY and ends, if there is one.
cached() {
    [ -f "$cache_root/$name-$1/info" ] || return 0
    touch "$cache_root/$name-$1/info"
    echo "$machine kit (cached, $release): $cache_root/$name-$1" >&2
    echo "$cache_root/$name-$1"
    exit 0
}
cached "$(key_of "$pins")"

need_packages curl gpgv xz-utils debian-archive-keyring device-tree-compiler dpkg >&2
mirror=$("$here/../system/apt-mirror.sh" "$release") || fail "no Debian mirror in the apt sources serves $release"
. "$here/../system/archive.sh"
index=$cache_root/index-$release-$deb_arch
archive_index "$mirror" "$release" "$deb_arch" "$index" || fail "no verified $release $deb_arch package index"
# What the mirror has now for each pin: a stale pin (a point release moved
# the mirror on) takes the mirror's version, and the kit is keyed by that.
built=
for pv in $pins; do
    current=$(archive_current "$index" "${pv%%=*}") || fail "$pins_file pins '$release $deb_arch ${pv/=/ }'"
    read -r pkg version <<<"$current"
    if [ "$pkg=$version" != "$pv" ]; then
        echo "soc kit ($machine): note: $pins_file pins '$release $deb_arch ${pv/=/ }', but the mirror has" \
            "'$pkg $version' now; the kit takes that. To follow the mirror, set that line to:" \
            "$release $deb_arch $pkg $version" >&2
    fi
    built+="$pkg=$version"$'\n'
done
built=${built%$'\n'}
key=$(key_of "$built")
cached "$key"
kit=$cache_root/$name-$key
echo "--- $machine kit ($release): $(tr '\n' ' ' <<<"$built")" >&2
tmp=$(mktemp -d "$cache_root/$name.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/kit" "$tmp/kit/lib" "$tmp/x"
for pv in $built; do
    pkg=${pv%%=*}
    archive_deb "$mirror" "$index" "$pkg" "$tmp/$pkg.deb" || fail "fetching $pkg"
    case $pkg in
    linux-image-*)
        kver=${pkg#linux-image-}
        dpkg-deb --fsys-tarfile "$tmp/$pkg.deb" |
            tar -x -C "$tmp/x" "./boot/vmlinuz-$kver" "./usr/lib/$pkg/$dtb" || fail "no kernel or $dtb in $pkg"
        mv "$tmp/x/boot/vmlinuz-$kver" "$tmp/kit/vmlinuz"
        mv "$tmp/x/usr/lib/$pkg/$dtb" "$tmp/kit/board.dtb" ;;
    busybox-static)  # in usr/bin from Debian 13 on, in bin before
        dpkg-deb -x "$tmp/$pkg.deb" "$tmp/x/$pkg"
        for b in usr/bin bin ""; do [ -z "$b" ] || [ ! -f "$tmp/x/$pkg/$b/busybox" ] || break; done
        [ -n "$b" ] || fail "no busybox in $pkg"
        mv "$tmp/x/$pkg/$b/busybox" "$tmp/kit/busybox" ;;
    *)  # run-time libraries: their shared objects, as the package lays them out
        dpkg-deb -x "$tmp/$pkg.deb" "$tmp/x/$pkg"
        (cd "$tmp/x/$pkg" && find . \( -name '*.so*' -o -name 'ld-linux*' \) ! -path './usr/share/*' -print0 |
            cpio --null -pdm --quiet "$tmp/kit/lib") ;;
    esac
    rm "$tmp/$pkg.deb"
done

# --- the device tree, as the machine needs it
t=$tmp/kit/board.dtb
pl011_node=/soc/serial@7e201000
mini_node=/soc/serial@7e215040
fdtget "$t" "$pl011_node" compatible >/dev/null || fail "$dtb has no $pl011_node"
fdtget "$t" "$mini_node" compatible >/dev/null || fail "$dtb has no $mini_node"
if [ "$(fdtget "$t" "$mini_node" status 2>/dev/null || echo okay)" != okay ]; then
    fdtput -t s "$t" "$mini_node" status okay
fi
# The Pi 3's Bluetooth sits on the PL011 (serdev): with its node there is no
# ttyAMA0. QEMU has no Bluetooth chip behind it anyway.
if fdtget -l "$t" "$pl011_node" 2>/dev/null | grep -qx bluetooth; then
    fdtput -r "$t" "$pl011_node/bluetooth"
fi
[ "$(fdtget "$t" "$mini_node" status)" = okay ] || fail "the mini UART is not enabled in $dtb"

{
    echo "machine=$machine"
    echo "release=$release"
    echo "qemu=$qemu"
    echo "deb_arch=$deb_arch"
    echo "pkg_arch=$pkg_arch"
    echo "pl011=$pl011"
    echo "mini=$mini"
    echo "append='$append'"
    echo "pins='$(tr '\n' ' ' <<<"$pins")'"
    echo "built='$(tr '\n' ' ' <<<"$built")'"
} >"$tmp/kit/info"
rm -rf "$kit"
mv "$tmp/kit" "$kit"
# Kits of other keys unused for 30 days go.
for old in "$cache_root/$name"-*; do
    [ "$old" != "$kit" ] && [ -d "$old" ] || continue
    [ -n "$(find "$old/info" -maxdepth 0 -mtime -30 2>/dev/null)" ] || rm -rf "$old"
done
echo "$machine kit: $kit" >&2
echo "$kit"
