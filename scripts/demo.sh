#!/usr/bin/env bash
# Builds the persist tool (release) if needed, makes a demo data folder with it and lists it.
# Usage: scripts/demo.sh [DIR]    (default: a new folder under a fresh temporary directory)
# The build goes to build/tool-release, or to $PERSIST_BUILD_DIR.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${PERSIST_BUILD_DIR:-$root/build/tool-release}"

echo "building the persist tool (release) in $build ..."
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPERSIST_BUILD_TESTS=OFF > /dev/null
fi
cmake --build "$build" --target persist_cli > /dev/null
persist="$build/tools/persist"

dir="${1:-$(mktemp -d "${TMPDIR:-/tmp}/persist-demo.XXXXXX")/data}"
echo "\$ persist demo $dir"
"$persist" demo "$dir"
echo
echo "\$ persist ls $dir"
"$persist" ls "$dir"
echo
echo "the tool: $persist   ('$persist --help' for every command)"
echo "to call it 'persist' in this shell: export PATH=\"$build/tools:\$PATH\""
