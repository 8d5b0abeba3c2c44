#!/usr/bin/env bash
# Builds everything and runs the whole test suite: the host build and its
# CTest suite, then every stage in scripts/test.d/ in name order (cross-build,
# packages, sanitizers, analysis, fuzzing, memcheck, the booted systems).
# Every stage runs even when an earlier one failed; the exit status is
# non-zero if any failed. The static analysis and the fuzzing run beside
# the others, at idle priority; their output comes at the end. Installs the
# Debian packages it needs when they are missing (as root), and fails loudly
# when it cannot.
#
# The booted-system stages (8?-system*.sh: a guest each, mostly waiting on
# TCG) and the journal's (84-journal.sh, a small guest whose checks keep no
# time) run side by side, after the other stages, where the machine has the
# cores for them (12 or more), and one after another otherwise: on two cores
# they would only take turns, and a starved guest answers late. A system
# stage's host-side checks and its DEP-8 tests run apart, in a guest each
# (TOF_SYSTEM_DEP8=no and only; side by side the DEP-8 tests in two guests,
# TOF_SYSTEM_DEP8_PART=safe and breaking), and the DEP-8 tests start as
# soon as their packages and first image are there, beside the other
# stages (where the booted stages run one after another, only 80-system's;
# with the journal's stage, which keeps no time either, they are the first
# of the booted stages there, and no guest that reads answers in real time
# runs beside them). The SoC
# stage (82) runs alone: its guests read exact answers on four CPUs each.
# TOF_TEST_TOGETHER=yes or no decides. They share one armhf and one arm64
# package, built here once (scripts/package.sh), with the SoC stage, and
# their guest images are built all at once: on two cores the three cold
# builds took 1211 s side by side, against 1648 s one after another. The
# packages and images are made from the start, beside the other stages (at
# idle priority where the booted stages run one after another).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

need_packages cmake make g++ ccache libgtest-dev socat python3-pymodbus python3-serial-asyncio mbpoll nlohmann-json3-dev strace
# tof_mqtt and its tests against a broker
need_packages "libpaho-mqtt-dev:$(dpkg --print-architecture)" "libssl-dev:$(dpkg --print-architecture)" \
  mosquitto mosquitto-clients openssl

# Every CMake build of the run compiles through ccache, its cache kept with
# the others: the stages build the same sources again and again (the host
# and its packages three times, armhf's package three times), and a run
# with the cache warm compiles next to nothing. Paths under the checkout
# are made relative (base_dir; scripts/package.sh sets its own folder), and
# the folder is left out of the hash (hash_dir), so another checkout of the
# same tree hits as well; its debug info may then name that checkout.
export CCACHE_DIR=${CCACHE_DIR:-${TOF_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tof-poll}/ccache}
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-3G}
export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache

host_suite() {
  release_build && suite_ctest release
}

passed=0
failed=()
stage_note=
# The note of the rows of what ran in the background.
idle_note='(in the background, at idle priority)'
# The times table at the end: one row per stage (and part), filled in as
# they run.
times=$(mktemp -d "${TMPDIR:-/tmp}/tof-times.XXXXXX")
trap 'rm -rf "$times"' EXIT
# This run's compiles, for the table's row of the compiler cache.
export CCACHE_STATSLOG=$times/ccache.log
rows=()
# row NAME SECONDS [NOTE]: a line of the table.
row() { rows+=("$(printf '%-28s %6s  %s' "$1" "$2" "${3:-}" | sed 's/ *$//')"); }
# booted_note LOG: a booted stage's own times (its last lines), if any.
booted_note() {
  sed -n 's/^host-side checks: \([^;]*\); DEP-8 tests: \([^;]*\);.*/(host-side checks \1, DEP-8 tests \2)/p' "$1" |
    tail -n 1
}
# reasons LOG: the lines that say why a stage failed (its FAIL lines and
# the diffs shown with them), or its last lines.
reasons() {
  local lines
  lines=$(grep -E 'FAIL|\| [<>] ' "$1" | grep -v '^=== ' | head -n 10 | cut -c 1-200 || true)
  [ -n "$lines" ] || lines=$(tail -n 5 "$1" | cut -c 1-200)
  printf '%s\n' "$lines" | sed 's/^/  /'
}
# run_stage NAME CMD...: runs a stage, its output also kept for the table.
run_stage() {
  local name=$1 t=$SECONDS took log=$times/$1.log rc=0
  shift
  echo "=== $name"
  "$@" 2>&1 | tee "$log" || rc=$?
  if [ "$rc" = 0 ]; then
    passed=$((passed + 1))
    took=passed
  else
    echo "=== $name: FAILED"
    failed+=("$name")
    took=failed
  fi
  # A replayed stage ran side by side: its own time is in its .seconds.
  local seconds=$((SECONDS - t))
  if [ "${1:-}" = replay ]; then
    seconds=$(cat "$2.seconds" 2>/dev/null || echo '?')
  else
    echo "=== $name: $took in $seconds s"
  fi
  row "$name" "$seconds" "$took${stage_note:+ $stage_note} $(booted_note "$log")"
}

# The packages the booted stages install, once per architecture. When a
# build fails here, each stage builds its own and says why.
booted_packages() {
  local arch deb t=$SECONDS
  for arch in armhf arm64; do
    if deb=$(bash scripts/package.sh "$arch" "$PWD/build-system/pkg-$arch" | tail -n 1) && [ -f "$deb" ]; then
      export "TOF_SYSTEM_DEB_${arch^^}=$deb" "TOF_SOC_DEB_${arch^^}=$deb"
      echo "package for the booted stages: $deb"
    else
      echo "package for the booted stages: scripts/package.sh $arch failed"
    fi
  done
  row "packages (armhf, arm64)" $((SECONDS - t))
}

# The booted-system stages' guest images, built side by side, or the first
# alone and then the others, where the stages run one after another (cached
# ones are found at once). A build that fails here fails again in its stage,
# which says why. booted_images BESIDE READY: BESIDE (if not empty) runs
# once every build has started, READY once the first stage's image is
# there.
booted_images() {
  local logs t=$SECONDS pids=() n image_rows=() stages=(scripts/test.d/8?-system*.sh) how="side by side"
  logs=$(mktemp -d "${TMPDIR:-/tmp}/tof-images.XXXXXX")
  # One after another, the first booted stage needs its image first: alone,
  # its build takes the idle cores to itself (on two cores, side by side
  # with the other two, it took 951 s, and the stage waited 477 s for it).
  # The others go on beside that stage.
  image_start 0
  if [ "$together" != yes ]; then
    how="first alone"
    image_wait 0 "$2"
  fi
  for ((n = 1; n < ${#stages[@]}; n++)); do image_start "$n"; done
  [ -z "$1" ] || "$1"
  [ "$together" != yes ] || image_wait 0 "$2"
  for ((n = 1; n < ${#stages[@]}; n++)); do image_wait "$n"; done
  echo "guest images: $((SECONDS - t)) s"
  row "guest images, $how" $((SECONDS - t))
  rows+=("${image_rows[@]}")
  rm -rf "$logs"
}
# image_start N, image_wait N [READY]: the build of the image of booted_images'
# stage N, and the wait for it (READY runs then, for the first).
image_start() {
  TOF_SYSTEM_IMAGE_ONLY=yes bash "${stages[$1]}" >"$logs/${stages[$1]##*/}.log" 2>&1 &
  pids[$1]=$!
}
image_wait() {
  local stage=${stages[$1]##*/} log=$logs/${stages[$1]##*/}.log image
  if wait "${pids[$1]}"; then
    grep '^guest image: ' "$log" | sed "s|^|$stage: |"
    image=$(sed -n 's/^guest image: \(.*\) ([0-9]* s here;.*/\1/p' "$log")
    image_rows+=("$(image_row "$image" "$log")")
  else
    echo "$stage: no guest image yet (the stage tries again); the build's last lines:"
    tail -n 20 "$log" | sed 's/^/  | /'
    image_rows+=("$(printf '%-28s %6s  %s' "  $stage" '' 'no image (the stage tries again)')")
  fi
  [ -z "${2:-}" ] || "$2"
}
# image_row IMAGE LOG: the table's line of one guest image: built in this
# run (its parts: download, second stage under TCG, packing) or cached.
image_row() {
  local info=$1/info name
  name=$(sed -n 's/^release=//p' "$info") && name="  $name $(sed -n 's/^arch=//p' "$info")"
  if grep -q '^guest image built in ' "$2"; then
    printf '%-28s %6s  %s' "$name" "$(sed -n 's/^built_seconds=//p' "$info")" \
      "built: $(sed -n 's/^parts=//p' "$info")"
  else
    printf '%-28s %6s  %s' "$name" '' 'cached'
  fi
}

# timed LOG CMD...: CMD with its output in LOG and its seconds in LOG.seconds.
timed() {
  local log=$1 t=$SECONDS rc=0
  shift
  "$@" >"$log" 2>&1 || rc=$?
  echo $((SECONDS - t)) >"$log.seconds"
  return "$rc"
}

# replay LOG STATUS: a stage that ran in the background, as if it ran now.
replay() {
  cat "$1"
  return "$2"
}

together=${TOF_TEST_TOGETHER:-}
[ -n "$together" ] || { if [ "$(jobs)" -ge 12 ]; then together=yes; else together=no; fi; }
# The stages that keep no time (static analysis; fuzzing, bounded by its own
# clock) run beside all the others from the start, at idle priority: they
# take only the cores that the others leave idle (CTest's and the guests'
# waiting), and a waking simulator, poller or guest takes a core from them
# at once. On two cores the analysis alone took 160 s of the run.
background=(50-analysis.sh 60-fuzz.sh)
# Their build folders, and the booted stages' (made beside the others too):
# 30-package's check that package.sh leaves the tree as it was leaves them
# out.
export TOF_TEST_BESIDE="build-analysis build-fuzz build-system"
# On 12 cores or more the stages before the booted ones run side by side as
# well, in lanes, each lane's stages one after another: alone, each of them
# left most of the cores idle (one after another they took 610 s of a
# 932 s run on 15 cores). A lane holds the stages that build the same
# folders (75-bench uses 20-cross's and 25-static's builds); build/ is
# configured and built by one stage at a time (release_build). The host's
# suite runs beside them once build/ is built. Every stage's build folder
# may then appear while 30-package looks at the tree.
pre_lanes=()
if [ "$together" = yes ]; then
  pre_lanes=("20-cross.sh 25-static.sh 75-bench.sh" "30-package.sh 35-piuparts.sh" "40-sanitize.sh"
    "15-docs.sh 70-memcheck.sh")
  TOF_TEST_BESIDE="$TOF_TEST_BESIDE build build-arm64 build-armhf build-armv7 build-asan build-bench"
  TOF_TEST_BESIDE="$TOF_TEST_BESIDE build-demo build-piuparts build-soc build-static-amd64"
  TOF_TEST_BESIDE="$TOF_TEST_BESIDE build-static-arm64 build-static-armhf"
fi
# pre_lane STAGES: one lane's stages, one after another, each one's output
# and seconds in $lane/pre/NAME.log and its status in $lane/pre/NAME.rc.
pre_lane() {
  local name rc
  for name in $1; do
    rc=0
    timed "$lane/pre/$name.log" bash "scripts/test.d/$name" || rc=$?
    echo "$rc" >"$lane/pre/$name.rc"
  done
}
# in_lane NAME: whether NAME runs in one of the lanes.
in_lane() { case " ${pre_lanes[*]} " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }
# lane_stage NAME: a lane's stage, waited for, as if it ran now.
lane_stage() {
  local pid alive=yes
  while [ ! -f "$lane/pre/$1.rc" ] && [ -n "$alive" ]; do
    alive=
    for pid in "${pre_pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=yes; done
    sleep 1
  done
  [ -f "$lane/pre/$1.log" ] || echo "its lane ended before it ran" >"$lane/pre/$1.log"
  run_stage "$1" replay "$lane/pre/$1.log" "$(cat "$lane/pre/$1.rc" 2>/dev/null || echo 1)"
}
lane=$(mktemp -d "${TMPDIR:-/tmp}/tof-lane.XXXXXX")
trap 'rm -rf "$times" "$lane"' EXIT
lane_run() {
  local name rc
  for name in "${background[@]}"; do
    rc=0
    timed "$lane/$name.log" chrt --idle 0 bash "scripts/test.d/$name" || rc=$?
    echo "$rc" >"$lane/$name.rc"
  done
}
# The booted stages' packages and guest images are made from the start too,
# beside the other stages and at idle priority (their second stages wait on
# TCG, not on a clock): the cores the other stages leave idle make them. On
# two cores those stages left about a third of the CPU idle, and the booted
# stages half of it. The packages' paths come back through
# $lane/booted.state once the first booted stage's image is there: that
# stage starts then, and the other images go on beside it (a stage whose
# image is still being made waits for it, scripts/system/build-image.sh's
# lock). Their rows come back through $lane/booted.rows at the end.
booted_prepare() {
  # Side by side, the lanes take every core: at idle priority the images,
  # which the DEP-8 tests wait for, would get none.
  [ "$together" = yes ] || chrt --idle -p 0 "$BASHPID" >/dev/null
  rows=()
  if [ "$together" = yes ]; then
    # The images need no package: side by side they start first, and the
    # packages are built beside them (the images were the first 330 s of
    # the run's longest chain, the packages 50 s before them).
    booted_images booted_packages booted_ready
  else
    booted_packages
    booted_images "" booted_ready
  fi
  local row
  for row in "${rows[@]}"; do printf 'prepared_rows+=(%q)\n' "$row"; done >"$lane/booted.rows"
}
booted_ready() {
  local a v
  for a in ARMHF ARM64; do
    v=TOF_SYSTEM_DEB_$a
    [ -z "${!v:-}" ] || printf 'export %s=%q TOF_SOC_DEB_%s=%q\n' "$v" "${!v}" "$a" "${!v}"
  done >"$lane/booted.state.new"
  mv "$lane/booted.state.new" "$lane/booted.state"
}
# booted_join: the background's packages and first image, as if made now.
booted_join() {
  local t=$SECONDS
  while [ ! -f "$lane/booted.state" ] && kill -0 "$prepare_pid" 2>/dev/null; do sleep 1; done
  [ ! -f "$lane/booted.state" ] || . "$lane/booted.state"
  echo "packages and the first booted stage's guest image: made in the background at idle priority," \
    "waited for $((SECONDS - t)) s; the other images go on there"
  row "waited for the first image" $((SECONDS - t))
}
# booted_finish: what the background made, its output and its rows.
booted_finish() {
  local prepared_note=$idle_note
  [ "$together" != yes ] || prepared_note='(in the background, at the normal priority)'
  local row
  wait "$prepare_pid" || true
  echo "=== packages and guest images, made $prepared_note"
  cat "$lane/booted.log"
  prepared_rows=()
  [ ! -f "$lane/booted.rows" ] || . "$lane/booted.rows"
  for row in "${prepared_rows[@]}"; do
    case $row in " "*) rows+=("$row") ;; *) rows+=("$row  $prepared_note") ;; esac
  done
}
# part_name STAGE:PART: the stage's name in the table.
part_name() {
  local stage=${1%:*}
  case ${1##*:} in
  only) echo "${stage##*/} (DEP-8)" ;;
  safe | breaking) echo "${stage##*/} (DEP-8 ${1##*:})" ;;
  *) echo "${stage##*/}" ;;
  esac
}
# dep8_part PART: whether PART is DEP-8 tests, which early_run starts.
dep8_part() { case ${1##*:} in only | safe | breaking) return 0 ;; *) return 1 ;; esac; }
# part_once PART LOG: a part's run, its output in LOG. The parts whose
# checks keep no time (the DEP-8 tests, the journal's stage) run at a
# lower priority: seven guests booting at once take every core, and the
# host-side checks' guests read answers in real time.
part_once() {
  case ${1##*:} in
  only) timed "$2" "${dep8_priority[@]}" env TOF_SYSTEM_DEP8=only bash "${1%:*}" ;;
  safe | breaking)
    timed "$2" "${dep8_priority[@]}" env TOF_SYSTEM_DEP8=only TOF_SYSTEM_DEP8_PART="${1##*:}" bash "${1%:*}" ;;
  no) timed "$2" env TOF_SYSTEM_DEP8=no bash "${1%:*}" ;;
  *) timed "$2" nice -n 10 bash "${1%:*}" ;;
  esac
}
# The DEP-8 tests, the booted stages' long pole and checks that keep no
# time, start as soon as the packages and the first image are there, beside
# the other stages (at dep8_priority, as part_once runs them): on 12 cores
# or more every system stage's, on fewer 80-system's (the others run theirs
# only side by side, booted_dep8). No guest that reads answers in real time
# runs beside them on fewer than 12: there the DEP-8 tests and the
# journal's stage are the first booted stages, side by side, and the
# host-side checks come after them, one after another. On 12 or more the
# host-side checks and the journal's stage come after the other stages,
# side by side. early_run: those parts, their logs and statuses in
# $lane/early/. On 12 or more they run at nice 10; on fewer at idle
# priority, as the packages and images do: at nice 10 beside the stages
# before the booted ones, on two cores, they cost a sanitized end-to-end
# test its answers (mqtt_readings: the poller's first two answers late).
# On 12 or more each system stage's DEP-8 tests run in two guests side by
# side (TOF_SYSTEM_DEP8_PART): in one they took 480 to 540 s, the run's
# longest chain after the first image; the safe tests' two rounds in one,
# the breaking ones (lifecycle) in the other.
early_parts=(scripts/test.d/80-system.sh:only)
dep8_priority=(chrt --idle 0)
if [ "$together" = yes ]; then
  early_parts=()
  for stage in scripts/test.d/8?-system*.sh; do early_parts+=("$stage:safe" "$stage:breaking"); done
  dep8_priority=(nice -n 10)
fi
early_run() {
  local part pids=() i=0 rc
  while [ ! -f "$lane/booted.state" ] && kill -0 "$prepare_pid" 2>/dev/null; do sleep 1; done
  [ ! -f "$lane/booted.state" ] || . "$lane/booted.state"
  mkdir -p "$lane/early"
  echo $((SECONDS - started)) >"$lane/early.started"
  for part in "${early_parts[@]}"; do
    part_once "$part" "$lane/early/$(part_name "$part").log" &
    pids+=($!)
  done
  for part in "${early_parts[@]}"; do
    rc=0
    wait "${pids[$i]}" || rc=$?
    i=$((i + 1))
    echo "$rc" >"$lane/early/$(part_name "$part").rc"
  done
}
# early_started: the seconds into the run at which early_run started the
# DEP-8 tests; it may still be on its way there (it looks for the packages
# once a second), so this waits for it, or says that it never started them.
early_started() {
  while [ ! -f "$lane/early.started" ] && kill -0 "$early_pid" 2>/dev/null; do sleep 0.2; done
  cat "$lane/early.started" 2>/dev/null || echo "never (early_run ended first)"
}
# side_by_side PART...: the parts run side by side (those of early_run
# waited for), then each replayed as a stage.
side_by_side() {
  local logs names=() pids=() part pid name rc log i=0 t=$SECONDS
  logs=$(mktemp -d "${TMPDIR:-/tmp}/tof-test.XXXXXX")
  for part in "$@"; do names+=("$(part_name "$part")"); done
  local dep8_from
  dep8_from=$(early_started)
  echo "=== ${names[*]}: side by side ($(jobs) cores; the DEP-8 tests from $dep8_from s)"
  for part in "$@"; do
    pid=
    if ! dep8_part "$part"; then
      part_once "$part" "$logs/$(part_name "$part").log" &
      pid=$!
    fi
    pids+=("$pid")
  done
  for part in "$@"; do
    name=$(part_name "$part")
    rc=0
    if [ -n "${pids[$i]}" ]; then
      wait "${pids[$i]}" || rc=$?
      log=$logs/$name.log
    else
      [ -z "${early_pid:-}" ] || wait "$early_pid" || true
      early_pid=
      log=$lane/early/$name.log
      rc=$(cat "$lane/early/$name.rc" 2>/dev/null || echo 1)
    fi
    i=$((i + 1))
    run_stage "$name" replay "$log" "$rc"
  done
  echo "=== side by side: $((SECONDS - t)) s"
  if [ "$together" = yes ]; then
    row "booted stages, side by side" $((SECONDS - t))
  else
    row "DEP-8 and 84, side by side" $((SECONDS - t))
  fi
  row "DEP-8 tests started at" "$dep8_from" "(s into the run, beside the other stages)"
  rm -rf "$logs"
}
started=$SECONDS
lane_run &
lane_pid=$!
booted_prepare >"$lane/booted.log" 2>&1 &
prepare_pid=$!
early_run &
early_pid=$!
mkdir -p "$lane/pre"
pre_pids=()
for l in "${pre_lanes[@]}"; do
  pre_lane "$l" &
  pre_pids+=($!)
done
run_stage host-build-and-ctest host_suite
systems=()
packaged=
for stage in scripts/test.d/*.sh; do
  name=${stage##*/}
  case " ${background[*]} " in *" $name "*) continue ;; esac
  if in_lane "$name"; then
    lane_stage "$name"
    continue
  fi
  case $name in
  8[0-9]-*)
    if [ -z "$packaged" ]; then
      booted_join
      packaged=yes
      [ "$together" = yes ] || side_by_side scripts/test.d/80-system.sh:only scripts/test.d/84-journal.sh:
    fi
    # Side by side, each system stage's two parts (its host-side checks,
    # its DEP-8 tests) run as stages of their own, in guests of their own:
    # one after the other, 80-system's were the long pole. One after
    # another, 80-system's host-side checks run in its turn, its DEP-8
    # tests having run with the journal's stage above.
    case $name in
    8?-system*) if [ "$together" = yes ]; then systems+=("$stage:no" "$stage:safe" "$stage:breaking"); continue; fi ;;
    84-journal.sh) continue ;;
    esac
    if [ "$name" = 80-system.sh ]; then
      run_stage "$name" env TOF_SYSTEM_DEP8=no bash "$stage"
      continue
    fi ;;
  esac
  run_stage "$name" bash "$stage"
done
[ "$together" != yes ] || side_by_side "${systems[@]}" scripts/test.d/84-journal.sh:

booted_finish
t=$SECONDS
wait "$lane_pid" || true
echo "=== ${background[*]}: in the background at idle priority, $((SECONDS - t)) s more after the others"
stage_note=$idle_note
for name in "${background[@]}"; do
  run_stage "$name" replay "$lane/$name.log" "$(cat "$lane/$name.rc" 2>/dev/null || echo 1)"
done
stage_note=

echo
echo "--- times (seconds, on $(jobs) cores)"
printf '%s\n' "${rows[@]}"
if [ -f "$times/ccache.log" ]; then
  row "compiler cache" "" "$(ccache --show-log-stats 2>/dev/null |
    sed -n 's/^ *Hits: *\([0-9]*\) \/ *\([0-9]*\).*/\1 of \2 compiles from the cache/p')"
  printf '%s\n' "${rows[-1]}"
fi
row "stages failed" "${#failed[@]}" "of $((passed + ${#failed[@]})), each on its one and only run"
printf '%s\n' "${rows[-1]}"
row total $((SECONDS - started))
printf '%s\n' "${rows[-1]}"
# Why: CI shows the output's end.
for name in "${failed[@]}"; do
  echo "--- $name failed:"
  reasons "$times/$name.log"
done
echo
[ ${#failed[@]} -eq 0 ] || echo "failed stages: ${failed[*]}"
echo "time: $((SECONDS - started)) s"
echo "stages: $passed passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
