#!/usr/bin/env bash
# Packs the bundle from a build tree, unpacks it the way a host does, and
# starts the command its manifest names with the environment a host builds
# from it, through the mcpb library's own getMcpConfigForManifest:
# ${__dirname} and each ${user_config.X} filled in (the pairing token typed
# in, every other field left empty, which leaves a field without a default as
# its placeholder). The connector must find the stand-in app, pass the token
# and relay an initialize round trip. Also checks that the bundle carries its
# icon and LICENSE and that its version is the one the binary reports.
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

for file in icon.png LICENSE; do
  [ -f "$work/unpacked/$file" ] || fail "the bundle has no $file"
done
manifest_version=$(node -p 'require(process.argv[1]).version' "$work/unpacked/manifest.json")
binary_version=$("$work/unpacked/server/velmorant-mcp" --version)
[ "$binary_version" = "velmorant-mcp $manifest_version" ] ||
  fail "the manifest's version $manifest_version is not the binary's ($binary_version)"

token="bundle-check-$$"
start_standin "$standin" --token "$token" || fail "no stand-in app"
# With another app on a lower candidate port, the port field is filled in too.
answers="{\"pairing_token\":\"$token\"}"
[ "$standin_port" -eq 48620 ] || answers="{\"pairing_token\":\"$token\",\"port\":$standin_port}"

# The command line a host builds from the manifest.
launch=$(cd "$here" && node --input-type=module - "$work/unpacked" "$answers" <<'JS'
import { readFileSync } from "fs";
import { getMcpConfigForManifest } from "@anthropic-ai/mcpb";
const [dir, answersText] = process.argv.slice(2);
const manifest = JSON.parse(readFileSync(dir + "/manifest.json", "utf8"));
const config = await getMcpConfigForManifest({
  manifest, extensionPath: dir, systemDirs: {}, userConfig: JSON.parse(answersText), pathSeparator: "/",
});
if (!config) throw new Error("no MCP configuration for these answers");
console.log(JSON.stringify(config));
JS
)

status=0
node "$here/run-like-host.js" "$launch" || status=$?
stop_standin
[ "$status" -eq 0 ] || fail "the bundled connector did not relay initialize with the configured token"
echo "check-bundle: $(basename "$bundle") unpacks, and its connector relays with the configured token"
