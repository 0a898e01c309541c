#!/usr/bin/env bash
# Builds the fuzzers of the projects.json reader, the version record reader and the undo journal reader with
# clang and runs each for a bounded time (default 30 s) from its small corpus. New inputs go to a temporary folder, so the corpora in
# the tree stay as they are.
set -euo pipefail
seconds="${1:-30}"
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$root/build/fuzz"
bash "$root/scripts/fuzz-build.sh" km-projects-file-fuzzer km-version-record-fuzzer km-undo-journal-fuzzer
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
fuzz_dir="$root/kelvando-manager/fuzz"
for name in projects-file version-record undo-journal; do
  mkdir "$scratch/$name"
  "$build/kelvando-manager/km-$name-fuzzer" -max_total_time="$seconds" -max_len=8192 -rss_limit_mb=2048 \
    "$scratch/$name" "$fuzz_dir/corpus/$name"
done
