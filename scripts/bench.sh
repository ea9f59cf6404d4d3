#!/usr/bin/env bash
# Builds the benchmarks (release preset) and runs them: the engine alone (engine_bench), the
# record store through its factory (library_bench), when SQLite is installed the same vcard
# workload on SQLite (sqlite_bench), and when mingw-w64 and wine are installed the host pattern
# on the Windows build over Windows' own structured storage, ole32, under wine (windows_bench).
# Writes bench/results/engine.json, library.json, sqlite.json, ole32.json, memory.txt, tool.txt
# (the time of a persist import of 1,000 and of 100,000 entries), latest.md
# (a Markdown table of per-op times and targets) and latest.png (per-op time against entries, when
# Debian's python3-matplotlib is installed: scripts/install-deps.sh --bench), and prints the key
# ratios. About 5 minutes, plus one for wine, plus about half a minute the first time to build the
# fixture files (cached in $PERSIST_BENCH_DIR, default /tmp/persist-bench).
#
# Usage: scripts/bench.sh
# Environment:
#   BUILD_DIR          build directory (default: the release preset's, build/release)
#   BENCH_CMAKE_ARGS   extra configure arguments
#   BENCH_MIN_TIME     --benchmark_min_time in seconds (default 0.2)
#   BENCH_REPETITIONS  repetitions of each benchmark; the report gives the median (default 3)
#   BENCH_FILTER       a --benchmark_filter regex for every suite (default: all)
#   BENCH_REVISION     the source revision named in the report (default: git's HEAD)
#   BENCH_RESULTS      where the results go (default bench/results)
#   BENCH_WINE=0       leaves out the ole32 comparison under wine
#   BENCH_WINE_BUILD_DIR  the Windows build of windows_bench (default build-win/windows-ole32-bench)
#   BENCH_WINE_SIZES   entry counts for the ole32 comparison (default "100 10000 100000")
#   BENCH_WINE_BUDGET  seconds each ole32 benchmark should take (default 2; about 45 s in all)
#   BENCH_WINE_REPETITIONS  repetitions of each ole32 benchmark (default 5)
#   BENCH_WINE_TIMEOUT the longest the run under wine may take, in seconds (default 1800)
#   WINEPREFIX         the wine prefix (default: the Windows tests', build-win/wineprefix)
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
cmake --build "$BUILD_DIR" --target engine_bench library_bench windows_bench_files persist_cli
# The SQLite comparison is built when CMake finds SQLite (Debian's libsqlite3-dev).
if cmake --build "$BUILD_DIR" --target help | grep -q '^sqlite_bench'; then
  cmake --build "$BUILD_DIR" --target sqlite_bench
fi

export BENCH_MIN_TIME=${BENCH_MIN_TIME:-0.2}
export BENCH_REPETITIONS=${BENCH_REPETITIONS:-3}
filter=${BENCH_FILTER:-.}
results=${BENCH_RESULTS:-bench/results}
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

# The tool: persist import of exports with 1,000 and 100,000 entries (a version record each), once
# each; about 15 s in all.
echo "=== persist import ==="
import_work=$(mktemp -d "${TMPDIR:-/tmp}/persist-bench-import-XXXXXX")
/usr/bin/python3 bench/tool_import.py "$BUILD_DIR/tools/persist" "$import_work" "$results/tool.txt" 1000 100000
rm -rf "$import_work"

# ole32 under wine: windows_bench, on the Windows build over ole32, on copies of the fixtures that
# windows_bench_files makes here (building them through ole32 would take hours). Whatever fails
# here leaves the report without ole32's figures, not without a report.
wine_bench() {
  local win_build=${BENCH_WINE_BUILD_DIR:-build-win/windows-ole32-bench}
  # A release build of the DLL, without the Windows test suites (no googletest needed).
  cmake --preset windows-ole32 -B "$win_build" -DCMAKE_BUILD_TYPE=Release \
    -DPERSIST_BUILD_WINDOWS_TESTS=OFF -DPERSIST_BUILD_BENCH=ON > /dev/null || return 1
  cmake --build "$win_build" --target windows_bench || return 1
  export WINEPREFIX=${WINEPREFIX:-$PWD/build-win/wineprefix}
  export WINEDEBUG=-all
  unset DISPLAY WAYLAND_DISPLAY
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "bench: making the wine prefix $WINEPREFIX"
    mkdir -p "$(dirname "$WINEPREFIX")"
    wine wineboot -i > /dev/null 2>&1
    wineserver -w
  fi
  local cache=${PERSIST_BENCH_DIR:-${TMPDIR:-/tmp}/persist-bench}
  mkdir -p "$cache" || return 1
  work=$(mktemp -d "$cache/wine-XXXXXX") || return 1
  trap 'rm -rf "$work"' EXIT
  local sizes
  read -r -a sizes <<< "${BENCH_WINE_SIZES:-100 10000 100000}"
  "$BUILD_DIR/bench/windows_bench_files" "$work" "${sizes[@]}" || return 1
  # wine's Z: drive is the root of the Linux file system.
  local dir
  dir=$(realpath "$work")
  dir="Z:${dir//\//\\}"
  # A benchmark that fails is marked in the JSON, which is kept.
  local rc=0
  timeout "${BENCH_WINE_TIMEOUT:-1800}" wine "$win_build/bench/windows_bench.exe" \
    --budget="${BENCH_WINE_BUDGET:-2}" --repetitions="${BENCH_WINE_REPETITIONS:-5}" \
    --filter="$filter" --out="$dir\\ole32.json" "$dir" "${sizes[@]}" || rc=$?
  [ -s "$work/ole32.json" ] && cp "$work/ole32.json" "$results/ole32.json"
  rm -rf "$work"
  [ "$rc" -eq 0 ] || { echo "bench: windows_bench exited with $rc under wine" >&2; return 1; }
}

rm -f "$results/ole32.json"
if [ "${BENCH_WINE:-1}" = 0 ]; then
  echo "=== ole32 under wine: left out (BENCH_WINE=0) ==="
elif ! command -v x86_64-w64-mingw32-g++-posix > /dev/null || ! command -v wine > /dev/null; then
  echo "=== ole32 under wine: skipped, mingw-w64 (g++-mingw-w64-x86-64-posix) or wine is missing" \
    "(scripts/install-deps.sh installs both) ==="
else
  echo "=== ole32 under wine (windows_bench) ==="
  if ! wine_bench; then
    if [ -f "$results/ole32.json" ]; then
      echo "bench: ole32 under wine: the failed benchmarks are marked in ole32.json" >&2
    else
      echo "bench: ole32 under wine failed; the report has no ole32 figures" >&2
    fi
  fi
fi

if ! /usr/bin/python3 -c 'import matplotlib' 2> /dev/null; then
  echo "bench: no plot without Debian's python3-matplotlib (scripts/install-deps.sh --bench" \
    "installs it); the Markdown report is written all the same"
fi
/usr/bin/python3 bench/report.py "$results"
echo "report: $results/latest.md ($(( $(date +%s) - start )) s)"
