#!/bin/bash
# Runs inside the booted armhf or arm64 guest, as root over ssh (see
# scripts/test.d/80-system.sh): the checks that need the host's side of the
# UART, which the DEP-8 tests (debian/tests/) cannot make. Installs the
# package, enables it, and keeps its first run's lines against the
# simulated sensors, faults included (run1.txt), for the host to judge
# against tof_sim's log; checks that the port's loss and return stop and
# start the service (and no longer start it once the package is removed);
# and with the USB adapter, its run's lines (usb-run.txt, judged the same
# way) and its real unplug and return (guest-usb.sh, sourced). Its inputs
# are in /tof (the package, config, usb); it leaves its results in /tof-out
# and reports one "tof-check: ..." line per step on standard output. Exits
# non-zero on the first failure.
set -euo pipefail
export PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C DEBIAN_FRONTEND=noninteractive
out=/tof-out
mkdir -p "$out"
# shellcheck source=/dev/null
. /tof/config   # MODE (sim|peer), WAIT_SECONDS, DEB, CYCLES, WANT_READ, MAX_CYCLES
# shellcheck source=guest-lib.sh
. /tof/lib      # journal
# The service's journal: its own namespace (LogNamespace= in the unit).
ns=--namespace=tof-poll

say() { echo "tof-check: $*"; }
step=start
fail() {
    say "FAIL $step: $*"
    {
        echo "--- systemctl status tof-poll"
        systemctl status --no-pager -l tof-poll 2>&1 || true
        echo "--- journalctl $ns -u tof-poll"
        journalctl "$ns" -u tof-poll --no-pager -o short-monotonic 2>&1 | tail -n 80 || true
    } | tee "$out/failure.txt" | sed 's/^/  | /'
    exit 1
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
# quiet_wait SECONDS CMD...: wait_for for readings still being taken: no
# look for the time the cycles take (CYCLES * 0.75 s), then one a second.
# Each look runs journalctl, which under TCG takes the guest's CPUs from
# the UART's receive path, and the poller reads an answer 10 ms after its
# request: a look at the wrong moment cost a reading (seen on two cores).
quiet_wait() {
    local seconds=$1
    shift
    sleep $((CYCLES * 3 / 4))
    local until=$((SECONDS + seconds))
    until "$@"; do
        [ $SECONDS -lt "$until" ] || return 1
        sleep 1
    done
}
prop() { systemctl show -p "$1" --value tof-poll.service; }
# settled: systemd has no job left. On Debian 13 the service's stop stops
# the namespace's systemd-journald-sync@tof-poll.service after it, and a
# start that the port's return asks for while that stop still runs is
# refused ("Requested transaction contradicts existing jobs"): a port's
# return is made once the loss has settled.
settled() { [ -z "$(systemctl list-jobs --no-legend)" ]; }
is_state() { [ "$(prop ActiveState)" = "$1" ]; }
# lines INVOCATION: the program's journal entries of one run, one per line.
# A run's entries only grow: a read with fewer than the last is read again.
lines() { journal --seen "/tmp/tof-lines-$1" "$ns" _SYSTEMD_INVOCATION_ID="$1" -t tof_poll -o cat --all; }
# Every start logs this harmless line on standard error: standard input is
# /dev/null. It is not part of the output compared below.
stdin_note='^standard input is not a terminal device'
output() { lines "$1" | tr -d '\r' | grep -v "$stdin_note" || true; }
# save_cycles INV FILE: the run's lines up to its last whole cycle.
save_cycles() {
    output "$1" | awk '{l[NR] = $0} /^$/ {last = NR} END {for (i = 1; i <= last; i++) print l[i]}' >"$2"
}
# sim_cycles FILE: "N R", the whole cycles in FILE and those of them that
# hold a reading of each sensor. Only a guide to when the run holds enough
# to judge: the host judges every line against tof_sim's log (a stall that
# cost a request puts the simulator's count of polls, and so its
# distances, out of step with the cycles; the judge follows its log).
sim_cycles() {
    awk '
        NR == 1 && /^ok$/ {next}
        /^$/ {if (got ~ /^Tof id:0x50 dist:[0-9]+mm[|]Tof id:0x20 dist:[0-9]+mm[|]$/) r++
              n++; got = ""; next}
        {got = got $0 "|"}
        END {print n + 0, r + 0}' "$1"
}
# enough_cycles INV MIN FILE: the run's whole cycles, saved in FILE for the
# host's judge, are MIN with WANT_READ that read both sensors, or
# MAX_CYCLES.
enough_cycles() {
    local n r
    save_cycles "$1" "$3"
    read -r n r <<<"$(sim_cycles "$3")"
    [ "$n" -ge "$MAX_CYCLES" ] || { [ "$n" -ge "$2" ] && [ "$r" -ge "$WANT_READ" ]; }
}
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

say "kernel $(uname -r); mode $MODE"
[ -L /dev/serial0 ] || fail "no /dev/serial0 link to the PL011"
say "/dev/serial0 -> $(readlink /dev/serial0), $(stat -c '%A %G' /dev/ttyAMA0)"

# The package as a user installs it: apt-get takes its Depends from what is
# installed (the guest has no network), then enable --now.
step=install
cd /tof
apt-get install -y -q "./$DEB" >"$out/install.log" 2>&1 ||
    { tail -n 20 "$out/install.log"; fail "apt-get install ./$DEB"; }
systemctl enable --now tof-poll >"$out/enable.log" 2>&1 || { cat "$out/enable.log"; fail "systemctl enable --now"; }
wait_for 20 is_state active || fail "the service is $(prop ActiveState)/$(prop SubState)"
pid=$(prop MainPID)
inv1=$(prop InvocationID)
say "install: ok ($(dpkg-query -W -f='${Version}' tof-poll), running)"

if [ "$MODE" = peer ]; then
    step=peer
    say "peer: polling for $WAIT_SECONDS s"
    sleep "$WAIT_SECONDS"
    journal "$ns" -u tof-poll -o short-monotonic >"$out/journal.txt"
    is_state active || fail "the service is $(prop ActiveState) after $WAIT_SECONDS s"
    has_reading "$inv1" || fail "no ok from the program: $(output "$inv1" | head -n 5 | tr '\n' '|')"
    say "readings, faults: skipped (they need tof_sim)"
else
    # The run's lines, judged on the host against tof_sim's log (it has no
    # Python here): a stall of the machine may cost a reading, never make a
    # wrong one. The run goes on until it has the fault cycles and enough
    # cycles with the simulated distances, or MAX_CYCLES; run1.txt then
    # holds its whole cycles, one journal entry per line (the empty line
    # after each cycle an empty entry).
    step=readings
    quiet_wait $((MAX_CYCLES * 2 + 15)) enough_cycles "$inv1" "$CYCLES" "$out/run1.txt" ||
        fail "neither $CYCLES cycles with $WANT_READ that read both sensors nor $MAX_CYCLES cycles: $(output "$inv1" | head -n 12 | tr '\n' '|')"
    journal "$ns" -u tof-poll -o short-monotonic >"$out/journal.txt"
    # From the start job (after enable's daemon-reload) to the first reading.
    started=$(journal -u tof-poll -o short-monotonic |
        awk -F'[][]' '/Starting tof-poll.service/ {t = $2} END {print t}')
    [ -n "$started" ] || fail "no 'Starting tof-poll.service' in the system journal"
    first=$(journal "$ns" _SYSTEMD_INVOCATION_ID="$inv1" -t tof_poll -o short-monotonic |
        awk -F'[][]' '/Tof id:/ && !t {t = $2} END {print t}')
    [ -n "$first" ] || fail "no reading of the first run ($inv1) in the journal with its time"
    took=$(awk -v a="$started" -v b="$first" 'BEGIN {printf "%.2f", b - a}')
    echo "start_to_first_reading=$took" >>"$out/figures"
    read -r n r <<<"$(sim_cycles "$out/run1.txt")"
    say "readings: $n cycles for the host's judge, $r of them read both sensors (the first reading $took s after the start)"
    # Still the first process: nothing killed or restarted it meanwhile.
    [ "$(prop MainPID)" = "$pid" ] && [ "$(prop NRestarts)" = 0 ] ||
        fail "the program was restarted (pid $(prop MainPID), $(prop NRestarts) restarts)"
fi

# The port's loss and return, by the kernel's remove and add events of the
# PL011's tty (it cannot be unbound: its console support is built in).
step="port loss"
udevadm trigger --action=remove --settle /sys/class/tty/ttyAMA0
gone() { is_state inactive && [ ! -e /dev/serial0 ] && settled; }
wait_for 15 gone || fail "after the port's removal: $(prop ActiveState), /dev/serial0 $(ls -l /dev/serial0 2>&1)"
say "port loss: ok (stopped, /dev/serial0 gone)"
step="port return"
udevadm trigger --action=add --settle /sys/class/tty/ttyAMA0
wait_for 15 test -L /dev/serial0 || fail "/dev/serial0 did not come back"
new_run_reads "$inv1"
say "port return: ok (started by itself, reads again)"

# The USB adapter, live: its real unplug and return (guest-usb.sh).
# shellcheck source=guest-usb.sh
. /tof/usb

# The MQTT bridge, live: the whole chain, and its stop with the port
# (guest-mqtt.sh; it purges its package again, so dpkg -r below works).
# shellcheck source=guest-mqtt.sh
. /tof/mqtt

# Once removed, the port's return no longer starts it, although the links
# of `systemctl enable` stay until the purge.
step="port after remove"
dpkg -r tof-poll >"$out/remove.log" 2>&1 || { cat "$out/remove.log"; fail "dpkg -r"; }
udevadm trigger --action=remove --settle /sys/class/tty/ttyAMA0
udevadm trigger --action=add --settle /sys/class/tty/ttyAMA0
wait_for 15 test -L /dev/serial0 || fail "/dev/serial0 did not come back"
sleep 2
is_state inactive || fail "the port's return started it after dpkg -r: $(prop ActiveState)"
say "port after remove: ok (not started)"
say DONE
