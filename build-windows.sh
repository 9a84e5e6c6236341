#!/usr/bin/env bash
# Builds the Windows program, tessaril-updater.exe, with MinGW-w64:
#   ./build-windows.sh [--tests] [folder] [extra cmake arguments...]   (BRENLO_JOBS: parallel jobs)
# Installs what it needs (./setup.sh, tools/windows/mingw-prefix.sh: the cross compilers, Wine and
# the third-party libraries). The program is <folder>/tessaril-updater.exe (folder: build-windows);
# --tests also builds the tests, which run under Wine (./test-windows.sh).
set -euo pipefail
cd "$(dirname "$0")"

target=tessaril-updater
if [ "${1:-}" = "--tests" ]; then
  target=all
  shift
fi
dir=${1:-build-windows}; shift || true

./setup.sh
prefix=$(tools/windows/mingw-prefix.sh | tail -1)

# Another prefix (new package versions) means a fresh configuration: the found libraries' paths
# are kept in the cache.
if [ -f "$dir/CMakeCache.txt" ] && ! grep -q "^BRENLO_MINGW_PREFIX:[A-Z]*=$prefix\$" "$dir/CMakeCache.txt"; then
  rm -f "$dir/CMakeCache.txt"
fi

# Packages are appended only when this run names them (-DBRENLO_APPENDED_PACKAGES=...): the
# setting would otherwise stay in the cache and be appended by every later build.
. tools/scripts/build-folder.sh
configure_and_build "$dir" "$target" \
  -DCMAKE_TOOLCHAIN_FILE="$(pwd)/cmake/MinGW-w64-x86_64.cmake" -DBRENLO_MINGW_PREFIX="$prefix" \
  -DBRENLO_APPENDED_PACKAGES= "$@"
