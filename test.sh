#!/usr/bin/env bash
# Sets up, builds and runs every test: ./test.sh [--sanitize | --tsan]
#   (default)   build/       the normal build, both flavours
#   --sanitize  build-asan/  the windows flavour's tests under AddressSanitizer and
#                            UndefinedBehaviorSanitizer
#   --tsan      build-tsan/  the windows flavour's tests under ThreadSanitizer (suppressions: tsan.supp)
# The flavours run the same code but for a few named differences, which the normal build tests in
# both; under a sanitizer a second flavour would double the build and the run for little more.
# Every build here uses clang, whose precompiled headers halve a build
# (tools/scripts/build-folder.sh); MinGW-w64's g++ compiles the Windows program.
# HOME is a fresh temporary folder for the whole run, so no test touches the real home folder
# (tools/scripts/test-run.sh).
set -euo pipefail
cd "$(dirname "$0")"

./setup.sh

dir=build
args=()
case "${1:-}" in
  "") ;;
  --sanitize)
    dir=build-asan
    args=(-DBRENLO_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug -DBRENLO_MACOS_FLAVOUR=OFF) ;;
  --tsan)
    dir=build-tsan
    args=(-DBRENLO_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug -DBRENLO_MACOS_FLAVOUR=OFF) ;;
  *)
    echo "usage: $0 [--sanitize | --tsan]" >&2
    exit 2 ;;
esac

./build.sh "$dir" "${args[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-suppressions=$PWD/tsan.supp:halt_on_error=1:second_deadlock_stack=1}

# Most tests wait on the emulator, the instrument's pacing or timers rather than compute, so they
# run several per core; ThreadSanitizer's slowdown asks for fewer. The program tests share one
# lock (one instance per machine) and run one after the other.
jobs=$(( $(nproc) * 3 ))
[ "$dir" = build-tsan ] && jobs=$(( $(nproc) * 2 ))

. tools/scripts/test-run.sh
run_tests "$dir" -j "$jobs"
