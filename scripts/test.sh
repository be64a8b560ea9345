#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks, builds the product and the
# simulator, and runs the whole test suite with CTest: once in the release
# build (static binaries, simulator scenarios) and once with the unit tests
# under AddressSanitizer and UndefinedBehaviorSanitizer; before them, each
# fuzz target briefly.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$jobs"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DUPDT_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$jobs"

status=0
# Every fuzz target for a few seconds from its seed corpus: a parser that
# crashes on its seeds or on what the fuzzer finds quickly fails the suite.
# First, so that CTest's summaries close the output.
bash scripts/fuzz.sh 3 || status=1
# Simulated appliances are isolated from each other, and the boot media
# scenarios mostly wait through the pauses the updater must make: run them
# side by side.
ctest --test-dir build --output-on-failure -j 4 || status=1
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" || status=1
exit $status
