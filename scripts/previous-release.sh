#!/usr/bin/env bash
# Builds the packages of the release before this one, 1.0.0, from its own
# sources in this repository's history, for the upgrade checks (the booted
# stage's live upgrade, piuparts):
#
#   scripts/previous-release.sh ARCH
#
# The sources are `git archive` of the release's commit, built by that
# commit's own scripts/package.sh. The packages are kept in
# $XDG_CACHE_HOME/tof-poll/release-1.0.0-COMMIT-ARCH/ (~/.cache by default;
# TOF_CACHE: another folder than that tof-poll/), so that only the first
# run builds them. The last
# line printed is that folder. A checkout without the commit (a shallow
# clone) fails here: the upgrade is never skipped.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 ARCH" >&2; exit 2; }
arch=$1
cd "$(dirname "$0")/.."
. scripts/lib.sh
version=1.0.0
# The commit that released 1.0.0: the last with 1.0.0 at the top of debian/changelog.
commit=21ecbc1267047bc0b83e49e331e120e336c9ad31
fail() {
    echo "previous-release.sh: FAIL: $*" >&2
    exit 1
}
need_packages git dpkg-dev
git cat-file -e "$commit^{commit}" 2>/dev/null ||
    fail "this checkout lacks $version's commit $commit (a shallow clone? git fetch --unshallow)"
[ "$(git show "$commit:debian/changelog" | dpkg-parsechangelog -l - -SVersion)" = "$version" ] ||
    fail "commit $commit is not release $version"
cache=${TOF_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tof-poll}/release-$version-${commit:0:12}-$arch
mkdir -p "${cache%/*}"
exec 9>"$cache.lock"
flock 9
if [ ! -f "$cache/done" ]; then
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    mkdir "$work/src"
    git archive "$commit" | tar -C "$work/src" -xf -
    # Its package.sh copies the folder, as the tree is no git checkout.
    (cd "$work/src" && bash scripts/package.sh "$arch" "$work/pkg") >"$work/build.log" 2>&1 ||
        { tail -n 30 "$work/build.log" >&2; fail "$version's scripts/package.sh $arch"; }
    for p in tof-poll tof-sim tof-poll-mqtt; do
        [ -f "$work/pkg/${p}_${version}_$arch.deb" ] || fail "$version's build made no ${p}_${version}_$arch.deb"
    done
    rm -rf "$cache"
    mv "$work/pkg" "$cache"
    touch "$cache/done"
fi
echo "$cache"
