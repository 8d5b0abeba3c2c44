# shellcheck shell=bash disable=SC2154,SC2034  # inv, out, step...: shared with guest-checks.sh
# The USB adapter, live: sourced by guest-checks.sh (its say, fail, wait_for,
# quiet_wait, prop, output, new_run_reads, enough_cycles, save_cycles,
# sim_cycles) after the PL011 checks, with the
# service running on the PL011. The guest has QEMU's FTDI FT232 adapter (usb-serial,
# 0403:6001) on qemu-xhci, wired to a second tof_sim (or the peer) on the
# host; the host pulls it out and plugs it back in (QMP device_del and
# device_add, scripts/system/usb-plug.py) when asked on the virtio serial port
# tof.usb. A udev rule makes the adapter /dev/serial0, as a user of a USB
# adapter would write it; at the end the PL011 rule is back and the service
# runs on the PL011 again, with its invocation in inv.
#
# Figures (in $out/figures, seconds): from device_del to the service stopped
# and to the program run by hand ended, and from device_add to the first
# reading. The times are the guest's wall clock (nothing steps it: no
# network), which the journal gives to the microsecond (-o short-unix).

# usb_request del|add: the host unplugs or plugs the adapter; returns once
# QEMU has done it.
usb_request() {
    local answer
    echo "$1" >&7
    read -r -t 15 answer <&7 || fail "no answer from the host to '$1'"
    [ "$answer" = "$1 ok" ] || fail "the host's answer to '$1': $answer"
}
now() { date +%s.%N; }
# entry_after T0 PATTERN [JOURNALCTL-ARGS...]: the first journal entry after
# the time T0 that matches PATTERN, as "TIME IDENT: MESSAGE". What it
# follows has been seen (the service's state, a reading), but the entry may
# not be written yet: looked for again for 5 s.
entry_after() {
    local t0=$1 pattern=$2 entry until=$((SECONDS + 5))
    shift 2
    while :; do
        # The program's lines are in its namespace, systemd's in the system
        # journal. awk reads to the end: an early exit would fail journal
        # with SIGPIPE, and the pipeline with it (pipefail).
        entry=$(journal --namespace=+tof-poll -o short-unix "$@" |
            awk -v t0="$t0" -v p="$pattern" '!done && $1 + 0 > t0 + 0 && $0 ~ p {$2 = ""; print; done = 1}' || true)
        [ -z "$entry" ] && [ $SECONDS -lt "$until" ] || break
        sleep 0.5
    done
    printf '%s\n' "$entry"
}
seconds() { awk -v a="$1" -v b="$2" 'BEGIN {if (a == "" || b == "") exit 1; printf "%.2f", b - a}'; }
# port_of PID: the terminal device PID holds open.
port_of() { find "/proc/$1/fd" -lname '/dev/tty*' -printf '%l\n' 2>/dev/null | head -n 1; }
serial0_is() { [ "$(readlink /dev/serial0 2>/dev/null)" = "$1" ]; }
usb_gone() { [ ! -e /dev/ttyUSB0 ] && [ ! -e /dev/serial0 ]; }
# use_rule TTY TEXT: TEXT as the rule file that names /dev/serial0, which
# must then be TTY, followed by its device unit (the service's BindsTo=).
rule=/etc/udev/rules.d/90-tof-serial0.rules
use_rule() {
    local sysfs
    printf '%s\n' "$2" >"$rule"
    udevadm control --reload
    udevadm trigger --action=change --settle /sys/class/tty/ttyAMA0 /sys/class/tty/ttyUSB0
    wait_for 10 serial0_is "$1" || fail "/dev/serial0 -> $(readlink /dev/serial0 2>&1), not $1"
    sysfs=$(realpath "/sys/class/tty/$1")
    wait_for 10 unit_follows "$sysfs" ||
        fail "dev-serial0.device is $(systemctl show -p SysFSPath --value dev-serial0.device), not $sysfs"
}
unit_follows() { [ "$(systemctl show -p SysFSPath --value dev-serial0.device)" = "$1" ]; }
# replug OLD FIGURE: device_add; the adapter is ttyUSB0 and serial0 again,
# the device's arrival alone starts the service (WantedBy= the device), and
# a new run after OLD reads. The seconds from device_add to its first
# reading go to FIGURE in the figures and to took.
replug() {
    local t first
    t=$(now)
    usb_request add
    wait_for 15 serial0_is ttyUSB0 || fail "after device_add: $(ls -l /dev/serial0 /dev/ttyUSB* 2>&1 | tr '\n' ' ')"
    new_run_reads "$1"
    # A peer need not give readings, only the start ("ok", as has_reading).
    [ "$MODE" = sim ] || wait_for 5 has_tof || true
    first=$(entry_after "$t" 'Tof id:' _SYSTEMD_INVOCATION_ID="$inv" -t tof_poll)
    if ! took=$(seconds "$t" "${first%% *}"); then
        [ "$MODE" = peer ] || fail "no reading in the journal after device_add"
        took=none
    fi
    echo "$2=$took" >>"$out/figures"
}
has_tof() { output "$inv" | grep -q '^Tof id:'; }
# readings_of FILE: the distances in a run's output, "ADDR MM" per line.
readings_of() { tr -d '\r' <"$1" | sed -n 's/^Tof id:\(0x[0-9a-f]*\) dist:\([0-9]*\)mm$/\1 \2/p'; }
# well_formed FILE: only the program's own lines (the banner, readings, cycle
# ends). grep reads the file itself: behind a pipe, grep -q ends at the first
# line found and the writer's SIGPIPE would turn that into a pass.
well_formed() { ! grep -Evxq $'(ok|Tof id:0x(50|20) dist:[0-9]+mm|)\r?' "$1"; }

# The adapter, enumerated at boot: the modules loaded by udev, /dev/ttyUSB0.
step="usb adapter"
wait_for 15 test -c /dev/ttyUSB0 || {
    # udev loads them by the devices' aliases; this says which one it missed.
    for m in xhci_pci ftdi_sio; do modprobe "$m" || true; done
    fail "no /dev/ttyUSB0 at boot; USB devices: $(ls /sys/bus/usb/devices 2>&1 | tr '\n' ' ')"
}
kmods=/lib/modules/$(uname -r)
for m in usb_common usbcore xhci_hcd xhci_pci usbserial ftdi_sio; do
    grep -q "^$m " /proc/modules || grep -q "/${m//_/[-_]}\.ko" "$kmods/modules.builtin" ||
        fail "module $m is neither loaded nor built in"
done
by_id=$(find /dev/serial/by-id -lname '*/ttyUSB0' 2>/dev/null | head -n 1)
[ -n "$by_id" ] || fail "no /dev/serial/by-id link to ttyUSB0"
wait_for 10 test -c /dev/virtio-ports/tof.usb || fail "no control port /dev/virtio-ports/tof.usb"
exec 7<>/dev/virtio-ports/tof.usb
say "usb adapter: ok (ttyUSB0, $by_id; $(awk '$1 ~ /^(usbcore|xhci_hcd|xhci_pci|usbserial|ftdi_sio|usb_common)$/ {printf "%s ", $1}' /proc/modules)loaded)"

# The user's rule: the adapter, by its vendor and product, is /dev/serial0.
step="usb rule"
pl011_rule=$(cat "$rule")
systemctl stop tof-poll
# Each start below counts toward the start limit (5 in 2 minutes), and
# none of them is a failing port's: the checks' starts get a fresh count.
systemctl reset-failed tof-poll
usb_rule='SUBSYSTEM=="tty", ATTRS{idVendor}=="0403", ATTRS{idProduct}=="6001", SYMLINK+="serial0"'
use_rule ttyUSB0 "# The sensors' RS-485 line is the FTDI USB adapter.
$usb_rule"

# The service through the adapter: its port, and its run's lines for the
# host's judge against the adapter's own tof_sim (values of their own, far
# from the PL011's).
step="usb readings"
before=$inv
systemctl start tof-poll
new_run_reads "$before"
port=$(port_of "$(prop MainPID)")
[ "$port" = /dev/ttyUSB0 ] || fail "the service holds '$port', not /dev/ttyUSB0"
if [ "$MODE" = sim ]; then
    # The run's lines, for the host's judge against the adapter's tof_sim's
    # log (usb-run.txt), as for the PL011.
    quiet_wait $((MAX_CYCLES * 2 + 15)) enough_cycles "$inv" "$WANT_READ" "$out/usb-run.txt" ||
        fail "neither $WANT_READ cycles that read both sensors nor $MAX_CYCLES cycles: $(output "$inv" | head -n 10 | tr '\n' '|')"
    read -r n r <<<"$(sim_cycles "$out/usb-run.txt")"
    say "usb readings: ok (the service on $port; $n cycles for the host's judge, $r of them read both sensors)"
else
    say "usb readings: ok (the service runs on $port; exact values skipped: they need tof_sim)"
fi

# The unplug: the service stops (the program ends by itself, or systemd stops
# it as its device goes), and /dev/serial0 is gone.
step="usb unplug"
old=$inv
t0=$(now)
usb_request del
not_running() { case $(prop ActiveState) in inactive | failed) usb_gone && settled ;; *) false ;; esac; }
wait_for 15 not_running ||
    fail "after device_del: $(prop ActiveState)/$(prop SubState), $(ls /dev/ttyUSB0 /dev/serial0 2>&1 | tr '\n' ' ')"
ended=$(entry_after "$t0" 'Main process exited|Deactivated successfully|Stopped tof-poll' -u tof-poll)
took=$(seconds "$t0" "${ended%% *}") || fail "no end of the service in the journal after device_del"
echo "usb_del_to_stopped=$took" >>"$out/figures"
how=${ended#*tof-poll.service: }
say "usb unplug: ok (${took} s after device_del: ${how%.}; now $(prop ActiveState); /dev/serial0 gone)"

# The replug after the service's stop.
step="usb replug"
replug "$old" usb_add_to_first_reading
say "usb replug: ok (ttyUSB0 again; started by itself, first reading ${took} s after device_add)"

# The same program run by hand, outside systemd: at the unplug it ends with
# a report in perror's form ("serial port lost: ...") and status 255, and
# every line it printed before is there, unchanged.
step="usb by hand"
old=$inv
systemctl stop tof-poll
hand=$out/usb-by-hand
rm -f "$hand".*
# Not on ssh's channel: a program that outlives a failed check would hold
# the host's ssh (and the stage) open.
(
    status=0
    /usr/bin/tof_poll </dev/null >"$hand.out" 2>"$hand.err" || status=$?
    echo "$status $(now)" >"$hand.status"
) </dev/null >/dev/null 2>&1 &
hand_pid=$!
hand_cycles() { [ "$(tr -d '\r' <"$hand.out" | grep -c '^$')" -ge 2 ]; }
wait_for 20 hand_cycles || fail "no 2 cycles by hand: $(head -c 300 "$hand.out" "$hand.err" | tr '\n' '|')"
cp "$hand.out" "$hand.before"
t2=$(now)
usb_request del
wait_for 10 test -s "$hand.status" ||
    fail "tof_poll still runs 10 s after device_del: $(tail -n 3 "$hand.err" | tr '\n' '|')"
wait "$hand_pid"
read -r status end <"$hand.status"
took=$(seconds "$t2" "$end")
echo "usb_del_to_ended=$took" >>"$out/figures"
[ "$status" -eq 255 ] || fail "tof_poll ended with status $status, not 255"
report=$(grep -v "$stdin_note" "$hand.err" | tail -n 1)
[[ $report =~ ^serial\ port\ lost:\ (Input/output error|No such device or address|No such device)$ ]] ||
    fail "tof_poll's last words are not a lost port's report in perror's form: '$report'"
size=$(stat -c %s "$hand.before")
cmp -s -n "$size" "$hand.before" "$hand.out" || fail "the lines printed before the unplug changed"
if [ "$MODE" = sim ]; then
    well_formed "$hand.out" || fail "tof_poll's output holds other lines: $(tr -d '\r' <"$hand.out" | tail -n 4 | tr '\n' '|')"
fi
say "usb by hand: ok (ended ${took} s after device_del, status $status, '$report'; $(readings_of "$hand.out" | wc -l) readings before it, intact)"

# The replug: the program's end freed the node, so the adapter is ttyUSB0
# again, and the service starts by itself.
step="usb replug after the run by hand"
replug "$old" usb_add_again_to_first_reading
say "usb replug after the run by hand: ok (ttyUSB0, started by itself, first reading ${took} s after device_add)"

# Back to the PL011 for the checks that follow.
step="usb end"
old=$inv
systemctl stop tof-poll
use_rule ttyAMA0 "$pl011_rule"
systemctl reset-failed tof-poll
systemctl start tof-poll
new_run_reads "$old"
port=$(port_of "$(prop MainPID)")
[ "$port" = /dev/ttyAMA0 ] || fail "the service holds '$port', not /dev/ttyAMA0"
exec 7>&-
say "usb end: ok (the service on the PL011 again)"
