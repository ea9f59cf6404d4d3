#!/usr/bin/env bash
# The long versions of the reliability tests (tests/reliability): the same tests as in CI with a
# larger budget.
#   scripts/reliability.sh [--full] [--scale N] [--preset debug|asan-ubsan|tsan] [gtest filter]
#     --full      every crash point, every fault position, every power-loss prefix and
#                 all-but-one image, 10,000 kills (RELIABILITY_FULL=1)
#     --scale N   multiply the CI budgets by N (RELIABILITY_SCALE=N; default 10)
#     --preset P  build flavour (default debug); builds in build/reliability-P
set -euo pipefail
cd "$(dirname "$0")/.."
scale=10
full=0
preset=debug
filter="*"
while [ $# -gt 0 ]; do
  case "$1" in
    --full) full=1 ;;
    --scale) scale="$2"; shift ;;
    --preset) preset="$2"; shift ;;
    -h|--help) sed -n 2,9p "$0"; exit 0 ;;
    *) filter="$1" ;;
  esac
  shift
done
build=build/reliability-$preset
flags=(-DCMAKE_BUILD_TYPE=Debug)
case "$preset" in
  debug) ;;
  asan-ubsan) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DPERSIST_SANITIZE=address,undefined) ;;
  tsan) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DPERSIST_SANITIZE=thread) ;;
  *) echo "unknown preset $preset" >&2; exit 64 ;;
esac
cmake -S . -B "$build" -G Ninja -DPERSIST_WERROR=ON "${flags[@]}" > /dev/null
cmake --build "$build" --target reliability_tests reliability_oom_tests
export RELIABILITY_SCALE="$scale"
[ "$full" = 1 ] && export RELIABILITY_FULL=1
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
status=0
for t in reliability_tests reliability_oom_tests; do
  echo "=== $t (scale $scale, full $full, $preset) ==="
  start=$(date +%s)
  "$build/tests/reliability/$t" --gtest_filter="$filter" || status=1
  echo "=== $t: $(( $(date +%s) - start )) s ==="
done
exit $status
