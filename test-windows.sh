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

. tools/scripts/build-folder.sh
configure_and_build "$host" "tessaril-emulator make-syx make-package"

export BRENLO_TEST_TCP_PORTS=1
export BRENLO_TEST_EMULATOR=$host/tools/emulator/tessaril-emulator

# One test per core: every Wine process brings its own wineserver, and under heavier load Wine
# now and then fails to start a process at all (status 0xC0000142, a DLL that could not be
# initialised), or the X display refuses a process the connection for its message window. Only a
# test whose process did not start runs once more, and the summary names it and why
# (tools/windows/ctest-wine.sh); every other failure stands.
jobs=$(nproc)

. tools/scripts/test-run.sh
RUN_TESTS_CTEST=$PWD/tools/windows/ctest-wine.sh run_tests "$dir" -j "$jobs"
