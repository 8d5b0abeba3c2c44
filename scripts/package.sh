#!/usr/bin/env bash
# Builds the Debian package of tof_poll for one architecture:
#
#   scripts/package.sh ARCH OUTDIR
#
# ARCH is a Debian architecture: the build machine's own, or armhf. The
# package, tof-poll_VERSION_ARCH.deb, is written to OUTDIR; its path is the
# last line printed. The build folder is build-pkg-ARCH/.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 ARCH OUTDIR" >&2; exit 2; }
arch=$1
outdir=$2
cd "$(dirname "$0")/.."
. scripts/lib.sh
root=$PWD

toolchain=()
case $arch in
"$(dpkg --print-architecture)") need_packages cmake make g++ dpkg-dev file ;;
armhf)
    need_packages cmake make g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf dpkg-dev
    toolchain=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/arm-linux-gnueabihf.cmake")
    ;;
*) echo "error: no package build for architecture '$arch'" >&2; exit 2 ;;
esac

build=$root/build-pkg-$arch
mkdir -p "$outdir"
outdir=$(cd "$outdir" && pwd)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
    "${toolchain[@]}" ${TOF_PACKAGE_MAINTAINER:+-DTOF_PACKAGE_MAINTAINER="$TOF_PACKAGE_MAINTAINER"} >/dev/null
rm -f "$build"/tof-poll_*.deb
cmake --build "$build" -j"$(jobs)" --target package >"$build/package.log" 2>&1 ||
    { cat "$build/package.log" >&2; echo "error: package build for $arch failed" >&2; exit 1; }
deb=$(echo "$build"/tof-poll_*_"$arch".deb)
[ -f "$deb" ] || { echo "error: no package in ${build#"$root"/}" >&2; exit 1; }
cp "$deb" "$outdir/"
echo "$outdir/${deb##*/}"
