#!/usr/bin/env bash
# Installs the dependencies, builds everything (the benchmarks too, which are not run) with AddressSanitizer
# and UndefinedBehaviorSanitizer, and runs every test, after a bounded run of the fuzzers.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKD_SANITIZE=ON -DKD_BUILD_BENCHMARKS=ON
cmake --build build/asan
# Bounded fuzz runs (clang with libFuzzer), several at once: one line sums each up, its output is in a file
# under build/, and a failure shows the file's end and fails the command.
bash scripts/fuzz.sh
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build/asan --output-on-failure -j "$(nproc)"
