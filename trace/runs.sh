#!/usr/bin/env bash
# Many real traced runs, each checked to be a behaviour of the model
# (model/check_trace.sh), in four modes: pinned to one CPU, free on every
# CPU, free beside stress-ng --cpu 15 (a hog on every CPU), and on two
# CPUs. Prints, for each mode, the runs accepted, the check's time (median
# and max) and the largest trace; any run that printed other lines, or that
# the check did not accept, is named, its trace kept in build/trace, and
# fails the whole.
#
# usage: trace/runs.sh [RUNS]   (RUNS a mode, 100 without; builds build/dynamic)
# Not part of make test: 1000 a mode take some minutes. Needs what make trace
# needs, and stress-ng.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-100}
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "usage: trace/runs.sh [RUNS]   (RUNS: a number, 100 without)" >&2; exit 2; }
bash setup/need.sh jq spin cc taskset stdbuf stress-ng || exit 1
cmake --preset dynamic >/dev/null
cmake --build --preset dynamic >/dev/null
# The program's lines, 1 to its item_count as the build read it, which the
# model's check takes too.
HAND_OFF_ITEM_COUNT=$(sed -n 's/^HAND_OFF_ITEM_COUNT:INTERNAL=//p' build/dynamic/CMakeCache.txt)
export HAND_OFF_ITEM_COUNT
program=build/dynamic/hand_off_dynamic
tracer=build/dynamic/preload/libtracer.so
work=$(mktemp -d)
hog=
# shellcheck disable=SC2317 # called by the trap
finish() {
  [ -z "$hog" ] || { kill "$hog" 2>/dev/null || true; wait "$hog" 2>/dev/null || true; }
  rm -rf "$work"
}
trap finish EXIT
# The checker's verifier built once, before any run is timed.
env LD_PRELOAD="$tracer" TRACE_FILE="$work/warm.raw" stdbuf -oL "$program" >/dev/null
bash model/check_trace.sh "$work/warm.raw" >/dev/null

failed=0
# mode NAME LAUNCHER...: RUNS runs, each launched so, and the line of figures.
mode() {
  local name=$1 run raw=$work/run.raw start end verdict
  shift
  : >"$work/$name.times"
  : >"$work/$name.sizes"
  for ((run = 1; run <= runs; run++)); do
    # A bound far above any honest run (a millisecond or so), so that a hang
    # ends, is named and fails.
    timeout 60 "$@" env LD_PRELOAD="$tracer" TRACE_FILE="$raw" stdbuf -oL "$program" >"$work/out" ||
      { echo "$name: run $run ended with status $?" >&2; failed=1; continue; }
    cmp -s "$work/out" <(seq 1 "$HAND_OFF_ITEM_COUNT") || { echo "$name: run $run printed other lines" >&2; failed=1; }
    start=$(date +%s%N)
    verdict=$(bash model/check_trace.sh "$raw") || {
      echo "$name: run $run: $verdict" >&2
      mkdir -p build/trace && cp "$raw" "build/trace/rejected-$name-$run.raw"
      echo "  its trace: build/trace/rejected-$name-$run.raw" >&2
      failed=1
    }
    end=$(date +%s%N)
    echo $(((end - start) / 1000000)) >>"$work/$name.times"
    od -An -tu4 -j192 -N4 "$raw" | tr -d ' ' >>"$work/$name.sizes"
    [ $((run % 100)) -ne 0 ] || echo "  $name: $run of $runs runs checked"
  done
  jq -rn -L bench --arg name "$name" --rawfile times "$work/$name.times" --rawfile sizes "$work/$name.sizes" \
    'include "stats"; [$times | splits("\n") | select(. != "") | tonumber] as $t
    | [$sizes | splits("\n") | select(. != "") | tonumber] as $s
    | "\($name): \($t | length) runs checked, check \($t | median) ms median, \($t | max) ms max; largest trace \($s | max) calls"'
}

mode pinned taskset --cpu-list 0
mode free
stress-ng --cpu 15 --quiet &
hog=$!
mode stress-ng
kill "$hog"
wait "$hog" 2>/dev/null || true
hog=
mode two_cpus taskset --cpu-list 0,1
exit "$failed"
