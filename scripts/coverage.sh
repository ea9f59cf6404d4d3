#!/usr/bin/env bash
# Coverage build: compiles everything with --coverage (g++, Debug) in build/coverage, runs the
# test suites (the reliability tests included) and reports with gcovr on the engine and the
# library: a summary, an HTML page, and the list of the engine's I/O-error branches that no test
# reaches (lines that handle a failed file call: Check(file_->...), if (!...ok()) after a file
# call, the catch blocks of a commit).
# Usage: scripts/coverage.sh [ctest -R regex]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/coverage
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPERSIST_WERROR=ON -DPERSIST_COVERAGE=ON > /dev/null
cmake --build "$build"
find "$build" -name '*.gcda' -delete
# The installed-package test builds outside this tree and measures nothing of it. The tests that
# run the engine or the stores on several threads at once are left out: their threads race on
# gcov's counters, which lose counts (gcov then reads negative branch counts); every other build
# runs them. Atomic counters would keep them exact, at six times the coverage tests' time.
ctest --test-dir "$build" --output-on-failure -j 8 \
  -E 'install_example|^Threads\.|^StoreThreads\.' ${1:+-R "$1"}
mkdir -p "$build/report"
# gcov's output is only trusted when gcovr has nothing to say about it (with the threads' races on
# the counters it read negative branch counts and warned): any warning fails the run.
# The data files are searched for in the build only: the tree may hold the wine prefix, whose
# drive z: is the whole file system.
gcovr -r . "$build" --object-directory "$build" --filter 'cfb/src/' --filter 'persist/' \
  --exclude-throw-branches --gcov-ignore-parse-errors --print-summary --txt "$build/report/summary.txt" \
  --html-details "$build/report/index.html" --json "$build/report/coverage.json" \
  > /dev/null 2> "$build/report/gcovr.log"
gcovr -r . "$build" --object-directory "$build" --filter 'cfb/src/' --gcov-ignore-parse-errors \
  --json "$build/report/io.json" > /dev/null 2>> "$build/report/gcovr.log"
if grep -q WARNING "$build/report/gcovr.log"; then
  grep -B1 -A3 WARNING "$build/report/gcovr.log" | head -n 40
  echo "coverage: gcovr warned $(grep -c WARNING "$build/report/gcovr.log") times (all in $build/report/gcovr.log)" >&2
  exit 1
fi
tail -n 25 "$build/report/summary.txt"
python3 scripts/uncovered_io_branches.py "$build/report/io.json" | tee "$build/report/io_branches.txt"
