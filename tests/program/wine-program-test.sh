#!/usr/bin/env bash
# The real Windows program (tessaril-updater.exe) under Wine, on a virtual X server of its own and
# in a copy of the build's Wine prefix, against the Linux instrument emulator on loopback TCP
# ports: wine-program-test.sh <case>.
#
#   BRENLO_BINARY_DIR       the Windows build folder (the .exe, wine/prefix)
#   BRENLO_HOST_BINARY_DIR  a Linux build folder of the same sources (emulator, make-syx,
#                           make-package)
#   BRENLO_SOURCE_DIR       the sources (tools/windows/wine-run.sh, package-exe.sh)
#   BRENLO_PROGRAM_VERSION  the program's version, which its version information must show
# Screenshots go to $BRENLO_PROGRAM_TEST_SHOTS when it is set (kept), otherwise they are removed.
set -euo pipefail

case_name=${1:?usage: wine-program-test.sh <case>}
bin=${BRENLO_BINARY_DIR:?BRENLO_BINARY_DIR is not set}
host=${BRENLO_HOST_BINARY_DIR:?BRENLO_HOST_BINARY_DIR is not set}
src=${BRENLO_SOURCE_DIR:?BRENLO_SOURCE_DIR is not set}
version=${BRENLO_PROGRAM_VERSION:?BRENLO_PROGRAM_VERSION is not set}

updater=$bin/tessaril-updater.exe
emulator=$host/tools/emulator/tessaril-emulator
make_syx=$host/tools/packaging/make-syx
make_package=$host/tools/packaging/make-package
for tool in "$updater" "$emulator" "$make_syx" "$make_package"; do
  [ -x "$tool" ] || { echo "FAIL ($case_name): no $tool"; exit 1; }
done

# The work folder, the X server, the emulator and the program's launch (program_run_begin ...).
. "$src/tools/scripts/program-run.sh"
program_run_begin brenlo-wine-program
mkdir -p "$work/syx"
shots=${BRENLO_PROGRAM_TEST_SHOTS:-$work/shots}
mkdir -p "$shots"
window=

fail() {
  echo "FAIL ($case_name): $*"
  echo "--- program log"; tail -n 40 "$log" 2>/dev/null
  echo "--- emulator"; grep -v '^identity-request$' "$work/emulator.txt" 2>/dev/null | tail -n 20
  echo "--- program output"; grep -v '^ALSA lib' "$work/updater.txt" 2>/dev/null | tail -n 20
  exit 1
}

# The helpers both program-test scripts share: waits, the log, the emulator, the window.
. "$(dirname "$0")/program-lib.sh"

#---------------------------------------------------------------------------------------------------
# A Wine prefix of the test's own: a copy of the build's (made once, about 10 s), with its own
# user folders. The program's Windows folders are then known paths in it.
make_prefix() {
  "$src/tools/windows/wine-run.sh" --prefix "$bin/wine/prefix" --make-only
  cp -a "$bin/wine/prefix" "$work/prefix"
  rm -f "$work/prefix/.brenlo-prefix-ready"
  export WINEPREFIX=$work/prefix HOME=$work/home WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
  mkdir -p "$HOME"
  local user
  user=$(find "$WINEPREFIX/drive_c/users" -mindepth 1 -maxdepth 1 -type d ! -name Public | head -n 1)
  [ -n "$user" ] || fail "no user folder in the Wine prefix"
  desktop=$user/Desktop
  log="$user/AppData/Roaming/Brenlo Firmware Updater/kpr-tessaril.log"
  mkdir -p "$desktop"
}

# make_package <version> <bytes> <seed> <folder>: a synthetic package in the folder.
make_package() {
  "$make_syx" --size "$2" --seed "$3" --out "$work/syx/tessaril-fw-$1.syx" > /dev/null
  "$make_package" --version "$1" --out "$4" "$work/syx/tessaril-fw-$1.syx" > /dev/null
}

# start_updater [<executable>]: the program (a copy in the app folder) under Wine, with the
# emulator's folder (on loopback TCP ports) as its virtual ports; waits for its window and its
# first state.
start_updater() {
  rm -f "$log"   # each run is read from its own log
  launch_program "${1:-$updater}"
  # Wine starts slowly on a busy machine: the wait ends as soon as the window is there.
  wait_until 120 find_window "^Tessaril Firmware Updater$" || fail "no main window ($(program_state))"
  window=$found
  wait_log "State 'Idle, no device' (from State 'none')"
}

close_program() {
  xdotool key --window "$window" alt+F4 2>/dev/null
  wait_until 60 updater_gone || fail "the program did not end after Alt+F4"
  ended_cleanly
}

# available_version_shot <name>: the "Available version" field (120 x 24 at 136, 144 of the
# content, which starts below the 24-pixel menu bar) as <name>.png, once it is drawn: the same in
# two shots, with text in it. The field has its text from the start, but under Wine on a busy
# machine the window can be drawn well after its first log lines. A field that stays empty is
# shot all the same, for the checks that follow to fail on.
available_version_shot() {
  wait_until 30 field_steady "$1" || true
}

field_shot() {
  shot "$window" "$1-window" 2>/dev/null \
    && convert "$shots/$1-window.png" -crop 120x24+136+168 +repage "$shots/$1.png"
}

field_steady() {
  field_shot "$1" && sleep 0.3 && field_shot "$1-again" \
    && same_pixels "$shots/$1.png" "$shots/$1-again.png" && has_text "$shots/$1.png"
}

# has_text <png>: the field holds dark pixels (text) on its white ground.
has_text() {
  [ "$(convert "$1" -shave 2x2 -colorspace Gray -threshold 50% -format '%[fx:round(w*h*(1-mean))]' info:)" -ge 10 ]
}

# same_pixels <a.png> <b.png>
same_pixels() { [ "$(compare -metric AE "$1" "$2" null: 2>&1 || true)" = 0 ]; }

# run_with_package <name> <where>: the program with one package of 2.3.0p1, which is either
# only in the archive appended to the executable, beside the executable, or on the Desktop;
# shoots the "Available version" field.
run_with_package() {
  local where=$2
  rm -rf "$work/pkg" && mkdir -p "$work/pkg"
  make_package 2.3.0p1 5000 2 "$work/pkg"
  rm -f "$app"/*.kpf "$desktop"/*.kpf
  case "$where" in
    appended)
      # Packaged as a user receives it: stripped, then the archive appended.
      "$src/tools/windows/package-exe.sh" "$updater" "$app/tessaril-updater.exe" "$work/pkg/tessaril-fw-2.3.0p1.kpf"
      "$src/tools/windows/check-exe.sh" --release "$app/tessaril-updater.exe" "$version" \
        || fail "the packaged program is not as delivered" ;;
    beside)  cp "$work/pkg/tessaril-fw-2.3.0p1.kpf" "$app/" ;;
    desktop) cp "$work/pkg/tessaril-fw-2.3.0p1.kpf" "$desktop/" ;;
  esac
  if [ "$where" = appended ]; then start_updater "$app/tessaril-updater.exe"; else start_updater; fi
  available_version_shot "$1"
  close_program
}

#---------------------------------------------------------------------------------------------------
start_x
make_prefix

case "$case_name" in
  whole-update)
    make_package 2.2.1 20000 1 "$app"
    start_emulator --tcp --expect-file "$work/syx/tessaril-fw-2.2.1.syx" --new-version 2.2.1
    start_updater
    wait_log "State 'Idle, device detected' (from State 'Idle, no device')" 1 60
    wait_log "DeviceID 0008 detected (firmware version : 1.1.0)"
    emulator_command bootloader
    available_version_shot available-version
    wait_log "State 'Firmware download'" 1 60
    whole_update_succeeded 120
    wait_log "(firmware version : 2.2.1)"
    # The window shows the states after the first one: the state's text and the installed version
    # (fields of the content, 24 pixels below the menu bar). Under Wine on a busy machine it can
    # draw them well after the log line: shots are taken until they show it, or for 30 s, and the
    # last one is checked.
    update_completed_shown() {
      shot "$window" update-completed 2>/dev/null || return 1
      convert "$shots/update-completed.png" -crop 328x232+288+96 +repage "$shots/instructions.png"
      convert "$shots/update-completed.png" -crop 120x24+136+136 +repage "$shots/installed-version.png"
      has_text "$shots/instructions.png" && has_text "$shots/installed-version.png" \
        && same_pixels "$shots/installed-version.png" "$shots/available-version.png"
    }
    wait_until 30 update_completed_shown || true
    has_text "$shots/instructions.png" || fail "the instructions field is empty after the update"
    has_text "$shots/installed-version.png" || fail "\"Installed version\" is empty after the update"
    same_pixels "$shots/installed-version.png" "$shots/available-version.png" \
      || fail "\"Installed version\" does not show the installed 2.2.1 as \"Available version\" shows it"
    close_program
    ;;

  renamed-bootloader-update)
    make_package 2.2.1 20000 1 "$app"
    start_emulator --tcp --expect-file "$work/syx/tessaril-fw-2.2.1.syx" --new-version 2.2.1 --bootloader-name "2- Tessaril"
    start_updater
    update_through_renamed_bootloader 90
    close_program
    ;;

  appended-archive)
    # The same field with the package in the archive only, beside the program, and on the Desktop.
    run_with_package appended-only appended
    has_text "$shots/appended-only.png" || fail "\"Available version\" is empty with an appended package"
    run_with_package beside-only beside
    same_pixels "$shots/appended-only.png" "$shots/beside-only.png" \
      || fail "\"Available version\" differs between the appended package and the same package beside the program"
    run_with_package desktop-only desktop
    same_pixels "$shots/appended-only.png" "$shots/desktop-only.png" \
      || fail "\"Available version\" differs between the appended package and the same package on the Desktop"
    ;;

  *)
    echo "unknown case $case_name" >&2
    exit 2 ;;
esac

echo "PASS ($case_name)"
