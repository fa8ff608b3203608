#!/usr/bin/env bash
# Builds the program and the benchmark as shipped (optimised, static), then
# prints the figures, each with its spread (min, median, max) over the rounds
# or repetitions that gave it: the cost of a whole run against `seq 1 10` and
# against the floor (a static C program printing the same lines, with no
# thread), and the cost per item of the program's hand-off against two other
# slots. A goal is judged by the median; when the spread reaches across it,
# the verdict says so.
#
# It also writes, in build/bench:
#   figures.json    every figure with its spread, goal and verdict, and the
#                   date, machine and compiler
#   hand_off_bench.json  the benchmark's own output, every repetition
#   per_item.dat, per_item.svg  the cost per item, and its plot (per_item.gp)
#
# Needs: hyperfine, valgrind, jq, gnuplot, libbenchmark-dev.
usage() {
  echo "usage: bench/run.sh   (ROUNDS, RUNS: wall-time rounds and runs per round;" \
    "REPETITIONS: of each per-item case; each a positive integer)" >&2
  exit 2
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
cd "$(dirname "$0")/.."

for tool in hyperfine valgrind jq gnuplot; do
  command -v "$tool" >/dev/null || {
    package=$tool
    [ "$tool" != gnuplot ] || package=gnuplot-nox
    echo "$tool is not installed (Debian package: $package)" >&2
    exit 1
  }
done

tree=build/bench
program=$tree/hand_off
floor=$tree/print_floor
bench=$tree/hand_off_bench
figures=$tree/figures.json
seq=$(command -v seq)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# name, unit, min, median, max, goal ("under 0.85", "at most 0.40" or "-"),
# verdict ("-" for none), tab-separated: figures.json is made from these.
: >"$work/figures.tsv"

start=$SECONDS
stage() { printf '[%4d s] %s\n' $((SECONDS - start)) "$*"; }

# spread VALUE...: "min median max" of the values.
spread() {
  printf '%s\n' "$@" | sort -g |
    awk '{ v[NR] = $1 } END { print v[1], NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2, v[NR] }'
}

# verdict GOAL MIN MEDIAN MAX: GOAL is "under X" or "at most X". The median
# decides; a spread with one end on each side of the goal is within noise.
verdict() {
  awk -v goal="$1" -v lo="$2" -v median="$3" -v hi="$4" '
    function ok(x) { return goal ~ /^under / ? x < bound : x <= bound }
    BEGIN {
      bound = goal; sub(/^(under|at most) /, "", bound); bound += 0
      v = ok(median) ? "met" : "NOT MET"
      if (ok(lo) != ok(hi)) v = v " by the median, within noise"
      print v
    }'
}

# figure LABEL NAME UNIT FORMAT GOAL VALUE...: prints one row of a table,
# LABEL then min, median and max in FORMAT (a printf conversion), and the goal
# and verdict if GOAL is not -; and records it under NAME for figures.json.
figure() {
  local label=$1 name=$2 unit=$3 format=$4 goal=$5 lo median hi judged=-
  shift 5
  read -r lo median hi < <(spread "$@")
  printf "  %-18s $format $format $format" "$label" "$lo" "$median" "$hi"
  if [ "$goal" != - ]; then
    judged=$(verdict "$goal" "$lo" "$median" "$hi")
    printf '   goal: %s: %s' "$goal" "$judged"
  fi
  echo
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$unit" "$lo" "$median" "$hi" "$goal" "$judged" \
    >>"$work/figures.tsv"
}
heading() { printf "  %-18s %9s %9s %9s\n" "" min median max; }

echo "make bench takes about 2 minutes (ROUNDS=$rounds, RUNS=$runs, REPETITIONS=$repetitions)," \
  "longer on a loaded machine; each stage says when it starts and ends."
cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')
echo "machine: $(nproc) CPUs, $cpu, Linux $(uname -r); load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo

stage "building the program, the floor and the benchmark (cmake --preset bench)"
{ cmake --preset bench && cmake --build --preset bench; } >"$work/build.log" 2>&1 ||
  { cat "$work/build.log" >&2; exit 1; }
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$tree/CMakeCache.txt")
compiler=$("$compiler" --version | head -n 1)
cmp -s <("$program") <("$seq" 1 10) || { echo "the program's output differs from seq's" >&2; exit 1; }
stage "built with $compiler"
echo

# Wall time: the host's noise drifts, so the three commands are timed in
# alternating rounds, and each ratio is taken within a round.
# usage: wall_time WHERE GOAL [LAUNCHER...]: WHERE names the figures, GOAL is
# the bound on hand_off / seq, or - for none; LAUNCHER runs hyperfine, and so
# everything it times.
wall_time() {
  local where=$1 goal=$2 round
  local -a p=() s=() f=() ps=() pf=() gap=()
  shift 2
  for ((round = 1; round <= rounds; round++)); do
    "$@" hyperfine -N --warmup 50 --runs "$runs" --export-csv "$work/round.csv" \
      "$program" "$seq 1 10" "$floor" >"$work/hyperfine.log" 2>&1 ||
      { cat "$work/hyperfine.log" >&2; exit 1; }
    # Columns: command,mean,stddev,median,...; rows in the order given, in s.
    read -r 'p[round]' 's[round]' 'f[round]' < <(awk -F, 'NR > 1 { printf "%.1f ", $4 * 1e6 } END { print "" }' "$work/round.csv")
    ps[round]=$(awk -v p="${p[round]}" -v s="${s[round]}" 'BEGIN { print p / s }')
    pf[round]=$(awk -v p="${p[round]}" -v f="${f[round]}" 'BEGIN { print p / f }')
    gap[round]=$(awk -v p="${p[round]}" -v f="${f[round]}" 'BEGIN { print p - f }')
    printf '  round %d/%d: hand_off %.0f us, seq 1 10 %.0f us, floor %.0f us: hand_off / seq %.2f\n' \
      "$round" "$rounds" "${p[round]}" "${s[round]}" "${f[round]}" "${ps[round]}"
  done
  heading
  figure "hand_off (us)" "$where.hand_off_us" us %9.0f - "${p[@]}"
  figure "seq 1 10 (us)" "$where.seq_us" us %9.0f - "${s[@]}"
  figure "floor (us)" "$where.floor_us" us %9.0f - "${f[@]}"
  figure "hand_off / seq" "$where.hand_off_over_seq" ratio %9.2f "$goal" "${ps[@]}"
  figure "hand_off / floor" "$where.hand_off_over_floor" ratio %9.2f - "${pf[@]}"
  figure "the hand-off (us)" "$where.hand_off_minus_floor_us" us %9.0f - "${gap[@]}"
}

# On one CPU (hyperfine, and so everything it runs, pinned) the worker's
# wake-ups are switches on that CPU, and the time is the program's own.
stage "whole run on one CPU, wall time: $rounds rounds of $runs runs of each" \
  "(taskset --cpu-list 0 hyperfine -N; median of each round)"
wall_time one_cpu "under 0.85" taskset --cpu-list 0
stage "one CPU done"
echo
# On all CPUs the worker is woken on another, idle CPU, because the producer
# never sleeps; each such wake-up costs what this machine makes it cost.
stage "whole run on all $(nproc) CPUs, wall time: $rounds rounds of $runs runs of each (hyperfine -N)"
wall_time all_cpus -
echo "  (no goal: cross-CPU wake-ups bound it, not the program)"
stage "all CPUs done"
echo

# The count is exact for one run, but the producer's poll takes as many passes
# as the scheduling of that run gives it: five runs of each, alternating.
instructions() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
    sed -nE 's/.*Collected : ([0-9]+).*/\1/p'
}
stage "whole run, instructions: 5 runs of each (valgrind --tool=callgrind, all threads)"
declare -a ip=() is=() if_=() ips=() ipf=()
for run in 1 2 3 4 5; do
  ip[run]=$(instructions "$program")
  is[run]=$(instructions "$seq" 1 10)
  if_[run]=$(instructions "$floor")
  ips[run]=$(awk -v p="${ip[run]}" -v s="${is[run]}" 'BEGIN { print p / s }')
  ipf[run]=$(awk -v p="${ip[run]}" -v f="${if_[run]}" 'BEGIN { print p / f }')
  printf '  run %d/5: hand_off %d, seq 1 10 %d, floor %d\n' "$run" "${ip[run]}" "${is[run]}" "${if_[run]}"
done
heading
figure hand_off instructions.hand_off count %9d - "${ip[@]}"
figure "seq 1 10" instructions.seq count %9d - "${is[@]}"
figure floor instructions.floor count %9d - "${if_[@]}"
figure "hand_off / seq" instructions.hand_off_over_seq ratio %9.2f "at most 0.40" "${ips[@]}"
figure "hand_off / floor" instructions.hand_off_over_floor ratio %9.2f - "${ipf[@]}"
stage "instructions done"
echo

# Google Benchmark prints a case's lines once all its repetitions are done,
# which for the slowest takes half a minute: the follower says which case is
# running whenever nothing has come for a while.
# usage: follow_benchmark CASE...: reads the console output on stdin.
follow_benchmark() {
  local -a cases=("$@")
  local done=0 line partial='' quiet=0 case items
  while :; do
    if IFS= read -r -t 10 line; then
      line=$partial$line partial='' quiet=0
      case $line in
        # A case's median, or with one repetition its only row.
        hand_off/*/real_time_median\ * | hand_off/*/real_time\ *)
          case=${line%%/real_time*}
          items=${case##*/}
          awk -v name="$case" -v n="$items" -v done=$((done + 1)) -v all=${#cases[@]} '{
              scale = $3 == "ns" ? 1e-3 : $3 == "ms" ? 1e3 : $3 == "s" ? 1e6 : 1
              printf "  %2d/%d %-24s median %10.3f us per item\n", done, all, name, $2 * scale / n
            }' <<<"$line"
          done=$((done + 1))
          ;;
        hand_off/*_mean\ * | hand_off/*_stddev\ * | hand_off/*_cv\ * | *Caches:* | *"KiB (x"* | \
          "Run on "* | "Running "* | [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T* | "Benchmark "* | -* | "") ;;
        *"Library was built as DEBUG"*)
          echo "  $line"
          echo "  (that is Debian's build of Google Benchmark's own library; the code timed is built optimised)"
          ;;
        *) echo "  $line" ;;
      esac
    elif (($? > 128)); then
      # Timed out: keep whatever part of a line came, and say what runs.
      partial+=$line
      quiet=$((quiet + 10))
      ((done < ${#cases[@]})) &&
        echo "  ... ${cases[done]%/real_time} is still running (${quiet} s so far)"
    else
      break
    fi
  done
}

stage "hand-off, cost per item: $repetitions repetitions of each case (hand_off_bench, real time," \
  "thread start included)"
mapfile -t cases < <("$bench" --benchmark_list_tests=true)
"$bench" --benchmark_repetitions="$repetitions" --benchmark_display_aggregates_only=true \
  --benchmark_color=false --benchmark_out="$tree/hand_off_bench.json" --benchmark_out_format=json 2>&1 |
  follow_benchmark "${cases[@]}"

# Each repetition's cost per item, in us; the ratio is taken within a
# repetition, program's against cond's.
jq '
  def median: sort | if length % 2 == 1 then .[length / 2 | floor] else (.[length / 2 - 1] + .[length / 2]) / 2 end;
  def spread: {min: min, median: median, max: max};
  def scale: {ns: 1e-3, us: 1, ms: 1e3, s: 1e6}[.];
  [.benchmarks[] | select(.run_type == "iteration")
   | (.name | split("/")) as $name
   | {slot: $name[1], items: ($name[2] | tonumber), repetition: .repetition_index,
      us: (.real_time * (.time_unit | scale) / ($name[2] | tonumber))}] as $runs
  | {per_item: [$runs | group_by([.slot, .items])[] | {slot: .[0].slot, items: .[0].items} + ([.[].us] | spread)],
     program_over_cond: [$runs | group_by(.items)[] | .[0].items as $items
       | [(map(select(.slot == "program")) | sort_by(.repetition)) as $program
          | (map(select(.slot == "cond")) | sort_by(.repetition)) as $cond
          | range($program | length) | $program[.].us / $cond[.].us]
       | {items: $items} + spread]}' "$tree/hand_off_bench.json" >"$work/per_item.json"

echo "  cost per item in us, and program / cond, each as median [min, max]:"
jq -r '
  (.per_item | map({key: "\(.slot) \(.items)", value: .}) | from_entries) as $cost
  | .program_over_cond[] | .items as $n
  | [$n, ($cost["program \($n)"], $cost["cond \($n)"], $cost["spin \($n)"], . | .median, .min, .max)]
  | @tsv' "$work/per_item.json" |
  awk -F'\t' '
    BEGIN { printf "  %8s %-24s %-24s %-24s %s\n", "items", "program", "cond", "spin", "program / cond" }
    function number(x) { return sprintf(x >= 100 ? "%.0f" : x >= 10 ? "%.1f" : x >= 1 ? "%.2f" : "%.3f", x) }
    function cell(i) { return sprintf("%7s [%s, %s]", number($i), number($(i + 1)), number($(i + 2))) }
    { printf "  %8d %-24s %-24s %-24s %5.3f [%.3f, %.3f]\n", $1, cell(2), cell(5), cell(8), $11, $12, $13 }'
jq -r '.per_item[] | ["per_item.\(.slot).\(.items)", "us", .min, .median, .max, "-", "-"] | @tsv' \
  "$work/per_item.json" >>"$work/figures.tsv"
read -r lo median hi < <(jq -r '.program_over_cond[] | select(.items == 100000) | "\(.min) \(.median) \(.max)"' \
  "$work/per_item.json")
[ -n "$hi" ] || { echo "the benchmark gave no figure for 100000 items" >&2; exit 1; }
judged=$(verdict "at most 0.25" "$lo" "$median" "$hi")
printf '  program / cond at 100000 items: median %.3f [%.3f, %.3f] (goal: at most 0.25): %s\n' \
  "$median" "$lo" "$hi" "$judged"
jq -r '.program_over_cond[] | ["per_item.program_over_cond.\(.items)", "ratio", .min, .median, .max,
  if .items == 100000 then "at most 0.25" else "-" end] | @tsv' "$work/per_item.json" |
  while IFS=$'\t' read -r name unit lo median hi goal; do
    judged=-
    [ "$goal" = - ] || judged=$(verdict "$goal" "$lo" "$median" "$hi")
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$unit" "$lo" "$median" "$hi" "$goal" "$judged"
  done >>"$work/figures.tsv"
stage "cost per item done"
echo

date=$(date -u +%Y-%m-%dT%H:%M:%SZ)
stage "writing $figures and plotting $tree/per_item.svg"
jq -Rn --arg date "$date" --arg cpu "$cpu" --argjson cpus "$(nproc)" --arg kernel "$(uname -r)" \
  --arg os "$(sed -n 's/^PRETTY_NAME=//p' /etc/os-release | tr -d '"')" \
  --arg load "$(cut -d' ' -f1-3 /proc/loadavg)" \
  --arg compiler "$compiler" --argjson rounds "$rounds" --argjson runs "$runs" \
  --argjson repetitions "$repetitions" '
  {date: $date,
   machine: {cpu: $cpu, cpus: $cpus, kernel: $kernel, os: $os, load_average_at_end: $load},
   compiler: $compiler,
   wall_time: {rounds: $rounds, runs_per_round: $runs}, instructions: {runs: 5},
   per_item: {repetitions: $repetitions},
   figures: [inputs | split("\t") | {name: .[0], unit: .[1], min: (.[2] | tonumber),
     median: (.[3] | tonumber), max: (.[4] | tonumber),
     goal: (if .[5] == "-" then null
            else .[5] | capture("^(?<relation>under|at most) (?<value>.*)$") | .value |= tonumber end),
     verdict: (if .[6] == "-" then null else .[6] end)}]}' \
  "$work/figures.tsv" >"$figures"
jq -e '(.figures | length) > 0 and all(.figures[]; .min <= .median and .median <= .max)' "$figures" >/dev/null ||
  { echo "$figures is not what it should be" >&2; exit 1; }

# Columns: items, then median, min and max for program, cond and spin.
jq -r '.per_item | group_by(.items)[] | map({key: .slot, value: .}) | from_entries
  | [.program.items, (.program, .cond, .spin | .median, .min, .max)] | @tsv' "$work/per_item.json" \
  >"$tree/per_item.dat"
gnuplot -e "data='$tree/per_item.dat'; output='$tree/per_item.svg'" \
  -e "subtitle='${date%%T*}, $(nproc) CPUs ($cpu); the median of $repetitions repetitions, bars from min to max'" \
  bench/per_item.gp
stage "done: $figures, $tree/per_item.svg"
