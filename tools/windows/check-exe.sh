#!/usr/bin/env bash
# Checks what Explorer and Windows read from the Windows program's file, without running it:
#
#   tools/windows/check-exe.sh [--stripped | --release] PROGRAM.exe VERSION
#
# Always: the version information (file and product version VERSION, a description, product name
# and copyright), the icon (an icon group and its images) and the application manifest (common
# controls 6, asInvoker, DPI awareness). With --stripped also: no debug sections, and a debug link
# to its separate debug file, which lies beside it. --release is --stripped and a package archive
# at the file's very end (its end-of-central-directory record within the last 1,024 bytes, where
# the updater looks), as the file is delivered.
# Needs binutils-mingw-w64 (objdump, objcopy) and binutils (strings). Prints one line per fault.
set -euo pipefail

stripped=0 archive=0
case "${1:-}" in
  --stripped) stripped=1; shift ;;
  --release) stripped=1 archive=1; shift ;;
esac
[ $# -eq 2 ] || { echo "usage: check-exe.sh [--stripped | --release] PROGRAM.exe VERSION" >&2; exit 2; }
exe=$1 version=$2
[ -f "$exe" ] || { echo "check-exe: no $exe" >&2; exit 1; }

triple=x86_64-w64-mingw32
faults=0
fault() { echo "check-exe: $exe: $*"; faults=$((faults + 1)); }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The resource directory's top level lists the types present (objdump numbers them in hex).
$triple-objdump -p "$exe" > "$work/headers"
types=$(awk '/^The .rsrc Resource Directory section/ { inside = 1; next }
             inside && /^[0-9a-f]+   Entry: ID: / { sub(",", "", $4); print $4 }' "$work/headers")
has_type() { grep -qx "$1" <<< "$types"; }
has_type 0x000010 || fault "no version information (RT_VERSION)"
has_type 0x00000e || fault "no icon group (RT_GROUP_ICON)"
has_type 0x000003 || fault "no icon images (RT_ICON)"
has_type 0x000018 || fault "no application manifest (RT_MANIFEST)"
grep -q "^Subsystem[[:space:]]*00000002" "$work/headers" || fault "not a GUI program (subsystem 2)"

# The resource section's bytes: the version strings are UTF-16, the manifest is UTF-8 text.
if $triple-objcopy -O binary --only-section=.rsrc "$exe" "$work/rsrc" 2>/dev/null && [ -s "$work/rsrc" ]; then
  strings -el -n 1 "$work/rsrc" > "$work/strings"
  value_of() { awk -v key="$1" 'found { print; exit } $0 == key { found = 1 }' "$work/strings"; }
  for key in FileVersion ProductVersion; do
    [ "$(value_of "$key")" = "$version" ] || fault "$key is '$(value_of "$key")', not '$version'"
  done
  for key in FileDescription ProductName LegalCopyright CompanyName OriginalFilename; do
    [ -n "$(value_of "$key")" ] || fault "no $key in the version information"
  done
  for text in 'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"' 'level="asInvoker"' \
              '<dpiAwareness' 'PerMonitorV2'; do
    grep -qaF "$text" "$work/rsrc" || fault "the manifest lacks $text"
  done
else
  fault "no resource section"
fi

if [ "$stripped" = 1 ]; then
  $triple-objdump -h "$exe" > "$work/sections"
  ! grep -q ' \.debug_' "$work/sections" || fault "not stripped: it still holds debug sections"
  if grep -q ' \.gnu_debuglink ' "$work/sections"; then
    # The link holds the debug file's name (then padding and a checksum); debuggers look beside the .exe.
    $triple-objcopy --dump-section .gnu_debuglink="$work/debuglink" "$exe" "$work/copy"
    debug_file=$(dirname "$exe")/$(tr '\0' '\n' < "$work/debuglink" | head -n 1)
    [ -f "$debug_file" ] || fault "its debug file $debug_file is missing"
  else
    fault "no debug link to its separate debug file"
  fi
fi

if [ "$archive" = 1 ]; then
  # The updater searches the last 1,024 bytes for the end record; a ZIP archive that starts
  # somewhere before it must reach the file's end.
  size=$(stat -c %s "$exe")
  tail_start=$((size > 1024 ? size - 1024 : 0))
  end_record=$(tail -c +$((tail_start + 1)) "$exe" | LC_ALL=C grep -obUaP 'PK\x05\x06' | tail -1 | cut -d: -f1 || true)
  if [ -z "$end_record" ]; then
    fault "no package archive at its end (no end record within the last 1,024 bytes)"
  else
    unzip -tqq "$exe" >/dev/null 2>&1 || fault "the archive at its end does not read cleanly"
  fi
fi

[ "$faults" -eq 0 ] || exit 1
checked="version information, icon, manifest"
[ "$stripped" = 0 ] || checked+="; stripped, its debug file beside it"
[ "$archive" = 0 ] || checked+="; a package archive at its end"
echo "check-exe: $exe: $checked"

