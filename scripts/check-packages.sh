#!/usr/bin/env bash
# What a host author and a Debian user get, checked from scratch:
#   1. the library builds alone: no tool, no tests, on a machine without CLI11 and GoogleTest
#      (both hidden from find_package);
#   2. cpack makes the .deb packages (runtime library, -dev, tool) of a build without tests;
#      they are unpacked into a scratch root (dpkg -x), examples/host.cc is built against them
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
cmake --build "$work/library"
[ -f "$work/library/persist/libpersist.so" ] || { echo "no libpersist.so" >&2; exit 1; }

echo "--- the library and the tool without GoogleTest, packaged ---"
cmake -S "$root" -B "$work/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPERSIST_WERROR=ON \
  -DPERSIST_BUILD_TESTS=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON > /dev/null
cmake --build "$work/release"
rm -f "$work"/release/*.deb
(cd "$work/release" && cpack -G DEB > /dev/null)
scratch="$work/root"
rm -rf "$scratch"
for deb in "$work"/release/*.deb; do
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
dpkg-deb -c "$work"/release/libpersist0_*.deb | grep -q 'include\|pkgconfig\|cmake\|libpersist.so$' &&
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
