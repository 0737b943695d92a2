#!/usr/bin/env bash
# Packs the connector as an MCP Bundle (.mcpb), the desktop-extension format
# that Claude Desktop installs with a double click. Installs the build's
# binary (stripped) next to the icon, the LICENSE and a copy of the build's
# manifest.json (the project's version filled in by CMake) whose platforms
# list is narrowed to this machine's (the bundle carries one native binary),
# checks that manifest and packs the folder with the pinned mcpb CLI.
# Usage: packaging/build-mcpb.sh [BUILD_DIR [OUTPUT_DIR]]
#   BUILD_DIR   a configured and built tree (default: build)
#   OUTPUT_DIR  where the bundle goes (default: BUILD_DIR)
# Prints the bundle's path on standard output; everything else goes to stderr.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
out=${2:-$build}
mkdir -p "$out"
out=$(cd "$out" && pwd)

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "build-mcpb.sh: $build is not a configured build tree" >&2; exit 1; }

case "$(uname -s)" in
  Darwin) platform=darwin ;;
  Linux) platform=linux ;;
  *) echo "build-mcpb.sh: no bundle for $(uname -s)" >&2; exit 1 ;;
esac

stage=$(mktemp -d "${TMPDIR:-/tmp}/velmorant-mcpb.XXXXXX")
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage/prefix" --strip >&2
mkdir -p "$stage/bundle/server"
cp "$stage/prefix/bin/velmorant-mcp" "$stage/bundle/server/velmorant-mcp"
chmod 755 "$stage/bundle/server/velmorant-mcp"

arch=$(uname -m)
if [ "$platform" = darwin ] && command -v lipo >/dev/null; then
  archs=$(lipo -archs "$stage/bundle/server/velmorant-mcp")
  case "$archs" in *" "*) arch=universal ;; *) arch=$archs ;; esac
fi

cp "$build/packaging/icon.png" "$stage/bundle/icon.png"
cp "$here/../LICENSE" "$stage/bundle/LICENSE"

node - "$build/packaging/manifest.json" "$stage/bundle/manifest.json" "$platform" <<'JS'
const fs = require("fs");
const [from, to, platform] = process.argv.slice(2);
const manifest = JSON.parse(fs.readFileSync(from, "utf8"));
const platforms = manifest.compatibility?.platforms ?? [platform];
if (!platforms.includes(platform)) {
  console.error(`build-mcpb.sh: manifest.json does not list ${platform} among its platforms`);
  process.exit(1);
}
manifest.compatibility = { ...manifest.compatibility, platforms: [platform] };
fs.writeFileSync(to, JSON.stringify(manifest, null, 2) + "\n");
JS

"$here/check-manifest.sh" "$stage/bundle/manifest.json" "$version" >&2
bundle="$out/velmorant-mcp-$version-$platform-$arch.mcpb"
"$here/mcpb.sh" pack "$stage/bundle" "$bundle" >&2
echo "$bundle"
