#!/usr/bin/env bash
# Runs a Windows program under Wine in a Wine prefix of its own, made once and reused.
#
#   tools/windows/wine-run.sh --prefix FOLDER [--private [--test-process]] PROGRAM.exe [arguments...]
#   tools/windows/wine-run.sh --prefix FOLDER --make-only
#
# --private runs the program in a copy of the prefix (hard links, removed afterwards), so that
# processes side by side do not share the Wine user's folders: the program's log lies in the
# user's AppData folder, which no variable moves.
#
# --test-process: the program is a test executable, whose main leaves a mark as it begins
# (tests/TestMain.cpp). A failure without the mark is Wine's: the script says that the program
# "did not start", which tools/windows/ctest-wine.sh looks for.
#
# The prefix's user folders (Desktop, AppData) live under FOLDER.home, never in the real home
# folder, and Wine says nothing unless WINEDEBUG asks for it. The build uses this script to run
# the packaging tools and to list the tests; the test scripts copy the prefix for each run.
set -euo pipefail

[ "${1:-}" = "--prefix" ] && [ $# -ge 3 ] || {
  echo "usage: wine-run.sh --prefix FOLDER (PROGRAM [arguments...] | --make-only)" >&2; exit 2; }
prefix=$(realpath -m "$2")
shift 2

export WINEPREFIX=$prefix
export HOME=$prefix.home
export WINEDEBUG=${WINEDEBUG:--all}
# No .NET or Gecko installers, and no desktop menu entries made at every start of a prefix.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=;winemenubuilder.exe=d}

# Making a prefix takes about 10 s; parallel runs wait for the first one to finish it.
if [ ! -f "$prefix/.brenlo-prefix-ready" ]; then
  mkdir -p "$HOME" "$(dirname "$prefix")"
  exec 9>"$prefix.lock"
  flock 9
  if [ ! -f "$prefix/.brenlo-prefix-ready" ]; then
    rm -rf "$prefix"
    wineboot -i >/dev/null 2>&1 || true
    # A program that crashes prints Wine's backtrace and ends, instead of waiting on a crash dialog
    # that nobody will close (a test would hang until its time-out).
    wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1 || true
    wineserver -w
    [ -d "$prefix/drive_c" ] || { echo "wine-run: could not make the Wine prefix $prefix" >&2; exit 1; }
    # The user folders (Desktop, Documents, ...) become plain folders inside the prefix, so that a
    # copy of the prefix is a world of its own.
    find "$prefix/drive_c/users" -mindepth 2 -maxdepth 2 -type l | while read -r link; do
      rm "$link" && mkdir "$link"
    done
    touch "$prefix/.brenlo-prefix-ready"
  fi
  exec 9>&-
fi

[ "$1" = "--make-only" ] && exit 0
if [ "$1" != "--private" ]; then
  exec wine "$@"
fi
shift
test_process=false
if [ "${1:-}" = "--test-process" ]; then
  test_process=true
  shift
fi

private=$(mktemp -d "$prefix.private.XXXXXX")
cleanup() {
  WINEPREFIX=$private wineserver -k 2>/dev/null || true
  rm -rf "$private"
}
trap cleanup EXIT
# Hard links for the bulk of the prefix, which Wine only reads. Real copies of what it writes: the
# user's folders, where programs write into files (a log), and the registry files, which Wine
# rewrites in place, not by replacing them, when they have more than one link (a run saving its
# registry would truncate the file under every other copy and the shared prefix).
cp -al "$prefix/." "$private/"
rm -rf "$private/drive_c/users"
cp -a "$prefix/drive_c/users" "$private/drive_c/users"
for registry in "$prefix"/*.reg; do
  rm -f "$private/${registry##*/}"
  cp -a "$registry" "$private/"
done
export WINEPREFIX=$private
mark=$private/started
$test_process && export BRENLO_TEST_STARTED_MARK="Z:$mark"
status=0
wine "$@" || status=$?
# 0xC0000142 (a DLL that could not be initialised) ends a process that Wine could not start; the
# exit status keeps its low byte. Under load Wine has also ended a test process within a tenth of
# a second, before its main began, with another status and nothing printed. Said here, where it
# is known, for ctest-wine.sh.
if [ "$status" -eq 66 ]; then
  echo "wine-run: $1 did not start (Wine's status 0xC0000142)" >&2
elif [ "$status" -ne 0 ] && $test_process && [ ! -e "$mark" ]; then
  echo "wine-run: $1 did not start (Wine ended it with status $status before its main began)" >&2
fi
exit "$status"
