#!/usr/bin/env bash
# Builds the Windows DLL with mingw-w64 on both structured-storage services (windows-ole32:
# Windows' own, windows-cfb: our engine), runs the test suites of both under wine, then builds
# the Linux side of the interop tests (windows-interop) and runs them against the ole32 build.
#
# Needs mingw-w64 with POSIX threads (g++-mingw-w64-x86-64-posix), wine and the googletest
# sources (Debian's googletest package). The wine prefix is made in build-win/wineprefix on the
# first run, without a display.
#
# Usage: scripts/test-windows.sh [preset ...]   (default: windows-ole32 windows-cfb windows-interop)
# Environment: PERSIST_INTEROP_SEED, PERSIST_INTEROP_SEQUENCES, PERSIST_INTEROP_OPERATIONS
#   choose the differential tests' random sequences (defaults: seed 4, 4 sequences of 500
#   operations per code page, 8 at the structured-storage level).
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(windows-ole32 windows-cfb windows-interop)

for tool in x86_64-w64-mingw32-g++-posix wine; do
  command -v "$tool" > /dev/null || { echo "test-windows: $tool is missing" >&2; exit 1; }
done
[ -f /usr/src/googletest/CMakeLists.txt ] || { echo "test-windows: no /usr/src/googletest" >&2; exit 1; }

# The prefix the test presets name; wine programs run without a display, and wine's own
# messages stay off.
export WINEPREFIX="$PWD/build-win/wineprefix"
export WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY
# Wine maps Windows file names to Unix ones in the locale's character set: without a UTF-8 locale
# (a bare machine has no LANG) it cannot name a file "ж日". Debian's glibc always has C.UTF-8.
export LC_ALL=C.UTF-8
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "=== wine prefix ($WINEPREFIX) ==="
  mkdir -p "$(dirname "$WINEPREFIX")"
  wine wineboot -i > /dev/null 2>&1 || true
  wineserver -w
  [ -f "$WINEPREFIX/system.reg" ] || { echo "test-windows: wineboot made no prefix" >&2; exit 1; }
fi

# One wine server for the whole run, rather than one started (and stopped) again and again by the
# test programs; it is told to go at the end.
wineserver -p
trap 'wineserver -k 2> /dev/null || true' EXIT
# The first program of a session starts wine's own services; let that happen once, before the
# tests start programs in parallel.
timeout 300 wine cmd.exe /c ver > /dev/null

# The presets give a failed test one more try (wine's start-up under load); every test that
# needed it is named at the end, also when the run fails.
built=()
trap 'python3 scripts/retried_tests.py "${built[@]}"; wineserver -k 2> /dev/null || true' EXIT
for preset in "${presets[@]}"; do
  echo "=== $preset ==="
  t=$(date +%s)
  cmake --preset "$preset" > /dev/null
  cmake --build --preset "$preset"
  built+=("build-win/$preset")
  rm -f "build-win/$preset/Testing/Temporary/LastTest.log"
  ctest --preset "$preset"
  echo "$preset: $(( $(date +%s) - t )) s"
done
echo "all Windows test presets passed: ${presets[*]} ($(( $(date +%s) - start )) s)"
