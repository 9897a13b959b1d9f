# Waits with a bound, for the test scripts that run ufhost in the background; sourced, after
# the script has defined fail WHAT. Each bound is far past what a loaded machine takes, so that
# a run that hangs fails its check in half a minute rather than holding the test until its
# TIMEOUT.
wait_bound=30

# Polls until COMMAND succeeds or the background job PID has ended.
wait_for_state() { # what PID COMMAND...
  local what=$1 pid=$2 tries=$((wait_bound * 20))
  shift 2
  until "$@" || ! kill -0 "$pid" 2>/dev/null; do
    if ((--tries <= 0)); then
      fail "$what: waited $wait_bound s in vain"
      return 1
    fi
    sleep 0.05
  done
}

# Waits for the background job PID to end and answers its status; one still running after the
# bound is killed.
wait_bounded() { # what PID
  local what=$1 pid=$2 tries=$((wait_bound * 20))
  while kill -0 "$pid" 2>/dev/null; do
    if ((--tries <= 0)); then
      fail "$what: still running after $wait_bound s; killed"
      kill -KILL "$pid"
      break
    fi
    sleep 0.05
  done
  wait "$pid"
}
