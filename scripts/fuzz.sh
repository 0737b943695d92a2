#!/usr/bin/env bash
# Fuzzes every parser of outside input with libFuzzer: builds the targets in
# fuzz/ with clang++ into build-fuzz, then runs each one, all at once, for the
# given number of seconds (default 5), starting from its corpus in
# fuzz/corpus/<target>. Fails when any target finds an input that crashes it,
# trips a sanitizer or breaks the property the target checks.
#
#   scripts/fuzz.sh            # the short run of the test command
#   scripts/fuzz.sh 1800       # a longer run, half an hour per target
#   scripts/fuzz.sh 60 trim_fuzz parse_port_fuzz   # only these targets
#
# Inputs that reach new code are kept in build-fuzz/corpus/<target> (the
# inputs in the repository are never written to), so later runs go on from
# there; a failing input lands in build-fuzz/artifacts/ and can be replayed
# with: build-fuzz/fuzz/<target> build-fuzz/artifacts/<file>
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-5}
shift $(( $# > 0 ? 1 : 0 ))
build=$root/build-fuzz

"$root/scripts/ensure-deps.sh" clang libclang-rt-14-dev
compiler=$(command -v clang++)
# A cache made with another compiler would be thrown away by CMake together
# with the options given here; start afresh instead.
if [ -f "$build/CMakeCache.txt" ] && ! grep -qx "CMAKE_CXX_COMPILER:[A-Z]*=$compiler" "$build/CMakeCache.txt"; then
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$compiler" \
  -DVELMORANT_BUILD_TESTS=OFF -DVELMORANT_FUZZ=ON >/dev/null
cmake --build "$build" --target fuzz_targets

targets=("$@")
if ((${#targets[@]} == 0)); then
  for corpus in "$root"/fuzz/corpus/*/; do targets+=("$(basename "$corpus")"); done
fi

mkdir -p "$build/artifacts" "$build/logs"
pids=()
for target in "${targets[@]}"; do
  [ -x "$build/fuzz/$target" ] || { echo "no fuzz target $target" >&2; exit 2; }
  mkdir -p "$build/corpus/$target"
  "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$target-" "$build/corpus/$target" "$root/fuzz/corpus/$target" \
    >"$build/logs/$target.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  if wait "${pids[$i]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/logs/$target.log")
    echo "fuzz $target: ${runs:-?} runs in ${seconds}s, no failure"
  else
    failed=1
    echo "fuzz $target: FAILED (log: $build/logs/$target.log)"
    grep -E "property broken|ERROR: |runtime error|SUMMARY|Test unit written" "$build/logs/$target.log" | head -20 || true
  fi
done
exit $failed
