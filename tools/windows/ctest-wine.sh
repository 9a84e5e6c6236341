#!/usr/bin/env bash
# Runs the tests of a Windows build folder with ctest (arguments as for ctest, in that folder)
# and runs once more only those that failed because Wine could not start their process:
#
#   tools/windows/ctest-wine.sh [ctest arguments...]
#
# Under load Wine now and then fails to start a process at all (status 0xC0000142, a DLL that
# could not be initialised); tools/windows/wine-run.sh says so in the test's output. Such a test
# never ran, so it runs again; every other failure stands, and a test that fails to start twice
# fails. The summary names every test that was run again and why.
set -euo pipefail

log=Testing/Temporary/LastTest.log
failed_log=Testing/Temporary/LastTestsFailed.log
marker="did not start (Wine's status 0xC0000142)"

status=0
ctest "$@" || status=$?
[ "$status" -ne 0 ] || exit 0
[ -f "$failed_log" ] && [ -f "$log" ] || exit "$status"

# The failed tests whose output has the marker and no test of their own begun (gtest's "[ RUN").
start_failures=$(awk -v marker="$marker" '
    /^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); name = $0; started[name] = 0; marked[name] = 0; next }
    index($0, marker)       { marked[name] = 1 }
    /^\[ RUN /              { started[name] = 1 }
    /^Test Failed\./        { if (marked[name] && ! started[name]) print name }
  ' "$log")

# The rest of the failures stand as they are.
other_failures=$(cut -d: -f2- "$failed_log" | grep -vxF -f <(printf '%s\n' "$start_failures") || true)
if [ -z "$start_failures" ]; then
  exit "$status"
fi

cp "$log" Testing/Temporary/FirstRun.log
echo
echo "Running again, because Wine could not start their process (status 0xC0000142):"
printf '  %s\n' $start_failures
pattern=$(printf '%s\n' $start_failures | sed -e 's/[][\.*^$+?(){}|/]/\\&/g' | paste -sd'|')
retry_status=0
ctest --output-on-failure -R "^($pattern)\$" || retry_status=$?

echo
echo "Tests run again (Wine could not start their process the first time; status 0xC0000142):"
for name in $start_failures; do
  if grep -qxF "$name" <(cut -d: -f2- "$failed_log" 2>/dev/null) && [ "$retry_status" -ne 0 ]; then
    echo "  $name: failed again"
  else
    echo "  $name: passed when run again"
  fi
done
if [ -n "$other_failures" ]; then
  echo "Failed (not run again):"
  printf '  %s\n' $other_failures
  exit 1
fi
exit "$retry_status"
