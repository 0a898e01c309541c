#!/usr/bin/env bash
# Installs the dependencies, builds everything (the benchmarks too, which are not run) with AddressSanitizer
# and UndefinedBehaviorSanitizer, and runs every test, after a bounded run of the fuzzers.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKD_SANITIZE=ON -DKD_BUILD_BENCHMARKS=ON
cmake --build build/asan
# Bounded fuzz runs (clang with libFuzzer): each one's output goes to a file; one line sums it up, and only a
# failure shows the file's end.
fuzz() {
  local what="$1" script="$2" seconds="$3" log="$4"
  if bash "$script" "$seconds" >"$log" 2>&1; then
    echo "Fuzzing $what: $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$log" | paste -sd ';' -) (output in $log)"
  else
    echo "Fuzzing $what failed (output in $log); its last lines:"
    tail -n 40 "$log"
    exit 1
  fi
}
fuzz "the request-line parser" kd-control/fuzz/run-request-fuzzer.sh 60 build/request-fuzzer.log
# The readers of projects.json, the version record and the undo journal, each with its round trip.
fuzz "the projects.json, version record and undo journal readers" kelvando-manager/fuzz/run-file-fuzzers.sh 30 build/file-fuzzers.log
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build/asan --output-on-failure -j "$(nproc)"
