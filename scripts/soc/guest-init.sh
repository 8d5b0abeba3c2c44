#!/bin/busybox sh
# PID 1 of the SoC stage's guests (scripts/soc/boot.sh puts it in the
# initramfs as /init). Runs the packaged tof_poll on the PL011 (ttyAMA0),
# then on the mini UART (ttyS1, Debian's kernel's name for it), each time
# with /dev/serial0 a link to the UART under test, and leaves its output and
# the line's termios (busybox stty -a) as read while it polls. Nothing is
# judged here: the report goes out on the PL011 once both runs are over, and
# the host checks it. The poller's output goes as hex, its carriage returns
# and all: the console's line discipline would change them.
/bin/busybox mkdir -p /proc /sys /dev /tmp /sbin /usr/bin /usr/sbin
/bin/busybox --install -s
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev 2>/dev/null
# The kernel's console is no UART (console=tty0), but keep its messages off
# the lines anyway once the runs start.
echo 1 >/proc/sys/kernel/printk
. /tof/config  # CYCLES, FULL, RUN_SECONDS

# cycles FILE: the poll cycles in FILE so far (each ends in an empty line),
# and the full ones among them (both readings in).
cycles() { awk '/^Tof id:/ {r++} /^\r?$/ {n++; if (r == 2) f++; r = 0} END {print n + 0, f + 0}' "$1"; }

for uart in ttyAMA0 ttyS1; do
    i=0
    while [ ! -c /dev/$uart ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
    ln -sf $uart /dev/serial0
    /tof/tof_poll </dev/null >/tmp/$uart.out 2>/tmp/$uart.err &
    pid=$!
    # Until CYCLES cycles are in and FULL of them full, or RUN_SECONDS have
    # passed. The host judges which are exact: FULL leaves room for the
    # cycles a stall costs. A look a second, as each (awk) takes the guest's
    # CPU from the UART's receive path, which must hand an answer to
    # tof_poll within its 10 ms.
    # A count that came out empty (a failed fork, say) is taken as none:
    # the look must not end the run.
    i=0 empty=0
    while [ -d /proc/$pid ] && [ $i -lt "$RUN_SECONDS" ]; do
        set -- $(cycles /tmp/$uart.out) x x
        case "$1$2" in *[!0-9]*) set -- 0 0; empty=$((empty + 1)) ;; esac
        [ "$1" -lt "$CYCLES" ] || [ "$2" -lt "$FULL" ] || break
        sleep 1
        i=$((i + 1))
    done
    echo "$i looks ($empty came out empty), the last: $1 cycles, $2 full" >/tmp/$uart.looks
    # The line as tof_poll left it after its setup, while it still polls.
    stty -a -F /dev/serial0 >/tmp/$uart.stty 2>/tmp/$uart.stty-err
    if [ -d /proc/$pid ]; then
        echo running >/tmp/$uart.status
        kill $pid
        wait $pid
    else
        wait $pid
        echo "ended with status $?" >/tmp/$uart.status
    fi
done
/tof/tof_sim --help >/tmp/tof_sim.help 2>&1
echo $? >>/tmp/tof_sim.help

{
    echo "@@tof-soc begin"
    echo "@@uname $(uname -srm)"
    for uart in ttyAMA0 ttyS1; do
        echo "@@file $uart.hex"
        od -An -tx1 -v /tmp/$uart.out
    done
    for f in ttyAMA0.err ttyAMA0.stty ttyAMA0.stty-err ttyAMA0.status ttyAMA0.looks \
        ttyS1.err ttyS1.stty ttyS1.stty-err ttyS1.status ttyS1.looks tof_sim.help; do
        echo "@@file $f"
        cat /tmp/$f
        [ -z "$(tail -c 1 /tmp/$f)" ] || echo
    done
    echo "@@file dmesg"
    dmesg | grep -i -e 'tty' -e 'serial' -e 'uart' -e 'Machine model' -e 'CPU:'
    echo "@@tof-soc end"
} >/dev/ttyAMA0
sync
while :; do sleep 60; done
