#!/usr/bin/env bash
# The armhf package on a booted Debian 12 (bookworm) armhf system, the
# release many boards in the field still run: the booted-system stage's
# host-side checks (the readings and faults over the PL011 and the USB
# adapter judged against tof_sim's log, the port's loss and return, the
# adapter's unplug and return), and its DEP-8 tests
# where the machine runs the booted stages side by side (12 cores or more,
# as scripts/test.sh does): on fewer they would add some 7 minutes, and
# Debian 13 armhf runs them on every machine (80-system.sh).
# TOF_SYSTEM_DEP8=yes or no decides.
#
#   bash scripts/test.d/83-system-bookworm.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
TOF_SYSTEM_ARCH=armhf TOF_SYSTEM_RELEASE=bookworm TOF_SYSTEM_DEP8=$(booted_dep8) \
    TOF_SYSTEM_STAGE=83-system-bookworm \
    exec bash scripts/test.d/80-system.sh
