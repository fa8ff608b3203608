#!/usr/bin/env bash
# Checks that one traced run of the program (a trace of make trace's tracer,
# preload/tracer.c) is a behaviour of the model: that some path of
# hand_off.pml, with its marks switched on (trace_marks.pml), takes every
# event of the trace as the step it marks, and ends where the trace ends.
#
# usage: check_trace.sh [--mutant MUTANT] TRACE
#   --mutant MUTANT   the model built with -DMUTANT (check.sh lists them)
#
# The order it holds the trace to: each thread's events in the order of
# their start on the trace's clock (CLOCK_MONOTONIC, taken to agree across
# CPUs); across threads, an event that ended before another began comes
# before it. Nothing more: calls that overlap may be taken in either order,
# as on one CPU, where the worker runs inside main's unlock. Each event's
# item, the tracer's count, must be the model's: main's k-th item, or the
# worker's k-th pass; and so must the values the tracer read: the slot
# where the thread holds the lock (main's yields, which read it without,
# may see main's own last item or the 0 after it), and each line's text,
# the item the model's worker writes. Wake-ups without a notify are bounded
# in the model (SPURIOUS) for its liveness check; here the bound is the
# trace's number of wait returns, since each wake-up of the model ends in
# one, so a real run that woke by itself more often is not rejected for it.
# Before the model, the trace is held to what every run shows
# (trace_follow.h lists it): each thread's calls one after another, the
# worker's within its life, the spans drawn as the calls bound them, the
# run's own pid and CPUs.
#
# A run that left a call open ("B": killed, or hung and ended, or exited
# while the worker ran on) is no behaviour of the model, whose end has
# main's join returned: its verdict names where each thread stopped, and
# the model's step there, held up or not. One that did not exit
# (otherData.exited false), with every call returned, its join too, is a
# behaviour of the model, and its verdict says that it did not exit.
#
# Prints one line, and exits with:
#   0  "TRACE: this run is a behaviour of the model (...)"
#   1  "TRACE: rejected at event N of the trace, THREAD's EVENT, item K, at
#      T us: ..."  the first event, by the time it began, that no run shows,
#      or else that no path of the model follows (N is its index in
#      traceEvents: jq '.traceEvents[N]'), and what the model's thread does
#      there instead; or "TRACE: rejected at the end of the trace: ...",
#      where each thread's track stops and what the model's does next
#   2  misuse, a file that is not a trace of the tracer's (an empty one
#      included), or a check that could not be made (a search cut short)
#
# The verifier is compiled once for each model variant and kept, by the hash
# of its sources, spin and the compiler, in $TMPDIR/hand_off-check-trace-UID
# (/tmp without TMPDIR); the trace is read at run time (TRACE_EVENTS).
set -Eeuo pipefail
# Whatever fails unforeseen is a check not made, never a rejection.
trap 'echo "$0: line $LINENO failed: the trace was not checked" >&2; exit 2' ERR
# Cut short by a Ctrl-C or a timeout, it exits through its EXIT trap, which
# takes its temporary folders with it.
trap 'exit 130' INT
trap 'exit 143' TERM
here=$(cd "$(dirname "$0")" && pwd)
model=$here/hand_off.pml
# shellcheck source=mutants.sh
. "$here/mutants.sh"
usage() {
  echo "usage: $0 [--mutant MUTANT] TRACE" >&2
  echo "  MUTANT: one of the model's: $(model_mutants "$model" | tr '\n' ' ')" >&2
  [ $# -eq 0 ] || echo "$0: $*" >&2
  exit 2
}
mutant=
if [ "${1:-}" = --mutant ]; then
  [ $# -ge 2 ] || usage
  mutant=$2
  shift 2
  model_mutants "$model" | grep -qx -e "$mutant" || usage "no mutant '$mutant' in the model"
fi
[ $# -eq 1 ] || usage
trace=$1
[[ -f $trace && -r $trace ]] || usage "no trace at '$trace'"
bash "$here/../setup/need.sh" spin jq || exit 2
# cc is the list's to name; a compiler that CC names instead, the caller's.
cc=${CC:-cc}
if [ -z "${CC:-}" ]; then
  bash "$here/../setup/need.sh" cc || exit 2
else
  command -v "$cc" >/dev/null || { echo "$0: CC is '$cc', which is not on PATH" >&2; exit 2; }
fi

# The verifier: a safety search with no partial-order reduction (the marks'
# embedded C is opaque to it) and without the model's never claim. Even a
# trace of thousands of events is searched in a blink: a quick compile wins.
key=$( (cat "$model" "$here/trace_marks.pml" "$here/trace_follow.h"; echo "$mutant"; spin -V; "$cc" --version) |
  sha256sum | cut -c1-16)
cache=${TMPDIR:-/tmp}/hand_off-check-trace-$(id -u)
pan=$cache/${mutant:-model}-$key/pan
if [ ! -x "$pan" ]; then
  mkdir -p "$cache"
  build=$(mktemp -d "$cache/build.XXXXXX")
  trap 'rm -rf "$build"' EXIT
  if ! (cd "$build" && spin -DTRACE_MARKS ${mutant:+"-D$mutant"} -a "$model" >spin.log 2>&1 &&
    "$cc" -O0 -DSAFETY -DNOREDUCE -DNOCLAIM -DMEMLIM=4096 -I"$here" -o pan pan.c >cc.log 2>&1); then
    echo "$trace: cannot be checked: the verifier did not build:" >&2
    cat "$build"/*.log >&2
    rm -rf "$build"
    exit 2
  fi
  # Another check may have built the same one meanwhile: either will do.
  mkdir -p "$(dirname "$pan")"
  mv "$build/pan" "$pan.$$" && mv -f "$pan.$$" "$pan"
  rm -rf "$build"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! jq -n -r -f "$here/trace_events.jq" "$trace" >"$work/events" 2>"$work/jq.log"; then
  echo "$trace: not a trace of the tracer's: $(sed -E 's/^jq: error( \(at [^)]*\))?: //' "$work/jq.log" | head -1)"
  exit 2
fi
events=$(wc -l <"$work/events")
# The depth a path needs: a few steps of the model for each event, at most.
depth=$((10 * events + 1000))
# -A, -E: the model's own assertions and end states are check.sh's to
# judge; here a path that fails one, or stops, only follows the trace no
# further. -n: no list of unreached code. -w20: a hash table of 2^20 slots
# (8 MB), chained where they fill.
TRACE_EVENTS=$work/events "$pan" -A -E -n -m"$depth" -w20 >"$work/pan.log" 2>&1 || true
verdict=$(sed -n 's/^trace: //p' "$work/pan.log")
if grep -qE '^pan:[0-9]|max search depth too small|out of memory' "$work/pan.log" ||
  [ -z "$verdict" ] || [ "$(wc -l <<<"$verdict")" -ne 1 ]; then
  echo "$trace: cannot be checked: the search did not end as it must:" >&2
  cat "$work/pan.log" >&2
  exit 2
fi
echo "$trace: $verdict"
case $verdict in
  "this run is a behaviour of the model"*) exit 0 ;;
  rejected*) exit 1 ;;
  *) exit 2 ;;
esac
