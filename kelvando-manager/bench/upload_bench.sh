#!/usr/bin/env bash
# The staged file upload against nginx PUT (dav_methods PUT) on loopback with the same certificate, TLS 1.3
# and as many workers as the Manager's publish connection threads: one upload of a 1 GiB file alone, then
# four at once (two keys, two each; four different files). The Manager stores each file durably before it
# answers, so nginx's time includes flushing what it wrote (`sync FILE`). The sources are written and flushed
# before the first sample, and the disk is flushed before each sample, so that neither side pays for the
# other's writes. The two run in turn, three samples a side, each with its throughput and its CPU time (the
# Manager's process; nginx's master and workers). A smaller file size may be given for a disk that cannot
# hold 8 GiB more (the four sources and one side's uploads: each side's files go after its sample).
# Installs nginx when missing (run as root); never run by CI.
# Usage: upload_bench.sh <release build folder> [MiB per file, 1024 unless given]
set -euo pipefail
source "$(dirname "$0")/nginx_peer.sh"
build=${1:?usage: upload_bench.sh <build folder> [MiB per file]}
mib=${2:-1024}
manager=$build/kelvando-manager/kelvando-manager
setup=$build/kelvando-manager/kd-publish-bench-setup
command -v nginx >/dev/null || apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends nginx
work=$(mktemp -d /tmp/kd-upload-bench-XXXXXX)
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ours=$(free_port); theirs=$(free_port)
auth_a=$("$setup" "$work/data" "$ours" "$work/pem")
for n in 1 2 3 4; do head -c $((mib << 20)) /dev/urandom >"$work/big$n.bin"; done
sync
# A second key, two projects open to publishing, and each project's manifest: its file, its build record and
# two different files (big1 and big2 for the first project, big3 and big4 for the second).
auth_b=$(python3 - "$work" "$mib" <<'PY'
import hashlib, json, os, secrets, sys
work = sys.argv[1]
size = int(sys.argv[2]) << 20
keys_path = f"{work}/data/publish/keys.json"
keys = json.load(open(keys_path))
alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
secret = "".join(secrets.choice(alphabet) for _ in range(42)) + "A"
second = dict(keys["keys"][0], keyId="00000000000be4c2", keyName="Benchmark B",
              secretSha256=hashlib.sha256(secret.encode()).hexdigest())
keys["keys"].append(second)
open(keys_path, "w").write(json.dumps(keys, indent=2))
def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""): h.update(chunk)
    return h.hexdigest()
big = [digest(f"{work}/big{n}.bin") for n in (1, 2, 3, 4)]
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
    manifest += [{"path": f"images/big{n}.bin", "size": size, "sha256": big[2 * i + n - 1]} for n in (1, 2)]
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
put_ours() {  # staging, path, key, source
  curl -sk -o /dev/null -w '%{http_code}\n' -H "Authorization: $3" -H 'content-type: application/octet-stream' \
    -T "$4" "$api/staging/$1/file?path=$2"
}
put_theirs() { curl -sk -o /dev/null -w '%{http_code}\n' -T "$2" "https://127.0.0.1:$theirs/up/$1"; }
cancel_staging() {  # staging, key
  curl -sk -o /dev/null -X DELETE -H "Authorization: $2" "$api/staging/$1"
}
# An upload that did not succeed is no measurement.
expect_ok() { read -r code; case "$code" in 200|201|204) ;; *) echo "an upload answered $code" >&2; exit 1 ;; esac; }
elapsed() { python3 -c "import sys; print(float(sys.argv[2]) - float(sys.argv[1]))" "$1" "$2"; }
read -r -a nginx_processes <<<"$(nginx_pids "$work")"
samples=$work/samples.tsv
# A sample line: case, side, MiB/s, CPU seconds, MiB.
row() { python3 -c "import sys; c, s, mib, sec, cpu = sys.argv[1:]; print(f'{c}\t{s}\t{float(mib) / float(sec)}\t{cpu}\t{mib}')" "$@" >>"$samples"; tail -1 "$samples" >&2; }

alone_ours() {
  local staging before t0 t1
  staging=$(open_staging 1 "$auth_a")
  sync
  before=$(cpu_seconds "$manager_pid"); t0=$(now_seconds)
  put_ours "$staging" images%2Fbig1.bin "$auth_a" "$work/big1.bin" | expect_ok
  t1=$(now_seconds)
  row "1 file alone" ours "$mib" "$(elapsed "$t0" "$t1")" "$(elapsed "$before" "$(cpu_seconds "$manager_pid")")"
  cancel_staging "$staging" "$auth_a"
}
alone_theirs() {
  local before t0 t1
  sync
  before=$(cpu_seconds "${nginx_processes[@]}"); t0=$(now_seconds)
  put_theirs alone.bin "$work/big1.bin" | expect_ok
  echo "  nginx alone before its flush: $(elapsed "$t0" "$(now_seconds)") s" >&2
  sync "$work/www/up/alone.bin"
  t1=$(now_seconds)
  row "1 file alone" peer "$mib" "$(elapsed "$t0" "$t1")" "$(elapsed "$before" "$(cpu_seconds "${nginx_processes[@]}")")"
  rm -f "$work/www/up/alone.bin"
}
four_ours() {
  local s1 s2 before t0 t1 pids=()
  s1=$(open_staging 1 "$auth_a"); s2=$(open_staging 2 "$auth_b")
  sync
  before=$(cpu_seconds "$manager_pid"); t0=$(now_seconds)
  put_ours "$s1" images%2Fbig1.bin "$auth_a" "$work/big1.bin" | expect_ok & pids+=($!)
  put_ours "$s1" images%2Fbig2.bin "$auth_a" "$work/big2.bin" | expect_ok & pids+=($!)
  put_ours "$s2" images%2Fbig1.bin "$auth_b" "$work/big3.bin" | expect_ok & pids+=($!)
  put_ours "$s2" images%2Fbig2.bin "$auth_b" "$work/big4.bin" | expect_ok & pids+=($!)
  for pid in "${pids[@]}"; do wait "$pid"; done
  t1=$(now_seconds)
  row "4 files at once" ours $((4 * mib)) "$(elapsed "$t0" "$t1")" "$(elapsed "$before" "$(cpu_seconds "$manager_pid")")"
  cancel_staging "$s1" "$auth_a"; cancel_staging "$s2" "$auth_b"
}
four_theirs() {
  local before t0 t1 pids=()
  sync
  before=$(cpu_seconds "${nginx_processes[@]}"); t0=$(now_seconds)
  for n in 1 2 3 4; do put_theirs "four$n.bin" "$work/big$n.bin" | expect_ok & pids+=($!); done
  for pid in "${pids[@]}"; do wait "$pid"; done
  echo "  nginx four at once before its flush: $(elapsed "$t0" "$(now_seconds)") s" >&2
  sync "$work/www/up/four1.bin" "$work/www/up/four2.bin" "$work/www/up/four3.bin" "$work/www/up/four4.bin"
  t1=$(now_seconds)
  row "4 files at once" peer $((4 * mib)) "$(elapsed "$t0" "$t1")" "$(elapsed "$before" "$(cpu_seconds "${nginx_processes[@]}")")"
  rm -f "$work"/www/up/four*.bin
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); nginx workers: $(nginx_workers); $mib MiB a file" >&2
for _ in 1 2 3; do alone_ours; alone_theirs; done
for _ in 1 2 3; do four_ours; four_theirs; done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
echo "MiB/s (target 0.7 of nginx's, flushed); cpu per MiB"
report_samples rate "$samples"
