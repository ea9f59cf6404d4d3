#!/usr/bin/env bash
# Installs, from Debian's packages, everything the build, the tests and the tools need.
#
# Usage: scripts/install-deps.sh [--bench]
#   --bench  also what only scripts/bench.sh uses: SQLite for the comparison, matplotlib for the plot
set -euo pipefail
packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev binutils pkg-config
  libgtest-dev libgmock-dev googletest libbenchmark-dev libcli11-dev
  python3 python3-olefile unicode-data gcovr e2fsprogs
  mingw-w64 g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64
)
for arg in "$@"; do
  case "$arg" in
    --bench) packages+=(python3-matplotlib libsqlite3-dev) ;;
    *) echo "usage: install-deps.sh [--bench]" >&2; exit 64 ;;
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
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
