# Sourced by the engine's nginx scripts once $src is set: the scaled bounds, and a way to
# tell that nginx has ended every connection made so far, so that its access log holds a
# line for each of their requests (nginx writes it as a request ends).
#   wait_nginx_quiet   1 when connections are still open after the bound
#   nginx_open         the connections open besides the one asking (from /nginx-status)
source "$src/tests/support/test-time.sh"

nginx_open() {
  curl -s --max-time "$(scaled 10)" "http://127.0.0.1:$NGINX_PORT/nginx-status" |
    awk '/^Active connections/ { print $3 - 1 }'
}

# The asking connection is accepted behind any still waiting in the listen queue: when it
# finds no other open, none is left to log more.
_nginx_quiet() { [ "$(nginx_open)" = 0 ]; }
wait_nginx_quiet() {
  wait_until 60 _nginx_quiet || { echo "nginx still has $(nginx_open) connections open" >&2; return 1; }
}
