# The tracer: the fault injector's trace mode (TRACE_FILE), preloaded into the
# program linked dynamically, records a run without changing it, as Chrome
# trace-event JSON. Checked against what the program must do: the worker
# writes each line under the lock, main notifies under the lock, a wait lets
# go of the lock; and against what the tracer must see: every unlock, signal,
# yield and line, each span with its CPUs.
load common
need HAND_OFF_DYNAMIC "$BUILD_DIR/hand_off_dynamic"
need FAULT_INJECT "$BUILD_DIR/tests/cli/libfault_inject.so"

traced() { # traced VAR=VALUE...: one run under the tracer
  run_bounded "$stdout" env LD_PRELOAD="$FAULT_INJECT" "$@" stdbuf -oL "$HAND_OFF_DYNAMIC"
}

# Times compare in whole nanoseconds: ts and dur are microseconds with three
# decimals, whose sums in floating point may be off in the last place.
defs='
  def ns: . * 1000 | round;
  def finish: (.ts + .dur) | ns;
  def within($outer): ($outer.ts | ns) <= (.ts | ns) and finish <= ($outer | finish);
  def named($name): [.traceEvents[] | select(.name == $name)] | sort_by(.ts);
  def on($tid): map(select(.tid == $tid));'
checks=(
  'it is trace-event JSON in ns, with a track named for each thread|
    .displayTimeUnit == "ns" and
    ([.traceEvents[] | select(.ph == "M" and .name == "thread_name") | .args.name] | sort == ["main", "worker"])'
  'ten lines written, in order, all on the worker'"'"'s track|
    named("write line") | length == 10 and all(.tid == 2) and map(.args.item) == [range(1; 11)]'
  'each line is written while the worker holds slot_mutex|
    (named("hold slot_mutex") | on(2)) as $holds
    | named("write line") | all(. as $write | any($holds[]; . as $hold | $write | within($hold)))'
  'ten notifies, each between a lock and the unlock of slot_mutex on main'"'"'s track|
    (named("lock slot_mutex") | on(1)) as $locks | (named("unlock slot_mutex") | on(1)) as $unlocks
    | named("notify slot_filled") as $notifies
    | [$locks, $unlocks, $notifies | length] == [10, 10, 10] and all($notifies[]; .tid == 1)
      and all(range(10); ($locks[.] | finish) <= ($notifies[.].ts | ns)
        and ($notifies[.].ts | ns) <= ($unlocks[.].ts | ns))'
  'every wait returned, and no hold of slot_mutex runs through a wait|
    (named("hold slot_mutex") | on(2)) as $holds
    | [.traceEvents[] | select(.ph == "B" or .ph == "E")] == []
      and (named("wait slot_filled") | all(.tid == 2 and .ph == "X" and . as $wait
        | all($holds[]; finish <= ($wait.ts | ns) or (.ts | ns) >= ($wait | finish))))'
  'both threads'"'"' unlocks are recorded, ten on each|
    named("unlock slot_mutex") | (on(1) | length) == 10 and (on(2) | length) == 10'
  'main yields only inside its polls|
    (named("poll") | on(1)) as $polls
    | named("yield") | all(.tid == 1 and (. as $yield | any($polls[]; . as $poll | $yield | within($poll))))'
  'every span carries the CPU it began and the CPU it ended on|
    all(.traceEvents[] | select(.ph == "X"); (.args.cpu_start | type) == "number" and .args.cpu_start >= 0
      and (.args.cpu_end | type) == "number" and .args.cpu_end >= 0)'
)

@test "a traced run prints the ten lines, and its trace holds each step of the hand-off" {
  local trace=$BATS_TEST_TMPDIR/trace.json check
  traced TRACE_FILE="$trace"
  assert_success
  assert_stdout_lines 10
  assert_equal "$stderr" ''
  jq -e . "$trace" >/dev/null || fail "the trace is not JSON: $(head -c 300 "$trace")"
  for check in "${checks[@]}"; do
    echo "check: ${check%%|*}"
    jq -e "$defs ${check#*|}" "$trace" >/dev/null || fail "the trace fails: ${check%%|*}"
  done
}

# Whether main yields at all is the scheduler's to say: a worker that takes
# each item before main comes to poll leaves it nothing to wait for. On one
# CPU the worker needs main to give way, so a run with yields comes soon; a
# run in which none came is made again.
@test "main's yields are recorded, each inside a poll, with the poll's count" {
  local trace=$BATS_TEST_TMPDIR/trace.json attempt
  for attempt in 1 2 3 4 5 6 7 8 9 10; do
    run_bounded "$stdout" env LD_PRELOAD="$FAULT_INJECT" TRACE_FILE="$trace" \
      taskset --cpu-list 0 stdbuf -oL "$HAND_OFF_DYNAMIC"
    assert_success
    jq -e '[.traceEvents[] | select(.name == "yield")] | length > 0' "$trace" >/dev/null && break
  done
  echo "run $attempt"
  jq -e "$defs"' (named("poll") | on(1)) as $polls
    | named("yield") | length > 0
      and ([$polls[].args.yields] | add) == length' "$trace" >/dev/null ||
    fail "no yield in $attempt runs, or the polls' counts are not the yields recorded"
}

@test "a tracer that was not armed as meant stops the run, status 99" {
  local case settings
  for case in 'TRACE_FILE=' "TRACE_FILE=$BATS_TEST_TMPDIR/no_such_dir/trace.json" \
    "TRACE_FILE=$BATS_TEST_TMPDIR/trace.json FAULT_FUNCTION=pthread_join FAULT_ERROR=EINVAL"; do
    echo "misuse: $case"
    read -ra settings <<<"$case"
    traced "${settings[@]}"
    assert_failure 99
    assert_regex "$stderr" '^fault_inject: '
  done
}
