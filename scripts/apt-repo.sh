#!/usr/bin/env bash
# Builds the signed apt repository of tof_poll's packages, to publish as it
# is on any static web server:
#
#   scripts/apt-repo.sh [--throwaway] KEYID OUT [PKGDIR...]
#
# KEYID names the signing key in gpg's keyring (GNUPGHOME, or ~/.gnupg);
# its secret part must be usable without a prompt, or through gpg-agent.
# OUT is written afresh (what was there is replaced at the end). It must be
# missing, empty, or a repository this script made (tof-poll.asc, dists/
# and pool/ and nothing else): any other folder is left as it is.
#
#   OUT/tof-poll.asc            the public key, for /etc/apt/keyrings/
#   OUT/dists/trixie/           Release, InRelease and Release.gpg signed
#   OUT/dists/bookworm/         with KEYID; the component main, for armhf,
#                               arm64 and amd64
#   OUT/pool/main/t/tof-poll/   tof-poll, tof-sim and tof-poll-mqtt of each
#                               architecture, once for both suites
#
# A repository to publish names its publisher: a package whose Maintainer
# is a placeholder (an address under .invalid, .example or .test, or at
# example.com, .net or .org, as the sources' own default is) is refused;
# build them with TOF_PACKAGE_MAINTAINER (scripts/package.sh). --throwaway:
# a repository for tests that nobody publishes, placeholders taken.
#
# The packages are those of scripts/package.sh for armhf, arm64 and amd64,
# built here; or, with PKGDIR..., those found there (package.sh's OUTDIR:
# the *.deb of tof-poll, tof-sim and tof-poll-mqtt; the -dbgsym packages are
# left out). The same packages serve Debian 13 and 12 (built on Debian 12,
# they need nothing newer than it has), so both suites list the same files.
# reprepro makes it: one conf/distributions, the pool shared by the suites,
# the indices and both signatures (SignWith) in one run, and no database to
# keep: the repository is made from the packages each time.
set -euo pipefail
throwaway=no
if [ "${1:-}" = --throwaway ]; then
    throwaway=yes
    shift
fi
[ $# -ge 2 ] || { echo "usage: $0 [--throwaway] KEYID OUT [PKGDIR...]" >&2; exit 2; }
keyid=$1
out=$2
shift 2
cd "$(dirname "$0")/.."
. scripts/lib.sh
fail() {
    echo "apt-repo.sh: FAIL: $*" >&2
    exit 1
}
need_packages reprepro gnupg gpgv
suites=(trixie bookworm)
arches=(armhf arm64 amd64)
declare -A release=([trixie]=13 [bookworm]=12)

gpg --batch --list-secret-keys "$keyid" >/dev/null 2>&1 || fail "no secret key '$keyid' in gpg's keyring"
mkdir -p "$(dirname "$out")"
out=$(cd "$(dirname "$out")" && pwd)/$(basename "$out")
# ours OUT: whether OUT may be replaced (missing, empty, or only what this
# script makes).
ours() {
    local entry
    [ -e "$1" ] || [ -L "$1" ] || return 0
    [ -d "$1" ] && [ ! -L "$1" ] || return 1
    for entry in "$1"/* "$1"/.[!.]* "$1"/..?*; do
        [ -e "$entry" ] || [ -L "$entry" ] || continue
        case ${entry##*/} in tof-poll.asc | dists | pool) ;; *) return 1 ;; esac
    done
}
ours "$out" || fail "$out is not a repository this script made (only tof-poll.asc, dists/ and pool/): not replacing it"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

dirs=("$@")
if [ ${#dirs[@]} -eq 0 ]; then
    for arch in "${arches[@]}"; do
        bash scripts/package.sh "$arch" "$work/pkg-$arch" >"$work/package-$arch.log" 2>&1 ||
            { tail -n 20 "$work/package-$arch.log" >&2; fail "scripts/package.sh $arch"; }
        dirs+=("$work/pkg-$arch")
    done
fi
debs=()
for d in "${dirs[@]}"; do
    for f in "$d"/tof-poll_*.deb "$d"/tof-sim_*.deb "$d"/tof-poll-mqtt_*.deb; do
        [ ! -f "$f" ] || debs+=("$f")
    done
done
[ ${#debs[@]} -gt 0 ] || fail "no packages in ${dirs[*]}"
if [ "$throwaway" = no ]; then
    for f in "${debs[@]}"; do
        maintainer=$(dpkg-deb -f "$f" Maintainer)
        case ${maintainer##*@} in
        *.invalid\> | *.example\> | *.test\> | example.com\> | example.net\> | example.org\> | \
            *.example.com\> | *.example.net\> | *.example.org\>)
            fail "${f##*/}: its Maintainer '$maintainer' is a placeholder; build the packages with" \
                "TOF_PACKAGE_MAINTAINER='Your Name <you@your.domain>' (scripts/package.sh)," \
                "or --throwaway for a repository that nobody publishes"
            ;;
        esac
    done
fi

conf=$work/reprepro
mkdir -p "$conf/conf"
for suite in "${suites[@]}"; do
    printf '%s\n' "Origin: tof-poll" "Label: tof-poll" "Codename: $suite" \
        "Architectures: ${arches[*]}" "Components: main" \
        "Description: tof_poll's packages for Debian ${release[$suite]} ($suite) and Raspberry Pi OS" \
        "SignWith: $keyid" ""
done >"$conf/conf/distributions"
new=$(mktemp -d "$out.new.XXXXXX")
chmod 0755 "$new"
trap 'rm -rf "$work" "$new"' EXIT
for suite in "${suites[@]}"; do
    reprepro --basedir "$conf" --outdir "$new" --silent includedeb "$suite" "${debs[@]}" ||
        fail "reprepro includedeb $suite"
done
gpg --batch --armor --export "$keyid" >"$new/tof-poll.asc" || fail "gpg --export $keyid"

# Both signatures check against the exported key.
gpg --batch --dearmor <"$new/tof-poll.asc" >"$work/key.gpg"
for suite in "${suites[@]}"; do
    d=$new/dists/$suite
    gpgv --keyring "$work/key.gpg" "$d/InRelease" >/dev/null 2>&1 || fail "$suite/InRelease does not verify"
    gpgv --keyring "$work/key.gpg" "$d/Release.gpg" "$d/Release" >/dev/null 2>&1 ||
        fail "$suite/Release.gpg does not verify"
done
rm -rf "$out"
mv "$new" "$out"
reprepro --basedir "$conf" --outdir "$out" list "${suites[0]}" | sed 's/^/  /'
echo "$out"
