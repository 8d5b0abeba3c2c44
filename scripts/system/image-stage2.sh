#!/bin/sh
# PID 1 of the guest that finishes the image (see build-image.sh): runs
# debootstrap's second stage, prepares the root for booting with systemd from
# an initramfs, writes the root as a tar to the virtio disk /dev/vda and
# powers off. Its messages go to the kernel console (the PL011, a file on
# the host); the last line is TOF-STAGE2-DONE or TOF-STAGE2-FAILED.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
export LC_ALL=C

off() {
    sync
    echo o >/proc/sysrq-trigger
    sleep 60
}
die() {
    echo "TOF-STAGE2-FAILED: $*"
    off
}

mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
t0=$(cut -d' ' -f1 /proc/uptime)

/debootstrap/debootstrap --second-stage ||
    { tail -n 40 /debootstrap/debootstrap.log; die "debootstrap --second-stage"; }
# The second stage unmounts what it found mounted.
[ -r /proc/uptime ] || mount -t proc proc /proc
[ -d /sys/class ] || mount -t sysfs sysfs /sys
t1=$(cut -d' ' -f1 /proc/uptime)

# dpkg's settings for the second stage only (build-image.sh).
rm -f /etc/dpkg/dpkg.cfg.d/90tof-image
# No first-boot questions, no recommends, no package caches in the image.
systemd-machine-id-setup >/dev/null || die "systemd-machine-id-setup"
echo tof-guest >/etc/hostname
printf 'APT::Install-Recommends "false";\nAPT::Install-Suggests "false";\n' \
    >/etc/apt/apt.conf.d/90tof-guest
apt-get clean
rm -rf /var/lib/apt/lists/* /usr/share/doc/* /usr/share/man/* /usr/share/info/* /usr/share/locale/*
# A static address on QEMU's user network, for autopkgtest's ssh login
# (the guest has no DHCP server to ask and no route out: restrict=on).
mkdir -p /etc/systemd/network
printf '[Match]\nType=ether\n\n[Network]\nAddress=10.0.2.15/24\nGateway=10.0.2.2\nLinkLocalAddressing=no\n' \
    >/etc/systemd/network/10-guest.network
systemctl enable systemd-networkd.service >/dev/null 2>&1 || die "systemctl enable systemd-networkd"
systemctl mask systemd-networkd-wait-online.service >/dev/null 2>&1 || true
kver=$(ls /lib/modules)
depmod -a "$kver" || die "depmod $kver"

# The finished root, as a tar on the virtio disk.
modprobe virtio_mmio 2>/dev/null
modprobe virtio_blk || die "modprobe virtio_blk"
n=0
while [ ! -b /dev/vda ] && [ $n -lt 100 ]; do sleep 0.2; n=$((n + 1)); done
[ -b /dev/vda ] || die "no /dev/vda"
rm -f /tof-stage2
tar -C / --one-file-system --numeric-owner -cf /dev/vda . || die "tar to /dev/vda"
sync
t2=$(cut -d' ' -f1 /proc/uptime)
echo "TOF-STAGE2-TIMES: second-stage=$(echo "$t0 $t1" | awk '{printf "%.0f", $2 - $1}')s" \
    "finish=$(echo "$t1 $t2" | awk '{printf "%.0f", $2 - $1}')s kernel=$kver"
echo "TOF-STAGE2-DONE"
off
