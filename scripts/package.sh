#!/usr/bin/env bash
# Builds the Debian packages of tof_poll for one architecture, with
# dpkg-buildpackage and debhelper (debian/):
#
#   scripts/package.sh ARCH OUTDIR
#
# ARCH is a Debian architecture: the build machine's own, or armhf or arm64,
# which are cross-built (without the tests: the nocheck build profile).
# OUTDIR receives tof-poll_VERSION_ARCH.deb, tof-sim_VERSION_ARCH.deb,
# tof-poll-mqtt_VERSION_ARCH.deb, their -dbgsym packages, the source package (tof-poll_VERSION.dsc and .tar.xz)
# and the .buildinfo and .changes files. The last line printed is the path
# of the tof-poll package.
#
# The build runs in a copy of the files that git tracks, as they are in the
# working tree, in a temporary folder: the tree is left as it was, and
# nothing untracked (an earlier OUTDIR, build folders) gets into the source
# package. Settings, from the environment:
#   TOF_PACKAGE_MAINTAINER  "Name <address>" for the packages' Maintainer
#                           field and the changelog entry. The default in
#                           debian/control names no person, at an address
#                           in the reserved domain .invalid: set a real one
#                           before publishing packages.
#   SERIAL_DEVICE           the device tof_poll opens (/dev/serial0).
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 ARCH OUTDIR" >&2; exit 2; }
arch=$1
outdir=$2
cd "$(dirname "$0")/.."
. scripts/lib.sh
root=$PWD
fail() {
    echo "package.sh: FAIL: $*" >&2
    exit 1
}

build_arch=$(dpkg --print-architecture)
case $arch in
"$build_arch") cross=() ;;
armhf | arm64) cross=(-a "$arch" -Pnocheck) ;;
*) echo "error: no package build for architecture '$arch' (use $build_arch, armhf or arm64)" >&2; exit 2 ;;
esac

echo "--- build tools for $arch"
need_packages dpkg-dev debhelper cmake make g++ git nlohmann-json3-dev
case $arch in
armhf)
    # ARMv6 code linked statically with armel's libraries (debian/rules), so
    # no armhf library is needed; armhf's binutils strip it.
    need_packages g++-arm-linux-gnueabi binutils-arm-linux-gnueabi binutils-arm-linux-gnueabihf
    # tof_mqtt's Paho and OpenSSL of armel, unpacked, not installed.
    TOF_MQTT_ROOT=$(bash scripts/mqtt-libs.sh | tail -n1) || fail "scripts/mqtt-libs.sh"
    export TOF_MQTT_ROOT
    ;;
arm64)
    triplet=$(dpkg-architecture -a "$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)
    # dpkg-shlibdeps works out the Depends from the target's libraries as
    # Debian packages them (libc6:ARCH, ...), so that architecture must be
    # known to dpkg and apt.
    need_architecture "$arch"
    need_packages "g++-$triplet" "binutils-$triplet" "libc6:$arch" "libgcc-s1:$arch" \
        "libstdc++6:$arch" "libpaho-mqtt-dev:$arch" "libssl-dev:$arch"
    ;;
*) need_packages "libpaho-mqtt-dev:$arch" "libssl-dev:$arch" ;;
esac

mkdir -p "$outdir"
outdir=$(cd "$outdir" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
src=$work/tof-poll

echo "--- source copy"
# The files that git tracks, or the folder's when it is no git checkout;
# never the build folders or OUTDIR.
mkdir "$src"
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$root" ls-files -z --cached |
        while IFS= read -r -d "" f; do if [ -e "$f" ]; then printf "%s\0" "$f"; fi; done |
        tar -C "$root" --null -T - -cf - | tar -C "$src" -xf - ||
        fail "copying the checkout"
else
    exclude=(--exclude='./build*' --exclude=./.git)
    [[ $outdir != "$root"/* ]] || exclude+=(--exclude="./${outdir#"$root"/}")
    tar -C "$root" "${exclude[@]}" -cf - . | tar -C "$src" -xf - ||
        fail "copying the source folder"
fi
if [ -n "${TOF_PACKAGE_MAINTAINER:-}" ]; then
    [[ $TOF_PACKAGE_MAINTAINER =~ ^[^\<\>]+\ \<[^\<\>@\ ]+@[^\<\>@\ ]+\>$ ]] ||
        fail "TOF_PACKAGE_MAINTAINER='$TOF_PACKAGE_MAINTAINER' is not 'Name <user@host>'"
    m=$TOF_PACKAGE_MAINTAINER
    m=${m//\\/\\\\}
    m=${m//&/\\&}
    m=${m//|/\\|}
    sed -i "s|^Maintainer: .*|Maintainer: $m|" "$src/debian/control"
    # The trailer line of every changelog entry: " -- NAME <ADDRESS>  DATE".
    sed -i "s|^ -- .* <[^>]*>  | -- $m  |" "$src/debian/changelog"
fi

echo "--- dpkg-buildpackage for $arch"
# A compiler cache (ccache, as scripts/test.sh sets it up) shares its results
# between these temporary folders when its base is the one in use.
[ -z "${CCACHE_BASEDIR:-}" ] || export CCACHE_BASEDIR=$work
log=$work/build.log
(cd "$src" && dpkg-buildpackage "${cross[@]}" -uc -us) >"$log" 2>&1 ||
    { tail -n 60 "$log" >&2; fail "dpkg-buildpackage for $arch (log above)"; }
version=$(cd "$src" && dpkg-parsechangelog -SVersion)
changes=$work/tof-poll_${version}_$arch.changes
[ -f "$changes" ] || fail "dpkg-buildpackage made no ${changes##*/}"
# Everything that the .changes file lists, and itself.
mapfile -t files < <(sed -n '/^Files:/,/^[^ ]/s/^ [0-9a-f]\{32\} [0-9]* [^ ]* [^ ]* //p' "$changes")
[ ${#files[@]} -gt 0 ] || fail "${changes##*/} lists no files"
for f in "${files[@]}" "${changes##*/}"; do
    cp "$work/$f" "$outdir/" || fail "copying $f to $outdir"
done
deb=$outdir/tof-poll_${version}_$arch.deb
[ -f "$deb" ] || fail "no ${deb##*/} among the packages built"
printf '%s\n' "${files[@]}" | sed "s|^|$outdir/|"
echo "$outdir/${changes##*/}"
echo "$deb"
