#!/usr/bin/env bash
# Validates a bundle manifest with the MCP Bundle CLI, then checks what the
# CLI cannot know: that it matches the connector it ships.
#   - version is the project's version (argument 2, when given);
#   - the command runs the entry point from the unpacked bundle;
#   - every environment variable it sets is one the connector reads, and
#     VELMORANT_MCP_DIAG is not among them (set even to "", it turns every
#     start into a one-shot diagnostic);
#   - every ${user_config.X} it uses is declared, and every declared field is used;
#   - the pairing token field is sensitive;
#   - what a host shows about the bundle: author with a URL, homepage,
#     documentation, support, repository and license (the repository's
#     LICENSE), and a PNG icon beside the manifest;
#   - the settings are typed: the port a number from 1 to 65535, the app's
#     location a picker.
# Usage: packaging/check-manifest.sh MANIFEST [PROJECT_VERSION]
#   MANIFEST  the build's packaging/manifest.json (made from manifest.json.in)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
manifest=${1:?usage: check-manifest.sh MANIFEST [PROJECT_VERSION]}
expected_version=${2:-}

"$here/mcpb.sh" validate "$manifest"

node - "$manifest" "$here/../src/app/config.hpp" "$expected_version" "$here/../LICENSE" <<'JS'
const fs = require("fs");
const path = require("path");
const [manifestPath, configPath, expectedVersion, licensePath] = process.argv.slice(2);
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

const isUrl = (text) => typeof text === "string" && /^https:\/\/[^\s@]+$/.test(text);
if (!m.author?.name || !isUrl(m.author?.url)) problem("author has no name or no https URL");
for (const key of ["homepage", "documentation", "support"]) if (!isUrl(m[key])) problem(`${key} is not an https URL`);
if (m.repository?.type !== "git" || !isUrl(m.repository?.url)) problem("repository is not a git https URL");
const licenseText = fs.readFileSync(licensePath, "utf8");
if (m.license !== "MIT" || !licenseText.startsWith("MIT License")) problem(`license ${m.license} is not the LICENSE file's`);
const icon = m.icon && path.join(path.dirname(manifestPath), m.icon);
if (!icon || !fs.existsSync(icon)) problem(`icon ${m.icon} is not beside the manifest`);
else if (!fs.readFileSync(icon).subarray(0, 8).equals(Buffer.from("89504e470d0a1a0a", "hex"))) problem(`icon ${m.icon} is not a PNG`);
const field = (name) => {
  const key = Object.entries(env).map(([n, v]) => n === name && /\$\{user_config\.([^}]*)\}/.exec(v)).find(Boolean);
  return key ? m.user_config[key[1]] : undefined;
};
const port = field("VELMORANT_MCP_PORT");
if (port?.type !== "number" || port.min !== 1 || port.max !== 65535 || port.required || "default" in port)
  problem("the port field is not an optional number from 1 to 65535 without a default");
const appPath = field("VELMORANT_APP_PATH");
if (!["directory", "file"].includes(appPath?.type)) problem("the app location field is not a picker");

if (problems.length) {
  for (const text of problems) console.error(`check-manifest: ${text}`);
  process.exit(1);
}
console.log(`check-manifest: ${manifestPath} fits the connector`);
JS
