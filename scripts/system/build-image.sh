#!/usr/bin/env bash
# Prepares the booted-system test's guest image and prints its folder:
#
#   scripts/system/build-image.sh [ARCH]      (ARCH: armhf, the default, or arm64)
#
# The folder holds `vmlinuz` (Debian's kernel for ARCH) and `rootfs.cpio` (a
# Debian 12 root file system with systemd as PID 1, passed to the kernel as
# its initramfs), plus `info` (what went into it). It is cached under
# $XDG_CACHE_HOME/tof-poll/ (~/.cache by default), keyed by ARCH's line in
# image-pins, or in the file $TOF_IMAGE_PINS names (the kernel and base-files
# versions the image is built from; when the mirror has moved past them, the
# build says so and takes the mirror's), the package list and the hash of
# this folder's image scripts. The cache is looked up first: a cached image
# needs no network and no package tool. A key with no image builds one and
# says why. Images of other keys (another checkout's, say) stay until they
# have not been used for 30 days.
#
# The build uses only Debian's packages from the machine's apt mirror, and no
# loop mounts, binfmt_misc or privileges beyond root:
#   1. debootstrap --foreign on the host (downloads and unpacks);
#   2. the second stage inside the guest, under qemu-system-* (TCG), with
#      image-stage2.sh as PID 1; it writes the finished root as a tar to a
#      virtio disk, which becomes rootfs.cpio here.
# What each test boot adds (udev rule, ssh key, masks) is not in the image:
# scripts/system/guest.sh adds it.
set -euo pipefail
arch=${1:-armhf}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib.sh"

suite=bookworm
# minbase plus what PID 1 and the checks need. kmod: udev loads the virtio
# modules with it (without it no /dev/hvc0 appears). libstdc++6 is the
# package's one dependency outside minbase; init-system-helpers carries
# deb-systemd-helper for its maintainer scripts. openssh-server: autopkgtest
# logs in over ssh (autopkgtest-virt-ssh); apt-utils: it runs apt-ftparchive
# in the testbed. The guest has no apt lists: whatever the package and its
# tests (debian/tests/control) depend on must be here. mosquitto and
# mosquitto-clients: the MQTT bridge's live check (the broker is masked at
# each boot, scripts/system/guest.sh; that check starts it).
packages=systemd-sysv,udev,dbus,kmod,libstdc++6,init-system-helpers,openssh-server,apt-utils
packages+=,mosquitto,mosquitto-clients
case $arch in
armhf) kernel_pkg=linux-image-armmp qemu=qemu-system-arm qemu_pkg=qemu-system-arm
       machine=(-M virt -cpu cortex-a15) ;;
arm64) kernel_pkg=linux-image-arm64 qemu=qemu-system-aarch64 qemu_pkg=qemu-system-arm
       machine=(-M virt -cpu cortex-a53) ;;
*) echo "error: no guest image for architecture '$arch'" >&2; exit 2 ;;
esac
smp=${TOF_SYSTEM_SMP:-2}
stage2_timeout=${TOF_SYSTEM_BUILD_TIMEOUT:-2400}  # seconds; about 9 minutes is usual

fail() {
    echo "build-image: FAIL: $*" >&2
    exit 1
}

# --- the key, from the repository alone
pins_file=${TOF_IMAGE_PINS:-$here/image-pins}
pin=$(awk -v a="$arch" '$1 == a {$1 = ""; sub(/^ /, ""); print}' "$pins_file")
read -r kernel_pin _ base_pin <<<"$pin" || true
[ -n "${base_pin:-}" ] || fail "$pins_file: no line 'ARCH KERNEL-PACKAGE VERSION BASE-FILES-VERSION' for $arch"
script_hash=$(cat "$here/build-image.sh" "$here/image-stage2.sh" "$here/archive.sh" | sha256sum | cut -c1-16)
key=$(printf '%s\n' "$arch" "$suite" "$pin" "$packages" "$script_hash" | sha256sum | cut -c1-16)

cache_root=${XDG_CACHE_HOME:-$HOME/.cache}/tof-poll
mkdir -p "$cache_root"
image=$cache_root/system-$arch-$key
# One build of an architecture at a time; a second run waits, then finds the image.
exec 8>"$cache_root/build-$arch.lock"
flock -w 3600 8 || fail "another image build holds $cache_root/build-$arch.lock"
if [ -f "$image/rootfs.cpio" ] && [ -f "$image/vmlinuz" ] && [ -f "$image/info" ]; then
    touch "$image/used"
    echo "guest image (cached, key $key): $image" >&2
    echo "$image"
    exit 0
fi
# Why it builds: what the cached images of this architecture were made of.
others=$(for d in "$cache_root"/system-"$arch"-*; do [ ! -f "$d/info" ] || echo "$d"; done)
if [ -z "$others" ]; then
    echo "--- no $arch guest image in $cache_root yet: building one (about 8 minutes)" >&2
else
    echo "--- no $arch guest image for key $key ($pin; scripts $script_hash): building one (about 8 minutes)" >&2
    for d in $others; do
        echo "    cached ${d##*/}: $(sed -n 's/^pin=//p' "$d/info"); scripts $(sed -n 's/^scripts=//p' "$d/info")" >&2
    done
fi

# Its standard output is the image folder only.
need_packages debootstrap "$qemu_pkg" cpio curl gpgv xz-utils debian-archive-keyring >&2
mirror=$("$here/apt-mirror.sh" "$suite") || fail "no Debian mirror in the apt sources"

# --- the kernel: from the mirror's signed index (the InRelease, then the
# Packages.xz it names); the index is kept for later runs.
index=$cache_root/index-$suite-$arch
. "$here/archive.sh"
archive_index "$mirror" "$suite" "$arch" "$index" || fail "no verified $arch package index"
# field PACKAGE FIELD: a field of a package's stanza in the index.
field() { archive_field "$index" "$1" "$2"; }
# The pinned kernel, as the mirror has it now. A point release moves the
# mirror on (the old kernel package goes, base-files moves): the build then
# takes what the mirror has and says what to pin. It stays under the pin's
# key, so that a warm cache still needs no network; info records what it was
# built from, and a pin that follows the mirror builds once more.
current=$(archive_current "$index" "$kernel_pin") || fail "the kernel package $kernel_pin"
read -r kernel_real kernel_version <<<"$current"
kver=${kernel_real#linux-image-}
mirror_base=$(field base-files Version)
mirror_kernel=$(archive_kernel "$index" "$kernel_pkg")
follow="$mirror_kernel $(field "$mirror_kernel" Version) $mirror_base"
if [ "$follow" != "$pin" ]; then
    echo "build-image: note: $pins_file pins '$arch $pin', but the mirror has '$follow' now;" \
        "building from $kernel_real $kernel_version and base-files $mirror_base." \
        "To follow the mirror, set its $arch line to: $arch $follow" >&2
fi
echo "--- building the $arch guest image: $kernel_real $kernel_version, base-files $mirror_base; $packages" >&2
started=$SECONDS
tmp=$(mktemp -d "$cache_root/build-$arch.XXXXXX")
qemu_pid=
cleanup() {
    if [ -n "$qemu_pid" ]; then kill "$qemu_pid" 2>/dev/null || true; fi
    rm -rf "$tmp"
}
trap cleanup EXIT

# --- the kernel and its modules, from the verified index
archive_deb "$mirror" "$index" "$kernel_real" "$tmp/kernel.deb" || fail "the kernel package"
dpkg-deb -x "$tmp/kernel.deb" "$tmp/kernel"
rm "$tmp/kernel.deb"

# --- first stage
root=$tmp/root
debootstrap --foreign --arch="$arch" --variant=minbase --include="$packages" \
    "$suite" "$root" "$mirror" >"$tmp/debootstrap.log" 2>&1 ||
    { tail -n 30 "$tmp/debootstrap.log" >&2; fail "debootstrap's first stage"; }
# In a container debootstrap may make proc a symlink to the host's /proc.
for d in proc sys dev; do
    if [ -L "$root/$d" ]; then rm "$root/$d"; mkdir -m 0555 "$root/$d"; fi
done
# Modules: the PL011 is built in; virtio (console, disk) are modules, and so
# is the USB stack the FTDI adapter needs (usbcore, xhci-hcd, xhci-pci,
# usbserial, ftdi_sio; usb-common on arm64).
mods=$tmp/kernel/lib/modules/$kver
[ -d "$mods" ] || fail "the kernel package has no lib/modules/$kver"
mkdir -p "$root/lib/modules/$kver"
cp -a "$mods"/modules.order "$mods"/modules.builtin* "$root/lib/modules/$kver/"
# virtio_net (and what it needs) for autopkgtest's ssh login.
(cd "$mods" && find kernel/drivers/virtio kernel/drivers/char kernel/drivers/block \
    kernel/drivers/net/virtio_net.ko* kernel/drivers/net/net_failover.ko* kernel/net/core/failover.ko* \
    kernel/drivers/usb/common kernel/drivers/usb/core kernel/drivers/usb/host kernel/drivers/usb/serial \
    -name '*.ko*' -print0 | cpio --null -pdm --quiet "$root/lib/modules/$kver")
cp "$here/image-stage2.sh" "$root/tof-stage2"
chmod 0755 "$root/tof-stage2"
(cd "$root" && find . -print0 | cpio --null -o -H newc --quiet) >"$tmp/stage2.cpio"
rm -rf "$root"

# --- second stage, in the guest; the finished root comes back as a tar on vda
truncate -s 4G "$tmp/out.raw"
echo "--- second stage in the guest ($qemu, -smp $smp; log: $tmp/stage2.log)" >&2
"$qemu" "${machine[@]}" -smp "$smp" -m 2048 -nic none -display none -monitor none -no-reboot \
    -kernel "$tmp/kernel/boot/vmlinuz-$kver" -initrd "$tmp/stage2.cpio" \
    -append "console=ttyAMA0 rdinit=/tof-stage2 panic=-1" \
    -serial "file:$tmp/stage2.log" \
    -drive "file=$tmp/out.raw,format=raw,if=none,id=out" -device virtio-blk-device,drive=out &
qemu_pid=$!
deadline=$((SECONDS + stage2_timeout))
while kill -0 "$qemu_pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 2; done
if kill -0 "$qemu_pid" 2>/dev/null; then
    kill "$qemu_pid"
    tail -n 40 "$tmp/stage2.log" >&2
    fail "the second stage did not end within $stage2_timeout s"
fi
wait "$qemu_pid" || true
qemu_pid=
grep -q '^TOF-STAGE2-DONE' "$tmp/stage2.log" ||
    { tail -n 40 "$tmp/stage2.log" >&2; fail "the second stage failed (log above)"; }
mkdir "$tmp/final"
tar -x --numeric-owner -p -f "$tmp/out.raw" -C "$tmp/final" || fail "the guest's tar is broken"
rm "$tmp/out.raw"
[ -x "$tmp/final/lib/systemd/systemd" ] || fail "the finished root has no systemd"
(cd "$tmp/final" && find . -print0 | cpio --null -o -H newc --quiet) >"$tmp/rootfs.cpio"
rm -rf "$tmp/final"

mkdir "$tmp/image"
mv "$tmp/rootfs.cpio" "$tmp/image/"
cp "$tmp/kernel/boot/vmlinuz-$kver" "$tmp/image/vmlinuz"
{
    echo "arch=$arch"
    echo "suite=$suite"
    echo "pin=$pin"
    echo "kernel=$kernel_real $kernel_version"
    echo "base-files=$mirror_base"
    echo "kver=$kver"
    echo "packages=$packages"
    echo "scripts=$script_hash"
    echo "built_seconds=$((SECONDS - started))"
    grep '^TOF-STAGE2-' "$tmp/stage2.log"
} >"$tmp/image/info"
rm -rf "$image"
mv "$tmp/image" "$image"
touch "$image/used"
# Images unused for 30 days go; the ones another checkout uses stay.
for old in "$cache_root"/system-"$arch"-*; do
    [ "$old" != "$image" ] && [ -d "$old" ] || continue
    if [ -z "$(find "$old/used" "$old/info" -maxdepth 0 -mtime -30 2>/dev/null)" ]; then
        echo "removing ${old##*/}: unused for 30 days" >&2
        rm -rf "$old"
    fi
done
echo "guest image built in $((SECONDS - started)) s: $image" >&2
echo "$image"
