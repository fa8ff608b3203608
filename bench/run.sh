#!/usr/bin/env bash
# Builds the program and the benchmark as shipped (optimised, static), then
# prints the figures, each with its spread (min, median, max) over the rounds
# or repetitions that gave it: the cost of a whole run against `seq 1 10` and
# against the floor (a static C program printing the same lines, with no
# thread), and the cost per item of the program's hand-off against two other
# slots. A goal is judged by the median; when the spread reaches across it,
# the verdict says so. The figures come from each tool's JSON, the statistics
# from bench/stats.jq. The last lines give every goal with its verdict, and
# how many were met. The status is 0 when every figure was measured, met or
# not: a benchmark states figures, a test passes or fails. It is 1 when a
# step failed, or a figure's median is out of the range that a sound run's
# falls in (bench/ranges.jq), 2 on misuse; cut short by SIGINT (Ctrl-C) or
# SIGTERM, it says so in one line and exits with 130 or 143, leaving no
# process and no temporary folder.
#
# It also writes, in build/bench:
#   figures.json    every figure with its spread, goal and verdict, and the
#                   date, machine and compiler
#   hand_off_bench.json  the benchmark's own output, every repetition
#   per_item.dat, per_item.svg  the cost per item, and its plot (per_item.gp)
#
# Needs what setup/packages.txt lists for bench, which make bench installs.
usage() {
  echo "usage: bench/run.sh   (ROUNDS: wall-time rounds; RUNS: runs of each command a round," \
    "a multiple of 10; REPETITIONS: of each per-item case; each a positive integer)" >&2 && exit 2
}
set -euo pipefail
# One locale for every run, whatever the caller's: seq's start-up depends on
# it (in the C locale it costs half the instructions it does in a UTF-8 one,
# as a user's shell has), and so does the number format. Every glibc system
# has C.UTF-8 built in.
export LC_ALL=C.UTF-8
[ $# -eq 0 ] || usage
rounds=${ROUNDS:-10}
runs=${RUNS:-300}
repetitions=${REPETITIONS:-5}
for count in "$rounds" "$runs" "$repetitions"; do
  [[ $count =~ ^[1-9][0-9]*$ ]] || usage
done
((runs % 10 == 0)) || usage
cd "$(dirname "$0")/.."
# shellcheck source=../tools/cut_short.bash
source tools/cut_short.bash
cut_short_on_signals bench "no figures"
bash setup/need.sh hyperfine valgrind jq gnuplot taskset stdbuf || exit 1

tree=build/bench
program=$tree/hand_off
floor=$tree/print_floor
bench=$tree/hand_off_bench
figures=$tree/figures.json
seq=$(command -v seq)
# The last lines are out before the script ends; the folder goes first,
# whatever the pulse's status.
work='' pulse_pid=''
trap 'rm -rf "$work"; exec >&-; [ -z "$pulse_pid" ] || wait "$pulse_pid" 2>/dev/null || true' EXIT
work=$(mktemp -d)
# Everything this prints goes out through pulse.sh, which says which stage
# is still at work, and for how long, whenever nothing was printed for 15 s.
# It ignores SIGINT and SIGTERM, which a Ctrl-C or a timeout sends to every
# process of the run, so that it carries the line that says so.
cut_short_through next
exec > >(trap '' INT TERM; bash tools/pulse.sh bench)
pulse_pid=$!
cut_short_through "$pulse_pid"
# stage STEP [DETAIL...]: the line that names a stage, which the pulse names
# too, short enough for its line; each DETAIL on a line of its own below.
stage() {
  echo "bench: $1"
  at="at '$1'"
  shift
  [ $# -eq 0 ] || printf '  %s\n' "$@"
}

echo "make bench takes about 2 minutes (ROUNDS=$rounds, RUNS=$runs, REPETITIONS=$repetitions)," \
  "longer on a loaded machine;"
echo "each stage says when it starts, and after 15 s of silence that it is still at work."
cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')
echo "machine: $(nproc) CPUs, $cpu," | fold -s -w 100
echo "  Linux $(uname -r); load average $(cut -d' ' -f1-3 /proc/loadavg)"

stage "building the program, floor and benchmark" "(cmake --preset bench)"
{ cmake --preset bench && cmake --build --preset bench; } >"$work/build.log" 2>&1 ||
  { cat "$work/build.log" >&2; exit 1; }
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$tree/CMakeCache.txt")
compiler=$("$compiler" --version | head -n 1)
cmp -s <("$program") <("$seq" 1 10) || { echo "the program's output differs from seq's" >&2; exit 1; }
# The floor prints the same lines, or it is no floor for them.
cmp -s <("$floor") <("$seq" 1 10) || { echo "the floor's output differs from seq's" >&2; exit 1; }
echo "  built with $compiler"

# Wall time: the host's noise drifts, so the three commands are timed in
# rounds, and each ratio and difference is taken within a round. Within a
# round they take turns, ten runs each at a time, so that a change of load
# reaches all three alike: timed one after another, a round's load could
# fall on one command only, and then make the hand-off (the program less
# the floor) come out negative.
# usage: wall_time WHERE [LAUNCHER...]: LAUNCHER runs hyperfine, and so
# everything it times; $work/WHERE.json holds each round's medians, [hand_off,
# seq, floor] in us.
wall_time() {
  local where=$1 round turn commands=()
  shift
  for ((turn = 0; turn < runs / 10; turn++)); do commands+=("$program" "$seq 1 10" "$floor"); done
  # Each command's first runs warm the caches, once, not at every turn.
  "$@" hyperfine -N --warmup 50 --runs 2 "$program" "$seq 1 10" "$floor" >"$work/hyperfine.log" 2>&1 ||
    { cat "$work/hyperfine.log" >&2; exit 1; }
  for ((round = 1; round <= rounds; round++)); do
    "$@" hyperfine -N --warmup 0 --runs 10 --export-json "$work/$where.$round.json" \
      "${commands[@]}" >"$work/hyperfine.log" 2>&1 || { cat "$work/hyperfine.log" >&2; exit 1; }
    jq -c -L bench --args 'include "stats"; . as $round
      | [$ARGS.positional[] as $command | [$round.results[] | select(.command == $command) | .times[]]
         | median * 1e6]' "$program" "$seq 1 10" "$floor" <"$work/$where.$round.json" |
      tee -a "$work/$where.json" | jq -r --arg round "$round/$rounds" \
      '"  round \($round): hand_off \(.[0] | round) us, seq \(.[1] | round) us, floor \(.[2] | round) us"'
  done
}
# On one CPU (hyperfine, and so everything it runs, pinned) the worker's
# wake-ups are switches on that CPU, and the time is the program's own.
stage "whole run on one CPU, wall time" "$rounds rounds of $runs runs of each, ten at a time in turn" \
  "(taskset --cpu-list 0 hyperfine -N; the median of each round)"
wall_time one_cpu taskset --cpu-list 0
# On all CPUs the worker is woken on another, idle CPU, because the producer
# never sleeps; each such wake-up costs what this machine makes it cost, so
# that figure has no goal.
stage "whole run on all $(nproc) CPUs, wall time" \
  "$rounds rounds of $runs runs of each, ten at a time in turn (hyperfine -N)"
wall_time all_cpus

# The count is exact for one run, but the producer's poll takes as many passes
# as the scheduling of that run gives it: five runs of each, alternating. On
# one CPU, as the wall time: free, a worker woken on a CPU that other work
# keeps busy leaves the producer polling longer, so the load would move the
# count (by 8% in two runs of eight at a load of 8 here).
# A run that valgrind fails has no count: the file of the run before is
# gone, so that its count cannot pass for this one's.
instructions() { # instructions COMMAND...: the instructions of one run, all threads
  rm -f "$work/callgrind.out"
  taskset --cpu-list 0 valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" "$@" \
    >"$work/valgrind.log" 2>&1 || { echo "valgrind failed on $*:" >&2; cat "$work/valgrind.log" >&2; return 1; }
  sed -n 's/^totals: //p' "$work/callgrind.out"
}
stage "whole run, instructions" "5 runs of each (taskset --cpu-list 0 valgrind --tool=callgrind)"
for run in 1 2 3 4 5; do
  # Each count in an assignment of its own, whose failure stops the run.
  program_count=$(instructions "$program")
  seq_count=$(instructions "$seq" 1 10)
  floor_count=$(instructions "$floor")
  echo "[$program_count, $seq_count, $floor_count]" |
    tee -a "$work/instructions.json" | sed "s|^|  run $run/5: hand_off, seq 1 10, floor: |"
done

stage "hand-off, cost per item" \
  "$repetitions repetitions of each case (hand_off_bench, real time, thread start included);" \
  "a warning that the library was built as DEBUG is about Debian's build of it:" \
  "the code timed is optimised"
# Line-buffered, so that each case's lines come as it ends, not in a burst.
stdbuf -oL "$bench" --benchmark_repetitions="$repetitions" --benchmark_display_aggregates_only=true \
  --benchmark_color=false --benchmark_out="$tree/hand_off_bench.json" --benchmark_out_format=json

# Each case timed in wall time (UseRealTime, which names it ".../real_time"):
# its CPU time would leave out the waits and the other thread.
jq -e '[.benchmarks[] | select(.run_type == "iteration")] | length > 0 and all(.[]; .name | endswith("/real_time"))' \
  "$tree/hand_off_bench.json" >/dev/null ||
  { echo "$tree/hand_off_bench.json: not every case was timed in wall time (UseRealTime)" >&2; exit 1; }

# figures.json: the date, machine and settings, and every figure: a whole
# run's three commands, [hand_off, seq, floor] a round or run each; and each
# repetition's cost per item, in us, the ratio taken within a repetition,
# program's against cond's.
date=$(date -u +%Y-%m-%dT%H:%M:%SZ)
jq -n -L bench --slurpfile one_cpu "$work/one_cpu.json" --slurpfile all_cpus "$work/all_cpus.json" \
  --slurpfile instructions "$work/instructions.json" --slurpfile bench "$tree/hand_off_bench.json" \
  --arg date "$date" --arg cpu "$cpu" --argjson cpus "$(nproc)" --arg kernel "$(uname -r)" \
  --arg os "$(sed -n 's/^PRETTY_NAME=//p' /etc/os-release | tr -d '"')" \
  --arg load "$(cut -d' ' -f1-3 /proc/loadavg)" --arg compiler "$compiler" \
  --argjson rounds "$rounds" --argjson runs "$runs" --argjson repetitions "$repetitions" '
  include "stats";
  def whole_run($at; $unit; $suffix; $goal):
    figure("\($at).hand_off\($suffix)"; $unit; map(.[0]); null),
    figure("\($at).seq\($suffix)"; $unit; map(.[1]); null),
    figure("\($at).floor\($suffix)"; $unit; map(.[2]); null),
    figure("\($at).hand_off_over_seq"; "ratio"; map(.[0] / .[1]); $goal),
    figure("\($at).hand_off_over_floor"; "ratio"; map(.[0] / .[2]); null);
  def wall($at; $goal): whole_run($at; "us"; "_us"; $goal), figure("\($at).hand_off_minus_floor_us"; "us"; map(.[0] - .[2]); null);
  def scale: {ns: 1e-3, us: 1, ms: 1e3, s: 1e6}[.];
  [$bench[0].benchmarks[] | select(.run_type == "iteration") | (.name | split("/")) as $name
   | {slot: $name[1], items: ($name[2] | tonumber), repetition: .repetition_index,
      us: (.real_time * (.time_unit | scale) / ($name[2] | tonumber))}] as $repetition_runs
  | {date: $date,
     machine: {cpu: $cpu, cpus: $cpus, kernel: $kernel, os: $os, load_average_at_end: $load},
     compiler: $compiler, wall_time: {rounds: $rounds, runs_per_round: $runs}, instructions: {runs: 5},
     per_item: {repetitions: $repetitions},
     figures: [($one_cpu | wall("one_cpu"; "under 0.85")), ($all_cpus | wall("all_cpus"; null)),
       ($instructions | whole_run("instructions"; "count"; ""; "at most 0.40")),
       ($repetition_runs | group_by([.slot, .items])[] | figure("per_item.\(.[0].slot).\(.[0].items)"; "us"; map(.us); null)),
       ($repetition_runs | group_by(.items)[] | figure("per_item.program_over_cond.\(.[0].items)"; "ratio";
          [group_by(.repetition)[] | map({key: .slot, value: .us}) | from_entries | .program / .cond];
          if .[0].items == 100000 then "at most 0.25" else null end))]}' >"$figures"
jq -e 'all(.figures[]; .median | numbers) and any(.figures[]; .name == "per_item.program_over_cond.100000")' \
  "$figures" >/dev/null || { echo "$figures lacks figures: see $tree/hand_off_bench.json" >&2; exit 1; }

stage "the figures (min, median, max)" "from $figures"
# aligned: prints each line NAME, MIN, MEDIAN, MAX[, TEXT] (tab-separated) in
# columns, TEXT on a line of its own below.
aligned() {
  awk -F'\t' 'function number(x, a) { a = x < 0 ? -x : x
      return sprintf(a >= 100 ? "%.0f" : a >= 10 ? "%.1f" : a >= 1 ? "%.2f" : "%.3f", x) }
    { printf "  %-42s %9s %9s %9s\n", $1, number($2), number($3), number($4)
      if ($5 != "") printf "      %s\n", $5 }'
}
jq -r '.figures[] | ["\(.name) (\(.unit))", .min, .median, .max] | @tsv' "$figures" | aligned
# Each median in the range that a sound run's falls in (ranges.jq): one out
# of it is a figure that is not what its name says, and the run fails.
unsound=$(jq -r -L bench 'include "ranges"; unsound' "$figures")
if [ -n "$unsound" ]; then
  echo "bench: figures that are not what their names say (their ranges: bench/ranges.jq):" >&2
  mapfile -t unsound <<<"$unsound"
  printf '  %s\n' "${unsound[@]}" >&2
  exit 1
fi

# Columns: items, then median, min and max for program, cond and spin.
jq -r '[.figures[] | (.name | split(".")) as $n | select($n[0] == "per_item" and $n[1] != "program_over_cond")
  | {slot: $n[1], items: ($n[2] | tonumber)} + .] | group_by(.items)[] | map({key: .slot, value: .}) | from_entries
  | [.program.items, (.program, .cond, .spin | .median, .min, .max)] | @tsv' "$figures" >"$tree/per_item.dat"
gnuplot -e "data='$tree/per_item.dat'; output='$tree/per_item.svg'" \
  -e "subtitle='${date%%T*}, $(nproc) CPUs ($cpu); the median of $repetitions repetitions, bars from min to max'" \
  -e "load='$(jq -r .machine.load_average_at_end "$figures")'" \
  -e "$(jq -r '.figures[] | select(.goal and (.name | startswith("per_item.program_over_cond.")))
    | "goal_items = \(.name | split(".")[2]); goal_ratio = \(.goal.value); goal_text = \"\(.goal.relation)\";
       ratio = \(.median); verdict = \"\(.verdict)\""' "$figures" | tr '\n' ' ')" \
  bench/per_item.gp
echo "  plotted: $tree/per_item.svg"

# The verdicts last, where a reader of the run's end sees them, each below
# its figure.
stage "the goals (min, median, max), each judged by its median"
jq -r '.figures[] | select(.goal) | [.name, .min, .median, .max,
  "\(.goal.relation) \(.goal.value): \(.verdict)"] | @tsv' "$figures" | aligned
jq -r '[.figures[] | select(.goal)] | map(select(.verdict | startswith("met"))) as $met
  | ($met | map(select(.verdict | endswith("within noise"))) | length) as $noisy
  | "bench: \($met | length) of \(length) goals met"
    + if $noisy > 0 then " (\($noisy) within noise)" else "" end
    + if ($met | length) < length then "; NOT MET: " + (map(select(.verdict | startswith("NOT MET")) | .name)
      | join(", ")) else "" end' "$figures" | fold -s -w 100
