# make trace's runner, trace/run.sh, with the program and the checker stood
# in for (stand-ins/hand_off_dynamic, which writes a committed trace,
# trace_json, which passes it on, and check_trace, which gives the verdict a
# row names), an empty library as the tracer, cmake, which builds nothing,
# and taskset, which pins nothing: a run passes only where each traced run
# is a behaviour of the model, and each step that fails fails it.
# And the figures it prints, from trace/figures.jq, each what its name says.
# Each row in a copy of the sources of its own, all at once.
# shellcheck source=../lib/bats.bash
source "$BATS_TEST_DIRNAME/../lib/bats.bash"
fixture=$SOURCE_DIR/model/pinned_trace.json

# The committed trace with the worker's wait for item 3 ended on CPU 1, so
# that the run on all CPUs is kept at its first try.
setup_file() {
  jq '(.traceEvents[] | select(.name == "wait slot_filled" and .args.item == 3) | .args.cpu_end) = 1' \
    "$fixture" >"$BATS_FILE_TMPDIR/moved.json"
  # A library with nothing in it, preloaded as the tracer.
  cc -shared -o "$BATS_FILE_TMPDIR/libtracer.so" -x c /dev/null
}

# Each row of each_at_once (tests/lib): a copy of the sources with the
# stand-ins in place, the plan of a run that the model accepts unless the
# row changes it.
prepare_row() { in_place "$1"; }
in_place() { # in_place DIR
  local sources=$1/sources
  copy_sources "$sources"
  mkdir -p "$sources/build/dynamic/preload"
  # The item count as a configure leaves it: the stand-in program's ten lines.
  echo 'HAND_OFF_ITEM_COUNT:INTERNAL=10' >"$sources/build/dynamic/CMakeCache.txt"
  link_stand_in hand_off_dynamic "$sources/build/dynamic/hand_off_dynamic"
  link_stand_in trace_json "$sources/build/dynamic/trace_json"
  cp "$BATS_FILE_TMPDIR/libtracer.so" "$sources/build/dynamic/preload/"
  link_stand_in check_trace "$sources/model/check_trace.sh"
  cp "$BATS_FILE_TMPDIR/moved.json" "$1/trace.json"
  link_stand_in taskset "$1/bin/taskset"
  link_stand_in succeeds "$1/bin/cmake"
  echo "0 this run is a behaviour of the model (82 events: 34 of main, 48 of the worker)" >"$1/verdict"
}

# trace/run.sh in the row's copy, bounded: with stand-ins it takes seconds.
trace_sh() {
  run --separate-stderr timeout --kill-after=5 60 env PATH="$ROW/bin:$PATH" STAND_IN_DIR="$ROW" \
    bash "$ROW/sources/trace/run.sh"
  printf 'status %s, stdout:\n%s\nstderr:\n%s\n' "$status" "$output" "$stderr"
}

# outcome "WHAT|CHANGE|STATUS|LINE": the run, with the plan changed so
# (verdict=STATUS TEXT, fail=STEP, or - for none), ends with STATUS, and
# LINE is among what it printed, stdout and stderr.
outcome() {
  local what change status_wanted line
  IFS='|' read -r what change status_wanted line <<<"$1"
  echo "row: $what"
  case $change in
    verdict=*) echo "${change#verdict=}" >"$ROW/verdict" ;;
    fail=gnuplot | fail=cmake) link_stand_in fails "$ROW/bin/${change#fail=}" ;;
    fail=*) echo "${change#fail=}" >"$ROW/fail" ;;
  esac
  trace_sh
  assert_equal "$status" "$status_wanted"
  printf '%s\n%s\n' "$output" "$stderr" | grep -qxF -e "$line" || fail "no line: $line"
  if [ "$status_wanted" -eq 0 ]; then
    assert_file_exists "$ROW/sources/build/trace/one_cpu.svg"
    assert_file_exists "$ROW/sources/build/trace/all_cpus.svg"
  fi
}

@test "a traced run that the model rejects, or cannot check, fails make trace's run; so does each step that fails" {
  local raw=build/trace/one_cpu.raw
  each_at_once outcome \
    "each run a behaviour of the model|-|0|  the model: this run is a behaviour of the model (82 events: 34 of main, 48 of the worker)" \
    "the program not built|fail=cmake|1|stand-in cmake: fails" \
    "rejected by the model|verdict=1 rejected at event 8 of the trace|1|$raw: rejected at event 8 of the trace" \
    "not checked|verdict=2 cannot be checked: the search did not end as it must:|1|$raw: cannot be checked: the search did not end as it must:" \
    "other lines printed|fail=program|1|one_cpu: the traced run printed other lines" \
    "the trace not converted|fail=converter|1|trace_json: build/trace/one_cpu.raw: not a whole raw trace of the tracer's" \
    "the picture not drawn|fail=gnuplot|1|stand-in gnuplot: fails"
}

# The figures of a run, from the committed trace: items, waits, the median
# and the longest wake-up in us, the wake-ups on another CPU, the yields,
# the yields per item, the yields of each poll, each wake-up; each the sum
# of what its name says, by hand from the trace.
@test "a run's figures, from its trace, are what their names say" {
  run -0 jq -r -L "$SOURCE_DIR/bench" -L "$SOURCE_DIR/trace" 'include "figures"; figures' "$fixture"
  assert_output "$(printf '%s\t' 10 9 10.4 11.6 0 2 0.2 '1 1 0 0 0 0 0 0 0')2:6.9 3:11.6 4:10.5 5:10.6 6:10.4 7:10.1 8:10.2 9:10.4 10:10.1"
}

# A wake-up is on another CPU when the wait ended on another CPU than the
# notify's: where the worker went to sleep does not count.
moved() { # moved "NOTIFY'S CPU WAIT'S START CPU WAIT'S END CPU MOVED"
  local notify start end moved
  read -r notify start end moved <<<"$1"
  echo "row: notify on $notify, the wait from $start to $end"
  # shellcheck disable=SC2016 # jq's own variables
  run -0 jq -r -L "$SOURCE_DIR/bench" -L "$SOURCE_DIR/trace" --argjson n "$notify" --argjson s "$start" \
    --argjson e "$end" 'include "figures";
    (.traceEvents[] | select(.name == "notify slot_filled" and .args.item == 3) | .args.cpu) = $n
    | (.traceEvents[] | select(.name == "wait slot_filled" and .args.item == 3) | .args) |= (.cpu_start = $s | .cpu_end = $e)
    | wakes | map(select(.moved) | .item) | if . == [] then "none" else join(" ") end' "$fixture"
  assert_output "$moved"
}

@test "a wake-up is on another CPU where the wait ended on another CPU than the notify's" {
  check_each moved "0 0 1 3" "0 1 0 none" "1 0 0 3" "1 1 1 none" "2 0 1 3"
}

# A wake-up ends where the worker's last wait for its item returns: here the
# wait for item 3 is split in two, both begun before the notify, the first
# returning at once, as a wake-up without a notify would, so that measuring
# from the first wait would give a wake-up before its notify.
@test "a wake-up is measured to the return of the last wait for its item" {
  # shellcheck disable=SC2016 # jq's own variables
  run -0 jq -r -L "$SOURCE_DIR/bench" -L "$SOURCE_DIR/trace" 'include "figures";
    [.traceEvents[] | select(.name == "wait slot_filled" and .args.item == 3)][0] as $wait
    | .traceEvents += [$wait | .ts += 0.3 | .dur -= 0.3]
    | (.traceEvents[] | select(.name == "wait slot_filled" and .args.item == 3 and .ts == $wait.ts) | .dur) = 0.2
    | wakes | map(select(.item == 3) | "\(.from) \(.to) \(.latency * 10 | round)") | .[]' "$fixture"
  assert_output "184.483 196.08 116"
}

# trace/run.sh takes no arguments: one is a misuse, status 2, before any
# run is traced.
refused() { # refused WHAT
  echo "row: $1"
  run --separate-stderr env PATH="$ROW/bin:$PATH" STAND_IN_DIR="$ROW" bash "$ROW/sources/trace/run.sh" all
  assert_failure 2
  assert_output ''
  assert_regex "$stderr" '^usage: trace/run\.sh   \(no arguments;'
  assert_file_not_exists "$ROW/sources/build/trace"
}

@test "an argument stops trace/run.sh, status 2, with its usage, tracing nothing" {
  each_at_once refused "an argument"
}
