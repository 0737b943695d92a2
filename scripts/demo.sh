#!/usr/bin/env bash
# Builds the connector and runs it against the stand-in app, so you can type
# JSON-RPC lines and see the app's answers (and, now and then, a message the
# app sends on its own). Ctrl-D ends it.
#   scripts/demo.sh --inspector   the same in the MCP Inspector (needs Node.js
#                                 22.19 or newer; npx fetches the Inspector)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
inspector=false
case "${1:-}" in
  "") ;;
  --inspector) inspector=true ;;
  *) echo "usage: scripts/demo.sh [--inspector]" >&2; exit 2 ;;
esac
"$root/scripts/ensure-deps.sh"
build="$root/build"
echo "Building the connector and the stand-in app in $build (the first time takes a few minutes)…"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target velmorant-mcp velmorant-standin >/dev/null
echo "Built."

port=48620
token=demo-token
"$build/standin/velmorant-standin" --port "$port" --token "$token" --demo --no-control --mode sse >/dev/null 2>&1 &
app=$!
trap 'kill $app 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  VELMORANT_MCP_DIAG=1 "$build/src/velmorant-mcp" 2>&1 | grep -q "port $port" && break
  sleep 0.1
done

if $inspector; then
  echo "The stand-in app runs on 127.0.0.1:$port. Starting the MCP Inspector; open the address it prints."
  npx -y @modelcontextprotocol/inspector -e VELMORANT_MCP_TOKEN="$token" -- "$build/src/velmorant-mcp"
  exit
fi

cat <<TEXT
The stand-in app runs on 127.0.0.1:$port. The connector is starting; paste these lines one at a time:

{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"demo","version":"1"}}}
{"jsonrpc":"2.0","method":"notifications/initialized"}
{"jsonrpc":"2.0","id":2,"method":"tools/list"}
{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hello"}}}

Lines starting with [velmorant-mcp] are the connector's diagnostics. Ctrl-D quits.
TEXT
VELMORANT_MCP_TOKEN="$token" "$build/src/velmorant-mcp"
