#!/usr/bin/env bash
# Builds everything and runs the whole test suite: the host build and its
# CTest suite, then every stage in scripts/test.d/ in name order (cross-build,
# packages, sanitizers, analysis, fuzzing, memcheck, the booted systems).
# Every stage runs even when an earlier one failed; the exit status is
# non-zero if any failed. Installs the Debian packages it needs when they are
# missing (as root), and fails loudly when it cannot.
#
# The booted-system stages (8?-system*.sh: a guest each, mostly waiting on
# TCG) run side by side, after the other stages, where the machine has the
# cores for them (12 or more), and one after another otherwise: on two cores
# they would only take turns, and a starved guest answers late.
# TOF_TEST_TOGETHER=yes or no decides. They share one armhf and one arm64
# package, built here once (scripts/package.sh), with the SoC stage, and
# their guest images are built first, all at once, while nothing that keeps
# time runs: on two cores the three cold builds took 1211 s side by side,
# against 1648 s one after another.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

need_packages cmake make g++ libgtest-dev socat python3-pymodbus python3-serial-asyncio mbpoll nlohmann-json3-dev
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
  local name=$1 t=$SECONDS took
  shift
  echo "=== $name"
  if "$@"; then
    passed=$((passed + 1))
    took=passed
  else
    echo "=== $name: FAILED"
    failed+=("$name")
    took=failed
  fi
  # A replayed stage ran side by side: its own last lines say its time.
  [ "${1:-}" = replay ] || echo "=== $name: $took in $((SECONDS - t)) s"
}

# The packages the booted stages install, once per architecture. When a
# build fails here, each stage builds its own and says why.
booted_packages() {
  local arch deb
  for arch in armhf arm64; do
    if deb=$(bash scripts/package.sh "$arch" "$PWD/build-system/pkg-$arch" | tail -n 1) && [ -f "$deb" ]; then
      export "TOF_SYSTEM_DEB_${arch^^}=$deb" "TOF_SOC_DEB_${arch^^}=$deb"
      echo "package for the booted stages: $deb"
    else
      echo "package for the booted stages: scripts/package.sh $arch failed"
    fi
  done
}

# The booted-system stages' guest images, built side by side (cached ones
# are found at once). A build that fails here fails again in its stage,
# which says why.
booted_images() {
  local stage logs t=$SECONDS pids=() i=0
  logs=$(mktemp -d "${TMPDIR:-/tmp}/tof-images.XXXXXX")
  for stage in scripts/test.d/8?-system*.sh; do
    TOF_SYSTEM_IMAGE_ONLY=yes bash "$stage" >"$logs/${stage##*/}.log" 2>&1 &
    pids+=($!)
  done
  for stage in scripts/test.d/8?-system*.sh; do
    if wait "${pids[$i]}"; then
      grep '^guest image: ' "$logs/${stage##*/}.log" | sed "s|^|${stage##*/}: |"
    else
      echo "${stage##*/}: no guest image yet (the stage tries again): $(tail -n 1 "$logs/${stage##*/}.log")"
    fi
    i=$((i + 1))
  done
  echo "guest images: $((SECONDS - t)) s"
  rm -rf "$logs"
}

# replay LOG STATUS: a stage that ran in the background, as if it ran now.
replay() {
  cat "$1"
  return "$2"
}

together=${TOF_TEST_TOGETHER:-}
[ -n "$together" ] || { if [ "$(jobs)" -ge 12 ]; then together=yes; else together=no; fi; }
started=$SECONDS
run_stage host-build-and-ctest host_suite
systems=()
packaged=
for stage in scripts/test.d/*.sh; do
  name=${stage##*/}
  case $name in
  8[0-9]-*)
    [ -n "$packaged" ] || { booted_packages; booted_images; packaged=yes; }
    case $name in 8?-system*)
      if [ "$together" = yes ]; then systems+=("$stage"); continue; fi ;;
    esac ;;
  esac
  run_stage "$name" bash "$stage"
done
if [ ${#systems[@]} -gt 0 ]; then
  logs=$(mktemp -d "${TMPDIR:-/tmp}/tof-test.XXXXXX")
  echo "=== ${systems[*]##*/}: side by side ($(jobs) cores)"
  pids=()
  t=$SECONDS
  for stage in "${systems[@]}"; do
    bash "$stage" >"$logs/${stage##*/}.log" 2>&1 &
    pids+=($!)
  done
  i=0
  for stage in "${systems[@]}"; do
    rc=0
    wait "${pids[$i]}" || rc=$?
    i=$((i + 1))
    run_stage "${stage##*/}" replay "$logs/${stage##*/}.log" "$rc"
  done
  echo "=== side by side: $((SECONDS - t)) s"
  rm -rf "$logs"
fi

echo
[ ${#failed[@]} -eq 0 ] || echo "failed stages: ${failed[*]}"
echo "time: $((SECONDS - started)) s"
echo "stages: $passed passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
