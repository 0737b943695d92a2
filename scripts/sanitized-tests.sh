#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer into
# build-asan and runs the test suite there; any sanitizer report fails it.
#
#   scripts/sanitized-tests.sh [extra ctest args, e.g. -R Faults]
#
# The end-to-end tests run the connector and the stand-in as child processes,
# which inherit the options below: a report ends the child with status 86 and
# is written to its stderr, where the test harness (tests/support) looks for
# it, so a report in a child fails the test that started it even when the
# test does not look at the exit status. The interop tests (node, slow to
# set up) and the benchmark smoke run are left out here; the g++ and clang++
# suites run them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-asan
compiler=$(command -v "${CXX:-g++}")

# A cache made with another compiler would be thrown away by CMake together
# with the options given here; start afresh instead.
if [ -f "$build/CMakeCache.txt" ] && ! grep -qx "CMAKE_CXX_COMPILER:[A-Z]*=$compiler" "$build/CMakeCache.txt"; then
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$compiler" \
  -DVELMORANT_SANITIZE=ON >/dev/null
cmake --build "$build" -j "${VELMORANT_TEST_JOBS:-$(nproc)}"

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:exitcode=86:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=86
export LSAN_OPTIONS=exitcode=86
ctest --test-dir "$build" -j "${VELMORANT_TEST_JOBS:-$(nproc)}" --output-on-failure --no-tests=error -E '^(interop|bench_smoke)$' "$@"
