#!/usr/bin/env bash
# Runs a Windows program under Wine in a Wine prefix of its own, made once and reused.
#
#   tools/windows/wine-run.sh --prefix FOLDER PROGRAM.exe [arguments...]
#   tools/windows/wine-run.sh --prefix FOLDER --make-only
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
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}

# Making a prefix takes about 10 s; parallel runs wait for the first one to finish it.
if [ ! -f "$prefix/.brenlo-ready" ]; then
  mkdir -p "$HOME" "$(dirname "$prefix")"
  exec 9>"$prefix.lock"
  flock 9
  if [ ! -f "$prefix/.brenlo-ready" ]; then
    rm -rf "$prefix"
    wineboot -i >/dev/null 2>&1 || true
    wineserver -w
    [ -d "$prefix/drive_c" ] || { echo "wine-run: could not make the Wine prefix $prefix" >&2; exit 1; }
    # The user folders (Desktop, Documents, ...) become plain folders inside the prefix, so that a
    # copy of the prefix is a world of its own.
    find "$prefix/drive_c/users" -mindepth 2 -maxdepth 2 -type l | while read -r link; do
      rm "$link" && mkdir "$link"
    done
    touch "$prefix/.brenlo-ready"
  fi
  exec 9>&-
fi

[ "$1" = "--make-only" ] && exit 0
exec wine "$@"
