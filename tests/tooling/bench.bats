# make bench's runner, bench/run.sh, with every tool that it times stood in
# for (stand-ins/cmake-bench, hyperfine, valgrind, hand_off_bench; gnuplot
# by succeeds; taskset, which pins nothing): each figure of figures.json is what its name says, worked
# out from the times and counts that the stand-ins give; a figure out of the
# range that a sound run's falls in fails the run, as a step that fails
# does; so does each step that fails; a misuse stops it, status 2, before
# anything is built. Each row in a copy of the sources of its own, all at
# once.
# shellcheck source=../lib/bats.bash
source "$BATS_TEST_DIRNAME/../lib/bats.bash"

setup() {
  bin=$BATS_TEST_TMPDIR/bin
  export TMPDIR=$BATS_TEST_TMPDIR
  link_stand_in cmake-bench "$bin/cmake"
  link_stand_in hyperfine "$bin/hyperfine"
  link_stand_in valgrind "$bin/valgrind"
  link_stand_in succeeds "$bin/gnuplot"
  link_stand_in taskset "$bin/taskset"
}

# Each row of each_at_once (tests/lib) has the stand-ins' plan (the sound one
# unless the row changes it) and a copy of the sources.
prepare_row() {
  copy_sources "$1/sources"
  sound_plan "$1"
}

# A run as a sound one goes, in round numbers: the program 500 us, seq 700
# and the floor 350; 100,000 instructions, 300,000 and 50,000; an item 10 us
# through the program's slot, 40 through cond's, 0.5 through spin's.
sound_plan() { # sound_plan DIR
  printf '%s\n' 'hand_off 0.0005' 'seq 0.0007' 'print_floor 0.00035' >"$1/times"
  printf '%s\n' 'hand_off 100000' 'seq 300000' 'print_floor 50000' >"$1/instructions"
  printf '%s\n' 'program 10' 'cond 40' 'spin 0.5' >"$1/per_item"
}

# bench/run.sh in the row's copy, few rounds, bounded: with stand-ins it
# takes a second or two.
bench_sh() {
  run --separate-stderr timeout --kill-after=5 60 env PATH="$bin:$PATH" STAND_IN_DIR="$ROW" \
    ROUNDS=2 RUNS=10 REPETITIONS=2 "$@" bash "$ROW/sources/bench/run.sh"
  printf 'status %s, stdout:\n%s\nstderr:\n%s\n' "$status" "$output" "$stderr"
}

# The figures that the sound plan gives, NAME MEDIAN, the same on each CPU
# and for each count of items.
expected_figures() {
  local at items
  for at in one_cpu all_cpus; do
    printf '%s\n' "$at.hand_off_us 500" "$at.seq_us 700" "$at.floor_us 350" "$at.hand_off_over_seq 0.714286" \
      "$at.hand_off_over_floor 1.428571" "$at.hand_off_minus_floor_us 150"
  done
  printf '%s\n' "instructions.hand_off 100000" "instructions.seq 300000" "instructions.floor 50000" \
    "instructions.hand_off_over_seq 0.333333" "instructions.hand_off_over_floor 2"
  for items in 10 100 1000 10000 100000; do
    printf '%s\n' "per_item.program.$items 10" "per_item.cond.$items 40" "per_item.spin.$items 0.5" \
      "per_item.program_over_cond.$items 0.25"
  done
}

figures_as_planned() { # figures_as_planned "WHAT|unit=UNIT": the plan's figures, the benchmark in UNIT
  local what=${1%%|*} settings=${1#*|}
  echo "row: $what"
  case $settings in unit=*) echo "${settings#unit=}" >"$ROW/unit" ;; esac
  bench_sh
  assert_success
  assert_line --index -1 'bench: 3 of 3 goals met'
  # To six decimals: the ratios are thirds and sevenths.
  diff <(jq -r '.figures[] | "\(.name) \(.median * 1e6 | round / 1e6)"' "$ROW/sources/build/bench/figures.json" | sort) \
    <(expected_figures | jq -Rr 'split(" ") | "\(.[0]) \(.[1] | tonumber)"' | sort)
}

@test "each figure is what its name says, from the times and counts that the tools give, whatever the benchmark's unit" {
  each_at_once figures_as_planned "microseconds|unit=us" "nanoseconds|unit=ns" "milliseconds|unit=ms"
}

# A run whose tools give what no sound run can, each figure it makes out
# of its range named, status 1; figures.json written all the same.
# jq writes a large bound as 1e+09 (1.6, Debian 12) or 1E+9 (1.7, Debian 13).
out_of_range() { # out_of_range "WHAT|PLAN FILE|ITS LINE|FIGURE"
  local what file line figure
  IFS='|' read -r what file line figure <<<"$1"
  echo "row: $what"
  sed -i "s/^${line%% *} .*/$line/" "$ROW/$file"
  grep -qx "$line" "$ROW/$file" || fail "no line for ${line%% *} in $file"
  bench_sh
  assert_failure 1
  assert_regex "$stderr" $'(^|\n)bench: figures that are not what their names say \(their ranges: bench/ranges\.jq\):\n'
  assert_regex "$stderr" $'\n  '"${figure//./\\.}"': its median, [-0-9.eE+]+ [a-z]+, is not from [0-9.eE+]+ to [0-9.eE+]+, as a sound run'"'"'s is'
  assert_file_exists "$ROW/sources/build/bench/figures.json"
  refute_line --partial 'goals met'
}

@test "a figure out of the range that a sound run's falls in fails the run, named" {
  each_at_once out_of_range \
    "the floor slower than the program|times|print_floor 0.0006|one_cpu.hand_off_over_floor" \
    "a run a thousand times as long|times|print_floor 0.35|one_cpu.floor_us" \
    "an item a thousand times as quick|per_item|spin 0.0005|per_item.spin.100" \
    "the floor's count too small to be a start|instructions|print_floor 50|instructions.floor"
}

# Each step that fails stops the run, status 1, with what failed.
step_fails() { # step_fails "STEP|LINE": $ROW/fail holds STEP; stderr has LINE
  local step=${1%%|*} line=${1#*|}
  echo "row: $step fails"
  echo "$step" >"$ROW/fail"
  bench_sh
  assert_failure 1
  assert_regex "$stderr" "$line"
  refute_line --partial 'goals met'
}

@test "each step that fails stops the run, status 1, saying what failed" {
  each_at_once step_fails \
    "build|stand-in cmake: the build fails" \
    "program|the program's output differs from seq's" \
    "floor|the floor's output differs from seq's" \
    "hyperfine|stand-in hyperfine: fails" \
    "valgrind|valgrind failed on build/bench/hand_off" \
    "valgrind seq|valgrind failed on .*/seq 1 10" \
    "benchmark|stand-in benchmark: fails"
}

untimed() { # untimed SUFFIX: the benchmark's cases named with SUFFIX ("-": none)
  echo "row: cases named .../$1"
  echo "$1" >"$ROW/names"
  bench_sh
  assert_failure 1
  assert_regex "$stderr" 'hand_off_bench\.json: not every case was timed in wall time \(UseRealTime\)'
}

# Google Benchmark names each case by how it was timed: none by CPU time,
# manual_time by the benchmark's own clock.
@test "a benchmark not timed in wall time stops the run, status 1" {
  each_at_once untimed - manual_time
}

misuse() { # misuse "VAR=VALUE...": the run stops, status 2, with its usage, and builds nothing
  echo "row: $1"
  # shellcheck disable=SC2086 # the settings are words
  bench_sh $1
  assert_failure 2
  assert_output ''
  assert_regex "$stderr" '^usage: bench/run\.sh '
  assert_file_not_exists "$ROW/sources/build/bench"
}

@test "a count that is not a positive integer, or runs not in tens: status 2, with the usage, nothing built" {
  each_at_once misuse ROUNDS=0 ROUNDS=x RUNS=15 RUNS=-10 REPETITIONS=0 REPETITIONS=1.5
}

# Everything run.sh prints goes out through pulse.sh: its last line is out
# when run.sh ends, however slow the pulse is to pass it on (stand-ins/
# slow-pulse in the copy's tools/), so that nothing comes after make returns.
last_line_out() { # last_line_out WHAT
  echo "row: $1"
  link_stand_in slow-pulse "$ROW/sources/tools/pulse.sh"
  timeout --kill-after=5 60 env PATH="$bin:$PATH" STAND_IN_DIR="$ROW" ROUNDS=2 RUNS=10 REPETITIONS=2 \
    bash "$ROW/sources/bench/run.sh" >"$ROW/stdout" 2>"$ROW/stderr" || true
  # Read as run.sh ends: a pulse left behind would still be writing.
  assert_equal "$(tail -n 1 "$ROW/stdout")" "bench: 3 of 3 goals met"
}

@test "every line is out when run.sh ends, however slow the pulse is to pass it on" {
  each_at_once last_line_out "a sound run"
}
