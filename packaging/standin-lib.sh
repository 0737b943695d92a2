# shellcheck shell=bash
# Sourced by the packaging checks, which set $work to their scratch folder:
# the stand-in app on the first free candidate port, until stop_standin.

# shellcheck disable=SC2034  # standin_port is read by the scripts that source this
standin_port='' standin_pid=''

# start_standin BINARY [ARG ...]: sets standin_port and standin_pid, or fails.
start_standin() {
  : "${work:?}"
  local binary=$1 candidate ready
  shift
  standin_port=
  for candidate in $(seq 48620 48629); do
    "$binary" --port "$candidate" --no-control "$@" >"$work/standin.out" 2>/dev/null &
    standin_pid=$!
    ready=
    for _ in $(seq 300); do  # up to 30 s for its first line
      ready=$(head -n 1 "$work/standin.out")
      [ -n "$ready" ] || ! kill -0 "$standin_pid" 2>/dev/null && break
      sleep 0.1
    done
    if [[ $ready == *'"ready":true'* ]]; then
      standin_port=$candidate
      return 0
    fi
    kill "$standin_pid" 2>/dev/null || true
    wait "$standin_pid" 2>/dev/null || true
  done
  echo "the stand-in app could not listen on any of ports 48620-48629" >&2
  return 1
}

stop_standin() {
  [ -n "$standin_pid" ] || return 0
  kill "$standin_pid" 2>/dev/null || true
  wait "$standin_pid" 2>/dev/null || true
  standin_pid=
}
