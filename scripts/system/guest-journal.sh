#!/bin/bash
# Runs inside a small booted guest, as root over ssh (see
# scripts/test.d/84-journal.sh): the service's journal on a board of little
# memory. Installs the package (/tof/DEB), then
#
#   cap       fills the namespace tof-poll faster than the poller would, by a
#             unit of its own in that namespace, and checks that with the
#             readings' journal full the system journal keeps this boot's
#             kernel entries and the share it has with the namespace empty;
#             prints what the namespace then holds (/tof-out/figures)
#   override  keeps the readings on disk the way docs/service.md says
#             (/tof/override, its commands) and checks that the readings of
#             a run survive a restart of the namespace's journald that also
#             empties /run, as a reboot does
#
# One "tof-journal: ..." line per step; exits non-zero on the first failure.
# -E: the ERR trap below names a failure inside the steps' functions too.
set -Eeuo pipefail
export PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C DEBIAN_FRONTEND=noninteractive
# shellcheck source=/dev/null
. /tof/config   # DEB
out=/tof-out
mkdir -p "$out"
ns=tof-poll
machine=$(cat /etc/machine-id)
say() { echo "tof-journal: $*"; }
step=start
fail() {
    say "FAIL $step: $*"
    {
        echo "--- df /run"
        df -k /run
        echo "--- du /run/log/journal"
        du -sk /run/log/journal/* 2>/dev/null
        echo "--- journalctl -u systemd-journald -u systemd-journald@$ns"
        journalctl --no-pager -b -o cat -u systemd-journald -u "systemd-journald@$ns" 2>&1 | tail -n 20
    } | sed 's/^/  | /'
    exit 1
}
trap 'fail "command failed (line $LINENO)"' ERR
wait_for() {
    local until=$((SECONDS + $1))
    shift
    until "$@"; do
        [ $SECONDS -lt "$until" ] || return 1
        sleep 0.5
    done
}
# journal ARGS...: journalctl --no-pager ARGS, read again while it fails or
# reads a truncated file: journald rotates and vacuums full files under a
# reader (/tof/lib).
# shellcheck source=guest-lib.sh
. /tof/lib
kib() { du -sk "$1" 2>/dev/null | awk '{print $1}'; }
# mib SIZE: journald's 2.3M, 512.0K or 1.1G as MiB.
mib() { awk -v s="$1" 'BEGIN {u = substr(s, length(s)); n = s + 0
    print (u == "K" ? n / 1024 : u == "G" ? n * 1024 : u == "B" ? n / 1048576 : n)}'; }
# What the running system journald said of its memory ("Runtime Journal
# (...) is X, max Y, Z free.") as "X Y"; nothing where it found no room.
runtime_line() {
    journal -b -o cat _PID="$(systemctl show -p MainPID --value systemd-journald.service)" |
        awk '/^Runtime Journal \(/ {l = $0} END {print l}' |
        sed -n 's/.* is \([0-9.]*[BKMG]\), max \([0-9.]*[BKMG]\), .*/\1 \2/p'
}
# restart_journald: the system journald again, once it has said how much
# room it has (or for 15 s).
restart_journald() {
    systemctl restart systemd-journald.service
    said() { [ -n "$(runtime_line)" ]; }
    wait_for 15 said || true
}
# The first kernel entry of this boot in the system journal.
first_kernel() { journal -q -b -k -o cat | awk 'NR == 1 {print}'; }

step=install
dpkg -i "/tof/$DEB" >/tmp/dpkg.log 2>&1 || fail "dpkg -i $DEB: $(tail -n 5 /tmp/dpkg.log)"
config=$(systemd-analyze cat-config "systemd/journald@$ns.conf")
setting() { sed -n "s/^$1=//p" <<<"$config" | awk 'END {print}'; }
run_kib=$(df -k /run | awk 'NR == 2 {print $2}')
mem_kib=$(awk '$1 == "MemTotal:" {print $2}' /proc/meminfo)
say "$(awk -v r="$run_kib" -v m="$mem_kib" 'BEGIN {printf "/run: %.1f MiB, %.0f %% of the memory (%.0f MiB)", r / 1024, 100 * r / m, m / 1024}'); the system journal: $(systemd-analyze cat-config systemd/journald.conf | sed -n 's/^Storage=//p' | awk 'END {print $0 == "" ? "auto" : $0}'), /var/log/journal $([ -d /var/log/journal ] && echo there || echo absent)"
{
    echo "run_kib=$run_kib"
    echo "mem_kib=$mem_kib"
} >"$out/figures"

cap() {
    step=cap
    local volatile=no before='' after='' kernel n
    [ -d "/run/log/journal/$machine" ] && [ ! -d "/var/log/journal/$machine" ] && volatile=yes
    kernel=$(first_kernel)
    [ -n "$kernel" ] || fail "no kernel entry of this boot in the system journal"
    if [ $volatile = yes ]; then
        # Its share as journald sets it with the namespace empty.
        restart_journald
        before=$(runtime_line)
        [ -n "$before" ] || fail "systemd-journald wrote no 'Runtime Journal ... max' line"
    fi
    # Entries of 480 characters (journald compresses from 512 on), each
    # unique and a little more than a reading takes; enough to fill /run
    # once over.
    n=$((run_kib * 1024 / 480 * 6 / 5))
    mkdir -p /run/systemd/system
    cat >/run/systemd/system/tof-fill.service <<EOF
[Service]
Type=oneshot
TimeoutStartSec=900
LogNamespace=$ns
LogRateLimitIntervalSec=0
ExecStart=/bin/sh -c 'echo fill-start; seq -f %%0480.0f 1 $n'
EOF
    systemctl daemon-reload
    local t=$SECONDS
    systemctl start tof-fill.service
    # Until its journald has written what is still in the socket.
    count() { journal --namespace=$ns -u tof-fill -o cat | wc -l; }
    local last=-1 now
    now=$(count)
    while [ "$now" != "$last" ]; do
        last=$now
        sleep 2
        now=$(count)
    done
    local fill_seconds=$((SECONDS - t)) used entries max file limit
    used=$(kib "/run/log/journal/$machine.$ns")
    entries=$now
    after=$(first_kernel)
    [ "$after" = "$kernel" ] || fail "the readings' journal pushed this boot's first kernel entries out of the system journal: '$kernel' is gone"
    if [ $volatile = yes ]; then
        restart_journald
        after=$(runtime_line)
        [ -n "$after" ] || fail "with the readings' journal full the system journal finds no room in /run: $(journalctl --no-pager -b -o cat -u systemd-journald | tail -n 1)"
        awk -v b="$(mib "${before#* }")" -v a="$(mib "${after#* }")" 'BEGIN {exit !(a >= b * 0.95)}' ||
            fail "with the readings' journal full the system journal's share is ${after#* }, not ${before#* } as before"
        [ "$(first_kernel)" = "$kernel" ] || fail "the system journal dropped this boot's first kernel entries when it started again"
    fi
    max=$(setting RuntimeMaxUse)
    file=$(setting RuntimeMaxFileSize)
    # journald holds the cap to within one file (the one being written).
    limit=$(awk -v m="$(mib "${max:-0}")" -v f="$(mib "${file:-0}")" 'BEGIN {print int((m + (f ? f : m / 8)) * 1024)}')
    [ "$limit" -gt 0 ] || fail "no RuntimeMaxUse in force for the namespace"
    [ "$used" -le "$limit" ] || fail "the namespace takes $used KiB of /run, over RuntimeMaxUse=$max (and a file)"
    ! journal --namespace=$ns -u tof-fill -o cat | grep -c '^fill-start$' >/dev/null ||
        fail "the namespace kept the filler's first entry ($entries of $n kept): it never reached its cap"
    {
        echo "ns_kib=$used"
        echo "ns_entries=$entries"
        echo "fill_seconds=$fill_seconds"
        echo "system_share=${before#* } system_share_full=${after#* }"
    } >>"$out/figures"
    say "cap: ok (the namespace full at $used KiB of /run's $run_kib (RuntimeMaxUse=$max, RuntimeKeepFree=$(setting RuntimeKeepFree)), $entries of $n entries kept, in $fill_seconds s; the system journal ($([ $volatile = yes ] && echo "volatile, share ${before#* } before and ${after#* } after" || echo persistent)) keeps this boot's kernel entries from '$kernel')"
    systemctl stop tof-fill.service 2>/dev/null || true
}

override() {
    step=override
    local inv before after files
    # The documented commands, as they are; root needs no sudo.
    { echo 'sudo() { "$@"; }'; cat /tof/override; } >/tmp/override.sh
    bash -e /tmp/override.sh >/dev/null || fail "the commands of docs/service.md failed: $(cat /tmp/override.sh)"
    config=$(systemd-analyze cat-config "systemd/journald@$ns.conf")
    systemctl start tof-poll.service
    inv=$(systemctl show -p InvocationID --value tof-poll.service)
    reads() { [ "$(journal --namespace=$ns _SYSTEMD_INVOCATION_ID="$inv" -t tof_poll -o cat | grep -c '^Tof id:')" -ge "$1" ]; }
    wait_for 60 reads 4 || fail "no readings from the service in 60 s"
    systemctl stop tof-poll.service
    before=$(journal --namespace=$ns _SYSTEMD_INVOCATION_ID="$inv" -t tof_poll -o cat | grep -c '^Tof id:')
    # What a reboot does to the namespace's journal: its journald ends and
    # /run is empty when it starts again.
    systemctl stop "systemd-journald@$ns.service"
    rm -rf "/run/log/journal/$machine.$ns"
    systemctl start "systemd-journald@$ns.service"
    after=$(journal --namespace=$ns _SYSTEMD_INVOCATION_ID="$inv" -t tof_poll -o cat | grep -c '^Tof id:' || true)
    files=$(find "/var/log/journal/$machine.$ns" -name '*.journal' 2>/dev/null | wc -l)
    [ "$after" -eq "$before" ] ||
        fail "Storage=persistent set as documented, but $after of the run's $before readings are left after journald@$ns restarted with /run empty (in force: Storage=$(setting Storage))"
    [ "$files" -gt 0 ] || fail "no journal file of the namespace in /var/log/journal/$machine.$ns"
    say "override: ok (Storage=persistent from /etc/systemd/journald@$ns.conf.d/local.conf wins over the package's file; the run's $before readings are there after journald@$ns restarted with /run empty, in $files file(s) under /var/log/journal)"
}

for what in "$@"; do "$what"; done
say DONE
