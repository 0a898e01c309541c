# The nginx peer of the publish benchmarks, sourced by them: start_nginx_peer WORK PORT LOCATIONS starts
# nginx on 127.0.0.1:PORT with the Manager's certificate (WORK/pem) and TLS 1.3, serving WORK/www with the
# given server-block lines; its pid file is WORK/nginx.pid. Also the helpers both scripts use to take CPU
# time and to report samples.

# As many worker processes as the Manager runs publish connection threads: one per processor, at most four
# (max_publish_connection_threads in kelvando-manager/src/publish/base/connection_thread_count.hpp).
nginx_workers() {
  local processors
  processors=$(nproc)
  echo $((processors < 4 ? processors : 4))
}

start_nginx_peer() {
  local work=$1 port=$2 locations=$3
  mkdir -p "$work/www" "$work/nginx"
  # The workers run as root like the Manager: the work folder is private to root (mktemp), and a worker that
  # cannot reach it answers every request with an error page, which would be measured instead. Each request
  # gets a line in an access log, written at once (no buffer), as the Manager writes its audit line.
  cat >"$work/nginx.conf" <<CONF
user root;
worker_processes $(nginx_workers);
pid $work/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log $work/nginx/access.log;
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx; fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $work/pem/cert.pem;
    ssl_certificate_key $work/pem/key.pem;
    ssl_protocols TLSv1.3;
    root $work/www;
$locations
  }
}
CONF
  nginx -c "$work/nginx.conf"
  for _ in $(seq 50); do [ -s "$work/nginx.pid" ] && break; sleep 0.1; done
}

# The nginx master and its workers.
nginx_pids() {
  local master
  master=$(cat "$1/nginx.pid")
  echo "$master" $(pgrep -P "$master")
}

# User and system time in seconds of the given processes, from /proc/<pid>/stat.
cpu_seconds() {
  python3 - "$@" <<'PY'
import os, sys
total = 0
for pid in sys.argv[1:]:
    try:
        fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    except OSError:
        continue
    total += int(fields[11]) + int(fields[12])
print(total / os.sysconf("SC_CLK_TCK"))
PY
}

now_seconds() { date +%s.%N; }

# report_samples KIND FILE reads the sample lines of FILE, "<case> <side> <value> <cpu seconds> <work>"
# (tab-separated; side "ours" or "peer"; value is a rate when KIND is rate, else seconds; work is what one
# sample did: requests or MiB) and prints every sample, both sides' medians and the ratios of the values and
# of the CPU time per unit of work.
report_samples() {
  python3 - "$1" "$2" <<'PY'
import statistics, sys
kind = sys.argv[1]
cases = {}
for line in open(sys.argv[2]):
    case, side, value, cpu, work = line.split("\t")
    cases.setdefault(case, {"ours": [], "peer": []})[side].append((float(value), float(cpu), float(work)))
for case, sides in cases.items():
    print(case)
    for side in ("ours", "peer"):
        for n, (value, cpu, work) in enumerate(sides[side], 1):
            print(f"  sample {n} {side}: {value:.1f} {'/s' if kind == 'rate' else 's'}, cpu {cpu:.2f} s, "
                  f"{cpu / work * 1e6:.1f} us cpu per unit of work ({work:.0f})")
    med = {s: (statistics.median(v for v, _, _ in sides[s]), statistics.median(c / w for _, c, w in sides[s]))
           for s in sides}
    (ov, oc), (pv, pc) = med["ours"], med["peer"]
    ratio = ov / pv if kind == "rate" else pv / ov
    print(f"  medians: manager {ov:.1f}, cpu {oc * 1e6:.1f} us per unit | peer {pv:.1f}, cpu {pc * 1e6:.1f} us per "
          f"unit | ratio {ratio:.2f} (ours / peer throughput), cpu ratio {oc / pc:.2f} (ours / peer per unit)")
PY
}
