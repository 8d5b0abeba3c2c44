#!/usr/bin/env bash
# Prepares the booted-system test's guest image and prints its folder:
#
#   scripts/system/build-image.sh [ARCH [RELEASE]]
#
# ARCH: armhf (the default) or arm64; RELEASE: Debian's trixie (13, the
# default) or bookworm (12). The folder holds `vmlinuz` (Debian's kernel for
# ARCH) and `rootfs.cpio` (a Debian root file system with systemd as PID 1,
# passed to the kernel as its initramfs), plus `info` (what went into it).
#
# It is cached under $XDG_CACHE_HOME/tof-poll/ (~/.cache by default), keyed
# by what it is built from: the release, ARCH, the kernel package and
# version and the base-files version (which marks Debian's point release),
# the package list and the hash of this folder's image scripts. The pins
# (RELEASE ARCH's line in image-pins, or in the file $TOF_IMAGE_PINS names)
# give those versions, and an image under the pins' key is looked up first:
# it needs no network and no package tool. Otherwise the mirror's index
# says what a build would take now; when the mirror has moved past the
# pins, the note says so and the image is keyed by the versions actually
# fetched (so one key is always one image), found in the cache or built.
# Images of other keys (another checkout's, say) stay until they have not
# been used for 30 days.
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
release=${2:-trixie}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib.sh"

case $release in
bookworm | trixie) ;;
*) echo "error: no guest image for release '$release' (bookworm or trixie)" >&2; exit 2 ;;
esac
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
# The second stage is mostly one dpkg after another. scripts/test.sh builds
# the three images at once: with fewer cores than their 2 vCPUs each, a vCPU
# spins on locks that a descheduled one holds (on two cores, cold, the three
# took 725 s with -smp 2 and 631 s with -smp 1).
if [ "$(jobs)" -ge 6 ]; then smp=${TOF_SYSTEM_SMP:-2}; else smp=${TOF_SYSTEM_SMP:-1}; fi
stage2_timeout=${TOF_SYSTEM_BUILD_TIMEOUT:-2400}  # seconds; about 9 minutes is usual

fail() {
    echo "build-image: FAIL: $*" >&2
    exit 1
}

# --- the pins' key, from the repository alone
pins_file=${TOF_IMAGE_PINS:-$here/image-pins}
pin=$(awk -v r="$release" -v a="$arch" '$1 == r && $2 == a {$1 = $2 = ""; sub(/^ +/, ""); print}' "$pins_file")
read -r kernel_pin _ base_pin <<<"$pin" || true
[ -n "${base_pin:-}" ] ||
    fail "$pins_file: no line 'RELEASE ARCH KERNEL-PACKAGE VERSION BASE-FILES-VERSION' for $release $arch"
script_hash=$(cat "$here/build-image.sh" "$here/image-stage2.sh" "$here/archive.sh" | sha256sum | cut -c1-16)
# key_of 'KERNEL-PACKAGE VERSION BASE-FILES-VERSION': the key of an image built from those.
key_of() { printf '%s\n' "$arch" "$release" "$1" "$packages" "$script_hash" | sha256sum | cut -c1-16; }
name=system-$arch-$release
cache_root=${XDG_CACHE_HOME:-$HOME/.cache}/tof-poll
mkdir -p "$cache_root"
# One build of an image at a time; a second run waits, then finds the image.
exec 8>"$cache_root/build-$arch-$release.lock"
flock -w 3600 8 || fail "another image build holds $cache_root/build-$arch-$release.lock"
# cached KEY: prints the image folder of KEY and ends, if there is one.
cached() {
    local image=$cache_root/$name-$1
    [ -f "$image/rootfs.cpio" ] && [ -f "$image/vmlinuz" ] && [ -f "$image/info" ] || return 0
    touch "$image/used"
    echo "guest image (cached, key $1): $image" >&2
    echo "$image"
    exit 0
}
cached "$(key_of "$pin")"

# Its standard output is the image folder only.
need_packages debootstrap "$qemu_pkg" cpio curl gpgv xz-utils debian-archive-keyring binutils openssh-client >&2
mirror=$("$here/apt-mirror.sh" "$release") || fail "no Debian mirror in the apt sources serves $release"

# --- what the mirror has now: its signed index (the InRelease, then the
# Packages.xz it names); the index is kept for later runs.
index=$cache_root/index-$release-$arch
. "$here/archive.sh"
archive_index "$mirror" "$release" "$arch" "$index" || fail "no verified $release $arch package index"
# field PACKAGE FIELD: a field of a package's stanza in the index.
field() { archive_field "$index" "$1" "$2"; }
# The pinned kernel, as the mirror has it now. A point release moves the
# mirror on (the old kernel package goes, base-files moves): the build then
# takes what the mirror has, keyed by that, and says what to pin.
current=$(archive_current "$index" "$kernel_pin") || fail "the kernel package $kernel_pin"
read -r kernel_real kernel_version <<<"$current"
kver=${kernel_real#linux-image-}
mirror_base=$(field base-files Version)
[ -n "$mirror_base" ] || fail "the $release $arch index has no base-files"
built="$kernel_real $kernel_version $mirror_base"
mirror_kernel=$(archive_kernel "$index" "$kernel_pkg")
follow="$mirror_kernel $(field "$mirror_kernel" Version) $mirror_base"
if [ "$follow" != "$pin" ]; then
    echo "build-image: note: $pins_file pins '$release $arch $pin', but the mirror has '$follow' now;" \
        "the image is made of $built (key $(key_of "$built"))." \
        "To follow the mirror, set that line to: $release $arch $follow" >&2
fi
key=$(key_of "$built")
cached "$key"
image=$cache_root/$name-$key
# Why it builds: what the cached images of this release and architecture were made of.
others=$(for d in "$cache_root/$name"-*; do [ ! -f "$d/info" ] || echo "$d"; done)
if [ -z "$others" ]; then
    echo "--- no $release $arch guest image in $cache_root yet: building one (about 9 minutes)" >&2
else
    echo "--- no $release $arch guest image for key $key ($built; scripts $script_hash): building one (about 9 minutes)" >&2
    for d in $others; do
        echo "    cached ${d##*/}: $(sed -n 's/^built=//p' "$d/info"); scripts $(sed -n 's/^scripts=//p' "$d/info")" >&2
    done
fi
echo "--- building the $release $arch guest image: $kernel_real $kernel_version, base-files $mirror_base; $packages" >&2
started=$SECONDS
tmp=$(mktemp -d "$cache_root/build-$arch-$release.XXXXXX")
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
    "$release" "$root" "$mirror" >"$tmp/debootstrap.log" 2>&1 ||
    { tail -n 30 "$tmp/debootstrap.log" >&2; fail "debootstrap's first stage"; }
# The second stage unpacks every package once more, under TCG, where xz is
# slow: each package's data.tar.xz is decompressed here, natively, into the
# same tar in an ar of the same members (dpkg takes a plain data.tar). The
# first stage checked the downloads against the signed index already.
for deb in "$root"/var/cache/apt/archives/*.deb; do
    mapfile -t members < <(ar t "$deb")
    [[ " ${members[*]} " == *" data.tar.xz "* ]] || continue
    rm -rf "$tmp/deb" && mkdir "$tmp/deb"
    (cd "$tmp/deb" && ar x "$deb" && xz -d data.tar.xz && rm "$deb" &&
        ar rcD "$deb" "${members[@]/#data.tar.xz/data.tar}") || fail "decompressing ${deb##*/}"
done
rm -rf "$tmp/deb"
# openssh-server's postinst makes the host keys that are missing, the RSA
# key some 20 s under TCG: they are made here.
mkdir -p "$root/etc/ssh"
for t in rsa ecdsa ed25519; do
    ssh-keygen -q -t "$t" -N '' -C root@tof-guest -f "$root/etc/ssh/ssh_host_${t}_key" || fail "ssh-keygen -t $t"
done
# dpkg in the second stage: no fsync of each file it writes (the root is
# in memory, and packed only once the stage is through), and none of the
# docs, manuals and locales that the image leaves out anyway. The stage
# removes this file when it is done, before the image is packed.
mkdir -p "$root/etc/dpkg/dpkg.cfg.d"
printf '%s\n' force-unsafe-io 'path-exclude=/usr/share/doc/*' 'path-exclude=/usr/share/man/*' \
    'path-exclude=/usr/share/info/*' 'path-exclude=/usr/share/locale/*' >"$root/etc/dpkg/dpkg.cfg.d/90tof-image"
# The second stage resolves pre-dependencies with debootstrap's perl over
# the whole package index, several passes each: under TCG that took some
# 150 s of its 370. The first stage fetched all that the root is made of
# (debootstrap/debpaths): the index left for the second holds only those.
for list in "$root"/var/lib/apt/lists/*_Packages; do
    awk 'NR == FNR {want[$1]; next} {n = $0; sub(/\n.*/, "", n); sub(/^Package: /, "", n)} n in want' \
        "$root/debootstrap/debpaths" RS= ORS='\n\n' "$list" >"$list.few" || fail "trimming ${list##*/}"
    grep -q '^Package: ' "$list.few" || fail "no package of debootstrap/debpaths in ${list##*/}"
    mv "$list.few" "$list"
done
# In a container debootstrap may make proc a symlink to the host's /proc.
for d in proc sys dev; do
    if [ -L "$root/$d" ]; then rm "$root/$d"; mkdir -m 0555 "$root/$d"; fi
done
# Modules: the PL011 is built in; virtio (console, disk) are modules, and so
# is the USB stack the FTDI adapter needs (usbcore, xhci-hcd, xhci-pci,
# usbserial, ftdi_sio; usb-common on arm64). Debian 13's kernel packages
# keep them in usr/lib/modules, Debian 12's in lib/modules.
mods=$tmp/kernel/usr/lib/modules/$kver
[ -d "$mods" ] || mods=$tmp/kernel/lib/modules/$kver
[ -d "$mods" ] || fail "the kernel package has neither usr/lib/modules/$kver nor lib/modules/$kver"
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
download_seconds=$((SECONDS - started))
truncate -s 4G "$tmp/out.raw"
echo "--- second stage in the guest ($qemu, -smp $smp; log: $tmp/stage2.log)" >&2
# tb-size: TCG's translation cache, 1 GiB by default, was half of each
# build's 1.8 GB; at 256 MiB the second stage is as fast, and three builds
# beside another run's three fit in the memory.
"$qemu" "${machine[@]}" -smp "$smp" -m 2048 -accel tcg,tb-size=256 -nic none -display none -monitor none -no-reboot \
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
stage2_seconds=$((SECONDS - started - download_seconds))
grep -q '^TOF-STAGE2-DONE' "$tmp/stage2.log" ||
    { tail -n 40 "$tmp/stage2.log" >&2; fail "the second stage failed (log above)"; }
mkdir "$tmp/final"
tar -x --numeric-owner -p -f "$tmp/out.raw" -C "$tmp/final" || fail "the guest's tar is broken"
rm "$tmp/out.raw"
[ -x "$tmp/final/lib/systemd/systemd" ] || fail "the finished root has no systemd"
# What debootstrap installed, not what the index said before it ran: should
# the mirror move on meanwhile, the key follows the root.
real_base=$(awk '/^Package: / {p = $2} p == "base-files" && /^Version: / {print $2; exit}' \
    "$tmp/final/var/lib/dpkg/status")
[ -n "$real_base" ] || fail "the finished root has no base-files"
if [ "$real_base" != "$mirror_base" ]; then
    echo "build-image: note: debootstrap installed base-files $real_base, not $mirror_base" >&2
    built="$kernel_real $kernel_version $real_base"
    key=$(key_of "$built")
    image=$cache_root/$name-$key
fi
(cd "$tmp/final" && find . -print0 | cpio --null -o -H newc --quiet) >"$tmp/rootfs.cpio"
rm -rf "$tmp/final"

mkdir "$tmp/image"
mv "$tmp/rootfs.cpio" "$tmp/image/"
cp "$tmp/kernel/boot/vmlinuz-$kver" "$tmp/image/vmlinuz"
{
    echo "arch=$arch"
    echo "release=$release"
    echo "pin=$pin"
    echo "built=$built"
    echo "key=$key"
    echo "kver=$kver"
    echo "packages=$packages"
    echo "scripts=$script_hash"
    echo "built_seconds=$((SECONDS - started))"
    # download: the kernel and debootstrap's first stage (its
    # downloads and unpacking); second stage: under TCG; packing: the root
    # back from the guest's tar into rootfs.cpio.
    echo "parts=download $download_seconds s, second stage $stage2_seconds s," \
        "packing $((SECONDS - started - download_seconds - stage2_seconds)) s"
    grep '^TOF-STAGE2-' "$tmp/stage2.log"
} >"$tmp/image/info"
rm -rf "$image"
mv "$tmp/image" "$image"
touch "$image/used"
# Images unused for 30 days go; the ones another checkout uses stay.
for old in "$cache_root/$name"-*; do
    [ "$old" != "$image" ] && [ -d "$old" ] || continue
    if [ -z "$(find "$old/used" "$old/info" -maxdepth 0 -mtime -30 2>/dev/null)" ]; then
        echo "removing ${old##*/}: unused for 30 days" >&2
        rm -rf "$old"
    fi
done
echo "guest image built in $((SECONDS - started)) s ($(sed -n 's/^parts=//p' "$image/info")): $image" >&2
echo "$image"
