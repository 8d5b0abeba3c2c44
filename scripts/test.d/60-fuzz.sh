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

cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBUILD_TESTING=OFF -DTOF_FUZZ=ON -DTOF_FUZZ_SECONDS="${TOF_FUZZ_SECONDS:-25}" >/dev/null
cmake --build build-fuzz -j"$(jobs)" --target fuzz_data_manage fuzz_receive
cmake --build build-fuzz --target fuzz_regress
cmake --build build-fuzz --target fuzz
echo "fuzzing: no crash, no broken property"
