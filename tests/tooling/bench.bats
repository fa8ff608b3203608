# make bench's runner, bench/run.sh, with every tool that it times stood in
# for (stand-ins/cmake-bench, hyperfine, valgrind, hand_off_bench; gnuplot
# by succeeds; taskset, which pins nothing): each figure of figures.json is
# what its name says, worked out from the times and counts that the
# stand-ins give; a goal not met is stated, status 0; a figure out of the
# range that a sound run's falls in fails the run, as each step that fails
# does, status 1; a misuse stops it, status 2, before anything is built. On
# every way out its last line says what the status means, every line fits
# 100 columns, and no temporary folder is left. Each row in a copy of the
# sources of its own, all at once.
# shellcheck source=../lib/bats.bash
source "$BATS_TEST_DIRNAME/../lib/bats.bash"

setup() {
  bin=$BATS_TEST_TMPDIR/bin
  link_stand_in cmake-bench "$bin/cmake"
  link_stand_in hyperfine "$bin/hyperfine"
  link_stand_in valgrind "$bin/valgrind"
  link_stand_in succeeds "$bin/gnuplot"
  link_stand_in taskset "$bin/taskset"
}

# Each row of each_at_once (tests/lib) has the stand-ins' plan (the sound one
# unless the row changes it), a copy of the sources and a temporary folder.
prepare_row() {
  copy_sources "$1/sources"
  mkdir -p "$1/tmp"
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

# What the last line says, for each status.
said_for_status_0="bench: status 0: every figure was measured; a goal not met is a figure, not a failure"
said_for_status_1="bench: status 1: a step failed, or a figure is out of its sound range: see above"
said_for_status_2="bench: status 2: misuse; nothing was run"

# bench/run.sh in the row's copy, few rounds, bounded: with stand-ins it
# takes a second or two. Whatever its status, every line it printed fits 100
# columns, and its temporary folder is gone.
bench_sh() {
  local line
  run --separate-stderr timeout --kill-after=5 60 env PATH="$bin:$PATH" STAND_IN_DIR="$ROW" TMPDIR="$ROW/tmp" \
    ROUNDS=2 RUNS=10 REPETITIONS=2 "$@" bash "$ROW/sources/bench/run.sh"
  printf 'status %s, stdout:\n%s\nstderr:\n%s\n' "$status" "$output" "$stderr"
  while IFS= read -r line; do
    [ ${#line} -le 100 ] || fail "a line of ${#line} columns: $line"
  done <<<"$output"$'\n'"$stderr"
  assert_equal "$(find "$ROW/tmp" -mindepth 1)" ''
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

# The benchmark's cases are shown as the JSON it streams gives them, a line
# each: its median cost of an item in us, whatever the unit of its records.
# figures_as_planned "WHAT|unit=UNIT" or "WHAT|REPETITIONS=N": the plan's
# figures, the benchmark's records in UNIT, or N repetitions of each case
# (2 if not said; with 1, Google Benchmark gives no median, only the run).
figures_as_planned() {
  local what=${1%%|*} settings=${1#*|} repetitions=2
  echo "row: $what"
  case $settings in
    unit=*) echo "${settings#unit=}" >"$ROW/unit" && bench_sh ;;
    REPETITIONS=*) repetitions=${settings#*=} && bench_sh "$settings" ;;
  esac
  assert_success
  assert_line --index -2 'bench: 3 of 3 goals met'
  assert_line --index -1 "$said_for_status_0"
  assert_line "  program  100000 items:    10.0 us an item (median of $repetitions)"
  assert_line "  spin        100 items:   0.500 us an item (median of $repetitions)"
  # To six decimals: the ratios are thirds and sevenths.
  diff <(jq -r '.figures[] | "\(.name) \(.median * 1e6 | round / 1e6)"' "$ROW/sources/build/bench/figures.json" | sort) \
    <(expected_figures | jq -Rr 'split(" ") | "\(.[0]) \(.[1] | tonumber)"' | sort)
}

@test "each figure is what its name says, from the times and counts that the tools give, whatever the benchmark's unit" {
  each_at_once figures_as_planned "microseconds|unit=us" "nanoseconds|unit=ns" "milliseconds|unit=ms" \
    "one repetition|REPETITIONS=1"
}

# A goal not met is a figure stated: the count, the goals not met named
# (folded within 100 columns), status 0 and what it means.
not_met() { # not_met "WHAT|COUNT LINES|PLAN FILE|ITS LINE...": each line set in its file
  local what count file line k changes
  IFS='|' read -r what count <<<"$1"
  count=${count%%|*}
  echo "row: $what"
  IFS='|' read -ra changes <<<"${1#"$what|$count|"}"
  for ((k = 0; k < ${#changes[@]}; k += 2)); do
    file=${changes[k]} line=${changes[k + 1]}
    sed -i "s/^${line%% *} .*/$line/" "$ROW/$file"
    grep -qx "$line" "$ROW/$file" || fail "no line for ${line%% *} in $file"
  done
  bench_sh
  assert_success
  # The count's lines, whole, then the last, which says what the status means.
  assert_output --partial $'\n'"${count//\\n/$'\n'}"$'\n'"$said_for_status_0"
  assert_line --index -1 "$said_for_status_0"
}

@test "a goal not met is stated, named, and the run ends with status 0, saying why" {
  each_at_once not_met \
    "seq quicker|bench: 2 of 3 goals met; NOT MET: one_cpu.hand_off_over_seq|times|hand_off 0.0008" \
    "no goal met|bench: 0 of 3 goals met; NOT MET: one_cpu.hand_off_over_seq, instructions.hand_off_over_seq,\n  per_item.program_over_cond.100000|times|hand_off 0.0008|instructions|hand_off 200000|per_item|program 20"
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
  assert_regex "$stderr" $'(^|\n)bench: figures out of the range that a sound run\'s falls in \\(bench/ranges\\.jq\\):\n'
  assert_regex "$stderr" $'\n  '"${figure//./\\.}"': its median, [-0-9.eE+]+ [a-z]+, is not from [0-9.eE+]+ to [0-9.eE+]+'$'\n'
  assert_file_exists "$ROW/sources/build/bench/figures.json"
  refute_line --partial 'goals met'
  assert_equal "${stderr##*$'\n'}" "$said_for_status_1"
}

@test "a figure out of the range that a sound run's falls in fails the run, named" {
  each_at_once out_of_range \
    "the floor slower than the program|times|print_floor 0.0006|one_cpu.hand_off_over_floor" \
    "a run a thousand times as long|times|print_floor 0.35|one_cpu.floor_us" \
    "an item a thousand times as quick|per_item|spin 0.0005|per_item.spin.100" \
    "the floor's count too small to be a start|instructions|print_floor 50|instructions.floor" \
    "a ratio a thousand times as small|per_item|program 0.01|per_item.program_over_cond.100000"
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
  assert_equal "${stderr##*$'\n'}" "$said_for_status_1"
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
  assert_regex "$stderr" 'hand_off/program/10(/manual_time)?: not timed in wall time'
  assert_equal "${stderr##*$'\n'}" "$said_for_status_1"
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
  assert_regex "$stderr" '^usage: bench/run\.sh'
  assert_equal "${stderr##*$'\n'}" "$said_for_status_2"
  assert_file_not_exists "$ROW/sources/build/bench"
}

@test "a count that is not a positive integer, or runs not in tens: status 2, with the usage, nothing built" {
  each_at_once misuse ROUNDS=0 ROUNDS=x RUNS=15 RUNS=-10 RUNS=05 REPETITIONS=0 REPETITIONS=1.5
}

# Stopped as a Ctrl-C or a timeout stops it, the signal to every process of
# the run (a session of its own here) while a tool it times hangs
# (stand-ins/hangs): the signal's status, its line last, and nothing left,
# neither a process nor the temporary folder.
stopped() { # stopped "SIGNAL|STATUS"
  local signal=${1%%|*} wanted=${1#*|} leader
  echo "row: $signal"
  link_stand_in hangs "$ROW/bin/hyperfine"
  # Started in the background, it would ignore SIGINT, as make's child does
  # not: env gives it the default back.
  setsid env --default-signal=INT PATH="$ROW/bin:$bin:$PATH" STAND_IN_DIR="$ROW" TMPDIR="$ROW/tmp" \
    bash "$ROW/sources/bench/run.sh" >"$ROW/out" 2>"$ROW/err" 3>&- &
  leader=$!
  for _ in $(seq 100); do [ ! -e "$ROW/hung.pid" ] || break; sleep 0.1; done
  [ -e "$ROW/hung.pid" ] || { kill -KILL -- "-$leader" 2>/dev/null || true; fail "nothing hung in 10 s"; }
  kill -s "$signal" -- "-$leader"
  wait_session "$leader"
  cat "$ROW/out" "$ROW/err"
  assert_equal "$session_status" "$wanted"
  assert_equal "$(tail -n 1 "$ROW/err")" "bench: status $wanted: stopped by SIG$signal before its end"
  assert_equal "$session_left" ''
  assert_equal "$(find "$ROW/tmp" -mindepth 1)" ''
}

@test "stopped by SIGINT or SIGTERM, it says so last and leaves no process and no temporary folder" {
  each_at_once stopped "INT|130" "TERM|143"
}
