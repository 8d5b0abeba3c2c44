#!/usr/bin/env bash
# Fault soak (not part of CI): tof_poll_sim against tof_sim with random
# faults of every kind for a number of minutes, then the poll-by-poll check
# of soak.py and its figures.
#
# usage: soak/soak.sh MINUTES [PERCENT_FAULTY [SEED]]    (defaults: 10 %, seed 1)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

[ $# -ge 1 ] || { sed -n 's/^# usage: //p' "$0" >&2; exit 2; }
need_packages cmake make g++ libgtest-dev python3

cmake --preset release >/dev/null
cmake --build --preset release -j"$(jobs)" --target tof_poll_sim tof_sim >/dev/null
exec python3 soak/soak.py --sim build/sim/tof_sim --poller build/app/tof_poll_sim \
  --minutes "$1" --pct "${2:-10}" --seed "${3:-1}"
