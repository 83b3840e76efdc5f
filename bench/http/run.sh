#!/usr/bin/env bash
# Starts a private nginx on 127.0.0.1 (free port, own prefix and config) serving a 256 MiB
# file unpaced under /fast/ and at 4 MiB/s per connection under /slow/, runs bench_http
# against it under Wine, and stops nginx again. Called by tools/run-bench.sh http.
set -euo pipefail
: "${BENCH_EXE:?run through tools/run-bench.sh http}"

root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/tools/nginx-env.sh"
work=$(mktemp -d /tmp/bench-http.XXXXXX)
cleanup() { nginx_stop; rm -rf "$work"; }
trap cleanup EXIT

mkdir -p "$work/www"
chmod 755 "$work" "$work/www"
head -c $((256 * 1024 * 1024)) /dev/urandom > "$work/www/file.bin"
chmod 644 "$work/www/file.bin"
nginx_start "$work" 'access_log off; location /fast/ { alias '"$work"'/www/; } location /slow/ { alias '"$work"'/www/; limit_rate 4m; }'
port=$NGINX_PORT

wine "$BENCH_EXE" "$port" "$@"
