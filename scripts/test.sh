#!/usr/bin/env bash
# Installs the dependencies, builds everything (the benchmarks too, which are not run) with AddressSanitizer
# and UndefinedBehaviorSanitizer, and runs every test, after a bounded run of the fuzzers.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKD_SANITIZE=ON -DKD_BUILD_BENCHMARKS=ON
cmake --build build/asan
# A bounded fuzz run of the control request-line parser (clang with libFuzzer). Its output goes to a file;
# one line sums it up, and only a failure shows the file's end.
fuzz_log=build/request-fuzzer.log
if bash kd-control/fuzz/run-request-fuzzer.sh 60 >"$fuzz_log" 2>&1; then
  echo "Fuzzing the request-line parser: $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$fuzz_log" | tail -n 1) (output in $fuzz_log)"
else
  echo "Fuzzing the request-line parser failed (output in $fuzz_log); its last lines:"
  tail -n 40 "$fuzz_log"
  exit 1
fi
# The same for the readers of projects.json and the version record, each with its round trip.
fuzz_log=build/file-fuzzers.log
if bash kelvando-manager/fuzz/run-file-fuzzers.sh 30 >"$fuzz_log" 2>&1; then
  echo "Fuzzing the projects.json and version record readers: $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$fuzz_log" | paste -sd ';' -) (output in $fuzz_log)"
else
  echo "Fuzzing the projects.json and version record readers failed (output in $fuzz_log); its last lines:"
  tail -n 40 "$fuzz_log"
  exit 1
fi
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build/asan --output-on-failure -j "$(nproc)"
