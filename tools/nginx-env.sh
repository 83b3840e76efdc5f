# Sourced by tests and benchmarks: a private nginx on 127.0.0.1, on a free port, with its own
# prefix and generated config under a folder of the caller's.
#   source tools/nginx-env.sh
#   nginx_start DIR [EXTRA]   serves DIR/www at /; EXTRA is more server-block config
#                             (locations, "limit_rate 4m;", ...); sets NGINX_PORT
#   NGINX_TLS_CERT=crt NGINX_TLS_KEY=key nginx_start ...   also TLS on NGINX_TLS_PORT
#   nginx_stop
# /nginx-status is nginx's own count of its open connections (left out of the access log).
# DIR/www must exist and be readable by nginx's workers (the caller makes it so).

_nginx_pid=

nginx_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

_nginx_wait_port() {
  local port=$1
  # A bound for a hang: on a busy machine nginx may take a while.
  for _ in $(seq 600); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nginx: port $port did not open within 30 s" >&2
  return 1
}

nginx_start() {
  local dir=${1:?nginx_start DIR [EXTRA]} extra=${2:-} tls=
  mkdir -p "$dir/logs" "$dir/tmp"
  chmod 755 "$dir"
  NGINX_PORT=$(nginx_free_port)
  if [ -n "${NGINX_TLS_CERT:-}" ]; then
    NGINX_TLS_PORT=$(nginx_free_port)
    tls="listen 127.0.0.1:$NGINX_TLS_PORT ssl; ssl_certificate $NGINX_TLS_CERT; ssl_certificate_key $NGINX_TLS_KEY;"
    export NGINX_TLS_PORT
  fi
  cat > "$dir/nginx.conf" <<CONF
worker_processes 4;
pid $dir/nginx.pid;
error_log $dir/logs/error.log warn;
events { worker_connections 512; }
http {
  access_log $dir/logs/access.log;
  sendfile on;
  keepalive_requests 100000;
  default_type application/octet-stream;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    $tls
    root $dir/www;
    location = /nginx-status { stub_status; access_log off; }
    $extra
  }
}
CONF
  nginx -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' </dev/null >"$dir/logs/stdout.log" 2>&1 &
  _nginx_pid=$!
  export NGINX_PORT
  _nginx_wait_port "$NGINX_PORT"
}

nginx_stop() {
  if [ -n "$_nginx_pid" ]; then
    kill "$_nginx_pid" 2>/dev/null || true
    wait "$_nginx_pid" 2>/dev/null || true
    _nginx_pid=
  fi
}
