#!/usr/bin/env bash
# Validates a bundle manifest with the MCP Bundle CLI, then checks what the
# CLI cannot know: that it matches the connector it ships.
#   - version is the project's version (argument 2, when given);
#   - the command runs the entry point from the unpacked bundle;
#   - every environment variable it sets is one the connector reads, and
#     VELMORANT_MCP_DIAG is not among them (set even to "", it turns every
#     start into a one-shot diagnostic);
#   - every ${user_config.X} it uses is declared, and every declared field is used;
#   - the pairing token field is sensitive.
# Usage: packaging/check-manifest.sh [MANIFEST] [PROJECT_VERSION]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
manifest=${1:-$here/manifest.json}
expected_version=${2:-}

"$here/mcpb.sh" validate "$manifest"

node - "$manifest" "$here/../src/app/config.hpp" "$expected_version" <<'JS'
const fs = require("fs");
const [manifestPath, configPath, expectedVersion] = process.argv.slice(2);
const m = JSON.parse(fs.readFileSync(manifestPath, "utf8"));
const known = new Set([...fs.readFileSync(configPath, "utf8").matchAll(/"(VELMORANT_[A-Z_]+)"/g)].map((x) => x[1]));
const problems = [];
const problem = (text) => problems.push(text);

if (expectedVersion && m.version !== expectedVersion)
  problem(`version is ${m.version}, the project is ${expectedVersion}`);
const config = m.server.mcp_config;
if (m.server.type !== "binary") problem(`server.type is ${m.server.type}, not binary`);
if (config.command !== "${__dirname}/" + m.server.entry_point)
  problem(`command ${config.command} does not run the entry point ${m.server.entry_point}`);
if (!known.has("VELMORANT_MCP_DIAG")) problem(`no VELMORANT_ names found in ${configPath}`);

const env = config.env || {};
for (const name of Object.keys(env)) {
  if (!known.has(name)) problem(`env ${name} is not read by the connector`);
  if (name === "VELMORANT_MCP_DIAG") problem("env sets VELMORANT_MCP_DIAG: every start would be a diagnostic");
}
const declared = new Set(Object.keys(m.user_config || {}));
const used = new Set();
for (const text of [config.command, ...(config.args || []), ...Object.values(env)]) {
  for (const [, key] of text.matchAll(/\$\{user_config\.([^}]*)\}/g)) used.add(key);
}
for (const key of used) if (!declared.has(key)) problem(`\${user_config.${key}} is not declared in user_config`);
for (const key of declared) if (!used.has(key)) problem(`user_config.${key} is declared but never used`);

const tokenField = Object.entries(env).find(([name]) => name === "VELMORANT_MCP_TOKEN");
const tokenKey = tokenField && /\$\{user_config\.([^}]*)\}/.exec(tokenField[1]);
if (!tokenKey) problem("VELMORANT_MCP_TOKEN is not taken from user_config");
else if (!m.user_config[tokenKey[1]]?.sensitive) problem(`user_config.${tokenKey[1]} (the token) is not sensitive`);

if (problems.length) {
  for (const text of problems) console.error(`check-manifest: ${text}`);
  process.exit(1);
}
console.log(`check-manifest: ${manifestPath} fits the connector`);
JS
