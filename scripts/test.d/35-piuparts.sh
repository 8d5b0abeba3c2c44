#!/usr/bin/env bash
# piuparts, Debian's own check that packages install, upgrade, remove and
# purge cleanly and leave no file behind, on the amd64 packages (tof-poll,
# tof-sim, tof-poll-mqtt of scripts/package.sh) in a Debian 12 and a Debian
# 13 chroot of this machine, no emulation needed. In each: the install and
# purge test, and the upgrade from 1.0.0 (its packages built from its own
# sources, scripts/previous-release.sh), which piuparts installs with
# apt-get from a signed repository of 1.0.0 (scripts/apt-repo.sh, with a
# throwaway key) bind-mounted into the chroot, then upgrades to these
# packages, then purges.
#
# The chroots come from the Debian mirror that this machine's apt uses
# (scripts/system/apt-mirror.sh). systemd is in each base chroot, as on
# every system that the packages are for (it is their init, and
# tof-poll-mqtt depends on it): installed by the test as a dependency and
# purged after it, it leaves its own folders (/var/lib/private,
# /var/lib/systemd/coredump, /root/.ssh, ...), which piuparts would lay at
# the packages' door. Each base chroot is made once per release and point
# release, and kept as a tarball in $XDG_CACHE_HOME/tof-poll/ (~/.cache by default)
# (piuparts-SUITE-POINT-amd64-systemd.tar.gz, POINT from the mirror's
# InRelease); piuparts brings it up to date each run. Logs:
# build-piuparts/SUITE.log.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
need_packages piuparts debootstrap reprepro gnupg gpgv curl dpkg-dev
root=$PWD
arch=$(dpkg --print-architecture)
[ "$arch" = amd64 ] || { echo "35-piuparts: FAIL: the packages checked are amd64's; this machine is $arch" >&2; exit 1; }
fail() {
    echo "35-piuparts: FAIL: $*" >&2
    exit 1
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"  # apt's sandbox user reads the repository in the chroot
cache=${TOF_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tof-poll}
logs=$root/build-piuparts
mkdir -p "$logs" "$cache"
stage_started=$SECONDS

echo "--- packages"
t=$SECONDS
bash scripts/package.sh "$arch" "$work/pkg" >"$logs/package.log" 2>&1 ||
    { tail -n 20 "$logs/package.log" >&2; fail "scripts/package.sh $arch"; }
version=$(dpkg-parsechangelog -SVersion)
debs=()
for p in tof-poll tof-sim tof-poll-mqtt; do debs+=("$work/pkg/${p}_${version}_$arch.deb"); done
old=$(bash scripts/previous-release.sh "$arch" | tail -n 1) || fail "scripts/previous-release.sh $arch"
old_version=$(dpkg-deb -f "$old/tof-poll_"*"_$arch.deb" Version)
export GNUPGHOME=$work/gnupg
mkdir -m 0700 "$GNUPGHOME"
gpg --batch --quiet --passphrase '' --quick-gen-key 'tof_poll piuparts <piuparts@tof-poll.invalid>' ed25519 sign never 2>/dev/null
key=$(gpg --batch --with-colons --list-secret-keys 2>/dev/null | awk -F: '$1 == "fpr" {print $10; exit}')
bash scripts/apt-repo.sh --throwaway "$key" "$work/repo" "$old" >"$logs/repo.log" 2>&1 ||
    { cat "$logs/repo.log" >&2; fail "scripts/apt-repo.sh with $old_version"; }
# It replaces a repository of its own, and no other folder.
mkdir "$work/other" && echo keep >"$work/other/notes"
if bash scripts/apt-repo.sh --throwaway "$key" "$work/other" "$old" >"$logs/repo-other.log" 2>&1 ||
    [ "$(cat "$work/other/notes")" != keep ] || ! grep -q 'not replacing it' "$logs/repo-other.log"; then
    fail "scripts/apt-repo.sh replaced a folder it did not make (log: ${logs#"$root"/}/repo-other.log)"
fi
bash scripts/apt-repo.sh --throwaway "$key" "$work/repo" "$old" >"$logs/repo-again.log" 2>&1 ||
    { cat "$logs/repo-again.log" >&2; fail "scripts/apt-repo.sh over its own repository"; }
# A repository to publish refuses 1.0.0's placeholder Maintainer.
if bash scripts/apt-repo.sh "$key" "$work/published" "$old" >"$logs/repo-published.log" 2>&1 ||
    ! grep -q "Maintainer .* is a placeholder" "$logs/repo-published.log" || [ -e "$work/published" ]; then
    fail "scripts/apt-repo.sh published packages of a placeholder Maintainer (log: ${logs#"$root"/}/repo-published.log)"
fi
chmod -R a+rX "$work/repo"
echo "$version (package.sh) and $old_version (previous-release.sh, in a signed repository): $((SECONDS - t)) s"

for suite in bookworm trixie; do
    echo "--- piuparts in Debian's $suite"
    t=$SECONDS
    mirror=$(bash scripts/system/apt-mirror.sh "$suite") || fail "no Debian mirror for $suite"
    point=$(curl -fsS --max-time 30 "$mirror/dists/$suite/InRelease" | sed -n 's/^Version: *//p')
    [ -n "$point" ] || fail "$suite's InRelease gives no Version"
    base=$cache/piuparts-$suite-$point-$arch-systemd.tar.gz
    if [ -f "$base" ]; then
        chroot_opts=(--basetgz "$base")
    else
        # The first run makes the base chroot and keeps it; older point
        # releases' go.
        rm -f "$cache/piuparts-$suite-"*"-$arch-systemd.tar.gz"*
        chroot_opts=(--save "$base.new")
    fi
    log=$logs/$suite.log
    rm -f "$log"
    rc=0
    piuparts --distribution "$suite" --mirror "$mirror main" "${chroot_opts[@]}" --fake-essential-packages systemd \
        --tmpdir "$work" --bindmount "$work/repo" \
        --extra-repo "deb [signed-by=$work/repo/tof-poll.asc] file://$work/repo $suite main" \
        --log-file "$log" "${debs[@]}" >/dev/null 2>&1 || rc=$?
    if [ "$rc" -ne 0 ]; then
        # piuparts' verdict: each "ERROR: FAIL: ..." line and what it lists.
        sed -n '/ERROR: FAIL/,/^[0-9]/p' "$log" | grep -v '^[0-9].*DEBUG' | head -n 40 >&2
        fail "piuparts in $suite (status $rc; log: ${log#"$root"/})"
    fi
    [ ! -f "$base.new" ] || mv "$base.new" "$base"
    # The upgrade from the older release ran: piuparts found the packages in
    # the repository, and installed them from it before these.
    grep -q 'apt-cache knows about the following packages: tof-poll, tof-sim, tof-poll-mqtt$' "$log" &&
        grep -q 'PASS: Installation, upgrade and purging tests' "$log" ||
        fail "piuparts in $suite ran no upgrade from $old_version (log: ${log#"$root"/})"
    echo "$suite ($point): install and purge, upgrade from $old_version and purge: ok ($((SECONDS - t)) s)"
done
echo "35-piuparts: ok ($((SECONDS - stage_started)) s)"
