#!/bin/bash
# Runs inside the booted armhf or arm64 guest (see scripts/test.d/80-system.sh), as
# root from the oneshot unit tof-check.service: installs the package and
# checks the service live. Its inputs are in /tof (the packages, config,
# expected.txt); it reports on /dev/hvc0, one "tof-check: ..." line per step,
# leaves its results in /tof-out, writes them as a tar to the virtio disk
# /dev/vda and powers the guest off. The last line it reports is
# "tof-check: DONE" or "tof-check: FAIL <step>: <reason>".
set -euo pipefail
export PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C DEBIAN_FRONTEND=noninteractive
out=/tof-out
mkdir -p "$out"
exec > >(tee -a "$out/log" >/dev/hvc0) 2>&1
# shellcheck source=/dev/null
. /tof/config   # MODE (sim|peer), WAIT_SECONDS, DEB, DEB_UPGRADE, UPGRADE_SHA256, CYCLES, CLEAN_CYCLES, USB_FROM_*

say() { echo "tof-check: $*"; }
finish() {
    local status=$1
    journalctl -b --no-pager -o short-monotonic >"$out/boot-journal.txt" 2>&1 || true
    echo "$status" >"$out/status"
    sync
    tar -C "$out" -cf /dev/vda . || say "cannot write the results to /dev/vda"
    sync
    if [ "$status" = ok ]; then say DONE; fi
    systemctl poweroff --no-block || echo o >/proc/sysrq-trigger
    exit 0
}
step=boot
fail() {
    say "FAIL $step: $*"
    {
        echo "--- systemctl status tof-poll"
        systemctl status --no-pager -l tof-poll 2>&1 || true
        echo "--- journalctl -u tof-poll"
        journalctl -u tof-poll --no-pager -o short-monotonic 2>&1 | tail -n 80 || true
    } | tee "$out/failure.txt" | sed 's/^/  | /'
    finish "FAIL $step: $*"
}
trap 'fail "command failed (line $LINENO)"' ERR

# wait_for SECONDS CMD...: runs CMD every 0.2 s until it succeeds; fails
# after SECONDS.
wait_for() {
    local until=$((SECONDS + $1))
    shift
    until "$@"; do
        [ $SECONDS -lt "$until" ] || return 1
        sleep 0.2
    done
}
prop() { systemctl show -p "$1" --value tof-poll.service; }
is_state() { [ "$(prop ActiveState)" = "$1" ]; }
# lines INVOCATION: the program's journal entries of one run, one per line.
lines() { journalctl --no-pager _SYSTEMD_INVOCATION_ID="$1" -t tof_poll -o cat --all; }
# Every start logs this harmless line on standard error: standard input is
# /dev/null. It is not part of the output compared below.
stdin_note='^standard input is not a terminal device'
output() { lines "$1" | tr -d '\r' | grep -v "$stdin_note" || true; }
has_cycles() { [ "$(output "$1" | grep -c '^$')" -ge "$2" ]; }
has_reading() {
    if [ "$MODE" = peer ]; then
        output "$1" | grep -qx ok
    else
        output "$1" | grep -q '^Tof id:0x50 dist:[0-9]*mm$' &&
            output "$1" | grep -q '^Tof id:0x20 dist:[0-9]*mm$'
    fi
}
# A new run of the service has started and reads (in peer mode: says ok).
# Sets inv to its invocation.
new_run_reads() {
    local old=$1
    wait_for 30 is_state active || fail "the service is $(prop ActiveState), not active"
    inv=$(prop InvocationID)
    [ "$inv" != "$old" ] || fail "no new run of the service"
    wait_for 20 has_reading "$inv" ||
        fail "no readings from the new run: $(output "$inv" | head -n 5 | tr '\n' '|')"
}
mono() { cut -d' ' -f1 /proc/uptime; }

say "guest up after $(mono) s; kernel $(uname -r); mode $MODE"
[ -L /dev/serial0 ] || { step=boot; fail "no /dev/serial0 link to the PL011"; }
say "/dev/serial0 -> $(readlink /dev/serial0), $(stat -c '%A %G' /dev/ttyAMA0)"

# 1. The package as a user installs it: apt-get resolves its Depends from
# what is installed (the guest has no network), then enable --now.
step="1 install"
cd /tof
apt-get install -y -q "./$DEB" >"$out/install.log" 2>&1 ||
    { tail -n 20 "$out/install.log"; fail "apt-get install ./$DEB"; }
[ "$(dpkg-query -W -f='${Status}' tof-poll)" = "install ok installed" ] ||
    fail "dpkg says: $(dpkg-query -W -f='${Status}' tof-poll)"
systemd-cat -t tof-check echo "systemctl enable --now tof-poll"
start_mono=$(mono)
systemctl enable --now tof-poll >"$out/enable.log" 2>&1 || { cat "$out/enable.log"; fail "systemctl enable --now"; }
[ "$(systemctl is-enabled tof-poll)" = enabled ] || fail "not enabled: $(systemctl is-enabled tof-poll)"
say "1 install: ok ($(dpkg-query -W -f='${Version}' tof-poll), enabled)"

# 2. Active, as a dynamic user with dialout among its groups.
step="2 user"
wait_for 20 is_state active || fail "the service is $(prop ActiveState)/$(prop SubState)"
pid=$(prop MainPID)
[ "$pid" -gt 0 ] || fail "no main process"
inv1=$(prop InvocationID)
uid=$(awk '$1 == "Uid:" {print $2}' "/proc/$pid/status")
groups=$(awk '$1 == "Groups:" {$1 = ""; print}' "/proc/$pid/status")
dialout=$(getent group dialout | cut -d: -f3)
[ "$uid" -ne 0 ] || fail "the program runs as root"
[ "$uid" -ge 61184 ] && [ "$uid" -le 65519 ] || fail "uid $uid is not a dynamic user's (61184..65519)"
grep -qw "$dialout" <<<"$groups" || fail "dialout ($dialout) is not among its groups ($groups)"
say "2 user: ok (pid $pid, uid $uid, groups$groups)"

# The exposure, live, while it runs.
step="sandbox"
systemd-analyze security --no-pager tof-poll.service >"$out/security.txt" 2>&1 ||
    fail "systemd-analyze security: $(tail -n 3 "$out/security.txt")"
exposure=$(sed -n 's/.*Overall exposure level for tof-poll.service: \([0-9.]*\).*/\1/p' "$out/security.txt")
[ -n "$exposure" ] || fail "no exposure figure in: $(tail -n 2 "$out/security.txt")"
echo "exposure=$exposure" >>"$out/figures"
say "exposure: $exposure; exposed: $(awk '/^[-✗] / {printf "%s ", $2}' "$out/security.txt")"
awk -v e="$exposure" 'BEGIN {exit !(e < 1.0)}' || fail "exposure $exposure, not below 1.0"

if [ "$MODE" = peer ]; then
    step="peer"
    say "peer: polling for $WAIT_SECONDS s"
    sleep "$WAIT_SECONDS"
    journalctl --no-pager -u tof-poll -o short-monotonic >"$out/journal.txt"
    is_state active || fail "the service is $(prop ActiveState) after $WAIT_SECONDS s"
    say "3, 4: skipped (they need tof_sim)"
else
    # 3. ok, then the exact readings of the simulated distances, one journal
    # entry per line (the empty line after each cycle an empty entry).
    step="3 readings"
    wait_for $((CYCLES * 2 + 15)) has_cycles "$inv1" "$CYCLES" ||
        fail "fewer than $CYCLES cycles: $(output "$inv1" | head -n 12 | tr '\n' '|')"
    journalctl --no-pager -u tof-poll -o short-monotonic >"$out/journal.txt"
    output "$inv1" | awk -v n="$CYCLES" '{print} /^$/ && ++c == n {exit}' >"$out/run1.txt"
    if grep -q 'blob data' "$out/journal.txt"; then
        fail "the journal holds blob data: $(grep -m1 'blob data' "$out/journal.txt")"
    fi
    clean=$(awk -v n="$CLEAN_CYCLES" '{print} /^$/ && ++c == n {exit}' /tof/expected.txt | wc -l)
    if ! diff <(head -n "$clean" /tof/expected.txt) <(head -n "$clean" "$out/run1.txt") >"$out/diff3.txt"; then
        sed 's/^/  | /' "$out/diff3.txt"
        fail "the first $CLEAN_CYCLES cycles differ from the simulated distances (- expected, + journal)"
    fi
    # From the start job (after enable's daemon-reload) to the first reading.
    started=$(journalctl --no-pager -u tof-poll -o short-monotonic |
        awk -F'[][]' '/Starting tof-poll.service/ {print $2; exit}')
    first=$(journalctl --no-pager _SYSTEMD_INVOCATION_ID="$inv1" -t tof_poll -o short-monotonic |
        awk -F'[][]' '/Tof id:/ {print $2; exit}')
    took=$(awk -v a="$started" -v b="$first" 'BEGIN {printf "%.2f", b - a}')
    total=$(awk -v a="$start_mono" -v b="$first" 'BEGIN {printf "%.2f", b - a}')
    echo "start_to_first_reading=$took" >>"$out/figures"
    echo "enable_now_to_first_reading=$total" >>"$out/figures"
    say "3 readings: ok ($CLEAN_CYCLES exact cycles; first reading $took s after the start, $total s after enable --now)"

    # 4. The faults over the PL011 driver: the same lines as the host's run.
    step="4 faults"
    if ! diff /tof/expected.txt "$out/run1.txt" >"$out/diff4.txt"; then
        sed 's/^/  | /' "$out/diff4.txt"
        fail "the fault cycles differ from the host's run (- host, + guest)"
    fi
    # Still the first process: nothing killed or restarted it meanwhile.
    [ "$(prop MainPID)" = "$pid" ] && [ "$(prop NRestarts)" = 0 ] ||
        fail "the program was restarted (pid $(prop MainPID), $(prop NRestarts) restarts)"
    say "4 faults: ok ($((CYCLES - CLEAN_CYCLES)) cycles with a bad CRC and a late answer, as on the host)"
fi

# 5. A port that cannot be set up: status 255, a restart after RestartSec,
# given up at the start limit.
step="5 setup failure"
burst=$(prop StartLimitBurst)
restart_usec=$(prop RestartUSec)   # "5s"
rs=${restart_usec%s}
systemctl stop tof-poll
systemctl reset-failed tof-poll
chmod 0600 /dev/ttyAMA0   # the dialout group may no longer open it
systemd-cat -t tof-check echo "setup failure"
systemctl start tof-poll
wait_for 90 is_state failed || fail "still $(prop ActiveState)/$(prop SubState) after $(prop NRestarts) restarts"
# Given up for good: no further run after another RestartSec.
sleep $((rs + 2))
is_state failed || fail "it runs again after it failed: $(prop ActiveState)/$(prop SubState)"
chmod 0660 /dev/ttyAMA0
journalctl --no-pager -u tof-poll -o cat | grep -q 'Start request repeated too quickly' ||
    fail "systemd did not stop it at the start limit"
[ "$(prop ExecMainStatus)" = 255 ] || fail "exit status $(prop ExecMainStatus), not 255"
t0=$(journalctl --no-pager -t tof-check -o short-monotonic | awk -F'[][]' '/setup failure/ {t = $2} END {print t}')
journalctl --no-pager -t tof_poll -o short-monotonic |
    awk -F'[][]' -v t0="$t0" '/serial port open faild!/ && $2 + 0 > t0 + 0 {printf "%.6f\n", $2}' >"$out/fail-times"
runs=$(wc -l <"$out/fail-times")
[ "$runs" -eq "$burst" ] || fail "$runs failed runs, the start limit is $burst"
gaps=$(awk 'NR > 1 {printf "%.1f ", $1 - p} {p = $1}' "$out/fail-times")
awk -v rs="$rs" -v g="$gaps" 'BEGIN {n = split(g, a, " "); for (i = 1; i <= n; i++)
    if (a[i] < rs || a[i] > rs + 5) exit 1}' ||
    fail "the restarts are not $restart_usec apart: $gaps"
say "5 setup failure: ok ($runs runs with status 255, ${gaps% }s apart, then given up at the start limit)"
systemctl reset-failed tof-poll
systemctl start tof-poll
new_run_reads "$inv1"

# 6. The port's loss and return, by the kernel's remove and add events of
# the PL011's tty (it cannot be unbound: its console support is built in).
step="6 port loss"
before=$inv
udevadm trigger --action=remove --settle /sys/class/tty/ttyAMA0
gone() { is_state inactive && [ ! -e /dev/serial0 ]; }
wait_for 15 gone || fail "after the port's removal: $(prop ActiveState), /dev/serial0 $(ls -l /dev/serial0 2>&1)"
say "6 port loss: ok (stopped, /dev/serial0 gone)"
step="6 port return"
udevadm trigger --action=add --settle /sys/class/tty/ttyAMA0
wait_for 15 test -L /dev/serial0 || fail "/dev/serial0 did not come back"
new_run_reads "$before"
say "6 port return: ok (started by itself, reads again)"

# The USB adapter, live: its real unplug and return (guest-usb.sh).
# shellcheck source=guest-usb.sh
. /tof/usb

# 7. An upgrade keeps it enabled and running, now as the new binary.
step="7 upgrade"
old_pid=$(prop MainPID)
old_inv=$inv
apt-get install -y -q "./$DEB_UPGRADE" >>"$out/install.log" 2>&1 ||
    { tail -n 20 "$out/install.log"; fail "apt-get install ./$DEB_UPGRADE"; }
[ "$(dpkg-query -W -f='${Version}' tof-poll)" = "$UPGRADE_VERSION" ] ||
    fail "installed version $(dpkg-query -W -f='${Version}' tof-poll), not $UPGRADE_VERSION"
[ "$(systemctl is-enabled tof-poll)" = enabled ] || fail "no longer enabled: $(systemctl is-enabled tof-poll)"
new_run_reads "$old_inv"
pid=$(prop MainPID)
[ "$pid" != "$old_pid" ] || fail "still the old process $pid"
running=$(sha256sum "/proc/$pid/exe" | cut -d' ' -f1)
[ "$running" = "$UPGRADE_SHA256" ] || fail "the running binary is not the new one ($running)"
say "7 upgrade: ok ($UPGRADE_VERSION, enabled, new process $pid runs the new binary)"

# 8. Removal stops it and takes the unit away: systemd no longer knows it
# and nothing starts it, not even the port's return. As Debian packages do,
# the links of `systemctl enable` stay until the purge (like configuration
# files), pointing to nothing; a reinstall finds the service enabled again.
step="8 remove"
dpkg -r tof-poll >"$out/remove.log" 2>&1 || { cat "$out/remove.log"; fail "dpkg -r"; }
is_state inactive || fail "still $(prop ActiveState) after dpkg -r"
for f in /usr/bin/tof_poll /lib/systemd/system/tof-poll.service /usr/lib/systemd/system/tof-poll.service; do
    [ ! -e "$f" ] || fail "dpkg -r left $f"
done
[ "$(prop LoadState)" = not-found ] || fail "systemd still knows the unit: $(prop LoadState)"
if systemctl start tof-poll 2>/dev/null; then fail "systemctl start tof-poll still works"; fi
links=$(find /etc/systemd/system -name 'tof-poll.service')
for l in $links; do
    [ ! -e "$l" ] || fail "$l still leads to a unit"
done
udevadm trigger --action=remove --settle /sys/class/tty/ttyAMA0
udevadm trigger --action=add --settle /sys/class/tty/ttyAMA0
wait_for 15 test -L /dev/serial0 || fail "/dev/serial0 did not come back"
sleep 2
is_state inactive || fail "the port's return started it after dpkg -r: $(prop ActiveState)"
say "8 remove: ok (stopped, unit gone, not started by the port; $(wc -w <<<"$links") enable links kept)"
step="8 purge"
dpkg -P tof-poll >>"$out/remove.log" 2>&1 || { cat "$out/remove.log"; fail "dpkg -P"; }
status=$(dpkg-query -W -f='${Status}' tof-poll 2>/dev/null || true)
[ -z "$status" ] || [ "$status" = "unknown ok not-installed" ] || fail "dpkg status after purge: $status"
left=$(find / -xdev \( -path /tof -o -path /tof-out -o -path /proc \) -prune -o \
    \( -name '*tof-poll*' -o -name '*tof_poll*' \) -print)
[ -z "$left" ] || fail "dpkg -P left: $(tr "\n" " " <<<"$left")"
say "8 purge: ok (nothing left)"

step=end
finish ok
