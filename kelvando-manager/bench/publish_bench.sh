#!/usr/bin/env bash
# The publish listener against nginx on loopback, with wrk (8 connections, TLS 1.3): keyed GET server with
# keep-alive (requests/s) and with "Connection: close" (one handshake per request). Both servers use the
# Manager's own certificate and serve the same JSON. Installs nginx and wrk when missing (run as root);
# never run by CI. Usage: publish_bench.sh <build folder> [seconds]
set -euo pipefail
source "$(dirname "$0")/nginx_peer.sh"
build=${1:?usage: publish_bench.sh <build folder> [seconds]}
seconds=${2:-10}
manager=$build/kelvando-manager/kelvando-manager
setup=$build/kelvando-manager/kd-publish-bench-setup
for tool in nginx wrk; do
  command -v $tool >/dev/null || apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends $tool
done
work=$(mktemp -d /tmp/kd-publish-bench-XXXXXX)
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ours=$(free_port); theirs=$(free_port)
auth=$("$setup" "$work/data" "$ours" "$work/pem")
"$manager" console --data-dir "$work/data" --pipe "$work/m.sock" --runtime /bin/true --publish-loopback \
  --publish-port "$ours" 2>"$work/manager.err" &
manager_pid=$!
cleanup() {
  kill "$manager_pid" 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
for _ in $(seq 100); do
  curl -sk -o "$work/server.json" -H "Authorization: $auth" "https://127.0.0.1:$ours/kd-publish/v1/server" && break
  sleep 0.1
done
mkdir -p "$work/www/kd-publish/v1" "$work/nginx"
cp "$work/server.json" "$work/www/kd-publish/v1/server"
start_nginx_peer "$work" "$theirs" '    default_type "application/json; charset=utf-8";
    location / { add_header cache-control no-store; add_header x-content-type-options nosniff; }'
sleep 0.5
# Requests/s of one wrk run; a run with any answer other than 200 is no measurement.
rate() {
  local out
  out=$(wrk -t 2 -c 8 -d "${seconds}s" "$@")
  if grep -q "Non-2xx" <<<"$out"; then echo "a server answered with errors:" >&2; echo "$out" >&2; exit 1; fi
  awk '/Requests\/sec/ {print $2}' <<<"$out"
}
url=/kd-publish/v1/server
keep_ours=$(rate -H "Authorization: $auth" "https://127.0.0.1:$ours$url")
keep_theirs=$(rate -H "Authorization: $auth" "https://127.0.0.1:$theirs$url")
close_ours=$(rate -H "Authorization: $auth" -H "Connection: close" "https://127.0.0.1:$ours$url")
close_theirs=$(rate -H "Authorization: $auth" -H "Connection: close" "https://127.0.0.1:$theirs$url")
python3 - "$keep_ours" "$keep_theirs" "$close_ours" "$close_theirs" <<'PY'
import sys
ko, kt, co, ct = map(float, sys.argv[1:])
print(f"keep-alive requests/s: manager {ko:.0f}, nginx {kt:.0f}, ratio {ko/kt:.2f} (target 0.5)")
print(f"connection: close requests/s: manager {co:.0f}, nginx {ct:.0f}, ratio {co/ct:.2f} (target 0.8)")
PY
