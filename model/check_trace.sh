#!/usr/bin/env bash
# Checks that one traced run of the program (a trace of make trace's tracer,
# preload/tracer.c) is a behaviour of the model: that some path of
# hand_off.pml, with its marks switched on (trace_marks.pml), takes every
# event of the trace as the step it marks, and ends where the trace ends.
#
# usage: check_trace.sh [--mutant MUTANT] TRACE
#   --mutant MUTANT   the model built with -DMUTANT (check.sh lists them)
#
# TRACE is the raw trace that the tracer wrote (TRACE_FILE), read by the
# reader that trace_json reads it with (preload/trace_read.h): a file the
# tracer cannot have written is refused there, status 2, with a line saying
# what, before any verdict on the program. The order it holds the trace
# to: each thread's calls in the order it made them; across threads, an
# event that ended before another began comes before it (a yield ends, for
# this, where main's next call begins: the tracer reads the slot after the
# yield's return is timed, and main may be preempted in between). Nothing more:
# calls that overlap may be taken in either order, as on one CPU, where the
# worker runs inside main's unlock. Each value the tracer read is held to
# the model's at that step: the slot where the thread holds the lock, and
# after each of main's yields (a relaxed load, as its poll's: the model's
# slot, or main's own last item read stale where the slot is already
# empty, never once main has read it empty), and each line's text, the
# item the model's worker writes. Wake-ups without a notify are bounded in
# the model (SPURIOUS) for its liveness check; here the bound is the
# trace's number of wait returns, since each wake-up of the model ends in
# one, so a real run that woke by itself more often is not rejected for it.
#
# A run that left a call open (killed, or hung and ended, or exited while
# the worker ran on) is no behaviour of the model, whose end has main's
# join returned: its verdict names where each thread stopped, and the
# model's step there, held up or not. One that did not exit, with every
# call returned, its join too, is a behaviour of the model, and its verdict
# says that it did not exit. A trace that is full (the run made more calls
# than it holds, and the tracer stopped it) is said so, with where each
# thread was; where some path of the model follows every call that
# returned, the calls traced are a behaviour of the model and the rest was
# not seen: never a verdict on the program.
#
# Prints one line, and exits with:
#   0  "TRACE: this run is a behaviour of the model (...)", or, for a full
#      trace, "TRACE: the calls traced are a behaviour of the model (...)"
#   1  "TRACE: rejected at event N of the trace, THREAD's EVENT, item K, at
#      T us: ..."  the first event, by the time it began, that no path of
#      the model follows (N is its record in the raw trace: the JSON's
#      args.record), and what the model's thread does there instead; or
#      "TRACE: rejected at the end of the trace: ...", where each thread's
#      track stops and what the model's does next
#   2  misuse, "TRACE: not checked, the tracer cannot have written it:
#      ...", or a check that could not be made (a search cut short)
#
# The verifier is compiled once for each model variant and kept, by the hash
# of its sources, spin and the compiler, in $TMPDIR/hand_off-check-trace-UID
# (/tmp without TMPDIR); the trace is read at run time (TRACE_RAW).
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
# shellcheck source=items.sh
. "$here/items.sh"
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
items=$(model_items) || exit 2
bash "$here/../setup/need.sh" spin || exit 2
# cc is the list's to name; a compiler that CC names instead, the caller's.
cc=${CC:-cc}
if [ -z "${CC:-}" ]; then
  bash "$here/../setup/need.sh" cc || exit 2
else
  command -v "$cc" >/dev/null || { echo "$0: CC is '$cc', which is not on PATH" >&2; exit 2; }
fi

# The verifier: a safety search with no partial-order reduction (the marks'
# embedded C is opaque to it) and without the model's never claim. Built
# once and kept, it is optimized: a trace of a million calls is searched
# in seconds, a second a compile costs once.
preload=$here/../preload
key=$( (cat "$model" "$here/trace_marks.pml" "$here/trace_follow.h" "$preload"/trace_{read,records}.h
  echo "$mutant $items"; spin -V; "$cc" --version) |
  sha256sum | cut -c1-16)
cache=${TMPDIR:-/tmp}/hand_off-check-trace-$(id -u)
pan=$cache/${mutant:-model}-$items-$key/pan
if [ ! -x "$pan" ]; then
  mkdir -p "$cache"
  build=$(mktemp -d "$cache/build.XXXXXX")
  trap 'rm -rf "$build"' EXIT
  # Warnings on: the code of ours in full, alone; spin's own pan.c but for
  # the kinds of warning its generated code gives.
  if ! (cd "$build" && spin -DTRACE_MARKS -DITEMS="$items" ${mutant:+"-D$mutant"} -a "$model" >spin.log 2>&1 &&
    "$cc" -Wall -Wextra -Werror -Wno-unused-function -fsyntax-only -I"$preload" -x c \
      "$here/trace_follow.h" >cc.log 2>&1 &&
    "$cc" -O2 -DSAFETY -DNOREDUCE -DNOCLAIM -DMEMLIM=4096 -Wall -Wextra -Werror \
      -Wno-implicit-fallthrough -Wno-sign-compare -Wno-format -Wno-unused-parameter \
      -Wno-unused-variable -Wno-unused-but-set-variable -Wno-uninitialized -Wno-restrict \
      -Wno-unknown-warning-option \
      -I"$here" -I"$preload" -o pan pan.c >>cc.log 2>&1); then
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
# The search's size, from the calls claimed, the 32 bits at byte 192 of the
# header (trace_records.h), at most the trace's capacity (only the size:
# the file is judged by the verifier's reader). Its depth: the model's
# steps for each call, some 6 for an event and a wait two events, at most;
# its hash table (-w, 2^w slots) some 8 for each call.
claimed=$(od -An -tu4 -j192 -N4 "$trace" 2>/dev/null || true)
claimed=${claimed// /}
calls=${claimed:-0}
[ "$calls" -le $((1 << 20)) ] || calls=$((1 << 20))
depth=$((16 * calls + 1000))
hash=18
while [ "$hash" -lt 24 ] && [ $((1 << hash)) -lt $((8 * calls)) ]; do hash=$((hash + 1)); done
# -A, -E: the model's own assertions and end states are check.sh's to
# judge; here a path that fails one, or stops, only follows the trace no
# further. -n: no list of unreached code. The hash table is chained where
# its slots fill.
TRACE_RAW=$trace "$pan" -A -E -n -m"$depth" -w"$hash" >"$work/pan.log" 2>&1 || true
verdict=$(sed -n 's/^trace: //p' "$work/pan.log")
if grep -qE '^pan:[0-9]|max search depth too small|out of memory' "$work/pan.log" ||
  [ -z "$verdict" ] || [ "$(wc -l <<<"$verdict")" -ne 1 ]; then
  echo "$trace: cannot be checked: the search did not end as it must:" >&2
  cat "$work/pan.log" >&2
  exit 2
fi
echo "$trace: $verdict"
case $verdict in
  "this run is a behaviour of the model"* | "the calls traced are a behaviour of the model"*) exit 0 ;;
  rejected*) exit 1 ;;
  *) exit 2 ;;
esac
