#!/usr/bin/env bash
# Builds and runs every test suite: g++ debug, clang, AddressSanitizer with UBSan, ThreadSanitizer.
# Usage: scripts/test.sh [preset ...]   (default: all four)
set -euo pipefail
cd "$(dirname "$0")/.."
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(debug clang asan-ubsan tsan)
for preset in "${presets[@]}"; do
  echo "=== $preset ==="
  cmake --preset "$preset" > /dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
echo "all test presets passed: ${presets[*]}"
