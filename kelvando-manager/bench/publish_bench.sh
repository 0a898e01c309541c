#!/usr/bin/env bash
# The publish listener against nginx on loopback, with wrk (8 connections, TLS 1.3): keyed GET server with
# keep-alive (requests/s) and with "Connection: close" (one handshake per request). Both servers use the
# Manager's own certificate, serve the same JSON and run as many threads or workers (one per processor, at
# most four). The two run in turn, three samples a side, each with its requests/s and its CPU time (the
# Manager's process; nginx's master and workers). Installs nginx and wrk when missing (run as root); never
# run by CI. Usage: publish_bench.sh <build folder> [seconds]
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
# One wrk run against a server: prints "<requests/s> <cpu seconds> <requests>", the CPU time being that of
# the given processes over the run. A run with any answer other than 200 is no measurement.
sample() {
  local pids=() out before after
  while [ "$1" != -- ]; do pids+=("$1"); shift; done
  shift
  before=$(cpu_seconds "${pids[@]}")
  out=$(wrk -t 2 -c 8 -d "${seconds}s" "$@")
  after=$(cpu_seconds "${pids[@]}")
  if grep -q "Non-2xx" <<<"$out"; then echo "a server answered with errors:" >&2; echo "$out" >&2; exit 1; fi
  printf '%s\t%s\t%s\n' "$(awk '/Requests\/sec/ {print $2}' <<<"$out")" \
    "$(python3 -c "import sys; print(float(sys.argv[2]) - float(sys.argv[1]))" "$before" "$after")" \
    "$(awk '/requests in/ {print $1}' <<<"$out")"
}
url=/kd-publish/v1/server
read -r -a nginx_processes <<<"$(nginx_pids "$work")"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); nginx workers: $(nginx_workers)" >&2
samples=$work/samples.tsv
for mode in keep-alive close; do
  extra=()
  [ "$mode" = close ] && extra=(-H "Connection: close")
  for _ in 1 2 3; do
    row=$(sample "$manager_pid" -- -H "Authorization: $auth" "${extra[@]}" "https://127.0.0.1:$ours$url")
    printf '%s\tours\t%s\n' "$mode" "$row" >>"$samples"
    row=$(sample "${nginx_processes[@]}" -- -H "Authorization: $auth" "${extra[@]}" "https://127.0.0.1:$theirs$url")
    printf '%s\tpeer\t%s\n' "$mode" "$row" >>"$samples"
    tail -2 "$samples" >&2
  done
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
echo "requests/s (targets: keep-alive 0.5, connection: close 0.8); cpu per request"
report_samples rate "$samples"
