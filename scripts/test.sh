#!/usr/bin/env bash
# Builds everything and runs the whole test suite. Installs the Debian
# packages it needs when they are missing (as root), and fails loudly when it
# cannot.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

need_packages cmake make g++ libgtest-dev socat python3-pymodbus mbpoll

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(jobs)"
ctest --test-dir build --output-on-failure -j"$(jobs)"

# Further stages (cross-build, analysis, ...), in name order.
for stage in scripts/test.d/*.sh; do
  [ -e "$stage" ] || continue
  echo "=== ${stage##*/}"
  bash "$stage"
done
echo "all test stages passed"
