#!/usr/bin/env bash
# The arm64 package on a booted Debian 13 arm64 system: the booted-system
# stage with an arm64 guest (qemu-system-aarch64 -M virt, cortex-a53) and the
# same live checks and DEP-8 tests as for armhf.
#
#   bash scripts/test.d/81-system-arm64.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
TOF_SYSTEM_ARCH=arm64 TOF_SYSTEM_RELEASE=trixie TOF_SYSTEM_STAGE=81-system-arm64 \
    exec bash scripts/test.d/80-system.sh
