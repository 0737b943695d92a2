#!/usr/bin/env bash
# Packs the bundle from a build tree, unpacks it the way a host does, and
# starts the command its manifest names with the environment a host builds
# from it: ${__dirname} and each ${user_config.X} filled in (the pairing
# token typed in, every other field left at its default). The connector must
# find the stand-in app, pass the token and relay an initialize round trip.
# Usage: packaging/check-bundle.sh BUILD_DIR STANDIN_BINARY
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1 standin=$2
fail() { echo "check-bundle: $*" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/velmorant-bundle.XXXXXX")
source "$here/standin-lib.sh"
trap 'stop_standin; rm -rf "$work"' EXIT
bundle=$("$here/build-mcpb.sh" "$build" "$work")
[ -f "$bundle" ] || fail "build-mcpb.sh made no bundle"
"$here/mcpb.sh" unpack "$bundle" "$work/unpacked" >&2

token="bundle-check-$$"
start_standin "$standin" --token "$token" || fail "no stand-in app"
# With another app on a lower candidate port, the port field is filled in too.
answers="{\"pairing_token\":\"$token\"}"
[ "$standin_port" -eq 48620 ] || answers="{\"pairing_token\":\"$token\",\"port\":\"$standin_port\"}"

# The command line a host builds from the manifest.
launch=$(node - "$work/unpacked" "$answers" <<'JS'
const [dir, answersText] = process.argv.slice(2);
const m = require(dir + "/manifest.json");
const answers = JSON.parse(answersText);
const fill = (text) =>
  text.replaceAll("${__dirname}", dir).replace(/\$\{user_config\.([^}]*)\}/g, (_, key) => {
    if (key in answers) return answers[key];
    const field = m.user_config[key];
    if (field.required) throw new Error(`user_config.${key} is required and has no answer here`);
    return String(field.default ?? "");
  });
const config = m.server.mcp_config;
const env = Object.fromEntries(Object.entries(config.env || {}).map(([name, value]) => [name, fill(value)]));
console.log(JSON.stringify({ command: fill(config.command), args: (config.args || []).map(fill), env }));
JS
)

status=0
node "$here/run-like-host.js" "$launch" || status=$?
stop_standin
[ "$status" -eq 0 ] || fail "the bundled connector did not relay initialize with the configured token"
echo "check-bundle: $(basename "$bundle") unpacks, and its connector relays with the configured token"
