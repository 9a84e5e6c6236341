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
emulator=$(find "$root/build/tools" -type f -name tessaril-emulator -perm -u+x 2>/dev/null | head -n 1 || true)

if [ ! -x "$updater" ]; then
  echo "run-demo: $updater was not built" >&2
  exit 1
fi
if [ -z "$emulator" ]; then
  echo "run-demo: the instrument emulator (target tessaril-emulator) was not built" >&2
  exit 1
fi

demo=$(mktemp -d /tmp/brenlo-demo.XXXXXX)
midi=$demo/midi          # the virtual MIDI folder: the emulator's socket appears here
app=$demo/app            # the updater, with the demo package beside it
mkdir -p "$midi" "$app"

emulator_pid=
updater_pid=
xvfb_pid=
cleanup() {
  [ -n "$updater_pid" ] && kill "$updater_pid" 2>/dev/null || true
  [ -n "$emulator_pid" ] && kill "$emulator_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$demo"
}
trap cleanup EXIT

# A copy of the program, so that the package beside it is the only one in its folder.
cp "$updater" "$app/tessaril-updater"

#---------------------------------------------------------------------------------------------------
# The demo package, made by the build (tools/packaging): tessaril-fw-2.2.1.kpf with synthetic
# firmware, beside the program where the windows flavour looks for packages.
version=2.2.1
package_dir=$root/build/tools/packaging/demo_package
cp "$package_dir/tessaril-fw-$version.kpf" "$app/"

#---------------------------------------------------------------------------------------------------
# The emulated instrument on the virtual port "Tessaril", with firmware 1.1.0 installed. It takes
# the update when it has received exactly the package's firmware, and then answers 2.2.1.
mkfifo "$demo/emulator-input"
"$emulator" --folder "$midi" --name Tessaril --version 1.1.0 \
  --expect-file "$package_dir/tessaril-fw-$version.syx" --new-version "$version" \
  < "$demo/emulator-input" &
emulator_pid=$!
exec 3> "$demo/emulator-input"

for _ in $(seq 50); do
  [ -S "$midi/Tessaril" ] && break
  sleep 0.1
done

#---------------------------------------------------------------------------------------------------
# The updater, on the virtual ports only. Without a display it runs on a virtual X server.
if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 90 130); do
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] || break
  done
  Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  export DISPLAY=:$n
  for _ in $(seq 50); do
    [ -e "/tmp/.X11-unix/X$n" ] && break
    sleep 0.1
  done
  echo "run-demo: no DISPLAY; the window runs on the virtual X server $DISPLAY and stays invisible" >&2
fi

BRENLO_VIRTUAL_MIDI=$midi "$app/tessaril-updater" &
updater_pid=$!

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
    printf '%s\n' "$line" >&3
  elif [ $? -le 128 ]; then
    break   # end of input
  fi
done

exec 3>&-
