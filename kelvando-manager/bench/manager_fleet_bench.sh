#!/usr/bin/env bash
# Runs kd-fleet-bench (the Manager with 256 projects against supervisord with 256 programs) on a Release
# build. supervisord comes from Debian's package, installed here when missing; CI never runs this script.
# Usage: bash kelvando-manager/bench/manager_fleet_bench.sh [build folder] [benchmark options...]
set -euo pipefail
build=${1:-build/release}
shift || true
if ! command -v supervisord >/dev/null; then
  apt-get -o DPkg::Lock::Timeout=600 install -y supervisor
  # The package's own system instance is not part of the measurement.
  if command -v systemctl >/dev/null && systemctl is-active --quiet supervisor 2>/dev/null; then systemctl stop supervisor; fi
fi
cmake --build "$build" --target kd-fleet-bench
ulimit -n 65536 || true
exec "$build/kelvando-manager/kd-fleet-bench" "$@"
