#!/usr/bin/env bash
# Builds the request-line fuzzer with clang and runs it for a bounded time (default 60 s) from the small corpus.
# New inputs go to a temporary folder, so the corpus in the tree stays as it is.
set -euo pipefail
seconds="${1:-60}"
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$root/build/fuzz"
bash "$root/scripts/fuzz-build.sh" kd-control-request-fuzzer
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
fuzz_dir="$root/kd-control/fuzz"
"$build/kd-control/kd-control-request-fuzzer" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=2048 \
  -dict="$fuzz_dir/request_line.dict" "$scratch" "$fuzz_dir/corpus"
