# shellcheck shell=bash disable=SC2034  # unit, namespace, inv, pid: for the tests
# Shared by the tests in this folder (source it): the service's state and
# journal, waiting, and the way out (pass, fail, skip).
set -euo pipefail
export PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C DEBIAN_FRONTEND=noninteractive

unit=tof-poll.service
# The service's own journal (LogNamespace= in the unit; docs/service.md).
namespace=tof-poll
test_name=${0##*/}

say() { echo "$test_name: $*"; }
fail() {
    echo "$test_name: FAIL: $*" >&2
    {
        echo "--- systemctl status $unit"
        systemctl status --no-pager -l "$unit" 2>&1 || true
        echo "--- journalctl --namespace=+$namespace -u $unit (last 40)"
        journalctl --namespace=+"$namespace" -u "$unit" --no-pager -o short-monotonic -n 40 2>&1 || true
    } | sed 's/^/  | /' >&2
    exit 1
}
# skip REASON: exit status 77, a skip under Restrictions: skippable.
skip() {
    echo "$test_name: SKIP: $*" >&2
    exit 77
}
# wait_for SECONDS CMD...: runs CMD every 0.2 s until it succeeds; fails
# (status 1) after SECONDS.
wait_for() {
    local until=$((SECONDS + $1))
    shift
    until "$@"; do
        [ $SECONDS -lt "$until" ] || return 1
        sleep 0.2
    done
}
prop() { systemctl show -p "$1" --value "$unit"; }
is_state() { [ "$(prop ActiveState)" = "$1" ]; }
# out INVOCATION: what one run of the program wrote, one journal entry a line.
out() {
    journalctl --namespace="$namespace" --no-pager _SYSTEMD_INVOCATION_ID="$1" -t tof_poll -o cat --all |
        tr -d '\r'
}
# grep -c, not -q, after a pipe: -q stops at the first match, the writer
# dies of SIGPIPE and pipefail fails the whole pipe.
reads() { out "$1" | grep -Ec '^Tof id:0x(50|20) dist:[0-9]+mm$' >/dev/null; }

# need_port: the tests run the service, which is bound to /dev/serial0.
need_port() {
    [ -e /dev/serial0 ] || skip "no /dev/serial0 on this system: wire the sensors' UART (docs/board.md)"
}
# start_service: enable --now (or restart) and wait until it runs; sets inv
# to the run's invocation ID and pid to its process.
start_service() {
    systemctl enable "$unit" >/dev/null 2>&1 || fail "systemctl enable"
    systemctl restart "$unit" || fail "systemctl restart"
    wait_for 30 is_state active || fail "the service is $(prop ActiveState)/$(prop SubState), not active"
    inv=$(prop InvocationID)
    pid=$(prop MainPID)
    [ "$pid" -gt 0 ] || fail "no main process"
}
