#!/usr/bin/env bash
# Fuzzes the compound-file engine: builds fuzz/ with clang, libFuzzer, ASan and UBSan, replays the
# regressions, then runs each target for the given time on a copy of its seed corpus.
#
#   scripts/fuzz.sh [seconds-per-target]   (default 120)
#   scripts/fuzz.sh --corpus               regenerate fuzz/corpus/ with make_fuzz_corpus (g++ build)
#
# Limits, the hostile-file requirements: no input slower than 1 s (-timeout=1); memory below twice
# the input's size plus 64 MiB: inputs are at most 128 KiB (-max_len), so no single allocation may
# reach 65 MiB (-malloc_limit_mb=65), the targets check the growth of the heap per input against
# that bound themselves, and the process as a whole, ASan's shadow and quarantine and libFuzzer's
# corpus included, stays below 2 GiB (-rss_limit_mb=2048). Leaks are findings (LeakSanitizer).
#
# Environment: FUZZ_BUILD_DIR (default build-fuzz), FUZZ_OUT (default FUZZ_BUILD_DIR/fuzz-run: the
# grown corpora, logs and crash inputs), FUZZ_TARGETS (default: all), FUZZ_JOBS (default 1: more
# runs that many fuzzing processes per target, libFuzzer's -fork, stopping at the first finding).
# Exits non-zero on any finding; a crash input is left in FUZZ_OUT/<target>/artifacts/. Minimize it
# (<binary> -minimize_crash=1 -runs=10000 <input>) and add it to fuzz/regressions/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
targets=(${FUZZ_TARGETS:-fuzz_open_walk fuzz_mutate fuzz_unrelated_write fuzz_repair})

if [ "${1:-}" = "--corpus" ]; then
  build="$root/build-fuzz-corpus"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPERSIST_BUILD_TESTS=ON >/dev/null
  cmake --build "$build" --target make_fuzz_corpus
  for t in "${targets[@]}"; do rm -f "$root/fuzz/corpus/$t"/*; done
  "$build/fuzz/make_fuzz_corpus" "$root/fuzz/corpus"
  exit 0
fi

seconds=${1:-120}
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
out=${FUZZ_OUT:-$build/fuzz-run}
max_len=131072

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DPERSIST_BUILD_FUZZ=ON -DPERSIST_BUILD_TESTS=OFF -DPERSIST_SANITIZE=address,undefined \
  -DPERSIST_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target "${targets[@]}"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:allocator_may_return_null=0:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
limits=(-timeout=1 -rss_limit_mb=2048 -malloc_limit_mb=65 -max_len=$max_len)

status=0
summary=()
for t in "${targets[@]}"; do
  bin="$build/fuzz/$t"
  dir="$out/$t"
  rm -rf "$dir"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  # Every regression first: each must now pass.
  regressions=("$root/fuzz/regressions/$t"/*)
  if [ -e "${regressions[0]}" ]; then
    echo "=== $t: replaying ${#regressions[@]} regressions"
    failed=()
    for r in "${regressions[@]}"; do
      "$bin" "${limits[@]}" "$r" >>"$dir/regressions.log" 2>&1 || failed+=("$(basename "$r")")
    done
    if [ ${#failed[@]} -gt 0 ]; then
      echo "FAIL $t: ${#failed[@]} regression inputs fail: ${failed[*]} (see $dir/regressions.log)"
      summary+=("$t: ${#failed[@]} of ${#regressions[@]} regressions fail")
      status=1
    fi
  fi
  cp "$root/fuzz/corpus/$t"/* "$dir/corpus/"
  seeds=$(ls "$dir/corpus" | wc -l)
  echo "=== $t: fuzzing for ${seconds}s from $seeds seeds"
  rc=0
  jobs=()
  [ "${FUZZ_JOBS:-1}" -gt 1 ] && jobs=(-fork="$FUZZ_JOBS")
  "$bin" "${limits[@]}" "${jobs[@]}" -max_total_time="$seconds" -print_final_stats=1 -dict="$root/fuzz/cfb.dict" \
    -artifact_prefix="$dir/artifacts/" "$dir/corpus" >"$dir/fuzz.log" 2>&1 || rc=$?
  # One process prints its final stats; -fork's parent counts all its jobs in "#<executions>: ..."
  # lines (a job's own stats may show up in the log too).
  if [ ${#jobs[@]} -gt 0 ]; then
    execs=$(sed -n 's/^#\([0-9]*\): .*/\1/p' "$dir/fuzz.log" | tail -n 1)
  else
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/fuzz.log" | tail -n 1)
  fi
  files=$(ls "$dir/corpus" | wc -l)
  bytes=$(du -sb "$dir/corpus" | cut -f1)
  # A slow input is a finding when it is slow again on its own: a loaded machine delays any input.
  for slow in "$dir/artifacts"/timeout-*; do
    [ -e "$slow" ] || continue
    again=0
    for _ in 1 2 3; do
      "$bin" "${limits[@]}" "$slow" >>"$dir/timeouts.log" 2>&1 || again=$((again + 1))
    done
    if [ "$again" -eq 0 ]; then
      echo "$t: $(basename "$slow") ran in time on its own three times: the machine was loaded, not counted"
      mkdir -p "$dir/not-reproduced" && mv "$slow" "$dir/not-reproduced/"
      [ "$rc" -eq 70 ] && rc=0  # libFuzzer's exit code for a timeout
    fi
  done
  findings=$(ls "$dir/artifacts" | wc -l)
  line="$t: ${execs:-?} executions, corpus $files files ($bytes bytes), $findings findings, exit $rc"
  echo "$line"
  summary+=("$line")
  if [ "$rc" -ne 0 ] || [ "$findings" -ne 0 ]; then
    status=1
    echo "FAIL $t: see $dir/fuzz.log; inputs in $dir/artifacts/"
    grep -m1 -A40 -E '^==[0-9]+==ERROR|runtime error|FUZZ FAULT|ALARM|out-of-memory|malloc\(|LeakSanitizer' "$dir/fuzz.log" || tail -n 40 "$dir/fuzz.log"
  fi
done
echo "=== summary"
printf '%s\n' "${summary[@]}"
exit $status
