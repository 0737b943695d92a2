#!/usr/bin/env bash
# Soak: many messages through the connector against the stand-in app, with the
# connector's memory (VmRSS) sampled along the way and its open descriptors
# counted after the warm-up and at the end.
#
#   scripts/soak.sh [messages]        (default 100000)
#
# Uses the binaries of build/ unless VELMORANT_MCP_BINARY and
# VELMORANT_STANDIN_BINARY name others; needs the candidate port 48620 free.
# The messages are requests (ping, an echo tool call, prompts/list), at most 32
# in flight; half way the app switches from JSON answers to event streams, and
# every 1000 messages it pushes one message on its own event stream.
#
# Fails when the connector dies, gives a wrong or missing answer, does not end
# with status 0 at the end of its input, or holds more descriptors at the end
# than after the warm-up. Memory and speed are reported, never judged.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
messages=${1:-100000}
connector=${VELMORANT_MCP_BINARY:-$root/build/src/velmorant-mcp}
standin=${VELMORANT_STANDIN_BINARY:-$root/build/standin/velmorant-standin}
window=32
warmup=$(( messages / 10 < 1000 ? messages / 10 : 1000 ))
for program in "$connector" "$standin"; do
  [ -x "$program" ] || { echo "soak: $program is not built" >&2; exit 2; }
done

work=$(mktemp -d /tmp/velmorant-soak-XXXXXX)
app_pid=
mcp_pid=
cleanup() {
  [ -n "$mcp_pid" ] && kill "$mcp_pid" 2>/dev/null || true
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "soak: FAILED: $*" >&2
  if [ -s "$work/connector.err" ]; then
    echo "soak: the connector's stderr:" >&2
    tail -n 20 "$work/connector.err" >&2
  fi
  exit 1
}

mkfifo "$work/app.in" "$work/app.out" "$work/mcp.in" "$work/mcp.out"
"$standin" --port 48620 <"$work/app.in" >"$work/app.out" 2>"$work/app.err" &
app_pid=$!
exec 3>"$work/app.in" 4<"$work/app.out"
read -r -t 30 ready <&4 || fail "the stand-in did not start: $(cat "$work/app.err")"
[[ $ready == *'"ready":true'* ]] || fail "the stand-in did not start: $ready"

control() {  # one command to the stand-in; its reply in $reply
  printf '%s\n' "$1" >&3
  read -r -t 60 reply <&4 || fail "no reply from the stand-in to $1"
  [[ $reply == *'"ok":true'* ]] || fail "the stand-in refused $1: $reply"
}

env -u VELMORANT_MCP_DIAG -u VELMORANT_MCP_TOKEN -u VELMORANT_MCP_PORT -u VELMORANT_MCP_AUTOLAUNCH \
  -u VELMORANT_APP_PATH "$connector" <"$work/mcp.in" >"$work/mcp.out" 2>"$work/connector.err" &
mcp_pid=$!
exec 5>"$work/mcp.in" 6<"$work/mcp.out"

rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$mcp_pid/status" 2>/dev/null || echo "?"; }
fds() { ls "/proc/$mcp_pid/fd" 2>/dev/null | wc -l; }

message() {  # the request with id $1
  local id=$1
  case $(( id % 3 )) in
    0) printf '{"jsonrpc":"2.0","id":%d,"method":"ping"}\n' "$id" ;;
    1) printf '{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"echo","arguments":{"text":"soak message %d ▸ é"}}}\n' "$id" "$id" ;;
    2) printf '{"jsonrpc":"2.0","id":%d,"method":"prompts/list"}\n' "$id" ;;
  esac
}

printf '%s\n' '{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"soak","version":"1"}}}' >&5
read -r -t 60 line <&6 || fail "no answer to initialize"
[[ $line == *'"id":0'* ]] || fail "unexpected answer to initialize: $line"

rss_first=$(rss)
sent=0
answered=0
pushes_sent=0
pushes_seen=0
rss_samples=()
declare -A seen=()
fds_start=
rss_start=
started=$(date +%s.%N)
while (( sent < window && sent < messages )); do
  sent=$(( sent + 1 ))
  message "$sent" >&5
done
while (( answered < messages )); do
  read -r -t 120 line <&6 || fail "no answer after $answered of $messages messages (the connector $(kill -0 "$mcp_pid" 2>/dev/null && echo 'still runs' || echo 'has ended'))"
  if [[ $line != *'"id":'* ]]; then
    [[ $line == *'"method":"notifications/message"'* ]] || fail "unexpected line: ${line:0:200}"
    pushes_seen=$(( pushes_seen + 1 ))
    continue
  fi
  answered=$(( answered + 1 ))
  # Requests go out side by side, so answers come in any order: each id
  # once, and only ids that were sent.
  [[ $line =~ \"id\":([0-9]+)[,}] ]] || fail "an answer without a numeric id: ${line:0:200}"
  id=${BASH_REMATCH[1]}
  (( id >= 1 && id <= sent )) && [[ -z ${seen[$id]:-} ]] ||
    fail "answer $answered has an id never sent or already answered: ${line:0:200}"
  seen[$id]=1
  [[ $line != *'"error"'* ]] || fail "message $answered was refused: ${line:0:200}"
  if (( answered == warmup )); then
    fds_start=$(fds)
    rss_start=$(rss)
  fi
  if (( answered % (messages / 10 > 0 ? messages / 10 : 1) == 0 )); then
    rss_samples+=("$(rss)")
  fi
  if (( answered % 1000 == 0 && answered < messages )); then
    control '{"cmd":"clear"}'
    control '{"cmd":"push","data":"{\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{\"level\":\"info\",\"data\":\"soak\"}}"}'
    [[ $reply == *'"streams":1'* ]] && pushes_sent=$(( pushes_sent + 1 ))
  fi
  if (( answered == messages / 2 )); then
    control '{"cmd":"mode","mode":"sse"}'
  fi
  if (( sent < messages )); then
    sent=$(( sent + 1 ))
    message "$sent" >&5
  fi
done
finished=$(date +%s.%N)
fds_end=$(fds)
rss_end=$(rss)
control '{"cmd":"stats"}'
stats=$reply

exec 5>&-
status=0
wait "$mcp_pid" || status=$?
mcp_pid=
while read -r -t 5 line <&6; do
  [[ $line == *'"method":"notifications/message"'* ]] && pushes_seen=$(( pushes_seen + 1 ))
done
connections=$(sed -n 's/.*"connections":\([0-9]*\).*/\1/p' <<<"$stats")

seconds=$(awk -v a="$started" -v b="$finished" 'BEGIN { printf "%.1f", b - a }')
rate=$(awk -v n="$messages" -v a="$started" -v b="$finished" 'BEGIN { printf "%.0f", n / (b - a) }')
echo "soak: $messages messages answered in ${seconds} s (${rate} messages/s), at most $window in flight"
echo "soak: connector RSS in KiB: $rss_first after initialize, ${rss_start:-?} after $warmup messages (start)," \
  "${rss_end} at the end; every tenth: ${rss_samples[*]}"
echo "soak: connector descriptors: ${fds_start:-?} after the warm-up (start), $fds_end at the end"
echo "soak: connections the app accepted: ${connections:-?}; messages pushed on the app's stream: $pushes_sent sent, $pushes_seen relayed"
exec 3>&-
app_status=0
wait "$app_pid" || app_status=$?
app_pid=
for log in "$work/connector.err" "$work/app.err"; do
  if grep -qE "ERROR: (Address|Leak)Sanitizer|: runtime error: " "$log"; then
    cat "$log" >&2
    fail "sanitizer report in $(basename "$log" .err)"
  fi
done
(( status == 0 )) || fail "the connector ended with status $status"
(( app_status == 0 )) || fail "the stand-in ended with status $app_status"
grep -q "Bridge closed" "$work/connector.err" || fail "the connector did not log \"Bridge closed\""
# Requests go out side by side, each on a connection of its own, and the
# idle ones are kept for the next: the connections may grow up to the number
# in flight (the window), never with the number of messages.
[ -z "$fds_start" ] || (( fds_end <= fds_start + window )) ||
  fail "descriptors grew from $fds_start to $fds_end, past the $window messages in flight"
(( pushes_seen == pushes_sent )) || fail "$pushes_sent messages pushed on the app's stream, $pushes_seen relayed"
echo "soak: passed"
