#!/usr/bin/env bash
# Installs, from Debian's packages, what a command needs: by default only what building the
# library and the persist tool takes (scripts/demo.sh); the flags add the rest.
#
# Usage: scripts/install-deps.sh [--test] [--windows] [--bench]
#   --test     everything scripts/test.sh runs: GoogleTest, clang, the sanitizer and fuzzing
#              runtimes, gcovr, the interop tools, and the Windows toolchain (--windows)
#   --windows  the Windows DLL's build and its tests under wine (scripts/test-windows.sh)
#   --bench    what only scripts/bench.sh uses: Google Benchmark, SQLite, matplotlib
set -euo pipefail
build=(cmake ninja-build g++ binutils pkg-config libcli11-dev)
windows=(mingw-w64 g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64 googletest python3)
test=(clang libclang-rt-14-dev libgtest-dev libgmock-dev googletest
      python3 python3-olefile unicode-data gcovr e2fsprogs "${windows[@]}")
bench=(libbenchmark-dev libgtest-dev python3 python3-matplotlib libsqlite3-dev)
packages=("${build[@]}")
for arg in "$@"; do
  case "$arg" in
    --test) packages+=("${test[@]}") ;;
    --windows) packages+=("${windows[@]}") ;;
    --bench) packages+=("${bench[@]}") ;;
    *) echo "usage: install-deps.sh [--test] [--windows] [--bench]" >&2; exit 64 ;;
  esac
done
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: everything is installed"
  exit 0
fi
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
# Each package once, in the order given.
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | awk '!seen[$0]++')
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
