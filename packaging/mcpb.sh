#!/usr/bin/env bash
# Runs the MCP Bundle CLI at the version pinned in package.json, installing it
# into packaging/node_modules first when it is missing or another version.
# Usage: packaging/mcpb.sh COMMAND [ARG ...]    (e.g. mcpb.sh validate manifest.json)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cli="$here/node_modules/@anthropic-ai/mcpb"

version_of() {  # package.json -> its dependency pin or its own version
  node -e '
    const p = require(process.argv[1]);
    const v = process.argv[2] === "pin" ? p.devDependencies["@anthropic-ai/mcpb"] : p.version;
    process.stdout.write(v);' "$1" "$2"
}

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "mcpb.sh: node and npm are needed (Debian: apt-get install nodejs npm)" >&2
  exit 1
fi
pinned=$(version_of "$here/package.json" pin)
if [ ! -f "$cli/package.json" ] || [ "$(version_of "$cli/package.json" own)" != "$pinned" ]; then
  echo "mcpb.sh: installing @anthropic-ai/mcpb $pinned into $here/node_modules" >&2
  (cd "$here" && npm install --no-package-lock --no-audit --no-fund --loglevel=error >&2)
fi
exec "$here/node_modules/.bin/mcpb" "$@"
