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
need_architecture "$arch"
need_packages dpkg-dev apt >&2
# candidate PKG: the version apt would take of PKG:armel, or nothing.
candidate() {
    local v
    v=$(apt-cache policy "$1:$arch" 2>/dev/null | sed -n 's/^ *Candidate: //p')
    [ "$v" = "(none)" ] || echo "$v"
}
# find_versions: PKG=VERSION of each package in versions, read under the
# lock (another run's apt-get update may be rewriting the lists).
find_versions() {
    local pkg v
    versions=()
    for pkg in "${packages[@]}"; do
        v=$(candidate "$pkg")
        if [ -z "$v" ]; then
            [ -z "${TOF_APT_UPDATED:-}" ] || fail "apt knows no $pkg:$arch"
            apt_update >&2 || fail "apt-get update"
            v=$(candidate "$pkg")
            [ -n "$v" ] || fail "apt knows no $pkg:$arch"
        fi
        versions+=("$pkg=$v")
    done
}
with_apt_lock find_versions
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
    apt_download "$debs" "${versions[@]/=/:$arch=}" >&2 || fail "apt-get download ${versions[*]}"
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
