#!/usr/bin/env bash
# The real program (windows flavour) on a virtual X server of its own, against the instrument
# emulator on virtual MIDI ports, with HOME in a temporary folder: program-test.sh <case>.
#
# BRENLO_BINARY_DIR names the build folder. Screenshots go to $BRENLO_PROGRAM_TEST_SHOTS when it
# is set (kept), otherwise into the test's temporary folder (removed).
set -euo pipefail

case_name=${1:?usage: program-test.sh <case>}
bin=${BRENLO_BINARY_DIR:?BRENLO_BINARY_DIR is not set}

updater=$bin/tessaril-updater
emulator=$bin/tools/emulator/tessaril-emulator
make_syx=$bin/tools/packaging/make-syx
make_package=$bin/tools/packaging/make-package
close_window=$bin/tests/program/close-window

# The work folder, the X server, the emulator and the program's launch (program_run_begin ...).
. "$(dirname "$0")/../../tools/scripts/program-run.sh"
program_run_begin brenlo-program
export HOME=$work/home
mkdir -p "$HOME" "$work/syx"
shots=${BRENLO_PROGRAM_TEST_SHOTS:-$work/shots}
mkdir -p "$shots"
log="$HOME/.config/Brenlo Firmware Updater/kpr-tessaril.log"
window=

fail() {
  echo "FAIL ($case_name): $*"
  echo "--- program log"; tail -n 40 "$log" 2>/dev/null
  echo "--- emulator"; grep -v '^identity-request$' "$work/emulator.txt" 2>/dev/null | tail -n 20
  echo "--- program output"; tail -n 20 "$work/updater.txt" 2>/dev/null
  exit 1
}

# The helpers both program-test scripts share: waits, the log, the emulator, the window.
. "$(dirname "$0")/program-lib.sh"

#---------------------------------------------------------------------------------------------------
# make_package <version> <bytes> <seed>: a synthetic package beside the program.
make_package() {
  "$make_syx" --size "$2" --seed "$3" --out "$work/syx/tessaril-fw-$1.syx" > /dev/null
  "$make_package" --version "$1" --out "$app" "$work/syx/tessaril-fw-$1.syx" > /dev/null
}

no_other_instance() { ! pgrep -f '/tessaril-updater(-macos)?( |$)' > /dev/null; }

# launch_updater [<executable>]: a copy of the program beside its packages, started in the
# background with its output kept. The program allows one instance per /var/tmp (its lock file):
# with a /var/tmp shared with the machine, it first waits for another test's or demo's program to
# end. With one of its own (private-var-tmp.sh) it waits for none: the tests that CTest runs side
# by side would otherwise take turns at every start, and a case that starts the program five times
# could spend its whole time limit waiting for the other case's programs.
launch_updater() {
  local program=${1:-$updater}
  if [ -z "${BRENLO_OWN_VAR_TMP:-}" ]; then
    wait_until 120 no_other_instance || fail "another tessaril-updater keeps running"
  fi
  launch_program "$program"
}

start_updater() {
  launch_updater
  wait_until 60 find_window "^Tessaril Firmware Updater$" || fail "no main window ($(program_state))"
  window=$found
  wait_log "State 'Idle, no device' (from State 'none')"
}

# wait_exit <seconds>: waits for the program to end and checks its exit status.
wait_exit() {
  wait_until "$1" updater_gone || fail "the program did not end within $1 s"
  local status=0
  wait "$updater_pid" || status=$?
  updater_pid=
  [ "$status" -eq 0 ] || fail "the program ended with status $status"
}

# An alert at start-up: it shows, Return dismisses it, the program ends without a shutdown line.
expect_startup_alert() {
  wait_until 60 find_window "$1" || fail "no alert '$1' ($(program_state))"
  sleep 0.5
  wait_until 30 find_window "$1" || fail "the alert '$1' went away by itself ($(program_state))"
  shot "$found" "$2" 2>/dev/null || true
  # The window found first can be gone by the time the key is sent (X then answers BadWindow): the
  # key goes to whichever window carries the alert's name now, until the program has ended.
  wait_until 60 dismiss_alert "$1" || fail "the alert '$1' could not be dismissed"
  wait_exit 60
  ! log_has " - shutdown" || fail "a start that failed logged shutdown"
}

# dismiss_alert <name>: presses Return in the window of that name; true once the program has ended.
dismiss_alert() {
  if find_window "$1"; then
    xdotool windowactivate --sync "$found" 2>/dev/null || xdotool windowfocus --sync "$found" 2>/dev/null || true
    xdotool key --window "$found" Return 2>/dev/null || true
  fi
  sleep 0.5
  updater_gone
}

# bar_partly_filled <png>: inside the progress bar (24, 280, 240 x 24 in the content, which
# starts below the menu bar) the middle row has pixels of the fill and pixels of the background.
bar_partly_filled() {
  python3 - "$1" <<'PY'
import subprocess, sys
# The middle row of the bar's inside, as text from ImageMagick.
row = subprocess.run(["convert", sys.argv[1], "-crop", "236x1+26+316", "+repage", "-depth", "8", "txt:-"],
                     capture_output=True, text=True, check=True).stdout.splitlines()[1:]
pixels = [tuple(int(v) for v in line.split("(")[1].split(")")[0].split(",")[:3]) for line in row]
background = pixels[-1]
filled = sum(1 for p in pixels if max(abs(a - b) for a, b in zip(p, background)) > 40)
empty = sum(1 for p in pixels if p == background)
sys.exit(0 if filled >= 4 and empty >= 4 else 1)
PY
}

window_gone() { ! xdotool search --onlyvisible --name "$1" > /dev/null 2>&1; }

# button_enabled: the Install/Cancel button (96 x 24 at 168, 248 of the content, which starts
# below the menu bar) shows the black text of an enabled button; a disabled one's text is grey.
button_enabled() {
  shot "$window" button-state 2>/dev/null || return 1
  [ "$(convert "$shots/button-state.png" -crop 96x24+168+272 +repage -shave 2x2 -colorspace Gray \
         -threshold 25% -format '%[fx:round(w*h*(1-mean))]' info:)" -ge 10 ]
}

# version_field_shot <name>: the "Available version" field (120 x 24 at 136, 144 of the content,
# which starts below the menu bar) as <name>.png.
version_field_shot() {
  shot "$window" "$1-window" 2>/dev/null && convert "$shots/$1-window.png" -crop 120x24+136+168 +repage "$shots/$1.png"
}
same_pixels() { [ "$(compare -metric AE "$1" "$2" null: 2>&1 || true)" = 0 ]; }
# version_field_changed <name>: the field no longer shows what <name>.png shows.
version_field_changed() {
  version_field_shot version-now && ! same_pixels "$shots/$1.png" "$shots/version-now.png"
}
# version_field_steady <name>: the field, drawn (text on its ground) and the same in two shots, as
# <name>.png.
version_field_steady() {
  version_field_shot "$1" && sleep 0.2 && ! version_field_changed "$1" \
    && [ "$(convert "$shots/$1.png" -shave 2x2 -colorspace Gray -threshold 50% -format '%[fx:round(w*h*(1-mean))]' info:)" -ge 10 ]
}

# geometry <window>: sets X, Y, WIDTH, HEIGHT.
geometry() { eval "$(xdotool getwindowgeometry --shell "$1")"; }
height_is() { geometry "$1"; [ "$HEIGHT" -eq "$2" ]; }

# click <window> <x> <y>: a left click at a point of the window.
click() { xdotool mousemove --window "$1" "$2" "$3" click 1; sleep 0.3; }
keys() { xdotool key --delay 150 "$@"; sleep 0.3; }

# open_popup <window> <x> <y>: a click there opens a popup menu (JUCE's window "menu"); waits until
# it shows, since keys sent before would go to the window behind it.
open_popup() {
  wait_until 30 window_gone "^menu$" || fail "an earlier popup menu is still open"
  click "$1" "$2" "$3"
  wait_until 30 find_window "^menu$" || fail "no popup menu after a click at $2, $3 ($(program_state))"
  sleep 0.2
}

# The menu "Preferences" (the only one, at the left of the menu bar), then one of its items.
open_menu_item() {
  open_popup "$window" 30 12
  [ -n "${1:-}" ] && shot root "$1"
  if [ "$2" = about ]; then keys Down Return; else keys Down Down Return; fi
}

# In the Preferences dialog (its content of 320 x 96 sits at the bottom, one pixel in from the
# window's edges): click a point of the content.
click_in_preferences() {
  geometry "$1"
  click "$1" $(( 1 + $2 )) $(( HEIGHT - 1 - 96 + $3 ))
}

# close_program [<limit ms>]: the close button ends the program (within the limit, when given),
# with shutdown as the log's last line.
close_program() {
  local closed
  closed=$(date +%s%N)
  "$close_window" "$window"
  wait_until 60 updater_gone || fail "the program did not end after its close button"
  local took=$(( ( $(date +%s%N) - closed ) / 1000000 ))
  echo "the program ended ${took} ms after its close button"
  [ -z "${1:-}" ] || [ "$took" -lt "$1" ] || fail "the program took ${took} ms to end, limit $1 ms"
  ended_cleanly
}

# end_by_signal <signal>: the signal ends the program like its close button: status 0 and
# shutdown as the log's last line.
end_by_signal() {
  kill "-$1" "$updater_pid"
  wait_exit 60
  local last
  last=$(grep -v '^[[:space:]]*$' "$log" | tail -n 1 | tr -d '\r')
  [[ "$last" == *" - shutdown" ]] || fail "after SIG$1 the log's last line is '$last', not shutdown"
}

# transfer_stopped_in_log: the log says how far a transfer that was stopped got.
transfer_stopped_in_log() {
  grep -qE "Transfer of 'tessaril-fw-2\.2\.1\.syx' stopped: [0-9]+ of [0-9]+ bytes sent" "$log" \
    || fail "the log does not say how far the stopped transfer got"
}

# start_studio_ports <count>: that many silent ports, "A00 studio port" on, which sort before the
# instrument: each opens and takes what it is sent, and never answers (a studio's other devices).
start_studio_ports() {
  python3 - "$midi" "$1" > "$work/studio.txt" 2>&1 <<'PY' &
import os, selectors, socket, sys, tempfile
folder, count = sys.argv[1], int(sys.argv[2])
staging = tempfile.mkdtemp(dir=os.path.dirname(folder))
selector = selectors.DefaultSelector()
for i in range(count):
    name = "A%02d studio port" % i
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(os.path.join(staging, name))
    listener.listen(16)
    listener.setblocking(False)
    selector.register(listener, selectors.EVENT_READ, "listener")
    os.rename(os.path.join(staging, name), os.path.join(folder, name))   # listed once it listens
print("ready", flush=True)
while True:
    for key, _ in selector.select():
        if key.data == "listener":
            connection, _ = key.fileobj.accept()
            connection.setblocking(False)
            selector.register(connection, selectors.EVENT_READ, "connection")
            continue
        try:
            data = key.fileobj.recv(4096)
        except BlockingIOError:
            continue
        except OSError:
            data = b""
        if not data:
            selector.unregister(key.fileobj)
            key.fileobj.close()
PY
  extra_pid=$!
  wait_until "$helper_start_limit" grep -q '^ready$' "$work/studio.txt" \
    || helper_failed "the studio ports" "$extra_pid" "$work/studio.txt"
}

#---------------------------------------------------------------------------------------------------
start_x
"$close_window" --prepare || fail "cannot prepare the X server"

case "$case_name" in
  startup-and-close)
    make_package 2.2.1 4000 1
    start_emulator
    start_updater
    wait_log "DeviceID 0008 detected (firmware version : 1.1.0)"
    wait_log "State 'Idle, device detected' (from State 'Idle, no device')"
    log_has "Using inbuilt state machine definitions" || fail "no definitions line"
    log_has "Brenlo Firmware Updater for Tessaril v2.2.0" || fail "no log header"
    geometry "$window"
    [ "$WIDTH" -eq 640 ] && [ "$HEIGHT" -eq 344 ] || fail "window is ${WIDTH}x${HEIGHT}, not 640x344"
    sleep 0.5
    shot "$window" main-window
    close_program
    ;;

  second-instance)
    make_package 2.2.1 4000 1
    start_emulator
    start_updater
    # A second start hands over to the running one and ends, without a window or a log line.
    BRENLO_VIRTUAL_MIDI=$midi timeout 60 "$app/tessaril-updater" > "$work/second.txt" 2>&1 || fail "the second start did not end"
    [ "$(log_count 'Log started')" -eq 1 ] || fail "the second start opened the log"
    [ "$(log_count 'Using inbuilt')" -eq 1 ] || fail "the second start built a window"
    [ "$(xdotool search --onlyvisible --name '^Tessaril Firmware Updater$' | wc -l)" -eq 1 ] || fail "two main windows"
    close_program
    ;;

  about-box)
    make_package 2.2.1 4000 1
    start_emulator
    start_updater
    open_menu_item menu about
    wait_until 30 find_window "^About$" || fail "no About box"
    about=$found
    geometry "$about"
    [ "$WIDTH" -ge 320 ] && [ "$HEIGHT" -ge 152 ] || fail "About box is ${WIDTH}x${HEIGHT}"
    sleep 0.3
    shot "$about" about-box
    keys Escape
    wait_until 30 window_gone "^About$" || fail "Escape did not close the About box"
    kill -0 "$updater_pid" || fail "the program ended with the About box"
    close_program
    ;;

  preferences-advanced)
    make_package 2.2.1 4000 1
    start_emulator
    start_updater
    wait_log "State 'Idle, device detected' (from State 'Idle, no device')"
    height_is "$window" 344 || fail "window height $HEIGHT, not 320 + 24"
    open_menu_item "" preferences
    wait_until 30 find_window "^Preferences$" || fail "no Preferences dialog"
    preferences=$found
    sleep 0.3
    shot "$preferences" preferences-dialog
    click_in_preferences "$preferences" 160 28    # Advanced Mode
    click_in_preferences "$preferences" 216 68    # OK
    wait_until 30 window_gone "^Preferences$" || fail "OK did not close the dialog"
    wait_until 30 height_is "$window" 432 || fail "window height $HEIGHT, not 408 + 24"
    # The engine started over.
    wait_log "State 'Idle, no device' (from State 'none')" 2
    wait_log "State 'Idle, device detected' (from State 'Idle, no device')" 2
    sleep 0.5
    shot "$window" advanced-window
    close_program
    ;;

  switch-disabled-during-transfer)
    make_package 2.2.1 200000 1
    start_emulator --expect-file "$work/syx/tessaril-fw-2.2.1.syx" --new-version 2.2.1
    start_updater
    wait_log "State 'Idle, device detected' (from State 'Idle, no device')"
    emulator_command bootloader
    wait_log "State 'Firmware download'" 1 60
    wait_emulator firmware-start 60
    open_menu_item "" preferences
    wait_until 30 find_window "^Preferences$" || fail "no Preferences dialog"
    preferences=$found
    sleep 0.3
    shot "$preferences" preferences-during-transfer
    click_in_preferences "$preferences" 160 28    # the switch: disabled, so nothing
    click_in_preferences "$preferences" 216 68    # OK
    wait_until 30 window_gone "^Preferences$" || fail "OK did not close the dialog"
    sleep 1
    height_is "$window" 344 || fail "advanced mode came on during the transfer"
    [ "$(log_count "(from State 'none')")" -eq 1 ] || fail "the engine restarted during the transfer"
    # Closing during the transfer stops it: the sender ends at the stop request (no time-out of
    # its wait), the engine ends without force (it logs how far the transfer got), and shutdown is
    # last in the log. The bound only tells a stop from a wait for the rest of the transfer (over
    # 50 s still to send): on a busy machine the close itself can take seconds.
    ! log_has "State 'Download complete'" || fail "the transfer ended before the close"
    close_program 30000
    transfer_stopped_in_log
    ! log_has "Sender thread timed out" || fail "the sender did not end at the stop request"
    ;;

  preferences-opened-before-transfer)
    # Opened while idle, confirmed with the switch changed once the update has begun: the
    # update goes on, and advanced mode comes on only once it has ended.
    make_package 2.2.1 20000 1
    start_emulator --expect-file "$work/syx/tessaril-fw-2.2.1.syx" --new-version 2.2.1
    start_updater
    wait_log "State 'Idle, device detected' (from State 'Idle, no device')"
    open_menu_item "" preferences
    wait_until 30 find_window "^Preferences$" || fail "no Preferences dialog"
    preferences=$found
    emulator_command bootloader
    wait_log "State 'Firmware download'" 1 60
    wait_emulator firmware-start 60
    click_in_preferences "$preferences" 160 28    # the switch, enabled since the dialog opened idle
    click_in_preferences "$preferences" 216 68    # OK
    wait_until 30 window_gone "^Preferences$" || fail "OK did not close the dialog"
    sleep 1
    height_is "$window" 344 || fail "advanced mode came on during the transfer"
    [ "$(log_count "(from State 'none')")" -eq 1 ] || fail "the engine restarted during the transfer"
    wait_emulator firmware-match 90
    wait_log "State 'Download complete'" 1 60
    wait_until 30 height_is "$window" 432 || fail "advanced mode chosen during the update did not come on after it"
    # Without a restart: the engine polls on in the state the update ended in, which the window
    # goes on showing.
    polls=$(log_count "send Device Inquiry Request")
    wait_until 60 log_has "send Device Inquiry Request" $(( polls + 2 )) || fail "the engine stopped polling"
    [ "$(log_count "(from State 'none')")" -eq 1 ] || fail "the engine restarted after the update"
    [ "$(state_sequence | tail -n 1)" = "Download complete" ] || fail "the update's outcome was left for '$(state_sequence | tail -n 1)'"
    log_has "Advanced mode on, chosen during the update, is applied now that it has ended" || fail "no line for the mode applied"
    shot "$window" advanced-after-update
    close_program
    ;;

  signals)
    make_package 2.2.1 4000 1
    start_emulator
    for signal in INT TERM HUP; do
      start_updater
      wait_log "State 'Idle, device detected' (from State 'Idle, no device')" 1
      end_by_signal "$signal"
      rm -f "$log"
    done
    # Started with SIGHUP ignored (as nohup does), the program outlives its terminal.
    trap '' HUP
    start_updater
    trap - HUP
    wait_log "State 'Idle, device detected' (from State 'Idle, no device')" 1
    kill -HUP "$updater_pid"
    sleep 1
    kill -0 "$updater_pid" 2>/dev/null || fail "SIGHUP ended a program started with SIGHUP ignored"
    log_has " - shutdown" && fail "SIGHUP ended the engine of a program started with SIGHUP ignored"
    end_by_signal TERM
    rm -f "$log"
    # Also in the middle of a transfer, where the engine and the sender have to stop first.
    emulator_command quit
    wait "$emulator_pid" 2>/dev/null || true
    emulator_pid=
    make_package 2.2.1 200000 1
    start_emulator --expect-file "$work/syx/tessaril-fw-2.2.1.syx" --new-version 2.2.1
    start_updater
    wait_log "State 'Idle, device detected' (from State 'Idle, no device')"
    emulator_command bootloader
    wait_emulator firmware-start 60
    end_by_signal TERM
    transfer_stopped_in_log
    ! log_has "Sender thread timed out" || fail "the sender did not end at the stop request"
    ;;

  older-version-update)
    make_package 2.2.1 4000 1
    make_package 2.1.0 6000 7
    start_emulator --expect-file "$work/syx/tessaril-fw-2.1.0.syx" --new-version 2.1.0 --idle-ms 5000
    start_updater
    wait_log "State 'Idle, device detected' (from State 'Idle, no device')"
    open_menu_item "" preferences
    wait_until 30 find_window "^Preferences$" || fail "no Preferences dialog"
    click_in_preferences "$found" 160 28
    click_in_preferences "$found" 216 68
    wait_until 30 height_is "$window" 432 || fail "advanced mode did not come on"
    wait_log "State 'Idle, device detected' (from State 'Idle, no device')" 2
    wait_until 30 version_field_steady newest-version || fail "the version field is not drawn"
    # The version chooser (newest first): the second row is 2.1.0.
    open_popup "$window" $(( 392 + 60 )) $(( 24 + 336 + 12 ))
    shot root version-chooser
    keys Down Return
    # The field and the engine's choice change together: once the field shows another version,
    # the update that follows sends it.
    wait_until 30 version_field_changed newest-version || fail "the version chosen is not shown"
    shot "$window" older-version-chosen
    emulator_command bootloader
    wait_log "State 'Firmware download'" 1 60
    wait_emulator firmware-match 90
    wait_emulator "rebooted 2.1.0" 60
    wait_log "State 'Download complete'" 1 60
    log_has "Send 'tessaril-fw-2.1.0.syx'" || fail "the transfer did not send 2.1.0"
    close_program
    ;;

  whole-update)
    make_package 2.2.1 20000 1
    start_emulator --expect-file "$work/syx/tessaril-fw-2.2.1.syx" --new-version 2.2.1
    start_updater
    wait_log "State 'Idle, device detected' (from State 'Idle, no device')"
    emulator_command bootloader
    wait_log "State 'Firmware download'" 1 60
    # Screenshots during the transfer until one shows the bar part way.
    partly=
    while ! log_has "State 'Download complete'"; do
      shot "$window" mid-transfer
      if bar_partly_filled "$shots/mid-transfer.png"; then partly=1; break; fi
      sleep 0.2
    done
    [ -n "$partly" ] || fail "no screenshot showed the progress bar partly filled"
    whole_update_succeeded 90
    # The version check of the finished update compares against what the instrument now reports.
    wait_log "(firmware version : 2.2.1)"
    sleep 0.3
    shot "$window" update-completed
    close_program
    ;;

  reboot-behind-studio-ports)
    # Fifty ports sort before the instrument, which is away for a second and a half after the last
    # byte (its reboot) and comes back under its name after the scan that follows the fallback to
    # "Auto" has begun. Asking every other port first would outlast the 45 s time-out.
    make_package 2.2.1 3000 1
    start_emulator --expect-file "$work/syx/tessaril-fw-2.2.1.syx" --new-version 2.2.1 --reboot-ms 1500
    start_updater
    wait_log "State 'Idle, device detected' (from State 'Idle, no device')"
    # Plugged in once the instrument is found: the first search asks every output in list order.
    start_studio_ports 50
    emulator_command bootloader
    wait_log "State 'Firmware download'" 1 60
    wait_emulator firmware-match 60
    wait_emulator "rebooted 2.2.1" 60
    # The wait ends either way: found, or the time-out's "Idle, no device".
    wait_log "(from State 'Waiting for new firmware')" 1 120
    log_has "State 'Download complete' (from State 'Waiting for new firmware')" \
      || fail "the rebooted instrument was not found in time: $(state_sequence | tail -n 2 | tr '\n' ' ')"
    # The version check that chooses "Update completed successfully." reads the instrument's
    # answer just before that state.
    sed -n "/State 'Waiting for new firmware'/,/State 'Download complete'/p" "$log" \
      | grep -qF "DeviceID 0008 detected (firmware version : 2.2.1)" || fail "the rebooted instrument's version was not read"
    in_order "Idle, no device" "Idle, device detected" "Firmware erase" "Erase, waiting for reattach" \
             "Firmware download" "Waiting for new firmware" "Download complete"
    ! state_sequence | grep -q '^Error' || fail "an error state was entered"
    [ "$(state_sequence | grep -c "^Idle, no device$")" -eq 1 ] || fail "the update timed out on the way"
    sleep 0.3
    shot "$window" update-completed-behind-studio-ports
    close_program
    ;;

  renamed-bootloader-update)
    make_package 2.2.1 20000 1
    start_emulator --expect-file "$work/syx/tessaril-fw-2.2.1.syx" --new-version 2.2.1 --bootloader-name "2- Tessaril"
    start_updater
    update_through_renamed_bootloader 60
    close_program
    ;;

  install-click)
    make_package 2.2.1 3000 1
    start_emulator --bootloader --expect-file "$work/syx/tessaril-fw-2.2.1.syx" --new-version 2.2.1
    start_updater
    wait_log "State 'Idle, bootloader detected' (from State 'Idle, no device')"
    # The state's button comes after its log line: a click on the button still disabled is lost.
    wait_until 30 button_enabled || fail "the Install button was not enabled"
    shot "$window" bootloader-detected
    # A real pointer click on the centre of the button (content 24 px below the menu bar).
    geometry "$window"
    xdotool mousemove $(( X + 168 + 48 )) $(( Y + 24 + 248 + 12 )) click 1
    wait_log "State 'Firmware erase' (from State 'Idle, bootloader detected')" 1 60
    wait_log "State 'Download complete'" 1 60
    close_program
    ;;

  bad-definitions)
    make_package 2.2.1 3000 1
    start_emulator
    printf '<FirmwareUpdaters>\n  <FirmwareUpdater deviceName="Tessaril"\n' > "$app/StateMachines.xml"
    launch_updater
    expect_startup_alert "^Bad XML Document$" bad-xml-alert
    ;;

  definitions-without-instrument)
    # Well-formed and valid, but the Tessaril's machine is for the console only.
    make_package 2.2.1 3000 1
    start_emulator
    sed '/deviceName="Tessaril"/s/consoleMode="false"/consoleMode="true"/' \
      "$BRENLO_SOURCE_DIR/resources/StateMachines.xml" > "$app/StateMachines.xml"
    grep -q 'deviceName="Tessaril" .*consoleMode="true"' "$app/StateMachines.xml" || fail "the definitions were not changed"
    launch_updater
    expect_startup_alert "^Bad XML Document$" no-machine-alert
    log_has "No state machine for 'Tessaril' with consoleMode = false in $app/StateMachines.xml : the app will quit." \
      || fail "the log does not say that the machine is missing"
    ;;

  no-package)
    start_emulator
    launch_updater
    expect_startup_alert "^Error...$" no-firmware-alert
    ;;

  print-to-stdout)
    make_package 2.2.1 3000 1
    start_emulator
    python3 - "$BRENLO_SOURCE_DIR/resources/StateMachines.xml" "$app/StateMachines.xml" <<'PY'
import sys
text = open(sys.argv[1], encoding="utf-8").read()
machine = text.index('deviceName="Tessaril"')
state = text.index('<State name="Idle, no device"', machine)
end = text.index(">", state) + 1
open(sys.argv[2], "w", encoding="utf-8").write(
    text[:end] + '\n            <Print text="hello from the definitions"/>' + text[end:])
PY
    start_updater
    log_has "Using state machine definition in $app/StateMachines.xml" || fail "the definitions beside the program were not used"
    wait_until 60 grep -qxF "hello from the definitions" "$work/updater.txt" || fail "the Print line is not on standard output"
    wait_log "State 'Idle, device detected' (from State 'Idle, no device')"
    close_program
    ;;

  macos-smoke)
    log="$HOME/Library/Logs/Brenlo Firmware Updater/kpr-tessaril.log"
    mkdir -p "$app/dist"
    "$make_syx" --size 3000 --seed 1 --out "$work/syx/tessaril-fw-2.2.1.syx" > /dev/null
    "$make_package" --version 2.2.1 --out "$app/dist" "$work/syx/tessaril-fw-2.2.1.syx" > /dev/null
    start_emulator
    launch_updater "$bin/tessaril-updater-macos"
    wait_until 60 find_window "^Tessaril Firmware Updater$" || fail "no main window ($(program_state))"
    window=$found
    wait_log "State 'Idle, device detected' (from State 'Idle, no device')"
    log_has "DeviceID 0008 detected (firmware version : 1.1.0)" || fail "no detection line"
    geometry "$window"
    [ "$WIDTH" -eq 640 ] && [ "$HEIGHT" -eq 320 ] || fail "window is ${WIDTH}x${HEIGHT}, not 640x320 (no menu bar)"
    sleep 0.3
    shot "$window" macos-window
    close_program
    ;;

  *)
    echo "unknown case $case_name" >&2
    exit 2
    ;;
esac

echo "PASS ($case_name)"
