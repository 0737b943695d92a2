#!/usr/bin/env bash
# Builds everything and runs every test: with g++ (unit, end to end, interop
# with the official MCP SDK, install and bundle checks, soak and benchmark
# smoke runs), with clang++ (the same suite), both on Debian's Boost 1.81; the
# unit and end-to-end tests again with g++ on Boost 1.92 (unpacked into
# build-deps/ by scripts/fetch-boost.sh), with clang++ on libc++, and with
# only the portable code paths (VELMORANT_PORTABLE, what macOS runs); under
# AddressSanitizer and UndefinedBehaviorSanitizer; and a short fuzzing run of
# every parser of outside input. Installs what it needs first.
#   VELMORANT_TEST_JOBS=N  build and run N jobs at a time (default: one per
#                          processor)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/ensure-deps.sh" clang libclang-rt-14-dev libc++-dev libc++abi-dev googletest python3
# Node.js may come from elsewhere with npm inside it; Debian's packages only
# when there is none.
command -v node >/dev/null && command -v npm >/dev/null || "$root/scripts/ensure-deps.sh" nodejs npm
jobs=${VELMORANT_TEST_JOBS:-$(nproc)}
case "$jobs" in
  '' | *[!0-9]* | 0) echo "test.sh: VELMORANT_TEST_JOBS must be a positive number, not \"$jobs\"" >&2; exit 2 ;;
esac
export VELMORANT_TEST_JOBS=$jobs  # for the sanitizer run

run_suite() {  # build-dir, compiler, tests to leave out (ctest -E; empty: none), [cmake option ...]
  local dir=$1 compiler exclude=$3
  compiler=$(command -v "$2")
  shift 3
  # A cache made with another compiler would be dropped by CMake along with
  # the options given here; start afresh instead.
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -qx "CMAKE_CXX_COMPILER:[A-Z]*=$compiler" "$dir/CMakeCache.txt"; then
    rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
  fi
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="$compiler" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  local leave_out=()
  [ -z "$exclude" ] || leave_out=(-E "$exclude")
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --no-tests=error "${leave_out[@]}" | tee "$dir/ctest.log"
  total=$((total + $(sed -n 's/.*tests failed out of \([0-9]*\)$/\1/p' "$dir/ctest.log" | tail -n 1)))
}
total=0
# The other Boost and standard library need only the unit and end-to-end
# tests: interop, install and bundle checks, soak and benchmark smoke runs
# test no C++ that the first two suites leave untested.
unit_and_e2e='^(interop|mcpb_.*|install_runs_diagnostic|client_config_examples|soak_short|bench_smoke)$'

echo "== g++: build and all tests"
run_suite "$root/build" g++ ""
echo "== clang++: build and all tests"
run_suite "$root/build-clang" clang++ ""
echo "== g++ with Boost 1.92: build, unit and end-to-end tests"
boost_192=$("$root/scripts/fetch-boost.sh")
run_suite "$root/build-boost192" g++ "$unit_and_e2e" -DBoost_DIR="$boost_192"
echo "== clang++ on libc++ (Boost 1.81): build, unit and end-to-end tests"
run_suite "$root/build-libcxx" clang++ "$unit_and_e2e" -DCMAKE_CXX_FLAGS=-stdlib=libc++
echo "== g++ with only the portable code paths (those macOS takes): build, unit and end-to-end tests"
run_suite "$root/build-portable" g++ "$unit_and_e2e" -DVELMORANT_PORTABLE=ON
echo "== sanitizers"
"$root/scripts/sanitized-tests.sh"
echo "== fuzzing (5 s per target)"
"$root/scripts/fuzz.sh" 5
echo "All suites passed (the Boost 1.92, libc++, portable and sanitizer runs repeat the unit and end-to-end tests)."
echo "tests: $total passed, 0 failed"
