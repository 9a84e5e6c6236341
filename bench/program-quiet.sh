#!/usr/bin/env bash
# How quiet the whole program is, measured from outside: the real program (windows flavour) on a
# virtual X server of its own, against the instrument emulator, with HOME in a temporary folder.
#
#   bench/program-quiet.sh [build folder] [span seconds]     (defaults: build, 30)
#
# For each case it samples the process over the span: CPU time as a share of one core (utime +
# stime of the process against the wall time of the span) and wake-ups per second (the voluntary
# and involuntary context switches of all its threads), with the busiest threads listed. The
# cases, in the order they happen: idle without the instrument, idle with it, during a transfer
# (the span starts 5 s after the first firmware byte). Then the transfer's wall time (first to
# last firmware byte, as the emulator saw them) against the sum of the sender's pauses between
# them. Each figure is a share or a ratio of one run, so a busy machine hardly moves it.
#
# The program allows one instance per machine (a lock in /var/tmp): the script runs itself in a
# mount namespace with its own /var/tmp. Needs root for that (unshare -m), Xvfb, and a build with
# the program, the emulator and the demo package (./build.sh build).
set -euo pipefail

if [ -z "${PROGRAM_QUIET_INSIDE:-}" ]; then
  exec unshare -m env PROGRAM_QUIET_INSIDE=1 sh -c 'mount -t tmpfs tmpfs /var/tmp && exec "$0" "$@"' "$0" "$@"
fi

root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "${1:-$root/build}" && pwd)
span=${2:-30}

updater=$bin/tessaril-updater
emulator=$bin/tools/emulator/tessaril-emulator
package_dir=$bin/tools/packaging/demo_package
version=2.2.1
syx=$package_dir/tessaril-fw-$version.syx

for f in "$updater" "$emulator" "$syx" "$package_dir/tessaril-fw-$version.kpf"; do
  [ -e "$f" ] || { echo "program-quiet: $f is missing (./build.sh build)" >&2; exit 1; }
done

fail() {
  echo "program-quiet: $*" >&2
  tail -n 20 "$log" >&2 2>/dev/null || true
  exit 1
}

# The work folder, the X server, the emulator and the program's launch, as the program tests have
# them; the floor's window is the run's extra process.
. "$root/tools/scripts/program-run.sh"
program_run_begin brenlo-quiet
export HOME=$work/home
mkdir -p "$HOME"
log="$HOME/.config/Brenlo Firmware Updater/kpr-tessaril.log"

# log_has as the program tests have it; the emulator's lines carry a time here.
. "$root/tests/program/program-lib.sh"
emulator_output() { while IFS= read -r line; do echo "$EPOCHREALTIME $line"; done; }
emulator_has() { grep -q " $1\$" "$work/emulator.txt" 2>/dev/null; }
emulator_time() { awk -v line="$1" '$2 == line { print $1; exit }' "$work/emulator.txt"; }

#---------------------------------------------------------------------------------------------------
# snapshot <pid> <file>: wall time, the process's CPU ticks, then one line per thread:
# tid, voluntary and involuntary context switches, name.
snapshot() {
  local pid=$1
  {
    echo "wall $EPOCHREALTIME"
    awk '{ sub(/^.*\) /, ""); print "ticks", $12 + $13 }' "/proc/$pid/stat"
    for task in /proc/"$pid"/task/*; do
      awk -v tid="${task##*/}" -v name="$(tr ' ' '_' < "$task/comm" 2>/dev/null)" '
        /^voluntary_ctxt_switches/    { v = $2 }
        /^nonvoluntary_ctxt_switches/ { n = $2 }
        END { if (v != "") print "task", tid, v, n, name }' "$task/status" 2>/dev/null || true
    done
  } > "$2"
}

# measure <case> [<pid>]: samples the program (or another process) over the span and prints the case's line and its threads.
# Threads that start or end within the span are left out of the wake-ups (a thread's counts go
# with it), so a case is sampled while its threads stay.
measure() {
  local pid=${2:-$updater_pid}
  snapshot "$pid" "$work/before"
  sleep "$span"
  snapshot "$pid" "$work/after"
  awk -v name="$1" -v hz="$(getconf CLK_TCK)" '
    FNR == NR { if ($1 == "wall") w0 = $2; else if ($1 == "ticks") t0 = $2;
                else if ($1 == "task") { v0[$2] = $3; n0[$2] = $4 } next }
    $1 == "wall"  { w1 = $2 }
    $1 == "ticks" { t1 = $2 }
    $1 == "task" && ($2 in v0) { dv = $3 - v0[$2]; dn = $4 - n0[$2]; vol += dv; inv += dn
                                 by[$5] += dv + dn }
    END {
      wall = w1 - w0
      printf "%-26s CPU %5.2f %% of one core   wake-ups %6.1f /s (involuntary %5.1f /s)   over %.1f s\n",
             name, 100 * (t1 - t0) / hz / wall, (vol + inv) / wall, inv / wall, wall
      for (t in by) if (by[t] > 0) printf "    %-20s %6.1f /s\n", t, by[t] / wall | "sort -k2 -nr"
    }' "$work/before" "$work/after"
}

#---------------------------------------------------------------------------------------------------
start_x

# The program's copy beside the demo package, so that it is the only package it finds.
cp "$package_dir/tessaril-fw-$version.kpf" "$app/"
launch_program "$updater"

echo "program-quiet: $updater, span $span s, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"

# Idle without the instrument: no port, the machine scans in its first state.
wait_until 30 log_has "State 'Idle, no device' (from State 'none')" || fail "the program did not start"
sleep 3
measure "idle, no instrument"

# The emulated instrument; its status lines stamped with the wall time as they come.
start_emulator --expect-file "$syx" --new-version "$version"

wait_until 60 log_has "State 'Idle, device detected'" || fail "the program did not find the instrument"
sleep 3
measure "idle, instrument"

# The update: the user starts the bootloader; the program erases and streams the firmware.
emulator_command bootloader
wait_until 60 emulator_has firmware-start || fail "no firmware came"
sleep 5
measure "during a transfer"
wait_until 300 emulator_has "firmware-complete [0-9]*" || fail "the firmware did not arrive whole"

# The sender pauses after every packet; from the first byte to the last lie all but the last
# pause. Packet size and wait time are the Tessaril machine's (resources/StateMachines.xml); the
# packets and pauses are the sender's own (midi/TransferPacing, told by bench/TransferPlan).
plan=$bin/bench/TransferPlan
[ -x "$plan" ] || fail "$plan is missing (cmake --build $bin --target benchmarks)"
first=$(emulator_time firmware-start)
last=$(awk '$2 == "firmware-complete" { print $1; exit }' "$work/emulator.txt")
read -r packets pauses _ < <("$plan" "$(stat -c %s "$syx")" 256 0.082)
awk -v first="$first" -v last="$last" -v packets="$packets" -v pauses="$pauses" '
  BEGIN {
    wall = last - first
    printf "%-26s wall %.3f s over %d packets, pauses between first and last byte %.3f s: %+.2f %%\n",
           "transfer", wall, packets, pauses / 1000, 100 * (wall * 1000 / pauses - 1)
  }'

wait_until 60 log_has "State 'Download complete'" || fail "the update did not complete"

# The floor: what an empty JUCE window of the same library costs on this display (built with the
# benchmarks), to tell the program's own wake-ups from those of JUCE's windowing.
floor=$bin/bench/WindowFloor
if [ -x "$floor" ]; then
  kill "$updater_pid" && wait "$updater_pid" 2>/dev/null || true
  updater_pid=
  for variant in "empty window" "no window" "100 Hz timer only"; do
    case $variant in
      "no window") option=--no-window ;;
      "100 Hz timer only") option=--timer-only ;;
      *) option= ;;
    esac
    "$floor" $option > /dev/null 2>&1 &
    extra_pid=$!
    sleep 3
    measure "floor: $variant" "$extra_pid"
    kill "$extra_pid"; wait "$extra_pid" 2>/dev/null || true
    extra_pid=
  done
else
  echo "(no floor: cmake --build $bin --target WindowFloor)"
fi
echo "program-quiet: done"
