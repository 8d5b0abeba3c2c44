#!/usr/bin/env bash
# Runs tof_poll_sim under valgrind memcheck against tof_sim, answers and
# faults mixed, and checks that
#   - memcheck reports no error, and
#   - the number of heap allocations after 10 poll cycles is the one after 2:
#     the poll loop allocates nothing per cycle.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh

need_packages cmake make g++ libgtest-dev valgrind

release_build tof_poll_sim tof_sim
poller=$PWD/build/app/tof_poll_sim
sim=$PWD/build/sim/tof_sim

work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  [ -n "${TOF_KEEP_WORK:-}" ] && echo "kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "70-memcheck: FAIL: $*" >&2
  exit 1
}

# wait_for SECONDS COMMAND...: polls COMMAND every 0.1 s until it succeeds.
wait_for() {
  local tries=$(($1 * 10))
  shift
  while ! "$@"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.1
  done
}

cycles_done() { [ "$(grep -c $'^\r$' "$1" 2>/dev/null || true)" -ge "$2" ]; }

# run_cycles N: the poller under memcheck for N cycles; prints the number of
# heap allocations and fails on any memcheck error.
run_cycles() {
  local n=$1 dir=$work/cycles$1 sim_pid vg_pid
  mkdir -p "$dir"
  # About one answer in four is faulty, so the error paths run too; the same
  # seed gives both runs the same first cycles.
  "$sim" --link "$dir/serial0" --sensor 0x50=500 --sensor 0x20=step:100:1 \
    --random-faults 25 --seed 5 >"$dir/sim.out" 2>&1 &
  sim_pid=$!
  pids+=("$sim_pid")
  wait_for 10 grep -q '^ready' "$dir/sim.out" || fail "tof_sim did not get ready: $(cat "$dir/sim.out")"

  (cd "$dir" && exec valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite,indirect \
    --errors-for-leak-kinds=definite,indirect --track-origins=yes --log-file="$dir/memcheck.log" \
    "$poller" >"$dir/poller.out" 2>"$dir/poller.err") &
  vg_pid=$!
  pids+=("$vg_pid")
  # 720 ms a cycle at most, plus valgrind's start.
  wait_for $((n + 30)) cycles_done "$dir/poller.out" "$n" ||
    fail "$n cycles did not come: $(head -c 400 "$dir/poller.out" "$dir/poller.err")"
  kill -TERM "$vg_pid"
  wait_for 20 grep -q 'ERROR SUMMARY' "$dir/memcheck.log" || fail "memcheck wrote no summary"
  wait "$vg_pid" 2>/dev/null || true
  kill "$sim_pid"
  wait "$sim_pid" 2>/dev/null || true

  grep -q '^ok' "$dir/poller.out" || fail "the poller did not start: $(cat "$dir/poller.out")"
  grep -q 'ERROR SUMMARY: 0 errors' "$dir/memcheck.log" || {
    cat "$dir/memcheck.log" >&2
    fail "memcheck found errors in $n cycles"
  }
  local readings rejected allocs
  readings=$(grep -c '^Tof id:' "$dir/poller.out" || true)
  rejected=$(grep -c '^modbus .* error!' "$dir/poller.out" || true)
  allocs=$(sed -nE 's/.*total heap usage: ([0-9,]+) allocs.*/\1/p' "$dir/memcheck.log" | tr -d ,)
  [ -n "$allocs" ] || fail "no heap summary in the memcheck log"
  echo "$n cycles: 0 memcheck errors, $readings readings, $rejected rejected answers, $allocs heap allocations" >&2
  echo "$allocs"
}

allocs2=$(run_cycles 2)
allocs10=$(run_cycles 10)
[ "$allocs2" = "$allocs10" ] ||
  fail "heap allocations grow with the cycles: $allocs2 after 2, $allocs10 after 10"
echo "memcheck: clean; $allocs10 heap allocations after 2 and after 10 cycles"
