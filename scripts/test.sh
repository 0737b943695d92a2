#!/usr/bin/env bash
# Builds everything and runs every test: with g++ (unit, end to end, interop
# with the official MCP SDK, install and bundle checks, soak and benchmark
# smoke runs), with clang++ (the same suite), under AddressSanitizer and
# UndefinedBehaviorSanitizer, and a short fuzzing run of every parser of
# outside input. Installs what it needs first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/ensure-deps.sh" clang libclang-rt-14-dev
# Node.js may come from elsewhere with npm inside it; Debian's packages only
# when there is none.
command -v node >/dev/null && command -v npm >/dev/null || "$root/scripts/ensure-deps.sh" nodejs npm
jobs=$(nproc)

run_suite() {  # build-dir, compiler
  local dir=$1 compiler
  compiler=$(command -v "$2")
  # A cache made with another compiler would be dropped by CMake along with
  # the options given here; start afresh instead.
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -qx "CMAKE_CXX_COMPILER:[A-Z]*=$compiler" "$dir/CMakeCache.txt"; then
    rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
  fi
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="$compiler" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --no-tests=error | tee "$dir/ctest.log"
  total=$((total + $(sed -n 's/.*tests failed out of \([0-9]*\)$/\1/p' "$dir/ctest.log" | tail -n 1)))
}
total=0

echo "== g++: build and all tests"
run_suite "$root/build" g++
echo "== clang++: build and all tests"
run_suite "$root/build-clang" clang++
echo "== sanitizers"
"$root/scripts/sanitized-tests.sh"
echo "== fuzzing (5 s per target)"
"$root/scripts/fuzz.sh" 5
echo "All suites passed (the sanitizer run repeats the unit and end-to-end tests)."
echo "tests: $total passed, 0 failed"
