#!/usr/bin/env bash
# The live upgrade from 1.0.0 through the signed apt repository, the host's
# side: used by scripts/test.d/80-system.sh in its Debian 13 armhf guest,
# after the host-side checks.
#
#   scripts/system/upgrade.sh serve STATE PKGDIR   (before the guest boots)
#   scripts/system/upgrade.sh run STATE GUEST OUT  (the guest up: GUEST is
#                                                   guest.sh's --state)
#   scripts/system/upgrade.sh stop STATE
#
# serve builds three repositories with scripts/apt-repo.sh and throwaway
# keys: 1.0.0's packages (scripts/previous-release.sh), this release's from
# PKGDIR (as a release is added), and 1.0.0's signed by another key, the
# right key beside it. It serves STATE/www over HTTP on a free port of
# 127.0.0.1 only, and prints the QEMU guestfwd rule (guest.sh --guestfwd) by
# which the guest reaches it as http://10.0.2.100/. run points
# http://10.0.2.100/apt at each repository in turn and runs the guest's part
# (scripts/system/guest-upgrade.sh) over ssh: the wrong signature refused,
# 1.0.0 installed as README.md's recipe adds the repository, set up and
# publishing, the upgrade, the purge. The guest's results go to OUT.
set -euo pipefail
cmd=${1:-}
cd "$(dirname "$0")/../.."
fail() {
    echo "upgrade.sh $cmd: $*" >&2
    exit 1
}
case $cmd in
serve) [ $# -eq 3 ] || fail "usage: serve STATE PKGDIR" ;;
run) [ $# -eq 4 ] || fail "usage: run STATE GUEST OUT" ;;
stop) [ $# -eq 2 ] || fail "usage: stop STATE" ;;
*) echo "usage: upgrade.sh serve|run|stop STATE ..." >&2; exit 2 ;;
esac
state=$2
export GNUPGHOME=$state/gnupg
# repo NAME KEY PKGDIR...: a repository in STATE/NAME.
repo() {
    local name=$1 key=$2
    shift 2
    bash scripts/apt-repo.sh --throwaway "$key" "$state/$name" "$@" >"$state/$name.log" 2>&1 ||
        { cat "$state/$name.log" >&2; fail "scripts/apt-repo.sh for $name"; }
}
newkey() {
    gpg --batch --quiet --passphrase '' --quick-gen-key "$1 <$1@tof-poll.invalid>" ed25519 sign never 2>/dev/null
    gpg --batch --with-colons --list-secret-keys "$1" 2>/dev/null | awk -F: '$1 == "fpr" {print $10; exit}'
}

case $cmd in
serve)
    pkgdir=$3
    t=$SECONDS
    rm -rf "$state"
    mkdir -p "$state/www"
    mkdir -m 0700 "$GNUPGHOME"
    old=$(bash scripts/previous-release.sh armhf | tail -n 1) || fail "scripts/previous-release.sh armhf"
    key=$(newkey tof-poll-release)
    other=$(newkey someone-else)
    # In the order of their release: apt takes a Release only if its Date is
    # newer, and the server answers 304 to a file no newer than apt's copy.
    repo old "$key" "$old"
    repo forged "$other" "$old"
    sleep 1
    repo new "$key" "$pkgdir"
    cp "$state/old/tof-poll.asc" "$state/forged/tof-poll.asc"
    ln -s ../forged "$state/www/apt"
    setsid python3 -u -m http.server --bind 127.0.0.1 --directory "$state/www" 0 >"$state/http.log" 2>&1 &
    echo $! >"$state/http.pid"
    port=
    for _ in $(seq 100); do
        port=$(sed -n 's/^Serving HTTP on 127\.0\.0\.1 port \([0-9]*\).*/\1/p' "$state/http.log")
        [ -z "$port" ] || break
        sleep 0.1
    done
    [ -n "$port" ] || fail "python3 -m http.server did not start: $(cat "$state/http.log")"
    echo "upgrade: 1.0.0's packages and three repositories in $((SECONDS - t)) s; http://127.0.0.1:$port/" >&2
    # One socat per connection that the guest opens to 10.0.2.100:80.
    echo "tcp:10.0.2.100:80-cmd:socat STDIO TCP:127.0.0.1:$port"
    ;;
run)
    guest=$3
    out=$4
    mkdir -p "$out"
    gssh() {
        ssh -q -o BatchMode=yes -o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no \
            -i "$guest/ssh-key" -p "$(cat "$guest/ssh-port")" root@127.0.0.1 "$@"
    }
    # README.md's recipe that adds the repository, at the address the guest has.
    mkdir -p "$state/tof"
    awk '/<!-- apt-recipe: add -->/ {on = 1; next} on && /^ *```sh$/ {inb = 1; next}
        inb && /^ *```$/ {exit} inb' README.md |
        sed -e 's/^   //' -e 's|^REPO=[^ ]*|REPO=http://10.0.2.100/apt|' >"$state/tof/apt-recipe.sh"
    grep -q '^REPO=http://10.0.2.100/apt' "$state/tof/apt-recipe.sh" ||
        fail "README.md has no apt-recipe block that sets REPO="
    install -m 0755 scripts/system/guest-upgrade.sh "$state/tof/upgrade"
    install -m 0644 scripts/system/guest-lib.sh "$state/tof/lib"
    tar -C "$state" -cf - tof | gssh 'tar -C / -xf -' || fail "copying the upgrade's script into the guest"
    # The purge runs after a failed upgrade too: what it leaves is checked.
    rc=0
    started=$SECONDS
    for phase in forged:refused old:install new:upgrade new:purge; do
        ln -sfn "../${phase%%:*}" "$state/www/apt"
        t=$SECONDS
        phase_rc=0
        gssh /tof/upgrade "${phase#*:}" </dev/null || phase_rc=$?
        echo "upgrade: ${phase#*:}: $((SECONDS - t)) s"
        [ "$rc" -ne 0 ] || rc=$phase_rc
        case $rc-${phase#*:} in 0-* | *-upgrade) ;; *) break ;; esac
    done
    gssh 'tar -C /tof-out/upgrade -cf - .' </dev/null | tar -C "$out" -xf - || true
    echo "upgrade from 1.0.0: $((SECONDS - started)) s in the guest"
    exit "$rc"
    ;;
stop)
    [ -f "$state/http.pid" ] || exit 0
    pid=$(cat "$state/http.pid")
    kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
    rm -f "$state/http.pid"
    ;;
esac
