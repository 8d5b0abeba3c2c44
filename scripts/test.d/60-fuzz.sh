#!/usr/bin/env bash
# Fuzzes the decoder and the poll loop's receive path with libFuzzer (clang,
# AddressSanitizer and UndefinedBehaviorSanitizer) for a bounded time: first
# the committed seeds and crash inputs are replayed, then each target runs for
# TOF_FUZZ_SECONDS (default 25) seconds. Fails on any crash or broken property;
# the input that caused it is left in build-fuzz/fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh

need_packages cmake make clang libclang-rt-14-dev

cmake --preset fuzz -DTOF_FUZZ_SECONDS="${TOF_FUZZ_SECONDS:-25}" >/dev/null
cmake --build --preset fuzz -j"$(jobs)"
cmake --build --preset fuzz-regress
cmake --build --preset fuzz-run
echo "fuzzing: no crash, no broken property"
