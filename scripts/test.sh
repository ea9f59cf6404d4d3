#!/usr/bin/env bash
# Builds and runs every test suite: g++ debug, clang, AddressSanitizer with UBSan, ThreadSanitizer;
# then builds the library alone and the .deb packages (with a host built against them), fuzzes the
# engine for a while (FUZZ_SECONDS per target, default 120), measures coverage, and builds the
# Windows DLL and runs its tests under wine.
# Usage: scripts/test.sh [preset ...]   (default: all of it)
set -euo pipefail
cd "$(dirname "$0")/.."
# The engine's include graph follows its layers (cfb/README.md): cheap, so first.
python3 scripts/check_layers.py
# Each layer owns its state: no public fields outside value types, no state handed down by pointer.
python3 scripts/check_state.py
presets=("$@")
everything=0
if [ ${#presets[@]} -eq 0 ]; then
  presets=(debug clang asan-ubsan tsan)
  everything=1
fi
# In CI each build tree is removed once its tests pass: the run then needs room for about one
# build (1.5 GB) rather than all of them (5 GB), and a full disk cannot fail a later build.
prune() { if [ "${CI:-}" = true ]; then rm -rf "$@"; fi; }
for preset in "${presets[@]}"; do
  echo "=== $preset ==="
  cmake --preset "$preset" > /dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
  prune "build/$preset"
done
if [ "$everything" = 1 ]; then
  echo "=== the library alone, and the Debian packages ==="
  bash scripts/check-packages.sh
  prune build/packages
  echo "=== fuzzing ==="
  # The regressions replay in every build above. A new finding of this run fails it, except in CI,
  # where it is reported (its input stays in build-fuzz/fuzz-run/<target>/artifacts/) so that a
  # random discovery does not stand in for a broken build.
  if ! bash scripts/fuzz.sh "${FUZZ_SECONDS:-120}"; then
    if [ "${CI:-}" != true ]; then exit 1; fi
    echo "WARNING: fuzzing found new failing inputs: see build-fuzz/fuzz-run/*/artifacts/"
  fi
  echo "=== coverage ==="
  bash scripts/coverage.sh | tail -n 12
  prune build/coverage
  echo "=== windows (mingw-w64 build, tests under wine, interop with Linux) ==="
  bash scripts/test-windows.sh
fi
echo "all test presets passed: ${presets[*]}"
