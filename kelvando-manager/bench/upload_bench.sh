#!/usr/bin/env bash
# The staged file upload against nginx PUT (dav_methods PUT) on loopback with the same certificate and
# TLS 1.3: one 1 GiB upload alone, then four at once (two keys, two each), timed with curl. Prints the
# throughputs and their ratio. Installs nginx when missing (run as root); never run by CI.
# Usage: upload_bench.sh <release build folder>
set -euo pipefail
source "$(dirname "$0")/nginx_peer.sh"
build=${1:?usage: upload_bench.sh <build folder>}
manager=$build/kelvando-manager/kelvando-manager
setup=$build/kelvando-manager/kd-publish-bench-setup
command -v nginx >/dev/null || apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends nginx
work=$(mktemp -d /tmp/kd-upload-bench-XXXXXX)
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ours=$(free_port); theirs=$(free_port)
auth_a=$("$setup" "$work/data" "$ours" "$work/pem")
head -c 1073741824 /dev/urandom >"$work/big.bin"
# A second key, two projects open to publishing, and each project's manifest: its file, its build record and
# the same 1 GiB content at two paths.
auth_b=$(python3 - "$work" <<'PY'
import hashlib, json, os, secrets, sys
work = sys.argv[1]
keys_path = f"{work}/data/publish/keys.json"
keys = json.load(open(keys_path))
alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
secret = "".join(secrets.choice(alphabet) for _ in range(42)) + "A"
second = dict(keys["keys"][0], keyId="00000000000be4c2", keyName="Benchmark B",
              secretSha256=hashlib.sha256(secret.encode()).hexdigest())
keys["keys"].append(second)
open(keys_path, "w").write(json.dumps(keys, indent=2))
big = hashlib.sha256()
with open(f"{work}/big.bin", "rb") as f:
    for chunk in iter(lambda: f.read(1 << 20), b""): big.update(chunk)
projects = []
for i, name in enumerate(["BenchA", "BenchB"]):
    folder = f"{work}/projects/{name}"
    os.makedirs(f"{folder}/pages")
    open(f"{folder}/{name}.kdp", "w").write("x")
    open(f"{folder}/pages/build.json", "w").write("{}")
    projects.append({"uuid": f"KDP_20000000_0000_4000_8000_00000000000{i + 1}", "folder": folder, "autoStart": False})
    small = hashlib.sha256(b"x").hexdigest()
    manifest = [{"path": f"{name}.kdp", "size": 1, "sha256": small},
                {"path": "pages/build.json", "size": 2, "sha256": hashlib.sha256(b"{}").hexdigest()}]
    manifest += [{"path": f"images/big{n}.bin", "size": 1073741824, "sha256": big.hexdigest()} for n in (1, 2)]
    json.dump({"baseSeq": 0, "force": True, "manifest": manifest}, open(f"{work}/manifest{i + 1}.json", "w"))
json.dump({"version": 1, "projects": projects}, open(f"{work}/data/projects.json", "w"))
print(f"KdKey 00000000000be4c2:{secret}")
PY
)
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
api="https://127.0.0.1:$ours/kd-publish/v1"
for _ in $(seq 100); do curl -sk -o /dev/null -H "Authorization: $auth_a" "$api/server" && break; sleep 0.1; done
# Both projects opened to publishing the way an administrator does it, so that their folders' identities are
# the Manager's own.
for n in 1 2; do
  echo "{\"v\":1,\"id\":$n,\"cmd\":\"publishAllow\",\"project\":\"KDP_20000000_0000_4000_8000_00000000000$n\",\"value\":true}" |
    socat - "UNIX-CONNECT:$work/m.sock" | grep -q '"ok":true' || { echo "publishAllow failed" >&2; exit 1; }
done
mkdir -p "$work/www/up" "$work/nginx"
start_nginx_peer "$work" "$theirs" '    client_max_body_size 0;
    location /up/ { dav_methods PUT; create_full_put_path on; }'
sleep 0.5
open_staging() {  # project number, key
  curl -sk -H "Authorization: $2" -H 'content-type: application/json' --data "@$work/manifest$1.json" \
    "https://127.0.0.1:$ours/kd-publish/v1/projects/KDP_20000000_0000_4000_8000_00000000000$1/publish" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["stagingId"])'
}
put_ours() {  # staging, path, key
  curl -sk -o /dev/null -w '%{http_code}\n' -H "Authorization: $3" -H 'content-type: application/octet-stream' \
    -T "$work/big.bin" "$api/staging/$1/file?path=$2"
}
put_theirs() { curl -sk -o /dev/null -w '%{http_code}\n' -T "$work/big.bin" "https://127.0.0.1:$theirs/up/$1"; }
# An upload that did not succeed is no measurement.
expect_ok() { read -r code; case "$code" in 200|201|204) ;; *) echo "an upload answered $code" >&2; exit 1 ;; esac; }
seconds() { python3 -c 'import time; print(time.monotonic())'; }

s1=$(open_staging 1 "$auth_a")
t0=$(seconds); put_ours "$s1" images%2Fbig1.bin "$auth_a" | expect_ok; t1=$(seconds)
put_theirs alone.bin | expect_ok; t2=$(seconds)
python3 -c "import sys; a, b, c = map(float, sys.argv[1:]); print(f'1 GiB alone MiB/s: manager {1024/(b-a):.0f}, nginx {1024/(c-b):.0f}, ratio {(c-b)/(b-a):.2f} (target 0.7)')" "$t0" "$t1" "$t2"
s1=$(open_staging 1 "$auth_a"); s2=$(open_staging 2 "$auth_b")
t3=$(seconds)
pids=()
for staging_key in "$s1 $auth_a" "$s2 $auth_b"; do
  read -r staging key_text <<<"$staging_key"
  for n in 1 2; do put_ours "$staging" "images%2Fbig$n.bin" "$key_text" | expect_ok & pids+=($!); done
done
for pid in "${pids[@]}"; do wait "$pid"; done; t4=$(seconds)
pids=()
for n in 1 2 3 4; do put_theirs "four$n.bin" | expect_ok & pids+=($!); done
for pid in "${pids[@]}"; do wait "$pid"; done; t5=$(seconds)
python3 -c "import sys; a, b, c = map(float, sys.argv[1:]); print(f'4 x 1 GiB at once MiB/s: manager {4096/(b-a):.0f}, nginx {4096/(c-b):.0f}, ratio {(c-b)/(b-a):.2f} (target 0.7)')" "$t3" "$t4" "$t5"
