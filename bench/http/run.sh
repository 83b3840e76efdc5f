#!/usr/bin/env bash
# Starts a private nginx on 127.0.0.1 (free port, own prefix and config) serving a 256 MiB
# file unpaced under /fast/ and at 4 MiB/s per connection under /slow/, runs bench_http
# against it under Wine, and stops nginx again. Called by tools/run-bench.sh http.
set -euo pipefail
: "${BENCH_EXE:?run through tools/run-bench.sh http}"

work=$(mktemp -d /tmp/bench-http.XXXXXX)
chmod 755 "$work"
nginx_pid=
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/logs" "$work/tmp"
head -c $((256 * 1024 * 1024)) /dev/urandom > "$work/www/file.bin"
chmod 644 "$work/www/file.bin"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
cat > "$work/nginx.conf" <<CONF
worker_processes 4;
pid $work/nginx.pid;
error_log $work/logs/error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 100000;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  server {
    listen 127.0.0.1:$port;
    location /fast/ { alias $work/www/; }
    location /slow/ { alias $work/www/; limit_rate 4m; }
  }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.05
done

wine "$BENCH_EXE" "$port" "$@"
