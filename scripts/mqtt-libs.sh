#!/usr/bin/env bash
# The static Paho MQTT C and OpenSSL libraries of armel, for tof_mqtt's
# armhf build (ARMv6 code linked statically with armel's libraries, as
# tof_poll is: cmake/arm-linux-gnueabi.cmake):
#
#   scripts/mqtt-libs.sh        prints the folder that holds them
#
# Debian's libpaho-mqtt-dev and libssl-dev for armel are unpacked into a
# folder of the cache (XDG_CACHE_HOME, ~/.cache by default), not installed:
# both are Multi-Arch: same, so dpkg installs them only at the very version
# of the machine's own, and bookworm's security updates, which the machine
# gets, are not built for armel. The folder holds usr/include and
# usr/lib/arm-linux-gnueabi; its name carries the packages' versions, so a
# newer one is unpacked afresh. The last line printed is the folder.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
fail() {
    echo "mqtt-libs.sh: FAIL: $*" >&2
    exit 1
}
[ $# -eq 0 ] || { echo "usage: $0" >&2; exit 2; }

arch=armel
packages=(libpaho-mqtt-dev libssl-dev)
# apt-get download needs the architecture's package lists.
if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    [ "$(id -u)" -eq 0 ] || fail "the architecture $arch is not known to dpkg: run as root"
    echo "adding the architecture $arch to dpkg" >&2
    dpkg --add-architecture "$arch" || fail "dpkg --add-architecture $arch"
    unset TOF_APT_UPDATED
fi
need_packages dpkg-dev apt >&2
versions=()
for pkg in "${packages[@]}"; do
    v=$(apt-cache policy "$pkg:$arch" 2>/dev/null | sed -n 's/^ *Candidate: //p')
    if [ -z "$v" ] || [ "$v" = "(none)" ]; then
        [ -z "${TOF_APT_UPDATED:-}" ] || fail "apt knows no $pkg:$arch"
        apt-get -o DPkg::Lock::Timeout=600 update -qq >&2 || fail "apt-get update"
        export TOF_APT_UPDATED=1
        v=$(apt-cache policy "$pkg:$arch" | sed -n 's/^ *Candidate: //p')
        if [ -z "$v" ] || [ "$v" = "(none)" ]; then fail "apt knows no $pkg:$arch"; fi
    fi
    versions+=("$pkg=$v")
done
cache=${XDG_CACHE_HOME:-$HOME/.cache}/tof-poll
key=$(printf '%s\n' "${versions[@]}" | sha256sum | cut -c1-16)
dir=$cache/mqtt-libs-$arch-$key
if [ ! -f "$dir/.complete" ]; then
    mkdir -p "$cache"
    # The download in a folder that apt's own user (_apt) can write to; the
    # unpacking next to its place in the cache, moved there whole.
    debs=$(mktemp -d)
    root=$(mktemp -d "$cache/.mqtt-libs.XXXXXX")
    trap 'rm -rf "$debs" "$root"' EXIT
    chmod 755 "$debs"
    (cd "$debs" && apt-get download "${versions[@]/=/:$arch=}" >&2) ||
        fail "apt-get download ${versions[*]}"
    for deb in "$debs"/*.deb; do
        dpkg-deb -x "$deb" "$root" || fail "unpacking ${deb##*/}"
    done
    for lib in libpaho-mqtt3as.a libssl.a libcrypto.a; do
        [ -f "$root/usr/lib/arm-linux-gnueabi/$lib" ] || fail "no $lib in ${versions[*]}"
    done
    touch "$root/.complete"
    chmod 755 "$root"
    # Another build may have made it meanwhile: keep the first.
    mv -T "$root" "$dir" 2>/dev/null || [ -f "$dir/.complete" ] || fail "moving to $dir"
fi
echo "$dir"
