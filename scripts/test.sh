#!/usr/bin/env bash
# Builds everything and runs the whole test suite: the host build and its
# CTest suite, then every stage in scripts/test.d/ in name order (cross-build,
# packages, sanitizers, analysis, fuzzing, memcheck). Every stage runs even
# when an earlier one failed; the exit status is non-zero if any failed.
# Installs the Debian packages it needs when they are missing (as root), and
# fails loudly when it cannot.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

need_packages cmake make g++ libgtest-dev socat python3-pymodbus python3-serial-asyncio mbpoll
# tof_mqtt and its tests against a broker
need_packages "libpaho-mqtt-dev:$(dpkg --print-architecture)" "libssl-dev:$(dpkg --print-architecture)" \
  mosquitto mosquitto-clients openssl

host_suite() {
  cmake --preset release &&
    cmake --build --preset release -j"$(jobs)" &&
    ctest --preset release -j"$(jobs)"
}

passed=0
failed=()
run_stage() {
  local name=$1
  shift
  echo "=== $name"
  if "$@"; then
    passed=$((passed + 1))
  else
    echo "=== $name: FAILED"
    failed+=("$name")
  fi
}

run_stage host-build-and-ctest host_suite
for stage in scripts/test.d/*.sh; do
  run_stage "${stage##*/}" bash "$stage"
done

echo
[ ${#failed[@]} -eq 0 ] || echo "failed stages: ${failed[*]}"
echo "stages: $passed passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
