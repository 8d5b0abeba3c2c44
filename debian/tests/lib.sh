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
# journal ARGS...: journalctl --no-pager ARGS. A journal file that its
# journald is extending just then can look truncated to a reader, which
# skips it and says so on standard error (seen in a loaded emulated guest):
# read again then, for some seconds. follow SECONDS ARGS...: the same for
# journalctl -f ARGS, stopped after SECONDS.
journal() { journal_read journalctl --no-pager "$@"; }
follow() {
    local seconds=$1
    shift
    journal_read timeout "$seconds" journalctl --no-pager -f "$@"
}
journal_read() {
    local err text rc _
    err=$(mktemp)
    for _ in 1 2 3 4 5 6 7 8 9 10; do
        rc=0
        text=$("$@" 2>"$err") || rc=$?
        grep -q 'is truncated, ignoring file' "$err" || break
        sleep 0.5
    done
    cat "$err" >&2
    rm -f "$err"
    [ -z "$text" ] || printf '%s\n' "$text"
    return "$rc"
}
# out INVOCATION: what one run of the program wrote, one journal entry a line.
out() {
    journal --namespace="$namespace" _SYSTEMD_INVOCATION_ID="$1" -t tof_poll -o cat --all | tr -d '\r'
}
# grep -c, not -q, after a pipe: -q stops at the first match, the writer
# dies of SIGPIPE and pipefail fails the whole pipe.
reads() { out "$1" | grep -Ec '^Tof id:0x(50|20) dist:[0-9]+mm$' >/dev/null; }

# need_port: the tests run the service, which is bound to /dev/serial0, and
# write Modbus frames to it: not where the port is missing, a console or a
# getty's.
need_port() {
    [ -e /dev/serial0 ] || skip "no /dev/serial0 on this system: wire the sensors' UART (docs/board.md)"
    local dev arg fd holder
    dev=$(basename "$(realpath /dev/serial0)")
    # shellcheck disable=SC2013  # the command line's words
    for arg in $(cat /proc/cmdline); do
        case $arg in console=serial0 | console=serial0,* | "console=$dev" | "console=$dev,"*)
            skip "/dev/serial0 ($dev) is the kernel's console ($arg in /proc/cmdline): take it off the kernel command line (docs/board.md)" ;;
        esac
    done
    if awk -v d="$dev" '$1 == d {f = 1} END {exit !f}' /proc/consoles; then
        skip "/dev/serial0 ($dev) is a console (/proc/consoles): take it off the kernel command line (docs/board.md)"
    fi
    for fd in /proc/[0-9]*/fd/*; do
        [ "$(readlink "$fd" 2>/dev/null)" = "/dev/$dev" ] || continue
        holder=$(cat "${fd%/fd/*}/comm" 2>/dev/null || true)
        case $holder in *getty*)
            skip "a login prompt ($holder, pid $(basename "${fd%/fd/*}")) holds /dev/serial0 ($dev): turn off the serial login shell (docs/board.md)" ;;
        esac
    done
}
# start_service: (re)starts it and waits until it runs; sets inv to the
# run's invocation ID and pid to its process.
start_service() {
    systemctl restart "$unit" || fail "systemctl restart"
    wait_for 30 is_state active || fail "the service is $(prop ActiveState)/$(prop SubState), not active"
    inv=$(prop InvocationID)
    pid=$(prop MainPID)
    [ "$pid" -gt 0 ] || fail "no main process"
}

# keep_state: what a board in service must get back, as this test found it:
# the installed version and whether the service is enabled and running.
# restore_state puts it back at the end (an EXIT trap); a test that cannot
# do so fails. Set on_exit to a command to run before it.
on_exit=true
installed_version() { dpkg-query -W -f='${Version}' tof-poll 2>/dev/null || echo none; }
running() { case $(prop ActiveState) in active | activating | reloading) echo yes ;; *) echo no ;; esac; }
found_state() { echo "version $(installed_version), $(systemctl is-enabled "$unit" 2>/dev/null || true), running: $(running)"; }
keep_state() {
    found=$(found_state)
    was_enabled=$(systemctl is-enabled "$unit" 2>/dev/null || true)
    was_running=$(running)
    trap restore_state EXIT
}
restore_state() {
    local rc=$? now
    $on_exit || true
    if [ "$(systemctl is-enabled "$unit" 2>/dev/null || true)" != "$was_enabled" ]; then
        case $was_enabled in
        enabled) systemctl enable "$unit" >/dev/null 2>&1 || true ;;
        *) systemctl disable "$unit" >/dev/null 2>&1 || true ;;
        esac
    fi
    if [ "$was_running" = yes ]; then
        [ "$(running)" = yes ] || { systemctl reset-failed "$unit" 2>/dev/null; systemctl start "$unit"; } || true
        wait_for 30 is_state active || true
    else
        systemctl stop "$unit" 2>/dev/null || true
    fi
    now=$(found_state)
    if [ "$now" != "$found" ]; then
        echo "$test_name: FAIL: found $found, left $now" >&2
        rc=1
    fi
    exit "$rc"
}
