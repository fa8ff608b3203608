# make trace's tracer (preload/tracer.c), preloaded into the program
# linked dynamically, records a run without changing it. Checked against
# what the program must do, as a real run shows it: the worker writes each
# line, in order, while it holds the lock; main notifies once per item it
# stores; the worker waits, and a wait lets go of the lock; main yields only
# while it polls. And the tracer's own promise: a trace is whole or the run
# fails. Every run traced is also checked to be a behaviour of the model
# (model/check_trace.sh).
# shellcheck source=common.bash
source "$BATS_TEST_DIRNAME/common.bash"
need HAND_OFF_DYNAMIC "$BUILD_DIR/hand_off_dynamic"
need TRACER "$BUILD_DIR/preload/libtracer.so"

traced() { # traced [VAR=VALUE...] [LAUNCHER...]: one run under the tracer
  run_bounded "$stdout" env LD_PRELOAD="$TRACER" "$@" stdbuf -oL "$HAND_OFF_DYNAMIC"
}

# Times compare in whole nanoseconds: ts and dur are microseconds with three
# decimals, whose sums in floating point may be off in the last place.
# shellcheck disable=SC2016 # jq's own variables
defs='
  def ns: . * 1000 | round;
  def finish: (.ts + .dur) | ns;
  def within($outer): ($outer.ts | ns) <= (.ts | ns) and finish <= ($outer | finish);
  def named($name): [.traceEvents[] | select(.name == $name)] | sort_by(.ts);
  def on($tid): map(select(.tid == $tid));'
# shellcheck disable=SC2016 # jq's own variables
checks=(
  'ten lines written, in order, all on the worker'"'"'s track|
    named("write line") | length == 10 and all(.tid == 2) and map(.args.item) == [range(1; 11)]'
  'each line is written while the worker holds slot_mutex|
    (named("hold slot_mutex") | on(2)) as $holds
    | named("write line") | all(. as $write | any($holds[]; . as $hold | $write | within($hold)))'
  'ten notifies, all from main, the k-th after its k-th lock and before its next|
    (named("lock slot_mutex") | on(1)) as $locks | named("notify slot_filled") as $notifies
    | [$locks, $notifies | length] == [10, 10] and all($notifies[]; .tid == 1)
      and all(range(10); ($locks[.] | finish) <= ($notifies[.].ts | ns)
        and (. == 9 or ($notifies[.].ts | ns) <= ($locks[. + 1].ts | ns)))'
  'the worker waited, every wait returned, and no hold of slot_mutex runs through a wait|
    (named("hold slot_mutex") | on(2)) as $holds | named("wait slot_filled") as $waits
    | [.traceEvents[] | select(.ph == "B" or .ph == "E")] == [] and (($waits | length) > 0 or $free)
      and ($waits | all(.tid == 2 and .ph == "X" and . as $wait
        | all($holds[]; finish <= ($wait.ts | ns) or (.ts | ns) >= ($wait | finish))))'
  'both threads'"'"' unlocks are recorded, ten on each|
    named("unlock slot_mutex") | (on(1) | length) == 10 and (on(2) | length) == 10'
)

# check_trace FILE [free]: every check above, each failing one named. On one
# CPU the worker comes back to its lock before main can store the next item,
# so it waits for nearly every item; a run free on every CPU may, seldom, have
# main store each item before the worker looks, and then no wait is asked of
# it.
check_trace() {
  local check failed=()
  jq -e . "$1" >/dev/null || fail "the trace is not JSON: $(head -c 300 "$1")"
  for check in "${checks[@]}"; do
    jq -e --argjson free "$([ "${2:-}" = free ] && echo true || echo false)" "$defs ${check#*|}" \
      "$1" >/dev/null || failed+=("${check%%|*}")
  done
  [ ${#failed[@]} -eq 0 ] || fail "$(printf 'the trace fails: %s\n' "${failed[@]}")"
  follows_model "$1"
}

follows_model() {
  run bash "$SOURCE_DIR/model/check_trace.sh" "$1"
  [ "$status" -eq 0 ] || fail "the model does not follow the run: $output"
}

@test "traced runs print the ten lines, and their traces hold each step of the hand-off" {
  local trace=$BATS_TEST_TMPDIR/trace.json where launcher
  for where in pinned free; do
    launcher=()
    [ $where = free ] || launcher=(taskset --cpu-list 0)
    traced TRACE_FILE="$trace" "${launcher[@]}"
    assert_success
    assert_stdout_lines 10
    assert_equal "$stderr" ''
    check_trace "$trace" $where
  done
}

# The JSON goes out through one buffer. One of 300 bytes holds one record,
# and rarely two: nearly every record finds too little room left, and must
# go out whole after what came before it. One of 100 holds none.
@test "a record too long for what is left of the buffer is written whole, or the run fails" {
  local trace=$BATS_TEST_TMPDIR/trace.json
  traced TRACE_FILE="$trace" TRACE_BUFFER_BYTES=300 taskset --cpu-list 0
  assert_success
  assert_stdout_lines 10
  check_trace "$trace"
  traced TRACE_FILE="$trace" TRACE_BUFFER_BYTES=100 taskset --cpu-list 0
  assert_failure 99
  assert_regex "$stderr" '^tracer: a record of [0-9]+ bytes is longer than the buffer of 100'
}

# Whether main yields at all is the scheduler's to say: a worker that takes
# each item before main comes to poll leaves it nothing to wait for. On one
# CPU the worker needs main to give way, so a run with yields comes soon; a
# run in which none came is made again.
@test "main yields only inside its polls, and each poll counts its yields" {
  local trace=$BATS_TEST_TMPDIR/trace.json attempt
  for attempt in 1 2 3 4 5 6 7 8 9 10; do
    traced TRACE_FILE="$trace" taskset --cpu-list 0
    assert_success
    follows_model "$trace"
    jq -e '[.traceEvents[] | select(.name == "yield")] | length > 0' "$trace" >/dev/null && break
  done
  echo "run $attempt"
  jq -e "$defs"' (named("poll") | on(1)) as $polls
    | named("yield") | length > 0
      and all(.tid == 1 and (. as $yield | any($polls[]; . as $poll | $yield | within($poll))))
      and ([$polls[].args.yields] | add) == length' "$trace" >/dev/null ||
    fail "no yield in $attempt runs, or one outside main's polls, or the polls' counts are not the yields"
}

@test "a tracer that was not armed as meant stops the run, status 99" {
  local case settings wrong=()
  for case in '' 'TRACE_FILE=' "TRACE_FILE=$BATS_TEST_TMPDIR/no_such_dir/trace.json" \
    "TRACE_FILE=$BATS_TEST_TMPDIR/trace.json TRACE_BUFFER_BYTES=0" \
    "TRACE_FILE=$BATS_TEST_TMPDIR/trace.json TRACE_BUFFER_BYTES=65537"; do
    read -ra settings <<<"$case"
    traced "${settings[@]}"
    [[ $status -eq 99 && $stderr == tracer:* ]] || wrong+=("'$case': status $status, stderr '$stderr'")
  done
  [ ${#wrong[@]} -eq 0 ] || fail "$(printf 'misuse %s\n' "${wrong[@]}")"
}
