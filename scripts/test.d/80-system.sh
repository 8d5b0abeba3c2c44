#!/usr/bin/env bash
# The package on a booted Debian 12 system of its architecture: armhf (the
# default) under qemu-system-arm with Debian's armmp kernel, or arm64 under
# qemu-system-aarch64 with its arm64 kernel; both -M virt, TCG, systemd as
# PID 1. The guest's PL011 UART (ttyAMA0, /dev/serial0 by a udev rule) is
# connected to tof_sim on the host; so is QEMU's FTDI USB adapter (usb-serial
# on qemu-xhci), through a second tof_sim. Inside, scripts/system/guest-checks.sh
# installs the package with apt-get, enables the service and checks it live:
# user and groups, the exact readings, faults over the real UART driver, a
# setup failure and the start limit, the port's loss and return, the USB
# adapter's real unplug and return (scripts/system/guest-usb.sh; the host
# pulls it out over QMP, scripts/system/usb-plug.py), an upgrade, removal and
# purge, and the sandbox's exposure (systemd-analyze security).
#
#   bash scripts/test.d/80-system.sh
#   TOF_SYSTEM_ARCH=arm64 bash scripts/test.d/80-system.sh
#
# The guest image is built once per architecture and cached
# (scripts/system/build-image.sh). The package comes from scripts/package.sh
# unless TOF_SYSTEM_DEB names one. Settings, from the environment:
#
#   TOF_SYSTEM_ARCH      the guest's and the package's architecture: armhf
#                        (the default) or arm64
#   TOF_SYSTEM_CPU       QEMU's -cpu (armhf: cortex-a15; arm64: cortex-a53)
#   TOF_SYSTEM_PEER='CMD ... {link} ...'  another Modbus slave in place of
#                        tof_sim, run on the host twice (the PL011's line and
#                        the USB adapter's); {link} is the path where it must
#                        create its pty link. The checks that need tof_sim
#                        (3, 4, the exact values through the adapter) are
#                        skipped.
#   TOF_SYSTEM_SECONDS   how long it polls the peer before the other checks (10)
#   TOF_SYSTEM_IMAGE     a guest image folder to use instead of the cached one
#   TOF_SYSTEM_OUT       where journal.txt (journalctl -u tof-poll) and
#                        security.txt (systemd-analyze security) are left
#                        (build-system/out for armhf, build-system/out-arm64)
#   TOF_SYSTEM_STAGE     the stage's name in its last line and its failures
#                        (80-system (ARCH); 81-system-arm64.sh sets its own)
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
need_packages cmake make g++ qemu-system-arm cpio dpkg-dev util-linux socat python3

root=$PWD
stage_started=$SECONDS
arch=${TOF_SYSTEM_ARCH:-armhf}
peer=${TOF_SYSTEM_PEER:-}
wait_seconds=${TOF_SYSTEM_SECONDS:-10}
guest_timeout=${TOF_SYSTEM_TIMEOUT:-900}
smp=${TOF_SYSTEM_SMP:-2}
stage=${TOF_SYSTEM_STAGE:-80-system ($arch)}
step=setup
fail() {
    echo "$stage: FAIL $step: $*" >&2
    exit 1
}
case $wait_seconds in '' | *[!0-9]*) fail "TOF_SYSTEM_SECONDS must be a number of seconds" ;; esac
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
out=${TOF_SYSTEM_OUT:-$out}
mode=sim
[ -z "$peer" ] || mode=peer

work=$(mktemp -d "${TMPDIR:-/tmp}/tof-system.XXXXXX")
qemu_pid=
line_pid=
usb_pid=
cable_pid=
plug_pid=
stop_pid() {  # stop_pid PID: ends a process group this script started
    [ -n "$1" ] || return 0
    kill -TERM -- "-$1" 2>/dev/null || kill -TERM "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}
cleanup() {
    stop_pid "$qemu_pid"
    stop_pid "$plug_pid"
    stop_pid "$cable_pid"
    stop_pid "$line_pid"
    stop_pid "$usb_pid"
    rm -rf "$work"
}
trap cleanup EXIT

# The sensors as tof_sim plays them, here and for the guest: every reading
# differs from the one before; cycle 3 brings a bad CRC from 0x20, cycle 4 a
# late answer from 0x50, and the cycles after show what it leaves behind.
sim_args=(--sensor 0x50=step:500:1 --sensor 0x20=step:100:1
    --fault 0x20=ok*2,crc,ok* --fault 0x50=ok*3,late,ok*)
clean_cycles=2
cycles=6
# The USB adapter's sensors: values of their own, far from the PL011's.
usb_from_50=4000 usb_from_20=3000
usb_sim_args=(--sensor "0x50=step:$usb_from_50:1" --sensor "0x20=step:$usb_from_20:1")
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
    image=$(bash scripts/system/build-image.sh "$arch") || fail "scripts/system/build-image.sh $arch"
fi
[ -f "$image/rootfs.cpio" ] && [ -f "$image/vmlinuz" ] || fail "no guest image in '$image'"
image_seconds=$((SECONDS - t))
if [ "$arch" = arm64 ]; then
    # QEMU boots an arm64 Image as it is or gzip-compressed (Debian 12's is
    # plain). An EFI zboot kernel (PE, "zimg") this QEMU would start as a
    # raw Image, and the guest would not boot.
    magic=$(od -An -tx1 -j 56 -N 4 "$image/vmlinuz" | tr -d ' \n')
    gz=$(od -An -tx1 -N 2 "$image/vmlinuz" | tr -d ' \n')
    [ "$magic" = 41524d64 ] || [ "$gz" = 1f8b ] ||
        fail "$image/vmlinuz is neither an arm64 Image nor a gzip-compressed one (qemu-system-aarch64 -kernel)"
fi
echo "guest image: $image ($image_seconds s here; built in $(sed -n 's/^built_seconds=//p' "$image/info") s)"

step=package
if [ -n "${TOF_SYSTEM_DEB:-}" ]; then
    deb=$(realpath "$TOF_SYSTEM_DEB")
else
    deb=$(bash scripts/package.sh "$arch" "$root/build-system/pkg" | tail -n 1) ||
        fail "scripts/package.sh $arch"
fi
[ -f "$deb" ] || fail "no package at '$deb'"
[ "$(dpkg-deb -f "$deb" Package)" = tof-poll ] && [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] ||
    fail "$deb is not tof-poll for $arch"
version=$(dpkg-deb -f "$deb" Version)
echo "package: ${deb#"$root"/} ($version)"

# The upgrade: the same package with a higher version, and a binary that
# differs (a marker after the ELF data), so that the guest can tell which
# one runs.
step=upgrade-package
upgrade_version="$version+upgrade1"
dpkg --compare-versions "$upgrade_version" gt "$version" || fail "$upgrade_version is not higher than $version"
mkdir "$work/up"
dpkg-deb -R "$deb" "$work/up/tree"
sed -i "s/^Version: .*/Version: $upgrade_version/" "$work/up/tree/DEBIAN/control"
printf 'tof-poll upgrade test %s\n' "$upgrade_version" >>"$work/up/tree/usr/bin/tof_poll"
if [ -f "$work/up/tree/DEBIAN/md5sums" ]; then
    (cd "$work/up/tree" && find usr lib -type f -print0 | sort -z | xargs -0 md5sum >DEBIAN/md5sums)
fi
upgrade_sha=$(sha256sum <"$work/up/tree/usr/bin/tof_poll" | cut -d' ' -f1)
upgrade_deb=tof-poll_${upgrade_version}_$arch.deb
dpkg-deb --root-owner-group -b "$work/up/tree" "$work/up/$upgrade_deb" >/dev/null ||
    fail "dpkg-deb -b of the upgrade"

mkdir -p "$work/overlay/tof"
if [ "$mode" = sim ]; then
    # The host's own run against the same simulated sensors: the guest must
    # print the same lines over the PL011 driver.
    step=host-run
    hbuild=$root/build-demo
    { cmake --preset demo >/dev/null && cmake --build --preset demo -j"$(jobs)" >/dev/null; } ||
        fail "host build of tof_sim"
    sim=$hbuild/sim/tof_sim
    mkdir "$work/ref"
    setsid "$sim" --link "$work/ref/serial0" "${sim_args[@]}" --log "$work/ref/sim.log" >/dev/null &
    line_pid=$!
    wait_link "$work/ref/serial0" "$line_pid" tof_sim
    (cd "$work/ref" && timeout -s TERM $((cycles + 3)) "$hbuild/app/tof_poll_sim" </dev/null \
        >"$work/ref/out" 2>/dev/null) || true
    stop_pid "$line_pid"
    line_pid=
    tr -d '\r' <"$work/ref/out" | awk -v n="$cycles" '{print} /^$/ && ++c == n {exit}' \
        >"$work/overlay/tof/expected.txt"
    [ "$(grep -c '^$' "$work/overlay/tof/expected.txt")" -eq "$cycles" ] ||
        fail "the host's run printed fewer than $cycles cycles: $(head -c 300 "$work/ref/out")"
    # Its first cycles are the simulated distances exactly.
    want=$(echo ok; for i in $(seq 0 $((clean_cycles - 1))); do
        printf 'Tof id:0x50 dist:%dmm\nTof id:0x20 dist:%dmm\n\n' $((500 + i)) $((100 + i))
    done)
    [ "$(head -n $((1 + 3 * clean_cycles)) "$work/overlay/tof/expected.txt")" = "$want" ] ||
        fail "the host's run does not start with the simulated distances: $(head -n 7 "$work/overlay/tof/expected.txt" | tr '\n' '|')"
fi

# What the guest gets on top of the image: the packages, the checks, the
# udev rule for /dev/serial0, the checks' unit, and no getty on the line or
# on the control channel.
step=overlay
ov=$work/overlay
cp "$deb" "$ov/tof/${deb##*/}"
cp "$work/up/$upgrade_deb" "$ov/tof/"
install -m 0755 scripts/system/guest-checks.sh "$ov/tof/check"
install -m 0644 scripts/system/guest-usb.sh "$ov/tof/usb"
cat >"$ov/tof/config" <<EOF
MODE=$mode
WAIT_SECONDS=$wait_seconds
DEB=${deb##*/}
DEB_UPGRADE=$upgrade_deb
UPGRADE_VERSION=$upgrade_version
UPGRADE_SHA256=$upgrade_sha
CYCLES=$cycles
CLEAN_CYCLES=$clean_cycles
USB_FROM_50=$usb_from_50
USB_FROM_20=$usb_from_20
EOF
mkdir -p "$ov/etc/udev/rules.d" "$ov/etc/systemd/system/multi-user.target.wants"
# As Raspberry Pi OS names its primary UART.
echo 'KERNEL=="ttyAMA0", SYMLINK+="serial0"' >"$ov/etc/udev/rules.d/90-tof-serial0.rules"
cat >"$ov/etc/systemd/system/tof-check.service" <<'EOF'
[Unit]
Description=Booted-system checks of tof-poll
Requires=dev-hvc0.device dev-vda.device
After=dev-hvc0.device dev-vda.device systemd-udevd.service

[Service]
Type=oneshot
ExecStartPre=/bin/udevadm settle
ExecStart=/tof/check
TimeoutStartSec=infinity
EOF
ln -s ../tof-check.service "$ov/etc/systemd/system/multi-user.target.wants/tof-check.service"
for unit in serial-getty@ttyAMA0.service serial-getty@hvc0.service getty@tty1.service \
    console-getty.service apt-daily.timer apt-daily-upgrade.timer apt-daily.service \
    apt-daily-upgrade.service dpkg-db-backup.timer; do
    ln -s /dev/null "$ov/etc/systemd/system/$unit"
done
chmod -R u=rwX,go=rX "$ov"
(cd "$ov" && find . -mindepth 1 -print0 | cpio --null -o -H newc -R 0:0 --quiet) >"$work/overlay.cpio"
cat "$image/rootfs.cpio" "$work/overlay.cpio" >"$work/boot.cpio"

# The line: tof_sim or the peer makes a pty; QEMU's PL011 opens its link.
step=line
link=$work/line/serial0
mkdir "$work/line"
if [ "$mode" = peer ]; then
    echo "peer: ${peer//\{link\}/$link}"
    setsid bash -c "${peer//\{link\}/$link}" >"$work/peer.log" 2>&1 &
    line_pid=$!
    wait_link "$link" "$line_pid" "the peer"
else
    setsid "$sim" --link "$link" "${sim_args[@]}" --log "$work/sim.log" >/dev/null &
    line_pid=$!
    wait_link "$link" "$line_pid" tof_sim
fi
# The USB adapter's line: a pty as for the PL011, and socat as the cable
# between it and the adapter's chardev. QEMU connects to socat at its start,
# so the adapter is plugged in from power-on: usb-serial (always-plugged=off)
# is plugged while its chardev is connected, and a cable that breaks pulls it
# out.
usb_link=$work/usb/serial0
mkdir "$work/usb"
if [ "$mode" = peer ]; then
    setsid bash -c "${peer//\{link\}/$usb_link}" >"$work/peer-usb.log" 2>&1 &
    usb_pid=$!
    wait_link "$usb_link" "$usb_pid" "the peer (USB)"
else
    setsid "$sim" --link "$usb_link" "${usb_sim_args[@]}" --log "$work/sim-usb.log" >/dev/null &
    usb_pid=$!
    wait_link "$usb_link" "$usb_pid" "tof_sim (USB)"
fi
setsid socat "UNIX-LISTEN:$work/ftdi.sock" "OPEN:$usb_link,rawer" >"$work/cable.log" 2>&1 &
cable_pid=$!
for _ in $(seq 200); do [ -S "$work/ftdi.sock" ] && break; sleep 0.05; done
[ -S "$work/ftdi.sock" ] || fail "socat made no socket $work/ftdi.sock: $(cat "$work/cable.log")"

step=boot
truncate -s 64M "$work/results.raw"
boot_started=$SECONDS
echo "guest: $qemu -M $machine -cpu $cpu -smp $smp"
setsid "$qemu" -M "$machine" -cpu "$cpu" -smp "$smp" -m 1024 -nic none \
    -display none -monitor none -parallel none -no-reboot \
    -kernel "$image/vmlinuz" -initrd "$work/boot.cpio" \
    -append "console=hvc0 rdinit=/sbin/init panic=-1 systemd.show_status=error" \
    -chardev "serial,id=line,path=$link" -serial chardev:line \
    -device virtio-serial-device -chardev "file,id=con,path=$work/console.log" \
    -device virtconsole,chardev=con \
    -chardev "socket,id=usbctl,path=$work/usbctl.sock,server=on,wait=off" \
    -device virtserialport,chardev=usbctl,name=tof.usb \
    -device qemu-xhci,id=xhci -chardev "socket,id=ftdichr,path=$work/ftdi.sock" \
    -device "$(IFS=,; echo "${ftdi[*]}")" -qmp "unix:$work/qmp.sock,server=on,wait=off" \
    -device virtio-rng-device \
    -drive "file=$work/results.raw,format=raw,if=none,id=results" -device virtio-blk-device,drive=results \
    >"$work/qemu.log" 2>&1 &
qemu_pid=$!
# The host's hand on the adapter: device_del and device_add at the guest's request.
setsid /usr/bin/python3 scripts/system/usb-plug.py "$work/qmp.sock" "$work/usbctl.sock" "${ftdi[@]}" \
    >"$work/usb-plug.log" 2>&1 &
plug_pid=$!
touch "$work/console.log"
# The guest's report, as it comes.
tail -n +1 -F --pid="$qemu_pid" "$work/console.log" 2>/dev/null | tr -d '\r' |
    grep --line-buffered -o 'tof-check: .*\|  | .*' &
report_pid=$!
deadline=$((SECONDS + guest_timeout))
while kill -0 "$qemu_pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 1; done
if kill -0 "$qemu_pid" 2>/dev/null; then
    stop_pid "$qemu_pid"
    qemu_pid=
    tail -n 40 "$work/console.log" >&2
    fail "the guest did not finish within $guest_timeout s (console above)"
fi
wait "$qemu_pid" || true
qemu_pid=
wait "$report_pid" 2>/dev/null || true
stop_pid "$plug_pid"
plug_pid=
guest_seconds=$((SECONDS - boot_started))
grep -q 'tof-check: ' "$work/console.log" || {
    tail -n 40 "$work/console.log" >&2
    cat "$work/qemu.log" >&2
    fail "the guest never reported (console above)"
}

step=results
mkdir -p "$work/results" "$out"
tar -xf "$work/results.raw" -C "$work/results" 2>/dev/null || fail "the guest wrote no results"
cp "$work/console.log" "$work/results/"
if [ "$mode" = sim ]; then cp "$work/sim.log" "$work/sim-usb.log" "$work/results/"; else cp "$work/peer.log" "$work/peer-usb.log" "$work/results/"; fi
cp "$work/usb-plug.log" "$work/cable.log" "$work/results/"
cp -r "$work/results/." "$out/"
status=$(cat "$work/results/status" 2>/dev/null || echo "no status")
if [ "$status" != ok ]; then
    step=${status#FAIL }
    step=${step%%:*}
    fail "${status#*: } (guest log: ${out#"$root"/}/)"
fi
exposure=$(sed -n 's/^exposure=//p' "$work/results/figures")
first=$(sed -n 's/^start_to_first_reading=//p' "$work/results/figures")
echo "live exposure (systemd-analyze security): $exposure"
[ -z "$first" ] || echo "systemctl start to the first reading: $first s"
figure() { sed -n "s/^$1=//p" "$work/results/figures"; }
echo "USB adapter: device_del to the service stopped: $(figure usb_del_to_stopped) s;" \
    "to the program run by hand ended: $(figure usb_del_to_ended) s"
echo "USB adapter: device_add to the first reading: $(figure usb_add_to_first_reading) s" \
    "(after the run by hand: $(figure usb_add_again_to_first_reading) s)"
echo "guest: $guest_seconds s from boot to power-off; image: $image_seconds s; stage: $((SECONDS - stage_started)) s"
echo "results: ${out#"$root"/}/ (journal.txt, security.txt)"
echo "$stage: ok"
