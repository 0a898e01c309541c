#!/usr/bin/env bash
# Installs the Debian 12 packages that the build and the tests need (run as root).
set -euo pipefail
packages=(
  g++ cmake ninja-build pkg-config
  libboost1.81-dev nlohmann-json3-dev libfmt-dev libssl-dev libsqlite3-dev libicu-dev libacl1-dev libsystemd-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  acl
  libpq-dev postgresql-15 postgresql-server-dev-15  # the database client, the test servers, the TimescaleDB stand-in
  nftables  # the Database's firewall rule (the tests use the real nft in a private network namespace)
  socat  # for talking to the control socket by hand (see the README)
  curl openssl  # for looking at the publish API by hand and pairing with it (see the README)
  systemd  # systemctl and /etc/systemd/system, which the install tests replace inside a mount namespace
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  # Debian's server package makes and starts a cluster "15/main" on port 5432 when it is installed. Nothing of
  # this tree uses one (the tests start their own servers, db-init makes the Database), so on a machine that
  # has no cluster settings yet, none is made and no server runs. Settings already there are left as they are.
  if [ ! -e /etc/postgresql-common/createcluster.conf ]; then
    mkdir -p /etc/postgresql-common
    printf '%s\n' '# From scripts/install-deps.sh of the Kelvando Runtime Manager: no cluster at install time.' \
      'create_main_cluster = false' >/etc/postgresql-common/createcluster.conf
  fi
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  # The settings file written above is kept when postgresql-common installs its own.
  UCF_FORCE_CONFFOLD=1 apt-get -o DPkg::Lock::Timeout=600 -o Dpkg::Options::=--force-confdef \
    -o Dpkg::Options::=--force-confold install -y -qq --no-install-recommends "${missing[@]}"
fi
