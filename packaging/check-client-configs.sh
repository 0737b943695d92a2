#!/usr/bin/env bash
# Starts the connector from each client configuration example in
# docs/client-config the way its host would: the installed path replaced by
# the built binary, the token placeholder by the stand-in app's token. Each
# must relay initialize. Also checks that README.md shows every example as a
# json block with the same content.
# Usage: packaging/check-client-configs.sh CONNECTOR_BINARY STANDIN_BINARY [README]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
examples="$here/../docs/client-config"
binary=$1 standin=$2 readme=${3:-$here/../README.md}
fail() { echo "check-client-configs: $*" >&2; exit 1; }

node - "$readme" "$examples"/*.json <<'JS' || fail "$readme does not show the examples"
const fs = require("fs");
const [readmePath, ...examples] = process.argv.slice(2);
const readme = fs.existsSync(readmePath) ? fs.readFileSync(readmePath, "utf8") : "";
const blocks = [...readme.matchAll(/```json\s*\n([\s\S]*?)```/g)].flatMap(([, text]) => {
  try { return [JSON.stringify(JSON.parse(text))]; } catch { return []; }
});
let missing = 0;
for (const path of examples) {
  if (!blocks.includes(JSON.stringify(JSON.parse(fs.readFileSync(path, "utf8"))))) {
    console.error(`check-client-configs: ${readmePath} has no json block equal to ${path}`);
    missing++;
  }
}
process.exit(missing ? 1 : 0);
JS

work=$(mktemp -d "${TMPDIR:-/tmp}/velmorant-clients.XXXXXX")
source "$here/standin-lib.sh"
trap 'stop_standin; rm -rf "$work"' EXIT
token="client-config-$$"
start_standin "$standin" --token "$token" || fail "no stand-in app"

for example in "$examples"/*.json; do
  launch=$(node - "$example" "$binary" "$token" "$standin_port" <<'JS'
const fs = require("fs");
const [path, binary, token, port] = process.argv.slice(2);
const text = fs.readFileSync(path, "utf8")
  .replaceAll("/usr/local/bin/velmorant-mcp", binary)
  .replaceAll("paste-your-pairing-token", token)
  .replaceAll("${input:velmorant-token}", token);
const config = JSON.parse(text);
const entry = (config.mcpServers || config.servers).velmorant;
// Another app already holds a lower candidate port: point at the stand-in.
if (port !== "48620") entry.env = { ...entry.env, VELMORANT_MCP_PORT: port };
console.log(JSON.stringify(entry));
JS
  )
  echo "== $(basename "$example")"
  node "$here/run-like-host.js" "$launch" || fail "$(basename "$example") does not start a working connector"
done
echo "check-client-configs: every example connects"
