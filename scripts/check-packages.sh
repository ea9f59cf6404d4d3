#!/usr/bin/env bash
# What a host author and a Debian user get, checked from scratch:
#   1. the library builds alone: no tool, no tests, on a machine without CLI11 and GoogleTest
#      (both hidden from find_package);
#   2. the README's build, install, uninstall and cpack commands work as written; cpack makes the
#      .deb packages (runtime library, -dev, tool), which are unpacked into a scratch root (dpkg -x), examples/host.cc is built against them
#      with CMake and with pkg-config, at -std=c++17 and -std=c++20, and run, as is the tool.
# Usage: scripts/check-packages.sh      (builds in build/packages)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$root/build/packages"
mkdir -p "$work"
no_deps=(-DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON)

echo "--- the library alone (-DPERSIST_BUILD_TOOL=OFF -DPERSIST_BUILD_TESTS=OFF) ---"
cmake -S "$root" -B "$work/library" -G Ninja -DPERSIST_WERROR=ON \
  -DPERSIST_BUILD_TOOL=OFF -DPERSIST_BUILD_TESTS=OFF "${no_deps[@]}" > /dev/null
cmake --build "$work/library" > "$work/last.log" 2>&1 || { cat "$work/last.log"; exit 1; }
[ -f "$work/library/persist/libpersist.so" ] || { echo "no libpersist.so" >&2; exit 1; }

echo "--- the README's build, install and uninstall commands, and its cpack command ---"
# Run as written, but in build/packages/readme, installing into a scratch prefix, without sudo,
# and without GoogleTest (the README's build leaves the tests out).
readme_build="$work/readme"
prefix="$work/prefix"
rm -rf "$readme_build" "$prefix"
mapfile -t commands < <(sed -n '/^## Building and installing on Linux/,/^## Using the library/p' \
  "$root/README.md" | grep -E '^    [(]?(sudo )?(cmake|xargs|cd) ' | sed -e 's/^    //' -e 's/^sudo //' \
  -e 's/ *# .*$//' -e 's/ && sudo apt install .*$//' -e "s#build/lib#$readme_build#g")
[ ${#commands[@]} = 5 ] || { echo "check-packages: the README's commands? ${commands[*]}" >&2; exit 1; }
for command in "${commands[@]}"; do
  case "$command" in
    cmake\ -S*) command="$command -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DPERSIST_WERROR=ON" ;;
    cmake\ --install*) command="$command --prefix $prefix" ;;
  esac
  echo "\$ $command"
  (cd "$root" && eval "$command") > "$work/last.log" 2>&1 || { cat "$work/last.log"; exit 1; }
  case "$command" in
    cmake\ --install*)
      for file in lib/libpersist.so lib/pkgconfig/persist.pc lib/cmake/persist/persistConfig.cmake \
                  include/persist/local_data_storage_factory.h bin/persist; do
        [ -e "$prefix/$file" ] || { echo "check-packages: not installed: $file" >&2; exit 1; }
      done
      "$prefix/bin/persist" --version > /dev/null ;;  # through its run path
    xargs*)
      left=$(find "$prefix" ! -type d)
      [ -z "$left" ] || { echo "check-packages: left after uninstalling: $left" >&2; exit 1; } ;;
  esac
done
scratch="$work/root"
rm -rf "$scratch"
for deb in "$readme_build"/*.deb; do
  echo "$(basename "$deb"):"
  dpkg-deb -c "$deb" | awk '$6 !~ /\/$/ {print "   ", $6, $7, $8}'
  dpkg -x "$deb" "$scratch"
done
for file in usr/lib/libpersist.so.0 usr/lib/libpersist.so usr/include/persist/local_data_storage_factory.h \
            usr/include/persist/interfaces/sptr.h usr/lib/cmake/persist/persistConfig.cmake \
            usr/lib/pkgconfig/persist.pc usr/bin/persist; do
  [ -e "$scratch/$file" ] || { echo "check-packages: the packages lack /$file" >&2; exit 1; }
done
# Each file in one package only, and the runtime package holds no development file.
dpkg-deb -c "$readme_build"/libpersist0_*.deb | grep -q 'include\|pkgconfig\|cmake\|libpersist.so$' &&
  { echo "check-packages: development files in the runtime package" >&2; exit 1; }

export LD_LIBRARY_PATH="$scratch/usr/lib"  # a non-system prefix: the host finds the library so
for std in 17 20; do
  echo "--- examples/host.cc against the packages, C++$std ---"
  rm -rf "$work/example-$std" "$work/data-$std" "$work/data-pc-$std"
  cmake -S "$root/examples" -B "$work/example-$std" -G Ninja -DCMAKE_CXX_STANDARD=$std \
    -DCMAKE_PREFIX_PATH="$scratch/usr" > /dev/null
  cmake --build "$work/example-$std" > /dev/null
  "$work/example-$std/persist_example" "$work/data-$std"
  PKG_CONFIG_PATH="$scratch/usr/lib/pkgconfig" \
    c++ -std=c++$std "$root/examples/host.cc" $(PKG_CONFIG_PATH="$scratch/usr/lib/pkgconfig" pkg-config --cflags --libs persist) \
    -o "$work/host-pc-$std"
  "$work/host-pc-$std" "$work/data-pc-$std"
done
# The tool finds the library through its run path, without LD_LIBRARY_PATH.
env -u LD_LIBRARY_PATH "$scratch/usr/bin/persist" ls "$work/data-17/demo" user
echo "check-packages: passed"
