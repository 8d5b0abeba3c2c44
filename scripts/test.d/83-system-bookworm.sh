#!/usr/bin/env bash
# The armhf package on a booted Debian 12 (bookworm) armhf system, the
# release many boards in the field still run: the booted-system stage's
# host-side checks (exact readings and faults over the PL011, the port's
# loss and return, the USB adapter's unplug and return). The DEP-8 tests run
# on Debian 13 (80-system.sh, 81-system-arm64.sh); TOF_SYSTEM_DEP8=yes runs
# them here too.
#
#   bash scripts/test.d/83-system-bookworm.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
TOF_SYSTEM_ARCH=armhf TOF_SYSTEM_RELEASE=bookworm TOF_SYSTEM_DEP8=${TOF_SYSTEM_DEP8:-no} \
    TOF_SYSTEM_STAGE=83-system-bookworm exec bash scripts/test.d/80-system.sh
