#!/usr/bin/env bash
# Runs kd-fleet-bench (the Manager with 256 projects against supervisord with 256 programs) on a Release
# build. supervisord comes from Debian's package, installed here when missing; CI never runs this script.
#
# Both fleets are made on a file system of the run's own: a fresh ext4 image as mkfs.ext4 makes it (with its
# journal, as on a server), mounted on a loop device. The machine's /tmp may be something else entirely: on
# ext4 without a journal every new file is searched past the inodes freed in the last five to ten minutes,
# so that what earlier runs deleted, this benchmark's own included, is paid again on every file a fleet makes.
# KD_FLEET_FS=host (or a run without the rights to mount) keeps the fleets in /tmp instead.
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

image="" mounted=""
cleanup() {
  if [ -n "$mounted" ]; then umount "$mounted" && rmdir "$mounted"; fi
  if [ -n "$image" ]; then rm -f "$image"; fi
}
trap cleanup EXIT
if [ "${KD_FLEET_FS:-}" != host ] && [ "$(id -u)" = 0 ] && command -v mkfs.ext4 >/dev/null; then
  image=$(mktemp /var/tmp/kd-fleet-fs.XXXXXX)
  truncate -s 2G "$image"
  mkfs.ext4 -q -F "$image"
  dir=$(mktemp -d /tmp/kd-fleet-fs.XXXXXX)
  if mount -o loop "$image" "$dir"; then
    mounted=$dir
    export KD_FLEET_DIR=$dir
  else
    rmdir "$dir"
    echo "The fleets' own file system cannot be mounted; the fleets are made in /tmp." >&2
  fi
fi
echo "Fleets made on: $(findmnt -no SOURCE,FSTYPE,OPTIONS -T "${KD_FLEET_DIR:-/tmp}")"
"$build/kelvando-manager/kd-fleet-bench" "$@"
