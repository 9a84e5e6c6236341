#!/usr/bin/env bash
# Builds the Windows program and its tests with MinGW-w64 and runs the tests under Wine:
#   ./test-windows.sh [folder]          (folder: build-windows)
# The tests built for Windows reach the instrument emulator of a Linux build (build/, whose
# emulator and packaging tools are built here when missing) over loopback TCP ports. Everything
# Wine needs lives in <folder>/wine (its own prefix) and on virtual X servers of the run's own.
set -euo pipefail
cd "$(dirname "$0")"
dir=${1:-build-windows}
host=$PWD/build

./build-windows.sh --tests "$dir" -DBRENLO_HOST_BINARY_DIR="$host"

export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=true
cmake -S . -B "$host" -G "Unix Makefiles" >/dev/null
cmake --build "$host" -j "$(nproc)" --target tessaril-emulator make-syx make-package

test_home=$(mktemp -d /tmp/brenlo-test-home.XXXXXX)
trap 'rm -rf "$test_home"' EXIT

export BRENLO_TEST_TCP_PORTS=1
export BRENLO_TEST_EMULATOR=$host/tools/emulator/tessaril-emulator

# One test per core: every Wine process brings its own wineserver, and under heavier load Wine
# now and then fails to start a process at all (status 0xC0000142, a DLL that could not be
# initialised), or the X display refuses a process the connection for its message window. Only a
# test whose process did not start runs once more, and the summary names it and why
# (tools/windows/ctest-wine.sh); every other failure stands.
jobs=$(nproc)

cd "$dir"
HOME="$test_home" xvfb-run -a -s "-screen 0 1280x1024x24" \
  "$OLDPWD/tools/windows/ctest-wine.sh" --output-on-failure --no-tests=error -j "$jobs"
