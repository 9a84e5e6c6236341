#!/usr/bin/env bash
# Appends a ZIP archive of firmware packages to an executable, which still runs afterwards.
#
#   append-packages.sh EXECUTABLE PACKAGE.kpf...
#
# The packages go in deflated under their file names (no folders, no extra fields). After the
# archive is concatenated, `zip -A` moves its offsets to count from the start of the executable,
# as for a self-extracting archive; the archive has no comment, so its end record is the file's
# last 22 bytes, and fewer than 65,535 entries keep it free of ZIP64 records. The updater reads
# exactly this layout. Needs zip and unzip.
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: append-packages.sh EXECUTABLE PACKAGE.kpf..." >&2
  exit 2
fi

executable=$1
shift

[ -f "$executable" ] || { echo "append-packages: no executable $executable" >&2; exit 1; }
[ $# -lt 65535 ] || { echo "append-packages: too many packages for one archive" >&2; exit 1; }

for package in "$@"; do
  [ -f "$package" ] || { echo "append-packages: no package $package" >&2; exit 1; }
  case "${package,,}" in
    *.kpf) ;;
    *) echo "append-packages: $package: the updater only takes entries ending in .kpf" >&2; exit 1 ;;
  esac
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

zip -q -X -j -9 "$work/packages.zip" "$@"
cat "$work/packages.zip" >> "$executable"
zip -q -A "$executable"

# Offsets beyond 4 GiB would need ZIP64 records, which the updater does not read.
size=$(stat -c %s "$executable")
[ "$size" -lt 4294967296 ] || { echo "append-packages: $executable is too large for a ZIP without ZIP64" >&2; exit 1; }

# The end record must be the last 22 bytes, and the archive must read cleanly from the file start.
end_signature=$(tail -c 22 "$executable" | head -c 4 | od -An -tx1 | tr -d ' \n')
[ "$end_signature" = "504b0506" ] || { echo "append-packages: end record not at the end of $executable" >&2; exit 1; }
unzip -tqq "$executable" >/dev/null || { echo "append-packages: $executable does not read as a ZIP archive" >&2; exit 1; }
