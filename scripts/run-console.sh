#!/usr/bin/env bash
# Installs the dependencies, builds the Manager (optimised) and runs it in this console on ./data, with its
# control socket under ./data. Ctrl+C stops it. Extra arguments go to the command (e.g. --runtime PATH).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKD_BUILD_TESTS=OFF
cmake --build build/release --target kelvando-manager
mkdir -p data
runtime="$(type -P true)"  # no Runtime in this build yet: any existing program stands in for it
exec build/release/kelvando-manager/kelvando-manager console --data-dir "$PWD/data" --pipe "$PWD/data/manager.sock" \
  --runtime "$runtime" "$@"
