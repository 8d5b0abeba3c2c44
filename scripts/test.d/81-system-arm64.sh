#!/usr/bin/env bash
# The arm64 package on a booted Debian 13 arm64 system: the booted-system
# stage with an arm64 guest (qemu-system-aarch64 -M virt, cortex-a53) and the
# same host-side checks as for armhf (the readings and faults judged against
# tof_sim's log, the port's loss and return, the USB adapter, the MQTT
# bridge's chain), and its DEP-8 tests where the machine runs the booted
# stages side by side (12 cores or more, as scripts/test.sh does): on fewer
# they would add some 10 minutes, and 80-system.sh runs them on Debian 13
# armhf, from the same source and unit, on every machine. TOF_SYSTEM_DEP8=yes
# or no decides.
#
#   bash scripts/test.d/81-system-arm64.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
TOF_SYSTEM_ARCH=arm64 TOF_SYSTEM_RELEASE=trixie TOF_SYSTEM_DEP8=$(booted_dep8) TOF_SYSTEM_STAGE=81-system-arm64 \
    exec bash scripts/test.d/80-system.sh
