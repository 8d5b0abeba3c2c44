#!/usr/bin/env bash
# Builds the static standalone tarball of tof_poll for one architecture:
#
#   scripts/tarball.sh ARCH OUTDIR
#
# ARCH is armhf, arm64 or amd64 (the last only on an amd64 machine). The
# tarball, tof-poll_VERSION_ARCH-static.tar.gz, is written to OUTDIR; its path
# is the last line printed. The build is the CMake preset static-ARCH, in
# build-static-ARCH/ (-DTOF_STATIC=ON). For armhf, whose package holds a
# static build too, the tarball's tof_poll is the package's, byte for byte:
# scripts/package.sh armhf builds it and writes the packages to OUTDIR too.
#
# It holds one folder, tof-poll_VERSION_ARCH-static/, laid out like /usr/local
# so that copying its content there installs it:
#   bin/tof_poll                        statically linked, stripped
#                                       (armhf: from tof-poll_VERSION_armhf.deb)
#   lib/systemd/system/tof-poll.service ExecStart=/usr/local/bin/tof_poll
#   lib/systemd/journald@tof-poll.conf.d/00-tof-poll.conf  its journal's place and size
#   share/doc/tof-poll/README.md
#   share/doc/tof-poll/docs/board.md     where the README's links find them
#   share/doc/tof-poll/docs/service.md
#   share/doc/tof-poll/docs/development.md
#   share/doc/tof-poll/copyright
#   share/man/man1/tof_poll.1
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 ARCH OUTDIR" >&2; exit 2; }
arch=$1
outdir=$2
cd "$(dirname "$0")/.."
. scripts/lib.sh
. scripts/arch.sh
root=$PWD
step() {
    echo "tarball.sh $arch: $*" >&2
}
fail() {
    echo "error: tarball.sh $arch: $*" >&2
    exit 1
}

target_arch "$arch" || exit 2
mkdir -p "$outdir"
outdir=$(cd "$outdir" && pwd)
need_packages cmake make "${T_PACKAGES[@]}" tar gzip

# The files the tarball holds, as installed under the prefix.
prefix=/usr/local
files=(bin/tof_poll lib/systemd/system/tof-poll.service lib/systemd/journald@tof-poll.conf.d/00-tof-poll.conf
    share/doc/tof-poll/README.md share/doc/tof-poll/docs/board.md share/doc/tof-poll/docs/service.md
    share/doc/tof-poll/docs/development.md share/doc/tof-poll/copyright share/man/man1/tof_poll.1)

build=$root/build-static-$arch
step "static build in ${build#"$root"/}"
configure_preset "static-$arch" || fail "cmake --preset static-$arch"
# tof_sim too: the install step installs it (the tarball leaves it out);
# and tof_poll_sim, which the static stage runs.
cmake --build --preset "static-$arch" -j"$(jobs)" >"$build/tarball-build.log" 2>&1 ||
    { cat "$build/tarball-build.log" >&2; fail "cmake --build --preset static-$arch"; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in ${build#"$root"/}/CMakeCache.txt"

name=tof-poll_${version}_${arch}-static
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
step "install to $prefix (staged), stripped"
DESTDIR=$stage/install cmake --install "$build" --prefix "$prefix" --strip >/dev/null ||
    fail "cmake --install"
for f in "${files[@]}"; do
    [ -f "$stage/install$prefix/$f" ] || fail "cmake --install did not install $f"
    mkdir -p "$(dirname "$stage/$name/$f")"
    cp "$stage/install$prefix/$f" "$stage/$name/$f"
done
if [ "$arch" = armhf ]; then
    # One armhf build: the package's binary differs from the static preset's
    # in its flags (dpkg-buildflags: -fstack-protector-strong,
    # _FORTIFY_SOURCE, 64-bit file offsets, -z relro -z now; no NDEBUG) and
    # in how dh_strip strips it, so the tarball takes the package's. It
    # keeps the package's build-id and debug link (to its -dbgsym package).
    step "tof_poll from the armhf package (scripts/package.sh armhf)"
    deb=$(env -u SERIAL_DEVICE bash scripts/package.sh armhf "$outdir" | tail -n1) ||
        fail "scripts/package.sh armhf"
    dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/bin/tof_poll >"$stage/$name/bin/tof_poll" ||
        fail "no usr/bin/tof_poll in ${deb##*/}"
fi
chmod -R u=rwX,go=rX "$stage/$name"
chmod 0755 "$stage/$name/bin/tof_poll"

# The same sources give the same tarball: names sorted, owner root, the
# time of the last commit, no time stamp in the gzip header.
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)}
tarball=$outdir/$name.tar.gz
step "write ${tarball}"
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$epoch" -C "$stage" -cf - "$name" |
    gzip -9n >"$tarball" || fail "tar"
echo "$tarball"
