#!/usr/bin/env bash
# Boots one of QEMU's Raspberry Pi machines with the packaged binaries in a
# busybox initramfs, puts a Modbus slave on the host end of each of its two
# UARTs, and checks what the guest's tof_poll read through each:
#
#   scripts/soc/boot.sh MACHINE OUT
#
# MACHINE is the kit's machine, or MACHINE-ARCH for another package
# architecture on it (raspi3b-armhf: the armhf package, the 32-bit OS, on
# the arm64 kernel).
#
# Run by scripts/test.d/82-soc.sh, which sets, in the environment:
#   SOC_KIT        the machine's kit folder (scripts/soc/kit.sh)
#   SOC_POLL_DEB   the tof-poll package of the machine's architecture (or ARCH's)
#   SOC_SIM_DEB    the tof-sim package of the same architecture
#   SOC_CYCLES     how many poll cycles the guest reads on each UART at least
#   SOC_SIM        the host's tof_sim, and SOC_SIM_ARGS its sensors and
#                  faults (one argument a line); SOC_FAULTS the faults it
#                  must apply, 'ADDR:POLL=KIND ...' (scripts/soc/check-readings.py);
#                  SOC_EXACT the exact cycles wanted on each UART, SOC_FULL
#                  the cycles with both readings the guest reads at least,
#                  SOC_SLACK the judge's --slack; or
#   SOC_PEER       'CMD ... {link} ...', another slave in place of tof_sim,
#                  and SOC_PEER_DIST 'D50 D20', the distances it serves
#   SOC_STALL_SEED stalls made on purpose (tests/e2e/stall.py, this seed)
#                  of QEMU and the tof_sims, for the judge (sim mode only)
#   SOC_RUN_SECONDS  seconds the guest polls each UART at most
#   SOC_TIMEOUT    seconds the guest may take (300)
# OUT receives the report's sections, the QEMU and line logs. The last line
# printed says ok, or FAIL with the step; the exit status follows it.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 MACHINE OUT" >&2; exit 2; }
machine=$1
out=$2
here=$(cd "$(dirname "$0")" && pwd)
step=setup
fail() {
    echo "$machine: FAIL $step: $*" >&2
    exit 1
}
. "$SOC_KIT/info"  # sets machine, qemu, pkg_arch, append, ...
model=$machine
machine=$1
case $machine in
"$model") ;;
"$model"-*) pkg_arch=${machine#"$model"-} ;;
*) fail "$SOC_KIT is the kit of $model, not of $machine" ;;
esac
cycles=$SOC_CYCLES
timeout=${SOC_TIMEOUT:-300}
mode=sim
[ -z "${SOC_PEER:-}" ] || mode=peer
full=0
[ "$mode" = peer ] || full=$SOC_FULL
stall_seed=${SOC_STALL_SEED:-}
[ -z "$stall_seed" ] || [ "$mode" = sim ] || fail "SOC_STALL_SEED needs tof_sim's log, not a peer"
rm -rf "$out"
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tof-soc-$machine.XXXXXX")
pids=()
stall_pid=
# stop_stalls: no more stalls; stall.py continues what it stopped.
stop_stalls() {
    [ -n "$stall_pid" ] || return 0
    kill -TERM "$stall_pid" 2>/dev/null || true
    wait "$stall_pid" 2>/dev/null || true
    stall_pid=
}
cleanup() {
    local p
    stop_stalls
    for p in "${pids[@]}"; do
        kill -TERM -- "-$p" 2>/dev/null || kill -TERM "$p" 2>/dev/null || true
        wait "$p" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

# --- the initramfs: busybox, the packages' binaries, the run-time
# libraries if tof_poll is linked dynamically, the init and its settings
step=initramfs
for deb in "$SOC_POLL_DEB" "$SOC_SIM_DEB"; do
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$pkg_arch" ] || fail "$deb is not for $pkg_arch"
    dpkg-deb -x "$deb" "$work/debs"
done
root=$work/root
mkdir -p "$root/bin" "$root/tof"
cp "$SOC_KIT/busybox" "$root/bin/busybox"
cp "$work/debs/usr/bin/tof_poll" "$work/debs/usr/bin/tof_sim" "$root/tof/" ||
    fail "the packages hold no usr/bin/tof_poll and usr/bin/tof_sim"
# A dynamic tof_poll gets its loader, at the path it names, and the
# libraries it needs, and theirs, from the kit, in /lib.
linking=static
interp=$(readelf -l "$root/tof/tof_poll" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
if [ -n "$interp" ]; then
    linking=dynamic
    mkdir -p "$root/lib" "$root$(dirname "$interp")"
    lib=$(find "$SOC_KIT/lib" -name "${interp##*/}" | head -n 1)
    [ -n "$lib" ] || fail "the kit has no ${interp##*/}"
    cp -L "$lib" "$root$interp"
    queue=("$root/tof/tof_poll" "$root/tof/tof_sim")
    while [ ${#queue[@]} -gt 0 ]; do
        for name in $(readelf -d "${queue[0]}" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p'); do
            [ ! -e "$root/lib/$name" ] || continue
            lib=$(find "$SOC_KIT/lib" -name "$name" | head -n 1)
            [ -n "$lib" ] || fail "the kit has no $name, which ${queue[0]##*/} needs"
            cp -L "$lib" "$root/lib/$name"
            queue+=("$root/lib/$name")
        done
        queue=("${queue[@]:1}")
    done
    linking="dynamic: $interp, $(cd "$root/lib" && ls | tr '\n' ' ')"
fi
install -m 0755 "$here/guest-init.sh" "$root/init"
printf 'CYCLES=%s\nFULL=%s\nRUN_SECONDS=%s\n' "$cycles" "$full" "$SOC_RUN_SECONDS" >"$root/tof/config"
(cd "$root" && find . -print0 | cpio --null -o -H newc -R 0:0 --quiet) >"$work/initramfs.cpio"
echo "$machine: tof_poll $(dpkg-deb -f "$SOC_POLL_DEB" Version) $pkg_arch, $linking"

# --- the host ends: one slave per UART, each on its own pty link
step=line
declare -A link sim_pid
for uart in pl011 mini; do
    link[$uart]=$work/$uart
    if [ "$mode" = peer ]; then
        setsid bash -c "${SOC_PEER//\{link\}/${link[$uart]}}" >"$out/peer-$uart.log" 2>&1 &
    else
        mapfile -t sim_args <<<"$SOC_SIM_ARGS"
        setsid "$SOC_SIM" --link "${link[$uart]}" "${sim_args[@]}" --log "$out/sim-$uart.log" >/dev/null &
    fi
    pids+=($!)
    sim_pid[$uart]=$!
    for _ in $(seq 200); do
        [ -L "${link[$uart]}" ] && break
        kill -0 "${pids[-1]}" 2>/dev/null || fail "the $mode for the $uart ended before it made its link"
        sleep 0.05
    done
    [ -L "${link[$uart]}" ] || fail "the $mode for the $uart made no link within 10 s"
done

# --- the boot. QEMU's first -serial is the PL011, the second the mini
# UART. The kernel's console is tty0, no UART: a console on a UART (or a
# bare earlycon, which follows the device tree's stdout-path) would send
# the boot log into a slave. The chardevs' logfiles keep what the guest
# sent: the report comes that way, on the PL011, after both runs.
step=boot
started=$SECONDS
setsid "$qemu" -M "$model" -kernel "$SOC_KIT/vmlinuz" -dtb "$SOC_KIT/board.dtb" \
    -initrd "$work/initramfs.cpio" -append "console=tty0 rdinit=/init panic=-1 $append" \
    -display none -monitor none -parallel none -no-reboot \
    -chardev "serial,id=pl011,path=${link[pl011]},logfile=$out/pl011-sent.log" -serial chardev:pl011 \
    -chardev "serial,id=mini,path=${link[mini]},logfile=$out/mini-sent.log" -serial chardev:mini \
    >"$out/qemu.log" 2>&1 &
qemu_pid=$!
pids+=("$qemu_pid")
if [ -n "$stall_seed" ]; then
    python3 "$here/../../tests/e2e/stall.py" --seed "$stall_seed" --log "$out/stalls.log" \
        --pid "$qemu_pid" --pid "${sim_pid[pl011]}" --pid "${sim_pid[mini]}" --seconds "$timeout" &
    stall_pid=$!
fi
deadline=$((SECONDS + timeout))
while ! grep -qa '@@tof-soc end' "$out/pl011-sent.log" 2>/dev/null; do
    kill -0 "$qemu_pid" 2>/dev/null || fail "QEMU ended before the report: $(tail -n 5 "$out/qemu.log")"
    [ $SECONDS -lt $deadline ] ||
        fail "no report within $timeout s (what the guest sent: ${out}/pl011-sent.log)"
    sleep 0.5
done
guest_seconds=$((SECONDS - started))
stop_stalls

# --- the report's sections, one file each
step=report
tr -d '\r' <"$out/pl011-sent.log" | awk -v d="$out" '
    # The report follows whatever tof_poll sent on that line, unseparated.
    index($0, "@@tof-soc begin") {on = 1; next}
    /^@@tof-soc end/ {exit}
    on && /^@@uname / {sub(/^@@uname /, ""); print > (d "/uname"); next}
    on && /^@@file / {f = d "/" $2; printf "" > f; next}
    on && f != "" {print > f}'
[ -f "$out/ttyS1.status" ] || fail "the report is incomplete (${out}/pl011-sent.log)"
for uart in ttyAMA0 ttyS1; do
    python3 -c 'import sys; sys.stdout.buffer.write(bytes.fromhex(sys.stdin.read()))' \
        <"$out/$uart.hex" >"$out/$uart.out" || fail "$uart.hex is not hex"
done
[ -z "$stall_seed" ] ||
    echo "$machine: stalls (seed $stall_seed): $(wc -l <"$out/stalls.log") of QEMU (pid $qemu_pid) and the tof_sims (${sim_pid[pl011]} ${sim_pid[mini]})"
echo "$machine: $(cat "$out/uname"); guest up to report: $guest_seconds s"
sed -n 's/^\[ *[0-9.]*\] //p' "$out/dmesg" | grep -e 'ttyAMA0 at' -e 'ttyS1 at' | sed "s/^/$machine: /"

# first_cycles FILE: the first SOC_CYCLES cycles of a run, without the
# carriage returns.
first_cycles() { tr -d '\r' <"$1" | awk -v n="$cycles" '{print} /^$/ && ++c == n {exit}'; }

failed=()
for uart in ttyAMA0 ttyS1; do
    name=PL011 sim=pl011
    [ "$uart" = ttyAMA0 ] || name="mini UART" sim=mini
    step="$name ($uart)"
    first_cycles "$out/$uart.out" >"$out/$uart.cycles"
    read_cycles=$(tr -d '\r' <"$out/$uart.out" | grep -c '^$' || true)
    if [ "$mode" = sim ]; then
        # Every line against what this UART's tof_sim answered and when: a
        # stall may cost a reading, never make a wrong one; SOC_EXACT cycles
        # untouched and exact; each fault where no stall touched it.
        judge_args=(--log "$out/sim-$sim.log" --output "$out/$uart.out" --clean "$SOC_EXACT"
            --slack "$SOC_SLACK")
        [ -z "$stall_seed" ] || judge_args+=(--stalls "$out/stalls.log" --pid "$qemu_pid" --pid "${sim_pid[$sim]}")
        for f in $SOC_FAULTS; do judge_args+=(--fault "$f"); done
        if python3 "$here/check-readings.py" "${judge_args[@]}" >"$out/$uart.judge"; then
            judged="$(grep 'cycles judged' "$out/$uart.judge"); $(grep -v -e 'cycles judged' -e '^  ' "$out/$uart.judge" | paste -s -d '|' | sed 's/|/; /g')"
        else
            # The first lines say why; a broken poller fails every cycle.
            head -n 24 "$out/$uart.judge" | sed "s/^/$machine $uart | /" >&2
            [ "$(wc -l <"$out/$uart.judge")" -le 24 ] ||
                echo "$machine $uart | ... $(($(wc -l <"$out/$uart.judge") - 24)) lines more in $out/$uart.judge" >&2
            failed+=("$step: the lines are not what tof_sim's answers make, or too few exact ($read_cycles cycles read, the guest's $(cat "$out/$uart.looks"), tof_poll $(cat "$out/$uart.status"); the judge above)")
        fi
        [ "$(cat "$out/$uart.status")" = running ] || failed+=("$step: tof_poll $(cat "$out/$uart.status")")
    else
        if [ "$read_cycles" -lt "$cycles" ]; then
            failed+=("$step: fewer than $cycles cycles (tof_poll $(cat "$out/$uart.status")): $(head -c 300 "$out/$uart.cycles" | tr '\n' '|')")
            continue
        fi
        [ "$(cat "$out/$uart.status")" = running ] || failed+=("$step: tof_poll $(cat "$out/$uart.status")")
        judged="$cycles cycles as expected"
        read -r d50 d20 <<<"$SOC_PEER_DIST"
        bad=$(grep -v -x -e ok -e "Tof id:0x50 dist:${d50}mm" -e "Tof id:0x20 dist:${d20}mm" -e '' \
            "$out/$uart.cycles" || true)
        [ -z "$bad" ] || failed+=("$step: lines other than the peer's distances: $(tr '\n' '|' <<<"$bad")")
        # Every cycle reads both sensors, except the first on the mini UART:
        # the stray bytes that QEMU's model sends (see below) come just
        # before the first request, and pymodbus's framer drops that request
        # with them (seen: 0x50's reading missing from cycle 1).
        short=$(awk -v first="$([ "$uart" = ttyS1 ] && echo 1 || echo 0)" '
            /^Tof id:0x50 / {a++} /^Tof id:0x20 / {b++}
            /^$/ {c++; if ((a != 1 || b != 1) && !(c == 1 && first)) printf "%d ", c; a = b = 0}' \
            "$out/$uart.cycles")
        [ -z "$short" ] || failed+=("$step: cycles without both readings: $short")
    fi
    # termios after tof_poll's setup: 115200 8N1, raw, returning at once.
    # The flags a line each, grepped as a string: grep -q on a pipe would
    # end the pipe's writer early, a failure under pipefail.
    flags=$(tr '; ' '\n\n' <"$out/$uart.stty")
    missing=()
    for want in cs8 -parenb -cstopb -brkint -icrnl -inpck -istrip -ixon \
        -isig -icanon -echo -echoe -echok -echonl -noflsh; do
        grep -qx -- "$want" <<<"$flags" || missing+=("$want")
    done
    grep -q 'speed 115200 baud' "$out/$uart.stty" || missing+=("speed 115200")
    grep -q 'min = 0' "$out/$uart.stty" || missing+=("min = 0")
    grep -q 'time = 0' "$out/$uart.stty" || missing+=("time = 0")
    [ ${#missing[@]} -eq 0 ] ||
        failed+=("$step: stty -a lacks ${missing[*]}: $(head -c 400 "$out/$uart.stty" | tr '\n' ' ')")
    [ ${#failed[@]} -gt 0 ] || echo "$machine: $step: $judged; termios ok"
done
step="tof_sim"
[ "$(tail -n 1 "$out/tof_sim.help")" = 0 ] || failed+=("tof_sim --help: $(head -n 3 "$out/tof_sim.help")")

# QEMU's mini UART has no divisor latch: each speed change sends the
# divisor's low byte as data (0xB2 at 115200), so the slave sees stray bytes
# before the first request. tof_sim skips bytes that form no request.
if [ "$mode" = sim ]; then
    stray=$(awk '/ req / {exit} / ignored / {sub(/.*bytes=/, ""); printf "%s", $0}' "$out/sim-mini.log")
    echo "$machine: mini UART: bytes before the first request: ${stray:-none}"
    echo "$stray" >"$out/mini-stray"
fi
if [ ${#failed[@]} -gt 0 ]; then
    for f in "${failed[@]}"; do echo "$machine: FAIL $f" >&2; done
    exit 1
fi
echo "$machine: ok"
