# One run of the real program against the instrument emulator, in a work folder of its own (sourced
# by tests/program/program-test.sh and wine-program-test.sh, bench/program-quiet.sh and
# run-demo.sh). The caller defines fail <message>, which ends the script.
#
#   program_run_begin <name>   makes the work folder $work (/tmp/<name>.XXXXXX) with $midi, the
#                              virtual MIDI ports' folder, and $app, the program's folder; at exit
#                              the program ($updater_pid, and any $extra_pid), the Wine server
#                              when $WINEPREFIX is set, the emulator and the X server end and the
#                              work folder goes
#   start_x                    a virtual X server on a free display, exported as DISPLAY
#   start_emulator [options...]
#                              the emulated Tessaril ($emulator; firmware 1.1.0) on $midi, taking
#                              commands on descriptor 3 (emulator_command) through a FIFO; its
#                              status lines go to $work/emulator.txt, through emulator_output when
#                              the caller defines that filter; waits until it is ready
#   launch_program <program> [<output file>]
#                              a copy of the program in $app, started in the background on the
#                              emulator's ports ($updater_pid), under Wine when $WINEPREFIX is set;
#                              its output goes to the file ($work/updater.txt by default; "-": this
#                              script's output)
#   wait_until <seconds> <command...>   runs the command every 100 ms until it succeeds, for at
#                              most about that many seconds
#   helper_failed <what> <pid> <output file>    fails saying why a helper did not start

wait_until() {
  # A deadline, not a count of tries: a try that takes long itself (a screenshot on a busy
  # machine) would otherwise stretch the wait past the test's own time limit, which ends it
  # without the message that says what did not come.
  local end=$(( SECONDS + $1 )); shift
  while [ "$SECONDS" -lt "$end" ]; do
    "$@" && return 0
    sleep 0.1
  done
  "$@"
}

program_run_begin() {
  work=$(mktemp -d "/tmp/$1.XXXXXX")
  midi=$work/midi
  app=$work/app
  mkdir -p "$midi" "$app"
  xvfb_pid= emulator_pid= updater_pid= extra_pid=
  trap program_run_end EXIT
}

program_run_end() {
  set +e
  local pid
  for pid in "$updater_pid" "$extra_pid"; do
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  [ -n "${WINEPREFIX:-}" ] && wineserver -k 2>/dev/null
  [ -n "$emulator_pid" ] && kill "$emulator_pid" 2>/dev/null && wait "$emulator_pid" 2>/dev/null
  exec 3>&- 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}

# helper_failed <what> <pid> <output file>: fails saying why a helper process did not come up:
# whether it still runs (how it ended if not) and the end of its own output. Not in a subshell,
# where the helper is no child to wait for.
helper_failed() {
  local what=$1 pid=$2 output=$3 state status=0
  if kill -0 "$pid" 2>/dev/null; then
    state="still running after $helper_start_limit s"
  else
    wait "$pid" 2>/dev/null || status=$?
    state="ended with status $status"
  fi
  fail "$what did not start ($state); its output:
$(tail -n 20 "$output" 2>/dev/null)"
}

# A wait that polls ends as soon as the helper is there: the long limit costs nothing when it
# starts, and gives it time on a busy machine (two loaded cores, a sanitizer build, Wine beside it).
helper_start_limit=60

start_x() {
  Xvfb -displayfd 4 -screen 0 1280x1024x24 -nolisten tcp -noreset 4> "$work/display" 2> "$work/xvfb.txt" &
  xvfb_pid=$!
  wait_until "$helper_start_limit" test -s "$work/display" \
    || helper_failed Xvfb "$xvfb_pid" "$work/xvfb.txt"
  export DISPLAY=":$(cat "$work/display")"
}

start_emulator() {
  rm -f "$work/emulator-input"
  mkfifo "$work/emulator-input"
  if declare -F emulator_output > /dev/null; then
    "$emulator" --folder "$midi" --name Tessaril --version 1.1.0 "$@" \
      < "$work/emulator-input" > >(emulator_output > "$work/emulator.txt") 2>&1 &
  else
    "$emulator" --folder "$midi" --name Tessaril --version 1.1.0 "$@" \
      < "$work/emulator-input" > "$work/emulator.txt" 2>&1 &
  fi
  emulator_pid=$!
  exec 3> "$work/emulator-input"
  wait_until "$helper_start_limit" grep -q 'ready$' "$work/emulator.txt" \
    || helper_failed "the emulator" "$emulator_pid" "$work/emulator.txt"
}

emulator_command() { printf '%s\n' "$1" >&3; }

# windows_path <unix path>: the same file through Wine's drive Z:.
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

launch_program() {
  local program=$1 output=${2:-$work/updater.txt}
  local copy=$app/${program##*/}
  [ "$program" -ef "$copy" ] || cp "$program" "$copy"
  if [ "$output" = - ]; then exec 5>&1; else exec 5> "$output"; fi
  if [ -n "${WINEPREFIX:-}" ]; then
    (cd "$app" && BRENLO_VIRTUAL_MIDI=$(windows_path "$midi") exec wine "$copy") >&5 2>&1 &
  else
    BRENLO_VIRTUAL_MIDI=$midi "$copy" >&5 2>&1 &
  fi
  updater_pid=$!
  exec 5>&-
}
