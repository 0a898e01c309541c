#!/usr/bin/env bash
# Builds the fuzzers of the Manager's readers with clang and runs each for a bounded time (default: each one's
# own, 25 or 30 s) from its small corpus, several at once, through scripts/fuzz.sh (output in
# build/fuzz-<name>.log).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
[ -z "${1:-}" ] || export KD_FUZZ_SECONDS="$1"
exec bash "$root/scripts/fuzz.sh" projects-file schedule-record version-record undo-journal request-head publish-body \
  apply-body rollback-body pair-body keys-file settings-file server-file restore-marker
