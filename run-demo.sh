#!/usr/bin/env bash
# The demo: the Tessaril Firmware Updater (windows flavour) against the instrument emulator on
# virtual MIDI ports, with a demo package of synthetic firmware beside the program.
#
#   ./run-demo.sh            installs what is missing (./setup.sh), builds, and starts both
#
# Synthetic firmware never reaches a real instrument: the updater is started with
# BRENLO_VIRTUAL_MIDI, so it sees only the emulator's port.
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)

./setup.sh
./build.sh build

updater=$root/build/tessaril-updater
emulator=$root/build/tools/emulator/tessaril-emulator

fail() { echo "run-demo: $*" >&2; exit 1; }
[ -x "$updater" ] || fail "$updater was not built"
[ -x "$emulator" ] || fail "the instrument emulator (target tessaril-emulator) was not built"

# The work folder, the X server, the emulator and the program's launch, as the program tests have
# them: $midi is the virtual MIDI folder, where the emulator's socket appears, and $app holds the
# updater with the demo package beside it.
. tools/scripts/program-run.sh
program_run_begin brenlo-demo

#---------------------------------------------------------------------------------------------------
# The demo package, made by the build (tools/packaging): tessaril-fw-2.2.1.kpf with synthetic
# firmware, beside the program where the windows flavour looks for packages.
version=2.2.1
package_dir=$root/build/tools/packaging/demo_package
cp "$package_dir/tessaril-fw-$version.kpf" "$app/"
syx=$package_dir/tessaril-fw-$version.syx

#---------------------------------------------------------------------------------------------------
# The emulated instrument on the virtual port "Tessaril", with firmware 1.1.0 installed. It takes
# the update when it has received exactly the package's firmware, and then answers 2.2.1.
#
# Of its status lines the terminal shows those that tell the update's story; the polls (an
# identity request every second) would push the instructions below off the screen. Every line
# stays in the work folder's emulator.txt.
emulator_output() {
  local size line word first second tenth=0 t
  size=$(stat -c %s "$syx")
  while IFS= read -r line; do
    printf '%s\n' "$line"
    read -r word first second _ <<< "$line"
    case $word in
      identity-request|alternative-request|panel-state-request|panel-update-state-request|bootloader|normal|stopped) ;;
      ready)             say "the Tessaril is plugged in, with firmware 1.1.0" ;;
      attached)
        if [ "$first" = bootloader ]; then say "the $second is plugged in, in its bootloader"; else say "the $second is plugged in"; fi ;;
      unplugged)         say "the instrument is unplugged" ;;
      erased)            say "the firmware is erased" ;;
      erase-ignored)     say "an erase request was ignored: the instrument is not in its bootloader" ;;
      firmware-start)    say "the new firmware is arriving"; tenth=0 ;;
      firmware-bytes)    # progress by tenths of the firmware, each tenth once
        t=$(( 10 * $first / size ))
        if [ "$t" -gt "$tenth" ] && [ "$t" -lt 10 ]; then tenth=$t; say "firmware $(( 10 * t )) % ($first of $size bytes)"; fi ;;
      firmware-complete) say "the firmware is complete ($first bytes)" ;;
      firmware-idle)     say "the firmware stopped after $first bytes" ;;
      firmware-match)    say "the firmware received matches the package, byte for byte" ;;
      firmware-mismatch) say "MISMATCH: the firmware received differs from the package" ;;
      rebooted)          say "rebooted with firmware $first" ;;
      *)                 say "$line" ;;
    esac
  done
}
say() { echo "emulator: $*" >&2; }
start_emulator --expect-file "$syx" --new-version "$version"

#---------------------------------------------------------------------------------------------------
# The updater, on the virtual ports only. Without a display it runs on a virtual X server.
if [ -z "${DISPLAY:-}" ]; then
  start_x
  echo "run-demo: no DISPLAY; the window runs on the virtual X server $DISPLAY and stays invisible" >&2
fi

launch_program "$updater" -

cat <<EOF

The updater runs against the emulated Tessaril (firmware 1.1.0); the demo package holds 2.2.1.

  - The window shows the installed version once the emulator has answered.
  - To put the emulated instrument into its bootloader (the user holding the buttons while
    powering on), type   bootloader   and Enter here. The update then starts on its own.
  - Every other line you type goes to the emulator as well (its --help lists them).
  - Advanced mode: menu Preferences > Preferences... > Advanced Mode > OK.
  - End the demo by closing the updater's window, or with Ctrl-D / Ctrl-C here.

To update a real instrument instead, start the program without BRENLO_VIRTUAL_MIDI, with a real
firmware package (tessaril-fw-<version>.kpf) on your Desktop or beside the executable:

  $updater

EOF

# Forward what the user types to the emulator until the updater ends or input ends.
while kill -0 "$updater_pid" 2>/dev/null; do
  if IFS= read -r -t 1 line; then
    emulator_command "$line"
  elif [ $? -le 128 ]; then
    break   # end of input
  fi
done

exec 3>&-
