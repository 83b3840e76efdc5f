# Sourced by the script tests: their bounds, stretched by ORVO_TEST_TIME_SCALE (a whole
# number, default 1; cmake/Testing.cmake checks it and passes it to every test).
#   scaled SECONDS            prints SECONDS times the scale
#   wait_until SECONDS CMD... runs CMD every 0.1 s until it succeeds; 1 once the scaled bound
#                             has passed (CMD is tried a last time then)

TEST_TIME_SCALE=${ORVO_TEST_TIME_SCALE:-1}
case $TEST_TIME_SCALE in '' | *[!0-9]* | 0*) TEST_TIME_SCALE=1 ;; esac

scaled() { echo $(($1 * TEST_TIME_SCALE)); }

wait_until() {
  local end=$((SECONDS + $(scaled "$1")))
  shift
  until "$@"; do
    if [ "$SECONDS" -ge "$end" ]; then
      "$@"
      return
    fi
    sleep 0.1
  done
}
