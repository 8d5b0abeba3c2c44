#!/usr/bin/env bash
# Builds the whole project and its test suite with AddressSanitizer and
# UndefinedBehaviorSanitizer in build-asan/ and runs it through CTest: the
# unit tests, and the end-to-end tests with a sanitized poller and simulator.
# Any report, leaks included, fails the run.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh

need_packages cmake make g++ libgtest-dev socat python3-pymodbus python3-serial-asyncio mbpoll strace

# The preset asan holds the flags and the sanitizers' options for the tests.
# The poller is ended by a signal, so leaks could only show in the tests'
# own processes; detect_leaks is on for those.
cmake --preset asan >/dev/null
cmake --build --preset asan -j"$(jobs)"
suite_ctest asan
echo "sanitized test suite: clean"
