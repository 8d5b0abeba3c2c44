#!/usr/bin/env bash
# Boots the booted-system stage's guest and gives an ssh login to it: a
# setup script of autopkgtest-virt-ssh (its open, cleanup, revert and
# debug-failure commands), used by scripts/test.d/80-system.sh:
#
#   autopkgtest ... -- ssh -s "$PWD/scripts/system/guest.sh" -- \
#       --image DIR --state DIR --line PTY [--arch ARCH] [--machine M] [--cpu CPU]
#       [--smp N] [--mem MB] [--qemu-arg ARG]... [--guestfwd RULE]
#   scripts/system/guest.sh open|cleanup|revert|debug-failure OPTIONS
#
# The guest is the cached image (scripts/system/build-image.sh) under QEMU,
# TCG, -M virt, with what each boot adds: root's ssh key, /dev/serial0 for
# the PL011 (ttyAMA0, as Raspberry Pi OS names its UART) and no getty, apt
# timers or MQTT broker. The PL011 is wired to the pty at PTY (the sensors' side, made by
# the caller); the kernel console is a virtio console written to
# STATE/console.log. Each --qemu-arg is one more argument of QEMU's (the
# stage's USB adapter, its QMP socket). ssh reaches the guest through QEMU's user network,
# restrict=on (no way out), forwarded from a free port on 127.0.0.1 only;
# each --guestfwd RULE (QEMU's guestfwd=, e.g. tcp:10.0.2.100:80-cmd:CMD) is
# one more way to the host that the guest may take.
#
# The guest runs from its initramfs: revert boots it again from the same
# image, so each revert is a pristine system. `open` prints the login for
# virt-ssh (login, hostname, port, identity, capabilities) on standard output;
# STATE/ssh-port and STATE/ssh-key hold the same for other callers.
set -euo pipefail
# shellcheck source=listening.sh
. "$(dirname "${BASH_SOURCE[0]}")/listening.sh"
cmd=${1:-}
shift || true
image='' state='' line='' arch=armhf machine=virt cpu='' smp=2 mem=1024 extra=() fwd=''
while [ $# -gt 0 ]; do
    case $1 in
    --image) image=$2; shift 2 ;;
    --state) state=$2; shift 2 ;;
    --line) line=$2; shift 2 ;;
    --arch) arch=$2; shift 2 ;;
    --machine) machine=$2; shift 2 ;;
    --cpu) cpu=$2; shift 2 ;;
    --qemu-arg) extra+=("$2"); shift 2 ;;
    --guestfwd) fwd+=",guestfwd=$2"; shift 2 ;;
    --smp) smp=$2; shift 2 ;;
    --mem) mem=$2; shift 2 ;;
    -l) shift 2 ;;  # virt-ssh's own --login, when given
    *) echo "guest.sh: unknown option '$1'" >&2; exit 2 ;;
    esac
done
fail() {
    echo "guest.sh $cmd: $*" >&2
    exit 1
}
[ -n "$state" ] || fail "--state DIR is required"
mkdir -p "$state"
case $arch in
armhf) qemu=qemu-system-arm cpu=${cpu:-cortex-a15} ;;
arm64) qemu=qemu-system-aarch64 cpu=${cpu:-cortex-a53} ;;
*) fail "no guest for architecture '$arch'" ;;
esac
boot_timeout=${TOF_GUEST_BOOT_TIMEOUT:-300}
ssh_opts=(-q -o BatchMode=yes -o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no
    -o CheckHostIP=no -o ConnectTimeout=10)

# The overlay: what this boot adds on top of the image, once per STATE.
overlay() {
    local ov=$state/overlay
    [ -f "$state/boot.cpio" ] && return 0
    [ -f "$image/rootfs.cpio" ] && [ -f "$image/vmlinuz" ] || fail "no guest image in '$image'"
    rm -rf "$ov"
    mkdir -p "$ov/root/.ssh" "$ov/etc/udev/rules.d" "$ov/etc/systemd/system"
    [ -f "$state/ssh-key" ] || ssh-keygen -q -t ed25519 -N '' -C tof-guest -f "$state/ssh-key"
    cp "$state/ssh-key.pub" "$ov/root/.ssh/authorized_keys"
    echo 'KERNEL=="ttyAMA0", SYMLINK+="serial0"' >"$ov/etc/udev/rules.d/90-tof-serial0.rules"
    # No name server: the image's resolv.conf names the build host's, which
    # restrict=on never reaches, and each lookup of Debian's mirror (the
    # apt-get update that autopkgtest runs at its end) waited 20 s for it.
    # Without one, a lookup fails at once.
    : >"$ov/etc/resolv.conf"
    local unit
    # mosquitto's package enables the broker: masked here, so that only a
    # check that wants it (systemctl unmask, then start) has it running.
    for unit in serial-getty@ttyAMA0.service serial-getty@hvc0.service getty@tty1.service \
        console-getty.service apt-daily.timer apt-daily-upgrade.timer apt-daily.service \
        apt-daily-upgrade.service dpkg-db-backup.timer mosquitto.service; do
        ln -s /dev/null "$ov/etc/systemd/system/$unit"
    done
    chmod -R u=rwX,go=rX "$ov"
    chmod 0700 "$ov/root" "$ov/root/.ssh"
    chmod 0600 "$ov/root/.ssh/authorized_keys"
    (cd "$ov" && find . -mindepth 1 -print0 | cpio --null -o -H newc -R 0:0 --quiet) >"$state/overlay.cpio"
    cat "$image/rootfs.cpio" "$state/overlay.cpio" >"$state/boot.cpio.new"
    mv "$state/boot.cpio.new" "$state/boot.cpio"
    rm -rf "$ov" "$state/overlay.cpio"
}

running() { [ -f "$state/qemu.pid" ] && kill -0 "$(cat "$state/qemu.pid")" 2>/dev/null; }
stop() {
    running || { rm -f "$state/qemu.pid"; return 0; }
    local pid _
    pid=$(cat "$state/qemu.pid")
    kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$pid" 2>/dev/null || true
    rm -f "$state/qemu.pid"
}

# client_sockets: the paths of the Unix sockets that the --qemu-arg chardevs
# connect to (a socket chardev without server=on), one per line.
client_sockets() {
    local prev="" a opt path server opts
    for a in "${extra[@]}"; do
        if [ "$prev" = -chardev ] && [[ $a == socket,* ]]; then
            path='' server=off
            IFS=, read -ra opts <<<"$a"
            for opt in "${opts[@]}"; do
                case $opt in
                path=*) path=${opt#path=} ;;
                server | server=on) server=on ;;
                esac
            done
            [ -z "$path" ] || [ "$server" = on ] || echo "$path"
        fi
        prev=$a
    done
}
# tcp_listened PORT: something on this host listens on TCP PORT already
# (/proc/net/tcp and tcp6: the local port in hex, state 0A).
tcp_listened() {
    awk -v port="$(printf '%04X' "$1")" '$4 == "0A" && substr($2, length($2) - 3) == port {found = 1; exit}
        END {exit !found}' /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

boot() {
    [ -n "$line" ] || fail "--line PTY is required"
    [ -e "$line" ] || fail "no pty at $line for the guest's UART"
    overlay
    local port pid started sock why
    for _ in 1 2 3 4 5; do
        # QEMU connects its client chardevs before it sets up the ssh
        # forward: a try that fails on the port has used a helper's one
        # accept (socat's UNIX-LISTEN), and the next try would fail on its
        # socket. So a port already taken is not tried, and each try starts
        # only once the helpers listen.
        port=$((20000 + RANDOM % 40000))
        ! tcp_listened "$port" || continue
        while read -r sock; do
            why=$(wait_listening "$sock" "" "the helper of QEMU's chardev") || fail "$why"
        done < <(client_sockets)
        # Its own process group, no terminal, and none of our output:
        # virt-ssh reads this script's output until every holder closes it.
        setsid "$qemu" -M "$machine" -cpu "$cpu" -smp "$smp" -m "$mem" \
            -display none -monitor none -parallel none -no-reboot \
            -kernel "$image/vmlinuz" -initrd "$state/boot.cpio" \
            -append "console=hvc0 rdinit=/sbin/init panic=-1 systemd.show_status=error" \
            -chardev "serial,id=line,path=$line" -serial chardev:line \
            -device virtio-serial-device -chardev "file,id=con,path=$state/console.log,append=on" \
            -device virtconsole,chardev=con -device virtio-rng-device \
            -netdev "user,id=net,restrict=on,hostfwd=tcp:127.0.0.1:$port-:22$fwd" \
            -device virtio-net-device,netdev=net "${extra[@]}" \
            </dev/null >"$state/qemu.log" 2>&1 &
        pid=$!
        echo "$pid" >"$state/qemu.pid"
        sleep 1
        if kill -0 "$pid" 2>/dev/null; then break; fi
        grep -q 'hostfwd\|Could not set up host forwarding' "$state/qemu.log" ||
            fail "$qemu did not start: $(tail -n 5 "$state/qemu.log")"
        rm -f "$state/qemu.pid"
    done
    running || fail "no free port for the ssh forward after 5 tries"
    echo "$port" >"$state/ssh-port"
    started=$SECONDS
    until ssh "${ssh_opts[@]}" -i "$state/ssh-key" -p "$port" root@127.0.0.1 true </dev/null 2>/dev/null; do
        running || fail "the guest stopped while booting: $(tail -n 20 "$state/console.log" 2>/dev/null)"
        [ $((SECONDS - started)) -lt "$boot_timeout" ] ||
            { stop; fail "no ssh login within $boot_timeout s: $(tail -n 20 "$state/console.log")"; }
        sleep 2
    done
    echo "booted in $((SECONDS - started)) s" >>"$state/boots"
    echo "login=root"
    echo "hostname=127.0.0.1"
    echo "port=$port"
    echo "identity=$state/ssh-key"
    echo "capabilities=isolation-machine,revert,revert-full-system"
}

case $cmd in
open)
    [ -n "$image" ] || fail "--image DIR is required"
    stop
    boot
    ;;
revert)
    [ -n "$image" ] || fail "--image DIR is required"
    stop
    boot
    ;;
cleanup) stop ;;
debug-failure)
    echo "--- guest console ($state/console.log), last 40 lines" >&2
    tail -n 40 "$state/console.log" >&2 2>/dev/null || true
    echo "--- QEMU ($state/qemu.log)" >&2
    cat "$state/qemu.log" >&2 2>/dev/null || true
    ;;
*) echo "usage: guest.sh open|cleanup|revert|debug-failure --state DIR [OPTIONS]" >&2; exit 2 ;;
esac
