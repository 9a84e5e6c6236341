# Helpers shared by program-test.sh and wine-program-test.sh (sourced after
# tools/scripts/program-run.sh, whose wait_until they use). They read the caller's $log, $work and
# $shots and call its fail().
#
# The waits for the program and the emulator poll, so they end as soon as what they wait for is
# there; their limits are for a busy machine (two loaded cores, a sanitizer build, Wine), where the
# program can take many times its usual while. A limit never tells a right program from a wrong one.
log_count()      { grep -cF -- "$1" "$log" 2>/dev/null || true; }
log_has()        { [ "$(log_count "$1")" -ge "${2:-1}" ]; }
emulator_has()   { grep -qxF -- "$1" "$work/emulator.txt" 2>/dev/null; }
wait_log()       { wait_until "${3:-60}" log_has "$1" "${2:-1}" || fail "no log line '$1' (x${2:-1}; $(program_state))"; }
wait_emulator()  { wait_until "${2:-60}" emulator_has "$1" || fail "the emulator did not report '$1' ($(program_state))"; }
updater_gone() { ! kill -0 "$updater_pid" 2>/dev/null; }
# program_state: whether the program still runs, for a failure message.
program_state() { if updater_gone; then echo "the program has ended"; else echo "the program still runs"; fi; }
# ended_cleanly: the program, which has ended, did so with status 0 and shutdown as its log's last
# line.
ended_cleanly() {
  local status=0 last
  wait "$updater_pid" || status=$?
  updater_pid=
  [ "$status" -eq 0 ] || fail "the program ended with status $status"
  last=$(grep -v '^[[:space:]]*$' "$log" | tail -n 1 | tr -d '\r')
  [[ "$last" == *" - shutdown" ]] || fail "the log's last line is '$last', not shutdown"
}
# The names of the states entered, in order, from the log.
state_sequence() { sed -n "s/.*State '\([^']*\)' (from State .*/\1/p" "$log" | tr -d '\r'; }
# in_order <expected...>: the states appear in the log in this order (others may come between).
in_order() {
  local sequence i=0 expected
  mapfile -t sequence < <(state_sequence)
  for expected in "$@"; do
    while [ "$i" -lt "${#sequence[@]}" ] && [ "${sequence[$i]}" != "$expected" ]; do i=$(( i + 1 )); done
    [ "$i" -lt "${#sequence[@]}" ] || fail "state '$expected' missing or out of order in: $(printf '%s > ' "${sequence[@]}")"
    i=$(( i + 1 ))
  done
}
# whole_update_succeeded <seconds>: the firmware arrived whole within the seconds, the instrument
# rebooted into 2.2.1, and the states went the whole update's way without an error.
whole_update_succeeded() {
  wait_emulator firmware-match "$1"
  wait_emulator "rebooted 2.2.1" 60
  wait_log "State 'Download complete'" 1 60
  in_order "Idle, no device" "Idle, device detected" "Firmware erase" "Erase, waiting for reattach" \
           "Firmware download" "Download complete"
  ! state_sequence | grep -q '^Error' || fail "an error state was entered"
  # The instrument restarts on the last byte: the port usually goes while the sender still pauses,
  # and the log says then that every byte went out, never that the transfer broke.
  ! grep -q "Transfer of '[^']*' broken (" "$log" || fail "the good transfer is logged as broken: $(grep -a "Transfer of" "$log" | tr -d '\r')"
  if log_has "Connection break !!!"; then
    grep -qE "Transfer of 'tessaril-fw-2\.2\.1\.syx': all [0-9]+ bytes sent, then the port went away" "$log" \
      || fail "the port went away after the last byte, and the log does not say that every byte went out"
  fi
}
find_window() { found=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1); [ -n "$found" ]; }
shot() { import -window "$1" "$shots/$2.png"; }

# update_through_renamed_bootloader <seconds>: the instrument, found in normal mode as "Tessaril",
# is started into its bootloader, which comes back under a name of its own, "2- Tessaril" (the
# emulator's --bootloader-name, as Windows shows a re-enumerated device); the update follows it
# there, and the rebooted instrument is found under its own name again. <seconds> bounds each wait
# for the program.
update_through_renamed_bootloader() {
  local limit=$1
  wait_log "State 'Idle, device detected' (from State 'Idle, no device')" 1 "$limit"
  emulator_command bootloader
  wait_emulator "attached bootloader 2- Tessaril" 60
  wait_log "State 'Firmware download'" 1 "$limit"
  log_has "Select MIDI input 0 : [2- Tessaril]" || fail "the bootloader's input was not selected"
  wait_emulator firmware-match 120
  wait_emulator "rebooted 2.2.1" 60
  wait_log "State 'Download complete'" 1 "$limit"
  wait_log "(firmware version : 2.2.1)" 1 "$limit"
  in_order "Idle, no device" "Idle, device detected" "Firmware erase" "Erase, waiting for reattach" \
           "Firmware download" "Download complete"
  ! state_sequence | grep -q '^Error' || fail "an error state was entered"
  [ "$(state_sequence | grep -c "^Idle, no device$")" -eq 1 ] || fail "the update timed out on the way"
}
