#!/bin/sh
# Requests per second of the HTTP layer (with the CSRF layer) against nginx
# serving a static file of the same size, both on loopback, measured by wrk.
# Usage: bench/http_vs_nginx.sh [io-threads]   (run from the repository root)
set -eu

threads=${1:-$(nproc)}
build=build/http-release
ours_port=18090
nginx_port=18091
duration=${DURATION:-10s}

cmake --preset release -B "$build" -DTARVO_BENCH=ON >/dev/null
cmake --build "$build" --target http_hello -j 4 >/dev/null

work=$(mktemp -d)
trap 'kill $ours_pid $nginx_pid 2>/dev/null || true; rm -rf "$work"' EXIT INT TERM

head -c 100 /dev/zero | tr '\0' 'x' >"$work/hello.txt"
mkdir -p "$work/logs"
cat >"$work/nginx.conf" <<CONF
worker_processes $threads;
daemon off;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  default_type text/plain;
  sendfile on;
  server {
    listen 127.0.0.1:$nginx_port reuseport;
    root $work;
  }
}
CONF

"$build/bench/http_hello" "127.0.0.1:$ours_port" "$threads" >/dev/null &
ours_pid=$!
nginx -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!
sleep 1

run() { wrk -t2 -c64 -d"$duration" "http://127.0.0.1:$1$2" | awk '/Requests\/sec/ {print $2}'; }
ours=$(run $ours_port /)
theirs=$(run $nginx_port /hello.txt)  # the file by its own path, the cheapest nginx can answer
echo "tarvo http+csrf: $ours requests/s"
echo "nginx:           $theirs requests/s"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio:           %.2f\n", a / b }'
