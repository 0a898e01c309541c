#!/usr/bin/env bash
# Builds the request-line fuzzer with clang and runs it for a bounded time (default 60 s) from the small corpus,
# through scripts/fuzz.sh (output in build/fuzz-request-line.log).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
KD_FUZZ_SECONDS="${1:-60}" exec bash "$root/scripts/fuzz.sh" request-line
