#!/usr/bin/env bash
# Traces one run of the program pinned to CPU 0, and runs free on every CPU
# until one has a wake-up on another CPU (at most 200, the last kept if none
# has), and draws each run kept as a timeline of its two threads; prints, for
# each, how long the worker took to wake up after each notify and how often
# main polled. The tracer (preload/tracer.c) is preloaded into the
# program linked dynamically, with stdout line-buffered so that each line
# leaves the process inside the call that writes it, and its raw trace is
# turned into JSON by trace_json (preload/trace_json.c). Each run traced, kept
# or not, is checked to be a behaviour of the model (model/check_trace.sh):
# one it rejects fails. The figures are figures.jq's, the data the picture
# draws timeline_data.jq's, and the picture timeline.gp's.
#
# usage: trace/run.sh   (make trace runs it; it builds build/dynamic first)
# Writes build/trace/one_cpu.json and all_cpus.json (Chrome trace-event JSON,
# for Perfetto's UI or chrome://tracing), one_cpu.svg and all_cpus.svg, and
# the raw traces they come from, one_cpu.raw and all_cpus.raw.
# Needs: jq, gnuplot, taskset and stdbuf; spin and a C compiler for the check:
# what setup/packages.txt lists for make trace, checked first.
set -euo pipefail
cd "$(dirname "$0")/.."
usage() {
  echo "usage: trace/run.sh   (no arguments; reads build/dynamic, writes build/trace)" >&2
  exit 2
}
[ $# -eq 0 ] || usage

program=build/dynamic/hand_off_dynamic
tracer=build/dynamic/preload/libtracer.so
converter=build/dynamic/trace_json
out=build/trace
# setup.sh names what is missing, with its Debian package, and stops.
INSTALL=no bash setup/setup.sh trace
cmake --preset dynamic
cmake --build --preset dynamic
# The program's lines, 1 to its item_count as the build read it, which the
# model's check takes too.
HAND_OFF_ITEM_COUNT=$(sed -n 's/^HAND_OFF_ITEM_COUNT:INTERNAL=//p' build/dynamic/CMakeCache.txt)
export HAND_OFF_ITEM_COUNT
mkdir -p "$out"
# What makes the worker's first line slow, seen in strace -f of a traced run.
first_line="The worker's first line is slow: its first write to stdout asks what stdout is (fstat, and ioctl for a device) and mallocs its buffer, that thread's first malloc, which maps it a heap of its own (mmap, mprotect, page faults)."
machine="$(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), Linux $(uname -r)"
# fit LINE: LINE in lines of 100 columns at most, those after the first
# indented.
fit() { fold -s -w 96 <<<"$1" | sed '2,$s/^/    /'; }
fit "machine: $machine"

# Where jq finds the figures (figures.jq, here) and the median they take
# (bench's stats.jq).
jq_modules=(-L bench -L trace)

# take NAME TRIES [LAUNCHER...]: runs traced, each checked to be a behaviour
# of the model, until one has a wake-up on another CPU or TRIES have run (1:
# the first is kept, whatever it shows); leaves the last in NAME.json, and
# sets try, moved and verdict for it.
take() {
  local name=$1 tries=$2
  shift 2
  local json=$out/$name.json raw=$out/$name.raw
  for ((try = 1; try <= tries; try++)); do
    "$@" env LD_PRELOAD="$tracer" TRACE_FILE="$raw" stdbuf -oL "$program" >"$out/$name.out"
    "$converter" "$raw" "$json" || { echo "$name: the trace could not be made into JSON" >&2; exit 1; }
    cmp -s "$out/$name.out" <(seq 1 "$HAND_OFF_ITEM_COUNT") || { echo "$name: the traced run printed other lines" >&2; exit 1; }
    verdict=$(bash model/check_trace.sh "$raw") || { echo "$verdict" >&2; exit 1; }
    moved=$(jq -r "${jq_modules[@]}" 'include "figures"; wakes | map(select(.moved)) | length' "$json")
    [ "$moved" -eq 0 ] || return 0
    # Some 9 s for 100 runs: a line after each 100, never a long silence.
    [ $((try % 100)) -ne 0 ] || [ "$try" -eq "$tries" ] ||
      echo "  $name: $try runs traced and checked, none yet with a wake-up on another CPU"
  done
  try=$tries
}

# trace NAME TRIES TITLE NOTE [LAUNCHER...]: the run take keeps, its figures,
# its picture; NOTE says, under the title, what the picture alone would not.
trace() {
  local name=$1 tries=$2 title=$3 note=$4 kind try moved verdict chosen=''
  shift 4
  local json=$out/$name.json raw=$out/$name.raw data=$out/$name
  take "$name" "$tries" "$@"
  if [ "$tries" -gt 1 ] && [ "$moved" -gt 0 ]; then
    chosen="A chosen run: the first with a wake-up on another CPU, run $try of at most $tries tried."
  elif [ "$tries" -gt 1 ]; then
    chosen="None of the $tries runs tried had a wake-up on another CPU: this, the last, shows none."
  fi
  local items woken median_us max_us yields per_item per_poll latencies summary
  IFS=$'\t' read -r items woken median_us max_us moved yields per_item per_poll latencies \
    < <(jq -r "${jq_modules[@]}" 'include "figures"; figures' "$json")
  mkdir -p "$data"
  for kind in hold wait poll yield write call thread items notify wake wake_moved latency latency_moved \
    cpu cpu_name range open end end_label; do
    jq -r "${jq_modules[@]}" --arg kind "$kind" -f trace/timeline_data.jq "$json" >"$data/$kind.dat"
  done
  summary="wake-up, notify to end of wait: median $median_us µs, max $max_us µs ($woken of $items items waited for; $moved woke on another CPU); polls: $yields yields for $items items, $per_item per item"
  fit "$title"
  [ -z "$chosen" ] || fit "  $chosen"
  fit "  $summary"
  fit "  wake-up per item waited for, item:µs: $latencies"
  fit "  yields in each poll, for items 1 to $((items - 1)): $per_poll"
  fit "  trace: $json; picture: $out/$name.svg"
  fit "  the model: ${verdict#"$raw: "}"
  draw "$data" "$out/$name.svg" "$title" "$summary" "${chosen:+$chosen }$note"
}

# draw DATA OUTPUT TITLE SUMMARY NOTE: gnuplot's enhanced text takes
# _ for a subscript, so it is escaped, and a quote is doubled in gnuplot's
# single-quoted strings; the texts hold no | of their own, and the long ones
# are folded into lines joined by |, which the picture breaks (a string on
# gnuplot's command line holds no newline).
draw() {
  local texts=("${@:3}") k
  texts=("${texts[@]//_/\\_}")
  texts=("${texts[@]//\'/\'\'}")
  for k in 1 2; do texts[k]=$(fold -s -w 140 <<<"${texts[k]}" | sed 's/ *$//' | paste -sd'|'); done
  # The load says how much else the machine had to run: a busy machine
  # keeps a thread that yields, or one just woken, off its CPU for long.
  gnuplot -e "data='$1'; output='$2'; heading='${texts[0]}'; summary='${texts[1]}'; note='${texts[2]}'; machine='$(date -u '+%Y-%m-%d %H:%M UTC'), $machine, load average $(cut -d' ' -f1 /proc/loadavg)'" \
    trace/timeline.gp
}

# The run on all CPUs is there to show a wake-up on another CPU, which the
# scheduler gives in some runs and not in others, more or less often with
# the load: the first of at most 200 runs that has one (some 20 s).
trace one_cpu 1 "hand_off, one run pinned to CPU 0 (taskset --cpu-list 0)" \
  "On one CPU a notify or unlock by main that wakes the worker switches to it inside the call: so main holds the lock, or sits in an unlock, while the worker runs; in the last unlock, while it ends. $first_line" \
  taskset --cpu-list 0
trace all_cpus 200 "hand_off, one run free on all $(nproc) CPUs" \
  "A wake-up on another CPU waits for that CPU to leave idle, while main polls. A long lock or unlock: a system call to wait for or wake the other thread, or a thread preempted. $first_line Near the end, main's track is empty from its last unlock to its join, whose first call the dynamic loader binds then; the join waits for the worker to end its thread, after its last unlock, and for main to be woken. CPU strips too short to name are in the trace."
