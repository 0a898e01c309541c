#!/usr/bin/env bash
# Installs the dependencies, builds the Manager (optimised) and runs it in this console on ./data.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKD_BUILD_TESTS=OFF
cmake --build build/release --target kelvando-manager
exec build/release/kelvando-manager/kelvando-manager --help "$@"
