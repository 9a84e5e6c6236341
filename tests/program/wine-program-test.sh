#!/usr/bin/env bash
# The real Windows program (tessaril-updater.exe) under Wine, on a virtual X server of its own and
# in a copy of the build's Wine prefix, against the Linux instrument emulator on loopback TCP
# ports: wine-program-test.sh <case>.
#
#   BRENLO_BINARY_DIR       the Windows build folder (the .exe, wine/prefix)
#   BRENLO_HOST_BINARY_DIR  a Linux build folder of the same sources (emulator, make-syx,
#                           make-package)
#   BRENLO_SOURCE_DIR       the sources (tools/windows/wine-run.sh, append-packages.sh)
# Screenshots go to $BRENLO_PROGRAM_TEST_SHOTS when it is set (kept), otherwise they are removed.
set -euo pipefail

case_name=${1:?usage: wine-program-test.sh <case>}
bin=${BRENLO_BINARY_DIR:?BRENLO_BINARY_DIR is not set}
host=${BRENLO_HOST_BINARY_DIR:?BRENLO_HOST_BINARY_DIR is not set}
src=${BRENLO_SOURCE_DIR:?BRENLO_SOURCE_DIR is not set}

updater=$bin/tessaril-updater.exe
emulator=$host/tools/emulator/tessaril-emulator
make_syx=$host/tools/packaging/make-syx
make_package=$host/tools/packaging/make-package
for tool in "$updater" "$emulator" "$make_syx" "$make_package"; do
  [ -x "$tool" ] || { echo "FAIL ($case_name): no $tool"; exit 1; }
done

work=$(mktemp -d /tmp/brenlo-wine-program.XXXXXX)
midi=$work/midi
app=$work/app
mkdir -p "$midi" "$app" "$work/syx"
shots=${BRENLO_PROGRAM_TEST_SHOTS:-$work/shots}
mkdir -p "$shots"

xvfb_pid= emulator_pid= updater_pid= window=

cleanup() {
  set +e
  [ -n "$updater_pid" ] && kill "$updater_pid" 2>/dev/null && wait "$updater_pid" 2>/dev/null
  [ -n "${WINEPREFIX:-}" ] && wineserver -k 2>/dev/null
  [ -n "$emulator_pid" ] && kill "$emulator_pid" 2>/dev/null && wait "$emulator_pid" 2>/dev/null
  exec 3>&- 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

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
  rm -f "$work/prefix/.brenlo-ready"
  export WINEPREFIX=$work/prefix HOME=$work/home WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
  mkdir -p "$HOME"
  local user
  user=$(find "$WINEPREFIX/drive_c/users" -mindepth 1 -maxdepth 1 -type d ! -name Public | head -n 1)
  [ -n "$user" ] || fail "no user folder in the Wine prefix"
  desktop=$user/Desktop
  log="$user/AppData/Roaming/Brenlo Firmware Updater/kpr-tessaril.log"
  mkdir -p "$desktop"
}

# windows_path <unix path>: the same file through Wine's drive Z:.
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

start_x() {
  Xvfb -displayfd 4 -screen 0 1280x1024x24 -nolisten tcp -noreset 4> "$work/display" 2> "$work/xvfb.txt" &
  xvfb_pid=$!
  wait_until 10 test -s "$work/display" || fail "Xvfb did not start"
  export DISPLAY=":$(cat "$work/display")"
}

# make_package <version> <bytes> <seed> <folder>: a synthetic package in the folder.
make_package() {
  "$make_syx" --size "$2" --seed "$3" --out "$work/syx/tessaril-fw-$1.syx" > /dev/null
  "$make_package" --version "$1" --out "$4" "$work/syx/tessaril-fw-$1.syx" > /dev/null
}

start_emulator() {
  mkfifo "$work/emulator-input"
  "$emulator" --tcp --folder "$midi" --name Tessaril --version 1.1.0 "$@" \
    < "$work/emulator-input" > "$work/emulator.txt" 2>&1 &
  emulator_pid=$!
  exec 3> "$work/emulator-input"
  wait_emulator ready 10
}

# start_updater [<executable>]: the program (a copy in the app folder) under Wine, with the
# emulator's folder as its virtual ports; waits for its window and its first state.
start_updater() {
  local program=${1:-$updater}
  [ "$program" = "$app/tessaril-updater.exe" ] || cp "$program" "$app/tessaril-updater.exe"
  rm -f "$log"   # each run is read from its own log
  (cd "$app" && BRENLO_VIRTUAL_MIDI=$(windows_path "$midi") exec wine "$app/tessaril-updater.exe") \
    > "$work/updater.txt" 2>&1 &
  updater_pid=$!
  wait_until 60 find_window "^Tessaril Firmware Updater$" || fail "no main window"
  window=$found
  wait_log "State 'Idle, no device' (from State 'none')"
}

close_program() {
  xdotool key --window "$window" alt+F4 2>/dev/null
  wait_until 30 updater_gone || fail "the program did not end after Alt+F4"
  local status=0
  wait "$updater_pid" || status=$?
  updater_pid=
  [ "$status" -eq 0 ] || fail "the program ended with status $status"
  local last
  last=$(grep -v '^[[:space:]]*$' "$log" | tail -n 1 | tr -d '\r')
  [[ "$last" == *" - shutdown" ]] || fail "the log's last line is '$last', not shutdown"
}

# available_version_shot <name>: the "Available version" field (120 x 24 at 136, 144 of the
# content, which starts below the 24-pixel menu bar) as <name>.png.
available_version_shot() {
  sleep 0.5
  shot "$window" "$1-window"
  convert "$shots/$1-window.png" -crop 120x24+136+168 +repage "$shots/$1.png"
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
      cp "$updater" "$app/tessaril-updater.exe"
      "$src/tools/packaging/append-packages.sh" "$app/tessaril-updater.exe" "$work/pkg/tessaril-fw-2.3.0p1.kpf" ;;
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
    start_emulator --expect-file "$work/syx/tessaril-fw-2.2.1.syx" --new-version 2.2.1
    start_updater
    wait_log "State 'Idle, device detected' (from State 'Idle, no device')" 1 60
    wait_log "DeviceID 0008 detected (firmware version : 1.1.0)"
    emulator_command bootloader
    available_version_shot available-version
    wait_log "State 'Firmware download'" 1 60
    wait_emulator firmware-match 120
    wait_emulator "rebooted 2.2.1" 30
    wait_log "State 'Download complete'" 1 60
    in_order "Idle, no device" "Idle, device detected" "Firmware erase" "Erase, waiting for reattach" \
             "Firmware download" "Download complete"
    ! state_sequence | grep -q '^Error' || fail "an error state was entered"
    wait_log "(firmware version : 2.2.1)"
    sleep 0.5
    shot "$window" update-completed
    # The window shows the states after the first one: the state's text and the installed version
    # (fields of the content, 24 pixels below the menu bar).
    convert "$shots/update-completed.png" -crop 328x232+288+96 +repage "$shots/instructions.png"
    convert "$shots/update-completed.png" -crop 120x24+136+136 +repage "$shots/installed-version.png"
    has_text "$shots/instructions.png" || fail "the instructions field is empty after the update"
    has_text "$shots/installed-version.png" || fail "\"Installed version\" is empty after the update"
    same_pixels "$shots/installed-version.png" "$shots/available-version.png" \
      || fail "\"Installed version\" does not show the installed 2.2.1 as \"Available version\" shows it"
    close_program
    ;;

  renamed-bootloader-update)
    make_package 2.2.1 20000 1 "$app"
    start_emulator --expect-file "$work/syx/tessaril-fw-2.2.1.syx" --new-version 2.2.1 --bootloader-name "2- Tessaril"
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
