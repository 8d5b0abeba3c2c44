#!/usr/bin/env bash
# The service's journal on a small board: a booted armhf guest of 256 MB
# (scripts/system/guest.sh --mem), the package installed, and
# scripts/system/guest-journal.sh run in it over ssh:
#   1. the cap: the namespace tof-poll filled faster than the poller would,
#      with /run as a board's initramfs makes it (10 % of the memory) and a
#      volatile system journal, which must keep this boot's kernel entries
#      and its own share;
#   2. the override: Storage=persistent set the way docs/service.md says
#      (the block after "<!-- journal-override -->"), and the readings of a
#      run (tof_sim on the guest's UART) kept across a restart of the
#      namespace's journald with /run emptied.
#
#   bash scripts/test.d/84-journal.sh
#
# The guest runs from its initramfs, which must fit in the guest's memory
# beside the system: the cached image (scripts/system/build-image.sh) is
# repacked smaller for it (no hardware database, docs or locales),
# gzip-compressed, with what a board has that the image lacks: /run at
# TOF_JOURNAL_RUN % of the memory (fstab) and a volatile system journal
# (TOF_JOURNAL_SYSTEM). Settings, from the environment:
#
#   TOF_JOURNAL_RELEASE  the guest's Debian release, passed to build-image.sh
#                        (bookworm: Debian 13's guest, repacked alike, stopped
#                        while booting in 256 MB)
#   TOF_JOURNAL_MEM      the cap's guest's memory in MB (256)
#   TOF_JOURNAL_OVERRIDE_MEM  the override's guest's (512)
#   TOF_JOURNAL_RUN      the size of /run in % of the memory (10, what
#                        initramfs-tools gives; empty: systemd's own 20 %)
#   TOF_JOURNAL_SYSTEM   the system journal: volatile (the default) or
#                        persistent
#   TOF_JOURNAL_STEPS    what guest-journal.sh runs ("cap override")
#   TOF_SYSTEM_DEB       a tof-poll package to use instead of building one
#                        (TOF_SYSTEM_DEB_ARMHF too: the test command's)
#   TOF_JOURNAL_OUT      where the results are left (build-system/out-journal)
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
need_packages cmake make g++ qemu-system-arm cpio gzip dpkg-dev openssh-client

root=$PWD
stage=84-journal
started=$SECONDS
release=${TOF_JOURNAL_RELEASE:-bookworm}
mem=${TOF_JOURNAL_MEM:-256}
override_mem=${TOF_JOURNAL_OVERRIDE_MEM:-512}
run_percent=${TOF_JOURNAL_RUN-10}
system=${TOF_JOURNAL_SYSTEM:-volatile}
steps=${TOF_JOURNAL_STEPS:-cap override}
out=${TOF_JOURNAL_OUT:-$root/build-system/out-journal}
step=setup
fail() {
    echo "$stage: FAIL $step: $*" >&2
    exit 1
}
case $system in volatile | persistent) ;; *) fail "TOF_JOURNAL_SYSTEM='$system': volatile or persistent" ;; esac
work=$(mktemp -d "${TMPDIR:-/tmp}/tof-journal.XXXXXX")
guest=$work/guest
sim_pid=
cleanup() {
    [ ! -d "$guest" ] || scripts/system/guest.sh cleanup --state "$guest" || true
    if [ -n "$sim_pid" ]; then kill -TERM -- "-$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

step=image
image=$(bash scripts/system/build-image.sh armhf ${release:+"$release"}) || fail "scripts/system/build-image.sh armhf $release"
small=$work/image
mkdir -p "$small" "$work/root"
(cd "$work/root" && cpio -id --quiet <"$image/rootfs.cpio") || fail "unpacking $image/rootfs.cpio"
(cd "$work/root" && rm -rf usr/lib/udev/hwdb.d usr/lib/udev/hwdb.bin etc/udev/hwdb.bin usr/share/doc \
    usr/share/man usr/share/locale usr/share/i18n usr/share/info usr/lib/*/gconv)
# systemd mounts /run at 20 % of the memory; a board's initramfs at 10 %
# (RUNSIZE), and systemd-remount-fs applies fstab's options to it.
[ -z "$run_percent" ] ||
    echo "tmpfs /run tmpfs nosuid,nodev,mode=0755,size=$run_percent% 0 0" >>"$work/root/etc/fstab"
if [ "$system" = volatile ]; then
    mkdir -p "$work/root/etc/systemd/journald.conf.d"
    printf '[Journal]\nStorage=volatile\n' >"$work/root/etc/systemd/journald.conf.d/50-volatile.conf"
    rm -rf "$work/root/var/log/journal"
fi
(cd "$work/root" && find . -print0 | cpio --null -o -H newc -R 0:0 --quiet | gzip -1) >"$small/rootfs.cpio"
# guest.sh appends its own uncompressed part: the kernel finds its header
# only at a 4-byte boundary after the compressed one, zeros between are skipped.
truncate -s $(( ($(stat -c %s "$small/rootfs.cpio") + 511) / 512 * 512 )) "$small/rootfs.cpio"
ln -s "$image/vmlinuz" "$small/vmlinuz"
rm -rf "$work/root"

step=package
given=${TOF_SYSTEM_DEB:-${TOF_SYSTEM_DEB_ARMHF:-}}
if [ -n "$given" ]; then
    deb=$(realpath "$given")
else
    deb=$(bash scripts/package.sh armhf "$root/build-system/pkg" | tail -n 1) || fail "scripts/package.sh armhf"
fi
[ "$(dpkg-deb -f "$deb" Package)" = tof-poll ] && [ "$(dpkg-deb -f "$deb" Architecture)" = armhf ] ||
    fail "$deb is not tof-poll for armhf"

step=line
hbuild=$root/build-demo
demo_build || fail "host build of tof_sim"
mkdir -p "$work/line"
setsid "$hbuild/sim/tof_sim" --link "$work/line/serial0" --sensor 0x50=step:500:1 --sensor 0x20=step:100:1 \
    --frame-gap 100 --log "$work/sim.log" >/dev/null &
sim_pid=$!
for _ in $(seq 200); do [ -L "$work/line/serial0" ] && break; sleep 0.05; done
[ -L "$work/line/serial0" ] || fail "tof_sim made no link $work/line/serial0"

step=boot
mkdir -p "$work/tof" "$out"
rm -rf "${out:?}"/*
cp "$deb" "$work/tof/"
install -m 0755 scripts/system/guest-journal.sh "$work/tof/journal"
install -m 0644 scripts/system/guest-lib.sh "$work/tof/lib"
echo "DEB=${deb##*/}" >"$work/tof/config"
# The documented commands that keep the readings on disk.
awk '/<!-- journal-override -->/ {f = 1; next} f && /^```sh/ {b = 1; next} b && /^```/ {exit} b' \
    docs/service.md >"$work/tof/override"
grep -q 'Storage=persistent' "$work/tof/override" ||
    fail "docs/service.md: no Storage=persistent in the sh block after '<!-- journal-override -->'"
# run_guest MB STEPS...: boots a guest of MB, runs guest-journal.sh STEPS.
run_guest() {
    local mb=$1 t rc=0
    shift
    step="guest $mb MB ($*)"
    t=$SECONDS
    rm -rf "$guest"
    scripts/system/guest.sh open --image "$small" --state "$guest" --arch armhf --machine virt,highmem=off \
        --mem "$mb" --line "$work/line/serial0" >/dev/null || fail "the guest did not boot (scripts/system/guest.sh open)"
    echo "guest: $mb MB, booted in $((SECONDS - t)) s"
    tar -C "$work" -cf - tof | gssh 'tar -C / -xf -' || fail "copying the checks into the guest"
    gssh /tof/journal "$@" </dev/null | tee -a "$out/checks.log" || rc=$?
    gssh 'cat /tof-out/figures' </dev/null >"$out/figures-$mb" 2>/dev/null || true
    scripts/system/guest.sh cleanup --state "$guest"
    [ "$rc" -eq 0 ] && [ "$(tail -n 1 "$out/checks.log")" = 'tof-journal: DONE' ] ||
        fail "$(grep -m1 '^tof-journal: FAIL' "$out/checks.log" || echo "the checks did not finish") (results: ${out#"$root"/}/)"
    echo "guest: $mb MB, checks in $((SECONDS - t)) s"
}
gssh() {
    ssh -q -o BatchMode=yes -o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no \
        -i "$guest/ssh-key" -p "$(cat "$guest/ssh-port")" root@127.0.0.1 "$@"
}
# The cap on the small board; the override where the guest's root, in
# memory, leaves the journal room on "disk" (a 256 MB guest has none to spare).
case " $steps " in *" cap "*) run_guest "$mem" cap ;; esac
case " $steps " in *" override "*) run_guest "$override_mem" override ;; esac
echo "guests: ${mem} MB and $override_mem MB, /run ${run_percent:-20} %, system journal $system; stage $((SECONDS - started)) s"
echo "$stage: ok"
