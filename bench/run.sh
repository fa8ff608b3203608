#!/usr/bin/env bash
# Builds the program and the benchmark as shipped (optimised, static), then
# prints the figures: the cost of a whole run against `seq 1 10` and against
# the floor (a static C program printing the same lines, with no thread), and
# the cost per item of the program's hand-off against two other slots.
# Needs: hyperfine, valgrind, libbenchmark-dev.
# usage: bench/run.sh   (ROUNDS, RUNS: wall-time rounds and runs per round)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${ROUNDS:-5}
runs=${RUNS:-300}

for tool in hyperfine valgrind; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (Debian package: $tool)" >&2; exit 1; }
done
cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null
program=build/bench/hand_off
floor=build/bench/print_floor
seq=$(command -v seq)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmp -s <("$program") <("$seq" 1 10) || { echo "the program's output differs from seq's" >&2; exit 1; }
echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo

# Wall time: the host's noise drifts, so the three commands are timed in
# alternating rounds, and each ratio is the median of its per-round ratios.
# usage: wall_time GOAL [LAUNCHER...]: GOAL is the bound on hand_off / seq, or
# - for none; LAUNCHER runs hyperfine, and so everything it times.
wall_time() {
  local goal=$1 round
  shift
  : >"$work/medians"
  for ((round = 1; round <= rounds; round++)); do
    "$@" hyperfine -N --warmup 50 --runs "$runs" --export-csv "$work/round.csv" \
      "$program" "$seq 1 10" "$floor" >/dev/null 2>&1
    # Columns: command,mean,stddev,median,...; rows in the order given.
    awk -F, 'NR > 1 { printf "%s ", $4 } END { print "" }' "$work/round.csv" >>"$work/medians"
  done
  awk -v goal="$goal" '
    function median(list, n,    i, j, t) {
      for (i = 2; i <= n; i++) for (j = i; j > 1 && list[j - 1] > list[j]; j--) {
        t = list[j]; list[j] = list[j - 1]; list[j - 1] = t
      }
      return n % 2 ? list[(n + 1) / 2] : (list[n / 2] + list[n / 2 + 1]) / 2
    }
    { p[NR] = $1; s[NR] = $2; f[NR] = $3; ps[NR] = $1 / $2; pf[NR] = $1 / $3 }
    END {
      printf "  hand_off     %7.0f us\n", median(p, NR) * 1e6
      printf "  seq 1 10     %7.0f us\n", median(s, NR) * 1e6
      printf "  floor        %7.0f us\n", median(f, NR) * 1e6
      r = median(ps, NR)
      if (goal == "-")
        printf "  hand_off / seq:   %.2f (a figure: cross-CPU wake-ups bound it, not the program)\n", r
      else
        printf "  hand_off / seq:   %.2f (goal: under %.2f) %s\n", r, goal, r < goal ? "met" : "NOT MET"
      printf "  hand_off / floor: %.2f; the hand-off itself: %.0f us\n", median(pf, NR), (median(p, NR) - median(f, NR)) * 1e6
    }' "$work/medians"
  echo
}

# On one CPU (hyperfine, and so everything it runs, pinned) the worker's
# wake-ups are switches on that CPU, and the time is the program's own.
echo "Whole run on one CPU, median wall time ($rounds rounds of $runs runs, taskset --cpu-list 0 hyperfine -N):"
wall_time 0.85 taskset --cpu-list 0
# On all CPUs the worker is woken on another, idle CPU, because the producer
# never sleeps; each such wake-up costs what this machine makes it cost.
echo "Whole run on all $(nproc) CPUs, median wall time ($rounds rounds of $runs runs, hyperfine -N):"
wall_time -

# The count is exact for one run, but the producer's poll takes as many passes
# as the scheduling of that run gives it: the median of five runs.
instructions() {
  for _ in 1 2 3 4 5; do
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
      sed -nE 's/.*Collected : ([0-9]+).*/\1/p'
  done | sort -n | sed -n 3p
}
echo "Whole run, instructions (valgrind --tool=callgrind, all threads, median of 5 runs):"
p=$(instructions "$program")
s=$(instructions "$seq" 1 10)
f=$(instructions "$floor")
awk -v p="$p" -v s="$s" -v f="$f" 'BEGIN {
  printf "  hand_off %9d\n  seq 1 10 %9d\n  floor    %9d\n", p, s, f
  printf "  hand_off / seq:   %.2f (goal: at most 0.40) %s\n", p / s, p / s <= 0.4 ? "met" : "NOT MET"
  printf "  hand_off / floor: %.2f\n", p / f
}'
echo

echo "Hand-off, cost per item (hand_off_bench, real time):"
build/bench/hand_off_bench --benchmark_out="$work/bench.csv" --benchmark_out_format=csv >/dev/null 2>&1
# Rows: "hand_off/SLOT/N/real_time",iterations,real_time,cpu_time,unit,bytes/s,items/s,...
awk -F, '
  /^"hand_off\// {
    split($1, name, "/"); slot = name[2]; n = name[3]
    per_item[slot, n] = 1e6 / $7; counts[n] = 1
  }
  END {
    printf "  %8s %12s %12s %12s %16s\n", "items", "program", "cond", "spin", "program / cond"
    for (n = 10; n <= 100000; n *= 10) if (n in counts)
      printf "  %8d %9.2f us %9.2f us %9.2f us %16.3f\n", n, per_item["program", n],
             per_item["cond", n], per_item["spin", n], per_item["program", n] / per_item["cond", n]
    r = per_item["program", 100000] / per_item["cond", 100000]
    printf "  program / cond at 100000 items: %.3f (goal: at most 0.25) %s\n", r, r <= 0.25 ? "met" : "NOT MET"
  }' "$work/bench.csv"
