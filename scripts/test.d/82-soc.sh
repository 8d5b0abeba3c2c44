#!/usr/bin/env bash
# The packaged binaries on QEMU's models of the Raspberry Pi's own SoCs and
# UARTs, booted with Debian 13's 6.12 kernels and a busybox initramfs:
#
#   raspi0   qemu-system-arm, ARM1176 (Pi Zero), the armel "rpi" kernel, armhf package
#   raspi2b  qemu-system-arm, Cortex-A7 (Pi 2), the armmp kernel, armhf package
#   raspi3b  qemu-system-aarch64, Cortex-A53 (Pi 3), the arm64 kernel, arm64 package
#   raspi3b-armhf  the same Pi 3 and arm64 kernel, armhf package: the 32-bit
#            OS on a 64-bit kernel (compat mode, the kernel's helper page),
#            as 32-bit Raspberry Pi OS boots a Pi 4 and Pi 5
#
# In each guest tof_poll runs on the PL011 (ttyAMA0), then on the mini UART
# (8250_bcm2835aux, ttyS1), /dev/serial0 a link to the UART under test,
# against tof_sim on the host end of that UART (scripts/soc/boot.sh), the
# same for each guest. Each UART's output is judged against its tof_sim's
# log of what it answered and when (scripts/soc/check-readings.py, with
# tests/e2e/judge.py): a stall of the machine (a guest under TCG waiting for
# a host core, a simulator not scheduled in time) may cost a reading, which
# is what the poller promises, but every line printed must be what the
# simulator's answers make, every poll no stall touched exactly its answer's
# line, and TOF_SOC_EXACT cycles exact, in the poller's rhythm. The faults
# (a bad CRC, a late answer, another sensor's answer) must have been applied
# and each show its own line where no stall touched it. Then the termios
# flags after the setup. The guests boot at the same time where the cores
# allow.
#
#   bash scripts/test.d/82-soc.sh
#
# Settings, from the environment:
#   TOF_SOC_MACHINES   the machines to boot ("raspi0 raspi2b raspi3b raspi3b-armhf")
#   TOF_SOC_RELEASE    the kernels' Debian release: trixie (the default) or bookworm
#   TOF_SOC_DEB_ARMHF, TOF_SOC_DEB_ARM64   a tof-poll package to use instead
#                      of building one (scripts/package.sh); the tof-sim
#                      package of the same version must lie beside it
#   TOF_SOC_PEER='CMD ... {link} ...'  another Modbus slave in place of
#                      tof_sim, one per UART, run on the host; {link} is the
#                      path where it must make its pty link. The faults are
#                      then not checked; every reading must be a distance of
#                      TOF_SOC_PEER_DIST ('500 100': 0x50's and 0x20's).
#   TOF_SOC_CYCLES     poll cycles read on each UART at least (6; the
#                      faults come in cycles 3 to 5)
#   TOF_SOC_EXACT      exact cycles wanted on each UART (4). The guest polls
#                      until it has this many and 2 more with both readings
#                      (4 times as many with stalls), for 60 s at most
#   TOF_SOC_STALL_SEED=N  stalls made on purpose (tests/e2e/stall.py) of each
#                      guest's QEMU and its tof_sims, guest i of the list
#                      seeded 8N+i; the judge is given their log. Not with
#                      TOF_SOC_PEER
#   TOF_SOC_AT_ONCE    how many guests boot at the same time (the default:
#                      one per 4 cores, at least 1); TOF_SOC_TOGETHER=yes
#                      boots all at once, no one after another
#   TOF_SOC_OUT        where each machine's report and logs are left (build-soc/out)
# The kits (kernel, device tree, busybox: scripts/soc/kit.sh) are cached
# under $XDG_CACHE_HOME/tof-poll/, keyed by the versions they are made of
# (scripts/soc/pins).
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
need_packages cmake make g++ qemu-system-arm cpio dpkg-dev binutils util-linux curl gpgv xz-utils \
    debian-archive-keyring device-tree-compiler python3

root=$PWD
stage_started=$SECONDS
machines=${TOF_SOC_MACHINES:-raspi0 raspi2b raspi3b raspi3b-armhf}
release=${TOF_SOC_RELEASE:-trixie}
cycles=${TOF_SOC_CYCLES:-6}
exact=${TOF_SOC_EXACT:-4}
stall_seed=${TOF_SOC_STALL_SEED:-}
out=${TOF_SOC_OUT:-$root/build-soc/out}
step=setup
fail() {
    echo "82-soc: FAIL $step: $*" >&2
    exit 1
}
case $cycles in '' | *[!0-9]* | [0-4]) fail "TOF_SOC_CYCLES must be a number above 4 (the faults come in cycles 3 to 5)" ;; esac
case $exact in '' | *[!0-9]* | 0) fail "TOF_SOC_EXACT must be a number above 0" ;; esac
case $stall_seed in *[!0-9]*) fail "TOF_SOC_STALL_SEED must be a number" ;; esac
[ -z "$stall_seed" ] || [ -z "${TOF_SOC_PEER:-}" ] ||
    fail "TOF_SOC_STALL_SEED needs tof_sim's log to judge by, not TOF_SOC_PEER"
work=$(mktemp -d "${TMPDIR:-/tmp}/tof-soc.XXXXXX")
pids=()
cleanup() {
    local p
    for p in "${pids[@]}"; do kill -TERM -- "-$p" 2>/dev/null || kill -TERM "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

# --- the kits, fetched while the packages build
step=kits
# model_of: the QEMU machine (and kit) of each entry.
declare -A arch_of kit model_of
for m in $machines; do
    case $m in
    raspi0 | raspi2b) arch_of[$m]=armhf model_of[$m]=$m ;;
    raspi3b) arch_of[$m]=arm64 model_of[$m]=$m ;;
    raspi3b-armhf) arch_of[$m]=armhf model_of[$m]=raspi3b ;;
    *) fail "TOF_SOC_MACHINES: no machine '$m' (raspi0, raspi2b, raspi3b, raspi3b-armhf)" ;;
    esac
done
for k in $(printf '%s\n' "${model_of[@]}" | sort -u); do
    bash scripts/soc/kit.sh "$k" "$release" >"$work/kit-$k" 2>"$work/kit-$k.log" &
    pids+=($!)
done

# --- the packages
step=package
declare -A deb
for arch in $(printf '%s\n' "${arch_of[@]}" | sort -u); do
    given=TOF_SOC_DEB_${arch^^}
    if [ -n "${!given:-}" ]; then
        deb[$arch]=$(realpath "${!given}")
    else
        deb[$arch]=$(bash scripts/package.sh "$arch" "$root/build-soc/pkg-$arch" | tail -n 1) ||
            fail "scripts/package.sh $arch"
    fi
    version=$(dpkg-deb -f "${deb[$arch]}" Version)
    [ "$(dpkg-deb -f "${deb[$arch]}" Package)" = tof-poll ] &&
        [ "$(dpkg-deb -f "${deb[$arch]}" Architecture)" = "$arch" ] ||
        fail "${deb[$arch]} is not tof-poll for $arch"
    sim_deb=$(dirname "${deb[$arch]}")/tof-sim_${version}_$arch.deb
    [ -f "$sim_deb" ] || fail "no ${sim_deb##*/} beside ${deb[$arch]}"
    echo "package: ${deb[$arch]#"$root"/} and ${sim_deb##*/}"
done

for p in "${pids[@]}"; do
    wait "$p" || { cat "$work"/kit-*.log >&2; fail "scripts/soc/kit.sh (log above)"; }
done
pids=()
for m in $machines; do
    kit[$m]=$(tail -n 1 "$work/kit-${model_of[$m]}")
    [ -f "${kit[$m]}/info" ] || fail "no kit for $m"
done

# --- the sensors as tof_sim plays them: every reading differs from the one
# before; cycle 3 brings a bad CRC from 0x20, cycle 4 a late answer from
# 0x50, cycle 5 an answer to 0x20 as 0x50 gives it (SOC_FAULTS: the polls
# of each sensor, which the judge finds in tof_sim's log). The late answer
# comes whole, 300 ms late: in the 500 ms pause after the cycle, not racing
# the poller's next request (see 80-system.sh). The judge takes the poll
# after it for touched (that answer on its way) and the poll after that
# for lenient: the wrong address comes one poll later, judged exactly.
export SOC_CYCLES=$cycles SOC_EXACT=$exact SOC_RUN_SECONDS=60
export SOC_FULL=$((stall_seed ? 4 * exact : exact + 2))
if [ -n "${TOF_SOC_PEER:-}" ]; then
    export SOC_PEER=$TOF_SOC_PEER SOC_PEER_DIST=${TOF_SOC_PEER_DIST:-500 100}
    echo "peer: $SOC_PEER (distances $SOC_PEER_DIST)"
else
    step=host-build
    # --frame-gap: under TCG a guest may stop for some milliseconds inside
    # a request (its virtual CPU waits for a host core), longer than the
    # 2 ms after which tof_sim drops a partial frame by default; seen on two
    # cores, on both UARTs.
    sim_args=(--sensor 0x50=step:500:1 --sensor 0x20=step:100:1
        --fault 0x20=ok*2,crc,ok,addr:0x50,ok* --fault 0x50=ok*3,delay:300,ok* --frame-gap 100)
    export SOC_FAULTS="0x20:3=crc 0x50:4=delay:300 0x20:5=addr:0x50"
    # The judge's --slack: how much later than the poller's rhythm a
    # request may come and the poll still count as untouched. Without
    # stalls made on purpose, three guests at once on 15 cores, the guests'
    # requests came 2 ms late at the median, 12 ms at the 99th percentile,
    # 23 ms at the most (of 540): a stall longer than 20 ms shows. A poll
    # taken for touched is only judged less strictly, so smaller is the
    # safe side.
    export SOC_SLACK=0.020
    hbuild=$root/build-demo
    demo_build ||
        fail "host build of tof_sim"
    export SOC_SIM=$hbuild/sim/tof_sim
    SOC_SIM_ARGS=$(printf '%s\n' "${sim_args[@]}")
    export SOC_SIM_ARGS
fi

# --- the guests: as many at once as the machine has the cores for. The
# poller's 10 ms wait for an answer is real time: a guest whose virtual CPUs
# wait for a host core (another guest booting beside it, say) reads an
# answer late, and the readings differ for no fault of the code (seen with
# all three on two cores, and with four on eleven). raspi2b and raspi3b run
# four virtual CPUs each.
step=guests
guests_started=$SECONDS
mkdir -p "$out"
at_once=${TOF_SOC_AT_ONCE:-}
case ${TOF_SOC_TOGETHER:-} in yes) at_once=${at_once:-99} ;; no) at_once=${at_once:-1} ;; esac
[ -n "$at_once" ] || at_once=$(($(jobs) / 4))
case $at_once in '' | *[!0-9]* | 0) at_once=1 ;; esac
boot() {  # boot MACHINE INDEX: boots it, its output in $work/MACHINE.log
    local arch=${arch_of[$1]} version
    version=$(dpkg-deb -f "${deb[$arch]}" Version)
    SOC_STALL_SEED=${stall_seed:+$((stall_seed * 8 + $2))} \
        SOC_KIT=${kit[$1]} SOC_POLL_DEB=${deb[$arch]} \
        SOC_SIM_DEB=$(dirname "${deb[$arch]}")/tof-sim_${version}_$arch.deb \
        bash scripts/soc/boot.sh "$1" "$out/$1" >"$work/$1.log" 2>&1
}
# Each guest's exit status lands in $work/MACHINE.rc as it ends.
# running: how many of the guests started have not ended.
running() {
    local m n=0
    for m in "${started[@]}"; do [ -f "$work/$m.rc" ] || n=$((n + 1)); done
    echo "$n"
}
started=()
for m in $machines; do
    while [ "$(running)" -ge "$at_once" ]; do sleep 0.5; done
    { status=0; boot "$m" ${#started[@]} || status=$?; echo "$status" >"$work/$m.rc"; } &
    pids+=($!)
    started+=("$m")
done
wait "${pids[@]}"
pids=()
bad=()
for m in $machines; do
    cat "$work/$m.log"
    cp "$work/$m.log" "$out/$m.log"
    [ "$(cat "$work/$m.rc")" = 0 ] || bad+=("$m")
done
echo "guests: $((SECONDS - guests_started)) s, $at_once at a time"
echo "stage: $((SECONDS - stage_started)) s; reports: ${out#"$root"/}/"
[ ${#bad[@]} -eq 0 ] || { step=guests; fail "${bad[*]} (logs above)"; }
echo "82-soc: ok"
