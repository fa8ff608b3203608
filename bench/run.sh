#!/usr/bin/env bash
# Builds the program and the benchmark as shipped (optimised, static), then
# prints each figure with its spread (min, median, max) over its rounds or
# repetitions: a whole run's cost against `seq 1 N` and the floor (a static
# C program printing the same lines, with no thread), and the cost per item
# of the program's hand-off against two other slots; each goal judged by the
# median, "within noise" when the spread reaches across it. It ends with the
# goals, their count, and what the status means: 0 when every figure was
# measured, met or not (a benchmark states figures; a test passes or fails);
# 1 when a step failed or a median is out of the range that a sound run's
# falls in (ranges.jq); 2 on misuse; 130 or 143 when stopped by SIGINT or
# SIGTERM. It writes, in build/bench, figures.json (every figure, spread,
# goal and verdict; date, machine, compiler), hand_off_bench.json and the
# plot per_item.svg. It needs setup/packages.txt's bench row (make bench).
usage() {
  printf '%s\n' "usage: bench/run.sh, with each of these in the environment a positive integer:" \
    "  ROUNDS (10) of wall time; RUNS (300) of each command a round, a multiple of 10;" \
    "  REPETITIONS (5) of each per-item case" "bench: status 2: misuse; nothing was run" >&2
  exit 2
}
set -euo pipefail
# One locale, whatever the caller's, built into every glibc: seq's start-up
# costs half the instructions in C that it does in C.UTF-8.
export LC_ALL=C.UTF-8
rounds=${ROUNDS:-10} runs=${RUNS:-300} repetitions=${REPETITIONS:-5}
# Each a positive integer, RUNS in tens: it ends in 0.
[[ $# -eq 0 && "$rounds $runs $repetitions" =~ ^[1-9][0-9]*\ [1-9][0-9]*0\ [1-9][0-9]*$ ]] || usage

# The last line says what the status means, whatever the way out.
finish() {
  local status=$?
  rm -rf "$work"
  case $status in
    0) echo "bench: status 0: every figure was measured; a goal not met is a figure, not a failure" ;;
    130 | 143) echo "bench: status $status: stopped by SIG$(kill -l $((status - 128))) before its end" >&2 ;;
    *) echo "bench: status 1: a step failed, or a figure is out of its sound range: see above" >&2 && exit 1 ;;
  esac
}
work=$(mktemp -d)
trap finish EXIT
trap 'exit 130' INT && trap 'exit 143' TERM
cd "$(dirname "$0")/.."
bash setup/need.sh hyperfine valgrind jq gnuplot taskset stdbuf
tree=build/bench seq=$(command -v seq)
program=$tree/hand_off floor=$tree/print_floor bench=$tree/hand_off_bench figures=$tree/figures.json

# stage STEP [DETAIL...]: the line that names a stage as it starts, then each DETAIL.
stage() { echo "bench: $1" && shift && { [ $# -eq 0 ] || printf '  %s\n' "$@"; }; }
# quiet COMMAND...: COMMAND's output kept back, and shown only if it fails.
quiet() { "$@" >"$work/log" 2>&1 || { cat "$work/log" >&2 && return 1; }; }
# wrap: lines folded at their last blank within 100 columns, each rest indented.
wrap() { fold -s -w 98 | sed 's/ *$//; 2,$s/^/  /'; }
# An awk function that writes a figure for the eye, to three digits or so.
number='function number(x, a) { a = x < 0 ? -x : x
  return sprintf(a >= 100 ? "%.0f" : a >= 10 ? "%.1f" : a >= 1 ? "%.2f" : "%.3f", x) }'

cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')
printf '%s\n' "make bench takes about 2 minutes (ROUNDS=$rounds, RUNS=$runs, REPETITIONS=$repetitions), longer" \
  "on a loaded machine; each stage says when it starts. Machine: $(nproc) CPUs, $cpu," \
  "Linux $(uname -r); load average $(cut -d' ' -f1-3 /proc/loadavg)" | wrap

stage "building the program, floor and benchmark" "(cmake --preset bench)"
quiet cmake --preset bench; quiet cmake --build --preset bench
compiler=$("$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$tree/CMakeCache.txt")" --version | head -n 1)
# The program's lines, 1 to item_count as the build read it, and the floor's
# the same, or it is no floor for them.
items=$(sed -n 's/^HAND_OFF_ITEM_COUNT:INTERNAL=//p' "$tree/CMakeCache.txt")
cmp -s <("$program") <("$seq" 1 "$items") || { echo "the program's output differs from seq's" >&2; exit 1; }
cmp -s <("$floor") <("$seq" 1 "$items") || { echo "the floor's output differs from seq's" >&2; exit 1; }
echo "  built with $compiler"

# Wall time in rounds, as the host's noise drifts, each ratio taken within a
# round, where the commands take turns, ten runs each at a time: a change of
# load reaches all three alike (one after another, it could fall on one, and
# the program less the floor come out negative). wall_time WHERE [LAUNCHER]:
# LAUNCHER runs hyperfine; $work/WHERE.json has each round's medians in us.
wall_time() {
  local where=$1 round turn commands=()
  shift
  for ((turn = 0; turn < runs / 10; turn++)); do commands+=("$program" "$seq 1 $items" "$floor"); done
  # Each command's first runs warm the caches, once, not at every turn.
  quiet "$@" hyperfine -N --warmup 50 --runs 2 "$program" "$seq 1 $items" "$floor"
  for ((round = 1; round <= rounds; round++)); do
    quiet "$@" hyperfine -N --warmup 0 --runs 10 --export-json "$work/$where.$round.json" "${commands[@]}"
    jq -c -L bench --args 'include "stats"; . as $round
      | [$ARGS.positional[] as $command | [$round.results[] | select(.command == $command) | .times[]]
         | median * 1e6]' "$program" "$seq 1 $items" "$floor" <"$work/$where.$round.json" |
      tee -a "$work/$where.json" | jq -r --arg round "$round/$rounds" \
      '"  round \($round): hand_off \(.[0] | round) us, seq \(.[1] | round) us, floor \(.[2] | round) us"'
  done
}
# On one CPU the worker's wake-ups are switches on that CPU, and the time is
# the program's own. On all CPUs the worker is woken on another, idle one, as
# the producer never sleeps, at a cost that is the machine's: no goal.
stage "whole run on one CPU, wall time: $rounds rounds of $runs runs of each, ten at a time in turn" \
  "(taskset --cpu-list 0 hyperfine -N; the median of each round)"
wall_time one_cpu taskset --cpu-list 0
stage "whole run on all $(nproc) CPUs, wall time, the same (hyperfine -N)"
wall_time all_cpus

# A run's count is exact, but the producer polls as long as that run's
# scheduling makes it: five runs of each, on one CPU, since free, a worker
# woken on a busy CPU leaves it polling longer (8% more at a load of 8).
instructions() { # instructions COMMAND...: the instructions of one run, all threads
  rm -f "$work/callgrind.out" # a run that valgrind fails leaves no count: not the last run's
  quiet taskset --cpu-list 0 valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" "$@" ||
    { echo "valgrind failed on $*" >&2 && return 1; }
  sed -n 's/^totals: //p' "$work/callgrind.out"
}
stage "whole run, instructions" "5 runs of each (taskset --cpu-list 0 valgrind --tool=callgrind)"
for run in 1 2 3 4 5; do
  # Each count in an assignment of its own, whose failure stops the run.
  program_count=$(instructions "$program")
  seq_count=$(instructions "$seq" 1 "$items")
  floor_count=$(instructions "$floor")
  echo "  run $run/5: hand_off, seq 1 $items, floor: [$program_count, $seq_count, $floor_count]"
  echo "[$program_count, $seq_count, $floor_count]" >>"$work/instructions.json"
done

stage "hand-off, cost per item: $repetitions repetitions of each case, a line as it ends" \
  "(hand_off_bench; wall time, the thread's start included)"
# The benchmark's JSON, line-buffered, read as it comes: each case's median
# (its one run, if one), each timed in wall time (UseRealTime, which names it
# ".../real_time"): its CPU time would leave out the waits and the other thread.
stdbuf -oL "$bench" --benchmark_repetitions="$repetitions" --benchmark_display_aggregates_only=true \
  --benchmark_format=json --benchmark_out="$tree/hand_off_bench.json" --benchmark_out_format=json |
  jq -nr -L bench --stream --unbuffered 'include "report";
    fromstream(2 | truncate_stream(inputs | select(.[0][0] == "benchmarks")))
    | select(.aggregate_name == "median" or .repetitions == 1)
    | if .run_name | endswith("/real_time") then . else error("\(.run_name): not timed in wall time") end
    | (.run_name | split("/")) + [per_item, .repetitions] | @tsv' |
  awk -F'\t' "$number"'{ printf "  %-8s %6d items: %7s us an item (median of %d)\n", $2, $3, number($5), $6
    fflush() }'

# figures.json: the date, machine and settings, and every figure (report.jq).
jq -n -L bench --slurpfile one_cpu "$work/one_cpu.json" --slurpfile all_cpus "$work/all_cpus.json" \
  --slurpfile instructions "$work/instructions.json" --slurpfile bench "$tree/hand_off_bench.json" \
  --arg date "$(date -u +%Y-%m-%dT%H:%M:%SZ)" --arg cpu "$cpu" --argjson cpus "$(nproc)" --arg kernel "$(uname -r)" \
  --arg os "$(sed -n 's/^PRETTY_NAME=//p' /etc/os-release | tr -d '"')" --arg load "$(cut -d' ' -f1-3 /proc/loadavg)" \
  --arg compiler "$compiler" --argjson rounds "$rounds" --argjson runs "$runs" --argjson repetitions "$repetitions" '
  include "report"; {date: $date, machine: {cpu: $cpu, cpus: $cpus, kernel: $kernel, os: $os, load_average_at_end: $load},
   compiler: $compiler, wall_time: {rounds: $rounds, runs_per_round: $runs}, instructions: {runs: 5},
   per_item: {repetitions: $repetitions}, figures: figures($one_cpu; $all_cpus; $instructions; $bench[0])}' >"$figures"
jq -e 'all(.figures[]; .median | numbers) and any(.figures[]; .name == "per_item.program_over_cond.100000")' \
  "$figures" >/dev/null || { echo "$figures lacks figures: see $tree/hand_off_bench.json" >&2; exit 1; }

stage "the figures (min, median, max)" "from $figures"
# aligned: lines NAME, MIN, MEDIAN, MAX[, TEXT] (TSV) in columns, TEXT below.
aligned() {
  awk -F'\t' "$number"'{ printf "  %-42s %9s %9s %9s\n", $1, number($2), number($3), number($4)
    if ($5 != "") printf "      %s\n", $5 }'
}
jq -r '.figures[] | ["\(.name) (\(.unit))", .min, .median, .max] | @tsv' "$figures" | aligned
# A median out of the range that a sound run's falls in is a figure that is
# not what its name says: the run fails.
unsound=$(jq -r -L bench 'include "ranges"; unsound | "  " + .' "$figures")
[ -z "$unsound" ] || { printf '%s\n' "bench: figures out of the range that a sound run's falls in (bench/ranges.jq):" \
  "$unsound" >&2 && exit 1; }

jq -r -L bench 'include "report"; per_item_rows' "$figures" >"$tree/per_item.dat"
gnuplot -e "data='$tree/per_item.dat'; output='$tree/per_item.svg'" \
  -e "$(jq -r -L bench 'include "report"; plot_settings' "$figures" | tr '\n' ' ')" bench/per_item.gp
echo "  plotted: $tree/per_item.svg"

# The verdicts last, where a reader of the run's end sees them, each below
# its figure; then their count, and finish's line on the status.
stage "the goals (min, median, max), each judged by its median"
jq -r '.figures[] | select(.goal) | [.name, .min, .median, .max, "\(.goal.relation) \(.goal.value): \(.verdict)"]
  | @tsv' "$figures" | aligned
jq -r -L bench 'include "report"; goals_met' "$figures" | wrap
