#!/usr/bin/env bash
# Builds the fuzzers (scripts/fuzz-build.sh) and runs each for a bounded time from its corpus in the tree,
# several at once. New inputs go to a scratch folder of each run, so the corpora stay as they are. One line
# sums each run up; its whole output is in build/fuzz-<name>.log, and an input that crashed, leaked or hung is
# kept in build/fuzz-artifacts. Any failure shows the end of its log and fails the command.
# Usage: fuzz.sh [name...] (all without a name); KD_FUZZ_SECONDS sets every run's time, KD_FUZZ_JOBS how many
# run at once (half the processors by default).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/fuzz"
cd "$root"

# name|what it reads|executable in build/fuzz|corpus|dictionary (or empty)|longest input|seconds
targets=(
  "request-line|the request-line parser|kd-control/kd-control-request-fuzzer|kd-control/fuzz/corpus|kd-control/fuzz/request_line.dict|4096|60"
  "projects-file|the projects.json reader|kelvando-manager/km-projects-file-fuzzer|kelvando-manager/fuzz/corpus/projects-file|kelvando-manager/fuzz/projects_file.dict|8192|30"
  "version-record|the version record reader|kelvando-manager/km-version-record-fuzzer|kelvando-manager/fuzz/corpus/version-record||8192|30"
  "undo-journal|the undo journal reader|kelvando-manager/km-undo-journal-fuzzer|kelvando-manager/fuzz/corpus/undo-journal||8192|30"
  "request-head|the publish request head and query splitter|kelvando-manager/km-request-head-fuzzer|kelvando-manager/fuzz/corpus/request-head|kelvando-manager/fuzz/request_head.dict|8192|25"
  "publish-body|the publish body reader and the manifest check|kelvando-manager/km-publish-body-fuzzer|kelvando-manager/fuzz/corpus/publish-body|kelvando-manager/fuzz/json_body.dict|16384|25"
  "apply-body|the apply body reader|kelvando-manager/km-apply-body-fuzzer|kelvando-manager/fuzz/corpus/apply-body|kelvando-manager/fuzz/json_body.dict|4096|25"
  "rollback-body|the rollback body reader|kelvando-manager/km-rollback-body-fuzzer|kelvando-manager/fuzz/corpus/rollback-body|kelvando-manager/fuzz/json_body.dict|4096|25"
  "pair-body|the pair body reader|kelvando-manager/km-pair-body-fuzzer|kelvando-manager/fuzz/corpus/pair-body|kelvando-manager/fuzz/json_body.dict|4096|25"
  "keys-file|the keys.json reader|kelvando-manager/km-keys-file-fuzzer|kelvando-manager/fuzz/corpus/keys-file|kelvando-manager/fuzz/publish_files.dict|8192|25"
  "settings-file|the settings.json reader|kelvando-manager/km-settings-file-fuzzer|kelvando-manager/fuzz/corpus/settings-file|kelvando-manager/fuzz/publish_files.dict|1024|25"
  "server-file|the server.json reader|kelvando-manager/km-server-file-fuzzer|kelvando-manager/fuzz/corpus/server-file|kelvando-manager/fuzz/publish_files.dict|1024|25"
  "restore-marker|the restore.json writer|kelvando-manager/km-restore-marker-fuzzer|kelvando-manager/fuzz/corpus/restore-marker|kelvando-manager/fuzz/restore_marker.dict|4096|25"
  "schedule-record|the stored backup schedule reader|kelvando-manager/km-schedule-record-fuzzer|kelvando-manager/fuzz/corpus/schedule-record|kelvando-manager/fuzz/schedule_record.dict|4096|25"
)

chosen=()
for t in "${targets[@]}"; do
  name="${t%%|*}"
  if [ $# -eq 0 ] || printf '%s\n' "$@" | grep -qx -- "$name"; then chosen+=("$t"); fi
done
[ ${#chosen[@]} -gt 0 ] || { echo "fuzz.sh: no fuzzer named $*" >&2; exit 2; }

executables=()
for t in "${chosen[@]}"; do
  IFS='|' read -r _ _ exe _ <<<"$t"
  executables+=("$(basename "$exe")")
done
mkdir -p build build/fuzz-artifacts
if ! bash scripts/fuzz-build.sh "${executables[@]}" >build/fuzz-build.log 2>&1; then
  echo "Building the fuzzers failed (output in build/fuzz-build.log); its last lines:"
  tail -n 40 build/fuzz-build.log
  exit 1
fi

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
jobs_at_once="${KD_FUZZ_JOBS:-$(( $(nproc) / 2 ))}"
[ "$jobs_at_once" -ge 1 ] || jobs_at_once=1

# One bounded run; its status goes to a file, as the runs end in any order. A run that outlives its time by
# far (an input that never ends) is stopped and counts as failed.
run() {
  local name="$1" exe="$2" corpus="$3" dict="$4" max_len="$5" seconds="$6"
  local extra=()
  [ -z "$dict" ] || extra+=("-dict=$dict")
  mkdir "$scratch/$name"
  local status=0
  timeout --kill-after=10 $((seconds + 120)) "$build/$exe" -max_total_time="$seconds" -max_len="$max_len" \
    -timeout=20 -rss_limit_mb=2048 -artifact_prefix="build/fuzz-artifacts/$name-" "${extra[@]}" \
    "$scratch/$name" "$corpus" >"build/fuzz-$name.log" 2>&1 || status=$?
  echo "$status" >"$scratch/$name.status"
}

for t in "${chosen[@]}"; do
  IFS='|' read -r name _ exe corpus dict max_len seconds <<<"$t"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs_at_once" ]; do wait -n || true; done
  run "$name" "$exe" "$corpus" "$dict" "$max_len" "${KD_FUZZ_SECONDS:-$seconds}" &
done
wait

failed=0
for t in "${chosen[@]}"; do
  IFS='|' read -r name what _ <<<"$t"
  log="build/fuzz-$name.log"
  if [ "$(cat "$scratch/$name.status")" = 0 ]; then
    echo "Fuzzing $what: $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$log" | paste -sd ';' -) (output in $log)"
  else
    echo "Fuzzing $what failed (output in $log); its last lines:"
    tail -n 40 "$log"
    failed=1
  fi
done
exit "$failed"
