#!/usr/bin/env bash
# Builds tof_poll and runs it on the serial device it was built for.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
need_packages cmake make g++
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(jobs)" --target tof_poll
exec ./build/app/tof_poll
