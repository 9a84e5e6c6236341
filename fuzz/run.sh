#!/usr/bin/env bash
# Builds the libFuzzer targets in build-fuzz/ and runs each on a copy of its seed corpus:
#
#   fuzz/run.sh [seconds]     seconds per target, default 60
#
# Exits non-zero when a target reports anything (crash, sanitizer report, leak, time-out, memory
# limit). The input that caused it is kept in build-fuzz/findings/ and the end of the target's
# output is printed. New corpus entries are thrown away with the temporary copy.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
case "$seconds" in
  ''|*[!0-9]*) echo "usage: fuzz/run.sh [seconds]" >&2; exit 2 ;;
esac

./setup.sh

. tools/scripts/build-folder.sh
configure_and_build build-fuzz fuzzers \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DBRENLO_FUZZ=ON -DBRENLO_BUILD_TESTS=OFF

work=$(mktemp -d /tmp/brenlo-fuzz.XXXXXX)
trap 'rm -rf "$work"' EXIT
findings=build-fuzz/findings
mkdir -p "$findings" "$work/definitions" "$work/package" "$work/midi-peer"

# The committed seeds, plus the compiled-in definitions as each of the three instruments (the
# first byte picks the instrument: "<" Tessaril, line feed Kelvo 52, blank Lumendrix).
cp fuzz/corpus/definitions/* "$work/definitions/"
cp resources/StateMachines.xml "$work/definitions/state-machines-tessaril.xml"
{ printf '\n'; cat resources/StateMachines.xml; } > "$work/definitions/state-machines-kelvo-52.xml"
{ printf ' '; cat resources/StateMachines.xml; } > "$work/definitions/state-machines-lumendrix.xml"
cp fuzz/corpus/package/* "$work/package/"
cp fuzz/corpus/midi-peer/* "$work/midi-peer/"

# Each target runs on one core for its time; as many run side by side as there are cores. A
# target's report goes to $work/<name>.report, and the word "finding" to $work/<name>.finding.
run_target() {
  local name=$1 corpus=$2
  shift 2
  if build-fuzz/fuzz/"$name" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="$findings/$name-" "$@" "$work/$corpus" \
       >"$work/$name.log" 2>&1; then
    grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)|cov: ' "$work/$name.log" | tail -n 4
  else
    echo "fuzz: $name reported a finding (input kept in $findings/):"
    tail -n 80 "$work/$name.log"
    echo finding > "$work/$name.finding"
  fi > "$work/$name.report"
}

start_target() {
  while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do wait -n || true; done
  echo "fuzz: $1 for ${seconds}s"
  run_target "$@" &
}

start_target fuzz_definitions definitions -dict=fuzz/definitions.dict
start_target fuzz_package package
start_target fuzz_midi_peer midi-peer
wait

status=0
for name in fuzz_definitions fuzz_package fuzz_midi_peer; do
  if [ -f "$work/$name.finding" ]; then
    cat "$work/$name.report" >&2
    status=1
  else
    echo "fuzz: $name"
    cat "$work/$name.report"
  fi
done

if [ "$status" -eq 0 ]; then
  echo "fuzz: every target ran clean"
else
  echo "fuzz: a target reported a finding" >&2
fi
exit "$status"
