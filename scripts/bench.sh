#!/usr/bin/env bash
# Builds the benchmarks (release preset) and runs them: the engine alone (engine_bench), the
# record store through its factory (library_bench) and, when SQLite is installed, the same vcard
# workload on SQLite (sqlite_bench). Writes bench/results/engine.json, library.json, sqlite.json,
# memory.txt and latest.md (a Markdown table of per-op times and targets), and prints the key
# ratio of issue 2's benchmark. About 4 minutes, plus about half a minute the first time to
# build the fixture files (cached in $PERSIST_BENCH_DIR, default /tmp/persist-bench).
#
# Usage: scripts/bench.sh
# Environment:
#   BUILD_DIR          build directory (default: the release preset's, build/release)
#   BENCH_CMAKE_ARGS   extra configure arguments
#   BENCH_MIN_TIME     --benchmark_min_time in seconds (default 0.2)
#   BENCH_REPETITIONS  repetitions of each benchmark; the report gives the median (default 3)
#   BENCH_FILTER       a --benchmark_filter regex for both suites (default: all)
#   BENCH_REVISION     the source revision named in the report (default: git's HEAD)
#   PERSIST_BENCH_DIR  fixture cache; PERSIST_BENCH_REBUILD=1 rebuilds the fixtures
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)

if [ -n "${BUILD_DIR:-}" ]; then
  # shellcheck disable=SC2086
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPERSIST_BUILD_BENCH=ON \
    -DPERSIST_WERROR=ON ${BENCH_CMAKE_ARGS:-} > /dev/null
else
  BUILD_DIR=build/release
  # shellcheck disable=SC2086
  cmake --preset release ${BENCH_CMAKE_ARGS:-} > /dev/null
fi
cmake --build "$BUILD_DIR" --target engine_bench library_bench
# The SQLite comparison is built when CMake finds SQLite (Debian's libsqlite3-dev).
if cmake --build "$BUILD_DIR" --target help | grep -q '^sqlite_bench'; then
  cmake --build "$BUILD_DIR" --target sqlite_bench
fi

export BENCH_MIN_TIME=${BENCH_MIN_TIME:-0.2}
export BENCH_REPETITIONS=${BENCH_REPETITIONS:-3}
filter=${BENCH_FILTER:-.}
results=bench/results
mkdir -p "$results"
if [ -z "${BENCH_REVISION:-}" ]; then
  BENCH_REVISION="$(git rev-parse --short HEAD 2> /dev/null || echo unknown)"
  if [ -n "$(git status --porcelain --untracked-files=no -- cfb persist 2> /dev/null)" ]; then
    BENCH_REVISION="$BENCH_REVISION with uncommitted changes to cfb/ or persist/"
  fi
fi
export BENCH_REVISION

common=(--benchmark_min_time="$BENCH_MIN_TIME" --benchmark_repetitions="$BENCH_REPETITIONS"
        --benchmark_report_aggregates_only=true --benchmark_out_format=json
        --benchmark_filter="$filter")

echo "=== engine_bench ==="
"$BUILD_DIR/bench/engine_bench" "${common[@]}" --benchmark_out="$results/engine.json"
echo "=== library_bench ==="
"$BUILD_DIR/bench/library_bench" "${common[@]}" --benchmark_out="$results/library.json"

if [ -x "$BUILD_DIR/bench/sqlite_bench" ]; then
  echo "=== sqlite_bench ==="
  "$BUILD_DIR/bench/sqlite_bench" "${common[@]}" --benchmark_out="$results/sqlite.json"
else
  rm -f "$results/sqlite.json"
fi

# Peak memory: host-pattern vcard reads and writes, alone in a process, at 100 and at 100,000
# identifiers (fixtures are cached by now, so building them does not count).
echo "=== peak memory ==="
: > "$results/memory.txt"
for n in 100 100000; do
  log=$(mktemp)
  /usr/bin/time -v "$BUILD_DIR/bench/library_bench" --benchmark_min_time="$BENCH_MIN_TIME" \
    --benchmark_filter="lib/host_(write|read)_vcard/$n/" > /dev/null 2> "$log"
  rss=$(sed -n 's/^\s*Maximum resident set size (kbytes): //p' "$log")
  rm -f "$log"
  echo "rss_kb_$n=$rss" >> "$results/memory.txt"
  echo "host vcard read + write at $n identifiers: max RSS $rss KiB"
done

/usr/bin/python3 bench/report.py "$results"
echo "report: $results/latest.md ($(( $(date +%s) - start )) s)"
