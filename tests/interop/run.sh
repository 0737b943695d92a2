#!/usr/bin/env bash
# Runs the interop suite: the MCP TypeScript SDK on both sides of the connector.
# VELMORANT_MCP_BINARY names the connector to test (CTest passes the built one).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$here"

# (Re)install node_modules, exactly as package-lock.json pins them, when the
# lock changed since the last install. The flock keeps two builds that share
# this source tree from installing at once.
exec 9<"$here"
flock 9
stamp=node_modules/.package-lock.sha256
want="$(sha256sum package-lock.json | cut -d' ' -f1)"
if [[ ! -f $stamp || "$(cat "$stamp")" != "$want" ]]; then
  rm -rf node_modules
  npm ci --no-audit --no-fund --loglevel=error </dev/null
  echo "$want" >"$stamp"
fi
flock -u 9
exec 9<&-

# The candidate ports are shared by the whole machine: hold the same lock as
# the end-to-end tests while the suite runs.
exec flock /tmp/velmorant-candidate-ports.lock \
  node --test --test-concurrency=1 --test-force-exit ./*.test.mjs </dev/null
