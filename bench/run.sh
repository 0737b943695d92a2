#!/bin/sh
# Builds what the benchmark needs (Release) and runs it: the same work once
# with a direct HTTP client and once through the connector, both talking to
# the stand-in app on 127.0.0.1 (candidate ports 48620-48629, which must be
# free). Prints a table and one JSON line per figure. With --floor, the small
# messages only, through bench/minimal_relay.c (a blocking relay with nothing
# but the bare exchange) in the connector's place: the floor its figures are
# measured against.
#
#   bench/run.sh [--quick] [--floor] [BUILD_DIR]   (BUILD_DIR defaults to build-bench)
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
plan=
floor=
build="$root/build-bench"
for arg in "$@"; do
  case "$arg" in
    --quick) plan=--quick ;;
    --floor) floor=1 ;;
    -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "run.sh: unknown option $arg" >&2; exit 2 ;;
    *) build=$arg ;;
  esac
done

# A fresh build directory is made a Release one; an existing one is used as
# it is, with a warning when its figures would mean little.
if [ -f "$build/CMakeCache.txt" ]; then
  type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
  if [ "$type" != Release ] || grep -q '^VELMORANT_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
    echo "run.sh: warning: $build is not a plain Release build; its figures are not comparable" >&2
  fi
  cmake "$build" >/dev/null
else
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
log="$build/bench-build.log"
if ! cmake --build "$build" --target velmorant-bench -j "$(nproc)" >"$log" 2>&1; then
  tail -n 30 "$log" >&2
  echo "run.sh: building velmorant-bench failed (full log: $log; is bench/ added to CMakeLists.txt?)" >&2
  exit 1
fi

connector="$build/src/velmorant-mcp"
only=
if [ -n "$floor" ]; then
  connector="$build/bench/velmorant-minimal-relay"
  only="--only small,burst"
fi
exec "$build/bench/velmorant-bench" $plan $only \
  --connector "$connector" \
  --standin "$build/standin/velmorant-standin"
