#!/usr/bin/env bash
# The package on a booted Debian system of its architecture: Debian 13
# (trixie, the default) or 12 (bookworm); armhf (the default) under
# qemu-system-arm with Debian's armmp kernel, or arm64 under
# qemu-system-aarch64 with its arm64 kernel; both -M virt, TCG, systemd as
# PID 1. The package is the one built on Debian 12 (scripts/package.sh) on
# either release. The guest's PL011 UART (ttyAMA0, /dev/serial0 by a udev rule) is
# connected to tof_sim on the host. scripts/system/guest.sh boots the guest
# and gives an ssh login to it, in two parts:
#
#   1. the checks that need the host's side of the line
#      (scripts/system/guest-checks.sh, over ssh): the readings and the
#      faults, the port's loss and return; and with QEMU's FTDI USB adapter
#      (usb-serial on qemu-xhci, wired to a second tof_sim), its readings
#      and its real unplug and return (scripts/system/guest-usb.sh; the
#      host pulls it out over QMP, scripts/system/usb-plug.py). The guest
#      keeps each line's run; the host judges it against that line's
#      tof_sim's log (scripts/soc/check-readings.py, tests/e2e/judge.py).
#      A stall of the machine (the guest waiting for a host core, tof_sim
#      not scheduled in time) may cost the poller an answer, which is right;
#      it never makes a wrong line. So every line is what the simulator's
#      answers make or a reading a stall cost, some cycles are exact in the
#      poller's rhythm, and each fault shows its own line where no stall
#      touched its poll;
#   2. the package's DEP-8 tests (debian/tests/), run by autopkgtest with
#      autopkgtest-virt-ssh and guest.sh as its setup script: user and
#      groups, the sandbox's exposure, the journal, the setup failure and the
#      start limit (a drop-in shortens RestartSec to 1 s for it), the
#      readings, upgrade, remove and purge, in a guest booted for them. A
#      test that skips fails the stage (the simulator answers).
#
#   bash scripts/test.d/80-system.sh
#   TOF_SYSTEM_ARCH=arm64 bash scripts/test.d/80-system.sh
#   TOF_SYSTEM_RELEASE=bookworm bash scripts/test.d/80-system.sh
#
# The guest image is built once per release and architecture and cached
# (scripts/system/build-image.sh). The package comes from scripts/package.sh
# unless TOF_SYSTEM_DEB (or TOF_SYSTEM_DEB_ARMHF / _ARM64, for the
# architecture in use) names one. Settings, from the environment:
#
#   TOF_SYSTEM_ARCH      the guest's and the package's architecture: armhf
#                        (the default) or arm64
#   TOF_SYSTEM_RELEASE   the guest's Debian: trixie (the default) or bookworm
#   TOF_SYSTEM_DEP8      no: part 1 only, without the DEP-8 tests; only:
#                        part 2 only (yes: both, one after the other).
#                        scripts/test.sh runs the two as stages of their
#                        own, side by side, where it has the cores
#   TOF_SYSTEM_DEP8_PART  which DEP-8 tests: all (the default); safe: those
#                        that may run on a board in service, both rounds;
#                        breaking: the others, from the state the rounds
#                        leave (enabled, running). Each in a guest of its
#                        own, so that the two may run side by side
#   TOF_SYSTEM_IMAGE_ONLY  yes: only make sure the guest image is built
#                        (scripts/test.sh builds the stages' images at once)
#   TOF_SYSTEM_CPU       QEMU's -cpu (armhf: cortex-a15; arm64: cortex-a53)
#   TOF_SYSTEM_PEER='CMD ... {link} ...'  another Modbus slave in place of
#                        tof_sim, run on the host for each line (the PL011's,
#                        the USB adapter's); {link} is the path where it
#                        must create its pty link. The judged readings and
#                        faults (of the PL011 and through the adapter) are
#                        skipped, and the DEP-8 test `readings` may skip.
#   TOF_SYSTEM_SECONDS   how long it polls the peer (10)
#   TOF_SYSTEM_IMAGE     a guest image folder to use instead of the cached one
#   TOF_SYSTEM_STALL_SEED=N  stalls made on purpose (tests/e2e/stall.py, this
#                        seed) of the guest's QEMU, the tof_sims and socat
#                        while the checks of part 1 run; the judge is given
#                        their log (stalls.log). Not with TOF_SYSTEM_PEER
#   TOF_SYSTEM_OUT       where the results are left: journal.txt, figures,
#                        each simulator's log (sim-*.log: every request and
#                        answer), each judged run (run1.txt, usb-run.txt)
#                        and its verdict (pl011.judge, usb.judge), and
#                        autopkgtest/ (its log and each test's output)
#                        (build-system/out for trixie armhf, out-arm64,
#                        out-bookworm, out-arm64-bookworm; -dep8 added for
#                        the DEP-8 tests alone)
#   TOF_SYSTEM_STAGE     the stage's name in its last line and its failures
#                        (80-system (ARCH, RELEASE); 81 and 83 set their own)
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
. scripts/system/listening.sh
need_packages cmake make g++ qemu-system-arm cpio dpkg-dev util-linux autopkgtest openssh-client \
    socat python3

root=$PWD
stage_started=$SECONDS
arch=${TOF_SYSTEM_ARCH:-armhf}
release=${TOF_SYSTEM_RELEASE:-trixie}
dep8=${TOF_SYSTEM_DEP8:-yes}
peer=${TOF_SYSTEM_PEER:-}
wait_seconds=${TOF_SYSTEM_SECONDS:-10}
smp=${TOF_SYSTEM_SMP:-2}
stall_seed=${TOF_SYSTEM_STALL_SEED:-}
stage=${TOF_SYSTEM_STAGE:-80-system ($arch, $release)}
step=setup
fail() {
    echo "$stage: FAIL $step: $*" >&2
    exit 1
}
case $wait_seconds in '' | *[!0-9]*) fail "TOF_SYSTEM_SECONDS must be a number of seconds" ;; esac
case $release in bookworm | trixie) ;; *) fail "TOF_SYSTEM_RELEASE='$release': bookworm or trixie" ;; esac
case $dep8 in yes | no | only) ;; *) fail "TOF_SYSTEM_DEP8='$dep8': yes, no or only" ;; esac
case $stall_seed in *[!0-9]*) fail "TOF_SYSTEM_STALL_SEED must be a number" ;; esac
[ -z "$stall_seed" ] || [ -z "$peer" ] || fail "TOF_SYSTEM_STALL_SEED needs tof_sim's logs to judge by, not TOF_SYSTEM_PEER"
case $arch in
# armhf: highmem=off, or the armmp kernel cannot claim the PCI host's ECAM
# (above 4 GiB) and sees no PCI device, so no xhci and no USB adapter.
armhf) qemu=qemu-system-arm machine=virt,highmem=off cpu=cortex-a15 out=$root/build-system/out ;;
# arm64: cortex-a53, the core of the Raspberry Pi 3 and Zero 2 W (plain
# ARMv8.0). Under -cpu max the kernel signs its return addresses with pointer
# authentication, and TCG computes QARMA5 in software: the guest takes half
# as long again. max,pauth-impdef=on is about as fast as cortex-a53, but max
# is another CPU with every QEMU release.
arm64) qemu=qemu-system-aarch64 machine=virt cpu=cortex-a53 out=$root/build-system/out-$arch ;;
*) fail "TOF_SYSTEM_ARCH='$arch': no guest for it (armhf or arm64)" ;;
esac
cpu=${TOF_SYSTEM_CPU:-$cpu}
[ "$release" = trixie ] || out+=-$release
dep8_part=${TOF_SYSTEM_DEP8_PART:-all}
case $dep8_part in all | safe | breaking) ;; *) fail "TOF_SYSTEM_DEP8_PART='$dep8_part': all, safe or breaking" ;; esac
[ "$dep8" != only ] || out+=-dep8
[ "$dep8_part" = all ] || out+=-$dep8_part
out=${TOF_SYSTEM_OUT:-$out}
mode=sim
[ -z "$peer" ] || mode=peer

work=$(mktemp -d "${TMPDIR:-/tmp}/tof-system.XXXXXX")
line_pid=
usb_pid=
cable_pid=
plug_pid=
stall_pid=
guest=$work/guest
stop_pid() {  # stop_pid PID: ends a process group this script started
    [ -n "$1" ] || return 0
    kill -TERM -- "-$1" 2>/dev/null || kill -TERM "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}
cleanup() {
    [ ! -d "$guest" ] || scripts/system/guest.sh cleanup --state "$guest" || true
    bash scripts/system/upgrade.sh stop "$work/upgrade" || true
    stop_pid "$stall_pid"
    stop_pid "$plug_pid"
    stop_pid "$cable_pid"
    stop_pid "$usb_pid"
    stop_pid "$line_pid"
    rm -rf "$work"
}
trap cleanup EXIT
# The sensors as tof_sim plays them for the guest: every reading differs
# from the one before; cycle 3 brings a bad CRC from 0x20, cycle 4 a late
# answer from 0x50, cycle 5 an answer to 0x20 as 0x50 gives it (faults: the
# polls of each sensor, which the judge finds in tof_sim's log). The judge
# takes the poll after the late answer for touched (that answer on its
# way) and the poll after that for lenient: the wrong address comes one
# poll later, judged exactly.
# The late answer comes whole, 300 ms late (delay:300): in the 500 ms pause
# after the cycle, where the next cycle's flush drops it. A `late` answer
# sends its first bytes at once, and those raced the poller's flush before
# its request to 0x20: a guest whose UART path jitters by some milliseconds
# (two cores) read them with 0x20's answer now and then. The exact timing of
# late answers is proven on the host's ptys (tests/e2e/scenarios.py).
# --frame-gap: under TCG the guest may stop for some milliseconds inside a
# request (its virtual CPU waits for a host core), longer than the 2 ms after
# which tof_sim drops a partial frame by default: one answer lost (seen on
# two cores, on the PL011 and on the USB adapter).
gap=(--frame-gap 100)
sensors=(--sensor 0x50=step:500:1 --sensor 0x20=step:100:1)
sim_args=("${sensors[@]}" --fault 0x20=ok*2,crc,ok,addr:0x50,ok* --fault 0x50=ok*3,delay:300,ok* "${gap[@]}")
clean_cycles=2
cycles=6
faults="0x20:3=crc 0x50:4=delay:300 0x20:5=addr:0x50"
# The guest polls until its run holds the fault cycles and want_read cycles
# that read both sensors (a guide only: the judge's exact cycles are also
# in the poller's rhythm, with no stall near), or max_cycles. The stalls
# made on purpose touch about every other cycle, and through the adapter
# (QEMU, its tof_sim and socat stalled) more: 2 exact of 12 seen with 8.
want_read=$((clean_cycles + 2)) max_cycles=40
[ -z "$stall_seed" ] || want_read=$((6 * clean_cycles)) max_cycles=60
# The judge's --slack: how much later than the poller's rhythm a request
# may come and its poll still count as untouched. Without stalls made on
# purpose (80, 81 and 83, up to seven guests at once on 15 shared cores),
# the 148 requests judged came 4 ms late at the median, 9 ms at the 90th
# percentile, 18 ms at the 99th, 27 ms at the most: the guest's usleep
# overruns under TCG. A poll taken for touched is only judged less
# strictly, so smaller is the safe side; a stall longer than 20 ms shows.
slack=0.020
# The USB adapter's sensors: values of their own, far from the PL011's.
usb_from_50=4000 usb_from_20=3000
usb_sim_args=(--sensor "0x50=step:$usb_from_50:1" --sensor "0x20=step:$usb_from_20:1" "${gap[@]}")
# The adapter as -device and device_add take it: its chardev is the cable.
ftdi=(driver=usb-serial id=ftdi chardev=ftdichr bus=xhci.0)

# wait_link PATH PID WHAT: waits until the pty link PATH exists.
wait_link() {
    local _
    for _ in $(seq 200); do
        [ -L "$1" ] && return 0
        kill -0 "$2" 2>/dev/null || fail "$3 ended before it made its link $1"
        sleep 0.05
    done
    fail "$3 made no link $1 within 10 s"
}

step=image
t=$SECONDS
if [ -n "${TOF_SYSTEM_IMAGE:-}" ]; then
    image=$TOF_SYSTEM_IMAGE
else
    image=$(bash scripts/system/build-image.sh "$arch" "$release") ||
        fail "scripts/system/build-image.sh $arch $release"
fi
[ -f "$image/rootfs.cpio" ] && [ -f "$image/vmlinuz" ] || fail "no guest image in '$image'"
image_seconds=$((SECONDS - t))
if [ "$arch" = arm64 ]; then
    # QEMU boots an arm64 Image as it is or gzip-compressed (Debian 12's
    # and 13's are plain). An EFI zboot kernel (PE, "zimg") this QEMU would start as a
    # raw Image, and the guest would not boot.
    magic=$(od -An -tx1 -j 56 -N 4 "$image/vmlinuz" | tr -d ' \n')
    gz=$(od -An -tx1 -N 2 "$image/vmlinuz" | tr -d ' \n')
    [ "$magic" = 41524d64 ] || [ "$gz" = 1f8b ] ||
        fail "$image/vmlinuz is neither an arm64 Image nor a gzip-compressed one (qemu-system-aarch64 -kernel)"
fi
echo "guest image: $image ($image_seconds s here; built in $(sed -n 's/^built_seconds=//p' "$image/info") s)"
[ "${TOF_SYSTEM_IMAGE_ONLY:-}" != yes ] || exit 0

step=package
given=TOF_SYSTEM_DEB_${arch^^}
given=${TOF_SYSTEM_DEB:-${!given:-}}
if [ -n "$given" ]; then
    deb=$(realpath "$given")
else
    deb=$(bash scripts/package.sh "$arch" "$root/build-system/pkg-$arch" | tail -n 1) ||
        fail "scripts/package.sh $arch"
fi
[ -f "$deb" ] || fail "no package at '$deb'"
[ "$(dpkg-deb -f "$deb" Package)" = tof-poll ] && [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] ||
    fail "$deb is not tof-poll for $arch"
version=$(dpkg-deb -f "$deb" Version)
echo "package: ${deb#"$root"/} ($version)"

# The results, the simulators' logs among them (each request and answer:
# what the guest sent when an answer went missing).
mkdir -p "$out"
rm -rf "${out:?}"/*
mkdir -p "$work/tof"
if [ "$mode" = sim ]; then
    step=host-build
    hbuild=$root/build-demo
    demo_build || fail "host build of tof_sim"
    sim=$hbuild/sim/tof_sim
fi

# start_line NAME ARGS...: tof_sim (with ARGS) or the peer on a new pty link;
# sets link.
start_line() {
    stop_pid "$line_pid"
    line_pid=
    local name=$1
    shift
    link=$work/line-$name/serial0
    mkdir -p "${link%/*}"
    if [ "$mode" = peer ]; then
        echo "peer: ${peer//\{link\}/$link}"
        setsid bash -c "${peer//\{link\}/$link}" >>"$out/peer-$name.log" 2>&1 &
        line_pid=$!
        wait_link "$link" "$line_pid" "the peer"
    else
        setsid "$sim" --link "$link" "$@" --log "$out/sim-$name.log" >/dev/null &
        line_pid=$!
        wait_link "$link" "$line_pid" tof_sim
    fi
}
# judge_run NAME RUN SIM_LOG PIDS FAULTS: the guest's run RUN (a journal
# entry a line, in the results) judged against its line's tof_sim's log
# (scripts/soc/check-readings.py, with tests/e2e/judge.py): every line what
# the simulator's answers make, or a reading a stall cost; clean_cycles
# exact cycles untouched; each of FAULTS (ADDR:POLL=KIND) applied, and its
# own line where nothing else touched its poll. Only the stalls of PIDS
# count for this line. A failure lands in judged.
judge_run() {
    local name=$1 run=$2 log=$3 pids=$4 args p f
    if [ ! -s "$out/$run" ]; then
        # The checks failed before it: they say why.
        grep -q '^tof-check: DONE' "$work/checks.log" && judged+=("$name: the guest left no $run")
        return 0
    fi
    sed 's/$/\r/' "$out/$run" >"$out/$name.out"
    args=(--log "$out/$log" --output "$out/$name.out" --clean "$clean_cycles" --slack "$slack")
    if [ -n "$stall_seed" ]; then
        args+=(--stalls "$out/stalls.log")
        for p in $pids; do args+=(--pid "$p"); done
    fi
    for f in $5; do args+=(--fault "$f"); done
    if /usr/bin/python3 scripts/soc/check-readings.py "${args[@]}" >"$out/$name.judge"; then
        grep -v '^  ' "$out/$name.judge" | sed "s/^/$name: /"
    else
        head -n 24 "$out/$name.judge" | sed "s/^/$name | /" >&2
        [ "$(wc -l <"$out/$name.judge")" -le 24 ] ||
            echo "$name | ... $(($(wc -l <"$out/$name.judge") - 24)) lines more in $out/$name.judge" >&2
        judged+=("$name: the lines are not what tof_sim's answers make, or too few exact")
    fi
}
guest_opts=(--image "$image" --state "$guest" --arch "$arch" --machine "$machine" --cpu "$cpu" --smp "$smp")
gssh() {
    ssh -q -o BatchMode=yes -o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no \
        -i "$guest/ssh-key" -p "$(cat "$guest/ssh-port")" root@127.0.0.1 "$@"
}

if [ "$dep8" != only ]; then
    # --- 1. The host's side: the exact readings and faults, the port's loss and
    # return, over ssh in a guest of its own.
    step=host-side
    cp "$deb" "$work/tof/"
    install -m 0755 scripts/system/guest-checks.sh "$work/tof/check"
    install -m 0644 scripts/system/guest-lib.sh "$work/tof/lib"
    install -m 0644 scripts/system/guest-usb.sh "$work/tof/usb"
    # The MQTT bridge's package, built beside tof-poll's (scripts/package.sh).
    mqtt_deb=${deb%/*}/tof-poll-mqtt_${version}_$arch.deb
    [ -f "$mqtt_deb" ] || fail "no ${mqtt_deb##*/} beside ${deb##*/}"
    cp "$mqtt_deb" "$work/tof/"
    install -m 0644 scripts/system/guest-mqtt.sh "$work/tof/mqtt"
    # The arm64 guest also runs the armhf bridge, as a Pi 4 or 5 runs 32-bit
    # Raspberry Pi OS on its 64-bit kernel (guest-mqtt-compat.sh): the static
    # tof_mqtt of the armhf package beside TOF_SYSTEM_DEB_ARMHF, or built here.
    armhf_mqtt=
    if [ "$arch" = arm64 ]; then
        if [ -n "${TOF_SYSTEM_DEB_ARMHF:-}" ]; then
            armhf_deb=$(realpath "$TOF_SYSTEM_DEB_ARMHF")
        else
            armhf_deb=$(bash scripts/package.sh armhf "$root/build-system/pkg-armhf" | tail -n 1) ||
                fail "scripts/package.sh armhf"
        fi
        armhf_mqtt_deb=${armhf_deb%/*}/tof-poll-mqtt_${version}_armhf.deb
        [ -f "$armhf_mqtt_deb" ] || fail "no ${armhf_mqtt_deb##*/} beside ${armhf_deb##*/}"
        armhf_mqtt=tof_mqtt-armhf
        dpkg-deb --fsys-tarfile "$armhf_mqtt_deb" | tar -xOf - ./usr/bin/tof_mqtt >"$work/tof/$armhf_mqtt" ||
            fail "no usr/bin/tof_mqtt in ${armhf_mqtt_deb##*/}"
        chmod 0755 "$work/tof/$armhf_mqtt"
        install -m 0644 scripts/system/guest-mqtt-compat.sh "$work/tof/mqtt-compat"
    fi
    cat >"$work/tof/config" <<EOF
MODE=$mode
WAIT_SECONDS=$wait_seconds
DEB=${deb##*/}
MQTT_DEB=${mqtt_deb##*/}
ARMHF_MQTT=$armhf_mqtt
CYCLES=$cycles
WANT_READ=$want_read
MAX_CYCLES=$max_cycles
EOF
    # The USB adapter's line: a pty as for the PL011, and socat as the cable
    # between it and the adapter's chardev. QEMU connects to socat at its start,
    # so the adapter is plugged in from power-on: usb-serial (always-plugged=off)
    # is plugged while its chardev is connected, and a cable that breaks pulls it
    # out.
    usb_link=$work/usb/serial0
    mkdir "$work/usb"
    if [ "$mode" = peer ]; then
        setsid bash -c "${peer//\{link\}/$usb_link}" >"$out/peer-usb.log" 2>&1 &
        usb_pid=$!
        wait_link "$usb_link" "$usb_pid" "the peer (USB)"
    else
        setsid "$sim" --link "$usb_link" "${usb_sim_args[@]}" --log "$out/sim-usb.log" >/dev/null &
        usb_pid=$!
        wait_link "$usb_link" "$usb_pid" "tof_sim (USB)"
    fi
    setsid socat "UNIX-LISTEN:$work/ftdi.sock" "OPEN:$usb_link,rawer" >"$work/cable.log" 2>&1 &
    cable_pid=$!
    # QEMU's chardev connects once, at its start: socat must listen by then.
    why=$(wait_listening "$work/ftdi.sock" "$cable_pid" "socat (the USB cable)") ||
        fail "$why: $(cat "$work/cable.log")"
    usb_qemu=(-device qemu-xhci,id=xhci -chardev "socket,id=ftdichr,path=$work/ftdi.sock"
        -device "$(IFS=,; echo "${ftdi[*]}")"
        -chardev "socket,id=usbctl,path=$work/usbctl.sock,server=on,wait=off"
        -device virtserialport,chardev=usbctl,name=tof.usb -qmp "unix:$work/qmp.sock,server=on,wait=off")
    usb_opts=()
    for a in "${usb_qemu[@]}"; do usb_opts+=(--qemu-arg "$a"); done
    # The live upgrade from 1.0.0 through the signed apt repository, in this
    # guest after the checks (Debian 13 armhf): scripts/system/upgrade.sh.
    upgrade=no
    if [ "$arch-$release-$mode" = armhf-trixie-sim ]; then
        upgrade=yes
        fwd=$(bash scripts/system/upgrade.sh serve "$work/upgrade" "${deb%/*}") || fail "scripts/system/upgrade.sh serve"
        usb_opts+=(--guestfwd "$fwd")
    fi
    start_line faults "${sim_args[@]}"
    t=$SECONDS
    scripts/system/guest.sh open "${guest_opts[@]}" "${usb_opts[@]}" --line "$link" >/dev/null ||
        fail "the guest did not boot (scripts/system/guest.sh open)"
    # The host's hand on the adapter: device_del and device_add at the guest's request.
    setsid /usr/bin/python3 scripts/system/usb-plug.py "$work/qmp.sock" "$work/usbctl.sock" "${ftdi[@]}" \
        >"$work/usb-plug.log" 2>&1 &
    plug_pid=$!
    echo "guest: $qemu -M $machine -cpu $cpu -smp $smp, ssh on 127.0.0.1:$(cat "$guest/ssh-port") after $((SECONDS - t)) s"
    tar -C "$work" -cf - tof | gssh 'tar -C / -xf -' || fail "copying the checks into the guest"
    if [ -n "$stall_seed" ]; then
        # Stalls made on purpose, of the guest and of every process on the
        # host's side of its lines, while the checks run.
        stalled=("$(cat "$guest/qemu.pid")" "$line_pid" "$usb_pid" "$cable_pid")
        stall_args=()
        for p in "${stalled[@]}"; do stall_args+=(--pid "$p"); done
        /usr/bin/python3 tests/e2e/stall.py --seed "$stall_seed" --log "$out/stalls.log" "${stall_args[@]}" &
        stall_pid=$!
    fi
    checks_rc=0
    gssh /tof/check </dev/null | tee "$work/checks.log" || checks_rc=$?
    stop_pid "$stall_pid"
    stall_pid=
    [ -z "$stall_seed" ] ||
        echo "stalls (seed $stall_seed): $(wc -l <"$out/stalls.log") of QEMU, the tof_sims and socat (${stalled[*]})"
    gssh 'tar -C /tof-out -cf - .' </dev/null | tar -C "$out" -xf - || true
    judged=()
    [ "$mode" = peer ] || {
        judge_run pl011 run1.txt sim-faults.log "${stalled[0]:-} ${stalled[1]:-}" "$faults"
        judge_run usb usb-run.txt sim-usb.log "${stalled[0]:-} ${stalled[2]:-} ${stalled[3]:-}" ""
    }
    upgrade_rc=0
    [ "$upgrade" = no ] || [ "$checks_rc" -ne 0 ] || [ ${#judged[@]} -gt 0 ] ||
        bash scripts/system/upgrade.sh run "$work/upgrade" "$guest" "$out/upgrade" | tee "$work/upgrade.log" ||
        upgrade_rc=$?
    scripts/system/guest.sh cleanup --state "$guest"
    stop_pid "$plug_pid"
    stop_pid "$cable_pid"
    stop_pid "$usb_pid"
    plug_pid='' cable_pid='' usb_pid=''
    cp "$work/usb-plug.log" "$work/cable.log" "$out/"
    [ "$checks_rc" -eq 0 ] && grep -q '^tof-check: DONE' "$work/checks.log" ||
        fail "$(grep -m1 '^tof-check: FAIL' "$work/checks.log" || echo "the checks did not finish") (results: ${out#"$root"/}/)"
    [ ${#judged[@]} -eq 0 ] || { step=readings; fail "${judged[*]} (the judge above; results: ${out#"$root"/}/)"; }
    [ "$upgrade_rc" -eq 0 ] ||
        fail "$(grep -m1 '^upgrade: FAIL' "$work/upgrade.log" || echo "the upgrade did not finish") (results: ${out#"$root"/}/upgrade/)"
    host_seconds=$((SECONDS - t))
fi

# finish: the figures and times, and the stage's last line.
finish() {
    local first
    if [ "$dep8" != only ]; then
        first=$(sed -n 's/^start_to_first_reading=//p' "$out/figures" 2>/dev/null || true)
        [ -z "$first" ] || echo "systemctl start to the first reading: $first s"
        figure() { sed -n "s/^$1=//p" "$out/figures"; }
        echo "USB adapter: device_del to the service stopped: $(figure usb_del_to_stopped) s;" \
            "to the program run by hand ended: $(figure usb_del_to_ended) s"
        echo "USB adapter: device_add to the first reading: $(figure usb_add_to_first_reading) s" \
            "(after the run by hand: $(figure usb_add_again_to_first_reading) s)"
    fi
    echo "host-side checks: ${host_seconds:-not run}${host_seconds:+ s}; DEP-8 tests: ${dep8_seconds:-not run}${dep8_seconds:+ s};" \
        "image: $image_seconds s; stage: $((SECONDS - stage_started)) s"
    if [ "$dep8" = only ]; then
        echo "results: ${out#"$root"/}/ (sim-dep8.log, autopkgtest/)"
    else
        echo "results: ${out#"$root"/}/ (journal.txt, sim-*.log, autopkgtest/)"
    fi
    echo "$stage: ok"
}
if [ "$dep8" = no ]; then
    echo "DEP-8 tests: not run (TOF_SYSTEM_DEP8=no)"
    finish
    exit 0
fi

# --- 2. The DEP-8 tests, by autopkgtest, in a guest booted for them.
step=dep8
# Only debian/tests: the whole tree or a .dsc would need dpkg-dev in the guest.
mkdir -p "$work/src/debian" "$work/tmp"
cp -r debian/tests "$work/src/debian/"
# The tests that may run on a board in service (no breaks-testbed) run twice
# in one guest: as autopkgtest's own tests, from the state a first install
# leaves (disabled, stopped), then in one more stanza from enabled and
# running. tof-state checks that each round leaves the version and the
# service's state as found. The others run last (their revert would boot
# the guest again). (Each stanza costs autopkgtest's dependency check, about
# 30 s in the guest, so the second round is one.)
tests=$work/src/debian/tests
cat >"$tests/tof-state" <<'EOF'
#!/bin/sh
# tof-state is STATE | enable: checks the package's version and the
# service's state against STATE, or enables and starts the service.
set -eu
state() { echo "version $(dpkg-query -W -f='${Version}' tof-poll), $(systemctl is-enabled tof-poll || true), $(systemctl is-active tof-poll || true)"; }
case $1 in
is)
    now=$(state)
    [ "$now" = "$2" ] || { echo "tof-state: FAIL: want $2, found $now" >&2; exit 1; }
    echo "tof-state: $now" ;;
enable) systemctl enable --now tof-poll 2>&1 ;;
esac
EOF
chmod 0755 "$tests/tof-state"
# stanzas safe|breaking: the control file's test stanzas of that kind.
stanzas() {
    awk -v RS= -v ORS='\n\n' -v want="$1" '/(^|\n)Tests:/ {
        b = ($0 ~ /\nRestrictions:[^\n]*breaks-testbed/); if ((want == "breaking") == b) print}' debian/tests/control
}
round=
for n in $(stanzas safe | sed -n 's/^Tests: *//p'); do
    # With a peer, readings may skip (77), as in the first round.
    if [ "$mode" = sim ]; then round+=" && debian/tests/$n"; else round+=" && { debian/tests/$n || [ \$? -eq 77 ]; }"; fi
done
{
    if [ "$dep8_part" != breaking ]; then
        stanzas safe
        printf 'Test-Command: %s%s && %s\nDepends: tof-poll\nRestrictions: needs-root, isolation-machine\n\n' \
            "debian/tests/tof-state is 'version $version, disabled, inactive' && debian/tests/tof-state enable" \
            "$round" "debian/tests/tof-state is 'version $version, enabled, active'"
    fi
    if [ "$dep8_part" = all ]; then
        stanzas breaking
    elif [ "$dep8_part" = breaking ]; then
        # In a guest of their own, from the state the rounds leave: the
        # service enabled and running.
        for n in $(stanzas breaking | sed -n 's/^Tests: *//p'); do
            printf 'Test-Command: %s && debian/tests/%s\nDepends: tof-poll\nRestrictions: %s\n\n' \
                "debian/tests/tof-state is 'version $version, disabled, inactive' && debian/tests/tof-state enable" \
                "$n" "$(stanzas breaking | awk -v t="$n" -v RS= '$0 ~ "Tests: *" t "\n" {
                    sub(/.*\nRestrictions: */, ""); sub(/\n.*/, ""); print}')"
        done
    fi
} >"$tests/control"
if [ "$mode" = sim ]; then start_line dep8 "${sensors[@]}" "${gap[@]}"; else start_line dep8; fi
dropin=/run/systemd/system/tof-poll.service.d
t=$SECONDS
rc=0
TMPDIR=$work/tmp autopkgtest -o "$out/autopkgtest" \
    --setup-commands="mkdir -p $dropin && printf '[Service]\nRestartSec=1s\n' >$dropin/50-test.conf && systemctl daemon-reload" \
    "$work/src" "$deb" -- ssh -s "$root/scripts/system/guest.sh" -- "${guest_opts[@]}" --line "$link" \
    >"$work/autopkgtest.log" 2>&1 || rc=$?
dep8_seconds=$((SECONDS - t))
summary=$out/autopkgtest/summary
[ -f "$summary" ] || { tail -n 40 "$work/autopkgtest.log" >&2; fail "autopkgtest wrote no summary (status $rc)"; }
grep -h '^[a-z]*: ' "$out/autopkgtest/"*-stdout 2>/dev/null | sed 's/^/  /' || true
sed 's/^/  autopkgtest: /' "$summary"
allowed='PASS'
[ "$mode" = sim ] || allowed='PASS|SKIP'
# command1: the second round above.
bad=$(grep -Ev "^[a-z0-9]+ +($allowed)( |\$)" "$summary" || true)
[ -z "$bad" ] && [ -s "$summary" ] || fail "$(head -n 1 <<<"$bad") (autopkgtest status $rc; log: ${out#"$root"/}/autopkgtest/log)"
# 0: all passed; 2: some skipped (with a peer only, as checked above).
case $rc in 0 | 2) ;; *) fail "autopkgtest exited with $rc (log: ${out#"$root"/}/autopkgtest/log)" ;; esac

finish
