#!/usr/bin/env bash
# A try-out of the Manager in this console. Installs the dependencies and builds the Manager together with
# try-out material that is never installed: kd-standin-runtime (a stand-in that keeps the Runtime contract;
# the Kelvando Runtime is a separate product) and kd-sample-data (puts the sample project SamplePlant into
# ./data/projects once and registers it with autoStart). Then runs the Manager on ./data with its control
# socket at ./data/manager.sock, and with the publish API (once publishing is turned on) on 127.0.0.1 only.
# Ctrl+C stops it. Extra arguments go to the command; with --runtime PATH a real Runtime runs instead of the
# stand-in.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKD_BUILD_TESTS=OFF -DKD_BUILD_TRYOUT=ON
cmake --build build/release --target kelvando-manager kd-standin-runtime kd-sample-data
build/release/kelvando-manager/kd-sample-data --data-dir "$PWD/data"
runtime=(--runtime "$PWD/build/release/kelvando-manager/kd-standin-runtime")
for arg in "$@"; do
  if [ "$arg" = "--runtime" ]; then runtime=(); fi
done
exec build/release/kelvando-manager/kelvando-manager console --data-dir "$PWD/data" --pipe "$PWD/data/manager.sock" \
  --publish-loopback "${runtime[@]}" "$@"
