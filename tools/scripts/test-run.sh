# Running a build folder's tests (sourced by test.sh and test-windows.sh).
#
#   run_tests <folder> [ctest arguments...]
#
# Runs CTest in the folder with HOME in a fresh temporary folder (removed afterwards), so that no
# test touches the real home folder, and under a virtual X display of its own. RUN_TESTS_CTEST names
# another command that takes ctest's arguments (the Windows tests' tools/windows/ctest-wine.sh).

run_tests() (
  dir=$1
  shift
  home=$(mktemp -d /tmp/brenlo-test-home.XXXXXX)
  trap 'rm -rf "$home"' EXIT
  cd "$dir"
  HOME="$home" xvfb-run -a -s "-screen 0 1280x1024x24" "${RUN_TESTS_CTEST:-ctest}" --output-on-failure --no-tests=error "$@"
)
