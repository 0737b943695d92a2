#!/usr/bin/env bash
# Starts the connector from each client configuration example in
# docs/client-config (JSON, Codex's TOML, the Claude Code command line) the
# way its host would, after checking its command and env keys: the installed
# path replaced by the built binary, the token placeholder by the stand-in
# app's token. Each must relay initialize. Also checks that README.md shows
# every example unchanged. Needs python3 (3.11 or newer, for TOML).
# Usage: packaging/check-client-configs.sh CONNECTOR_BINARY STANDIN_BINARY [README]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
examples="$here/../docs/client-config"
binary=$1 standin=$2 readme=${3:-$here/../README.md}
fail() { echo "check-client-configs: $*" >&2; exit 1; }

configs="$here/client_configs.py"
"$configs" readme "$readme" "$examples"/*.json "$examples"/*.toml "$examples"/*.sh || fail "$readme does not show the examples"

work=$(mktemp -d "${TMPDIR:-/tmp}/velmorant-clients.XXXXXX")
source "$here/standin-lib.sh"
trap 'stop_standin; rm -rf "$work"' EXIT
token="client-config-$$"
start_standin "$standin" --token "$token" || fail "no stand-in app"

for example in "$examples"/*.json "$examples"/*.toml "$examples"/*.sh; do
  launch=$("$configs" launch "$example" "$binary" "$token" "$standin_port")
  echo "== $(basename "$example")"
  node "$here/run-like-host.js" "$launch" || fail "$(basename "$example") does not start a working connector"
done
echo "check-client-configs: every example connects"
