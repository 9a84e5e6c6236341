#!/usr/bin/env bash
# Makes the Windows program as a user receives it from a linked tessaril-updater.exe:
#
#   tools/windows/package-exe.sh PROGRAM.exe OUTPUT.exe [PACKAGE.kpf...]
#
# OUTPUT.exe is PROGRAM.exe stripped, its debug information kept in OUTPUT.exe.debug beside it
# (the .exe names that file in a debug link, which gdb and other debuggers follow), with the
# packages appended last as one archive. The order is the point: strip rewrites the file from its
# sections and silently drops whatever lies behind them, an appended archive included; and a
# signature, when the program is signed, goes between the two steps, since the archive must lie
# behind the signature block too. PROGRAM.exe itself is left as it is.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
triple=x86_64-w64-mingw32

[ $# -ge 2 ] || { echo "usage: package-exe.sh PROGRAM.exe OUTPUT.exe [PACKAGE.kpf...]" >&2; exit 2; }
program=$1 output=$2
shift 2
[ -f "$program" ] || { echo "package-exe: no program $program" >&2; exit 1; }

# An archive already behind the sections would be lost without a word: refuse such a program.
if unzip -tqq "$program" >/dev/null 2>&1; then
  echo "package-exe: $program already carries an archive; build it without appended packages" >&2
  exit 1
fi

mkdir -p "$(dirname "$output")"
debug=$output.debug
rm -f "$output" "$debug"
$triple-objcopy --only-keep-debug "$program" "$debug"
$triple-objcopy --strip-debug --strip-unneeded --add-gnu-debuglink="$debug" "$program" "$output"

if [ $# -gt 0 ]; then
  "$here/../packaging/append-packages.sh" "$output" "$@"
fi
