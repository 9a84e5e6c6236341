#!/usr/bin/env bash
# Runs the tests of a Windows build folder with ctest (arguments as for ctest, in that folder)
# and runs once more only those that failed because Wine could not start their process:
#
#   tools/windows/ctest-wine.sh [ctest arguments...]
#
# Under load Wine now and then fails to start a process at all (status 0xC0000142, a DLL that
# could not be initialised, or another status with nothing printed before the test's main began;
# tools/windows/wine-run.sh says so in the test's output), or starts it without a message window
# because the X display refused the connection (the tests' main says so). Either way a line with
# "did not start" stands in the output before any test began: such a test never ran, so it runs
# again; every other failure stands, and a test that fails to start twice fails. The summary
# names every test that was run again and why.
set -euo pipefail

log=Testing/Temporary/LastTest.log
failed_log=Testing/Temporary/LastTestsFailed.log
marker="did not start"

status=0
ctest "$@" || status=$?
[ "$status" -ne 0 ] || exit 0
[ -f "$failed_log" ] && [ -f "$log" ] || exit "$status"

# The failed tests whose output has the marker and no test of their own begun (gtest's "[ RUN"),
# one per line with the marker line after a tab.
reasons=$(awk -v marker="$marker" '
    /^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); name = $0; started[name] = 0; why[name] = ""; next }
    index($0, marker)       { why[name] = $0 }
    /^\[ RUN /              { started[name] = 1 }
    /^Test Failed\./        { if (why[name] != "" && ! started[name]) print name "\t" why[name] }
  ' "$log")
start_failures=$(cut -f1 <<< "$reasons")

# The rest of the failures stand as they are.
other_failures=$(cut -d: -f2- "$failed_log" | grep -vxF -f <(printf '%s\n' "$start_failures") || true)
if [ -z "$start_failures" ]; then
  exit "$status"
fi

cp "$log" Testing/Temporary/FirstRun.log
echo
echo "Running again, because their process did not start:"
printf '  %s\n' $start_failures
pattern=$(printf '%s\n' $start_failures | sed -e 's/[][\.*^$+?(){}|/]/\\&/g' | paste -sd'|')
retry_status=0
ctest --output-on-failure -R "^($pattern)\$" || retry_status=$?

echo
echo "Tests run again, because their process did not start the first time:"
while IFS=$'\t' read -r name why; do
  if grep -qxF "$name" <(cut -d: -f2- "$failed_log" 2>/dev/null) && [ "$retry_status" -ne 0 ]; then
    result="failed again"
  else
    result="passed when run again"
  fi
  echo "  $name: $result (first run: $why)"
done <<< "$reasons"
if [ -n "$other_failures" ]; then
  echo "Failed (not run again):"
  printf '  %s\n' $other_failures
  exit 1
fi
exit "$retry_status"
