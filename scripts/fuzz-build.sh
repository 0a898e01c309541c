#!/usr/bin/env bash
# Configures the clang build of the fuzzers (build/fuzz: libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and builds the fuzz targets named on the command line. The function check is
# left out: clang 14 copies its prologue onto the parts split off a coroutine, which then do not assemble
# ("Cannot represent a difference across sections"; docs/platform.md).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/fuzz"
CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKD_BUILD_FUZZERS=ON -DKD_BUILD_TESTS=OFF \
  "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-sanitize-recover=undefined"
cmake --build "$build" --target "$@"
