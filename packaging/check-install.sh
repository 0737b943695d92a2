#!/usr/bin/env bash
# Installs a build tree into a fresh prefix and checks what a user gets:
# bin/velmorant-mcp and nothing else, linked only to the system's C and C++
# runtime, and working: in diagnostic mode it finds the stand-in app on a
# candidate port and reports its state and version.
# Usage: packaging/check-install.sh BUILD_DIR STANDIN_BINARY [sanitized]
#   sanitized: the build links the sanitizer runtimes; skip the library check.
set -euo pipefail
build=$1 standin=$2 sanitized=${3:-}
fail() { echo "check-install: $*" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/velmorant-install.XXXXXX")
source "$(dirname "$0")/standin-lib.sh"
trap 'stop_standin; rm -rf "$work"' EXIT
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix"

installed=$(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | sort)
[ "$installed" = bin/velmorant-mcp ] || fail "installed files are not just bin/velmorant-mcp:"$'\n'"$installed"
binary="$prefix/bin/velmorant-mcp"
[ -x "$binary" ] || fail "$binary is not executable"

if [ -z "$sanitized" ]; then
  if command -v ldd >/dev/null; then
    libraries=$(ldd "$binary" | awk '{print $1}')
    allowed='^(linux-vdso\.so\.1|linux-gate\.so\.1|/lib.*/ld-linux[-a-z0-9_.]*\.so\.[0-9]+|libc\.so\.6|libm\.so\.6|libstdc\+\+\.so\.6|libgcc_s\.so\.1)$'
  elif command -v otool >/dev/null; then
    libraries=$(otool -L "$binary" | tail -n +2 | awk '{print $1}')
    allowed='^/usr/lib/(libc\+\+\.1|libSystem\.B)\.dylib$'
  else
    fail "neither ldd nor otool is available to list the binary's libraries"
  fi
  echo "linked libraries:"$'\n'"$libraries"
  others=$(grep -Ev "$allowed" <<<"$libraries" || true)
  [ -z "$others" ] || fail "the binary links more than the C and C++ runtime:"$'\n'"$others"
fi

version="install-check-$$"
start_standin "$standin" --version "$version" || fail "no stand-in app"
port=$standin_port

status=0
(cd "$work" && env -u VELMORANT_MCP_PORT VELMORANT_MCP_DIAG=1 "$binary" </dev/null >"$work/out" 2>"$work/err") || status=$?
stop_standin

cat "$work/err" >&2
[ "$status" -eq 0 ] || fail "the installed binary exited with $status in diagnostic mode"
[ ! -s "$work/out" ] || fail "diagnostic mode wrote to standard output: $(cat "$work/out")"
expected="[velmorant-mcp] diag: server on port $port, state = running, version = $version"
if ! grep -qxF "$expected" "$work/err"; then
  # Another app already held a lower candidate port; the diagnostic names
  # the first port that answers.
  earlier=$(sed -n 's/^\[velmorant-mcp\] diag: server on port \([0-9]*\), state = .*, version = .*$/\1/p' "$work/err")
  if [ -z "$earlier" ] || [ "$earlier" -ge "$port" ]; then fail "no line \"$expected\" on standard error"; fi
  echo "check-install: another app answers on port $earlier, before the stand-in app on $port"
fi
# It names its own version first, the one --version prints.
version_line=$("$binary" --version) || fail "--version failed"
[ "$(head -n 1 "$work/err")" = "[velmorant-mcp] diag: $version_line" ] ||
  fail "the diagnostic does not start with the version --version prints ($version_line)"
echo "check-install: the installed binary runs and reports itself and the app in diagnostic mode"
