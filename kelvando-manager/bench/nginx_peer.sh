# The nginx peer of the publish benchmarks, sourced by them: start_nginx_peer WORK PORT LOCATIONS starts
# nginx on 127.0.0.1:PORT with the Manager's certificate (WORK/pem) and TLS 1.3, serving WORK/www with the
# given server-block lines; its pid file is WORK/nginx.pid.
start_nginx_peer() {
  local work=$1 port=$2 locations=$3
  mkdir -p "$work/www" "$work/nginx"
  # The workers run as root like the Manager: the work folder is private to root (mktemp), and a worker that
  # cannot reach it answers every request with an error page, which would be measured instead.
  cat >"$work/nginx.conf" <<CONF
user root;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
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
}
