# make trace's tracer (preload/tracer.c), preloaded into the program
# linked dynamically, records a run without changing it, into a raw trace
# that trace_json turns into JSON. Checked against what the program must do,
# as a real run shows it: the worker writes each line, in order, while it
# holds the lock; main notifies once per item it stores; the worker waits,
# and a wait lets go of the lock; main yields only while it polls; each call
# sees the slot as the protocol leaves it. And the tracer's own promises: a
# trace is whole or the run fails; a run that hangs and is killed leaves
# every call it made, up to the one each thread was stuck in; the calls that
# this program does not make (a notify of all, a timed wait, a try_lock) are
# recorded too, in copies of the program that make them. Every run of the
# program as it is is also checked to be a behaviour of the model
# (model/check_trace.sh).
# shellcheck source=common.bash
source "$BATS_TEST_DIRNAME/common.bash"
need HAND_OFF_DYNAMIC "$BUILD_DIR/hand_off_dynamic"
need TRACER "$BUILD_DIR/preload/libtracer.so"
need TRACE_JSON "$BUILD_DIR/trace_json"

# The copies: the sources, with one change or two each, built once for the
# whole file (the program alone, some 5 s in all), and traced with the tracer
# under test.
#   hang         the worker is told one item more than main stores: it
#                waits for good after the ten lines, and main joins it
#   spin         main never notifies, and stores its first item only 100 ms
#                in, by when the worker waits for it (on a machine so loaded
#                that it does not, for a later one, as it takes items stored
#                before it looks): the worker waits for good, and main polls
#                for good, whatever the count of items
#   notify_all   main notifies with notify_all, and the worker waits with a
#                time limit that never runs out
#   try_lock     main takes the lock with try_lock, yielding until it gets it
#   timed_out    main never notifies, and the worker waits with a limit of
#                1 ms, again and again until it finds the item
#   long_lines   each line is longer than a trace keeps of it, and holds
#                bytes that JSON escapes
#   broadcast    main notifies with notify_all, and does nothing else anew
#   plus_two     main stores stored + 2: it prints 2 to one past the count
#   emptied      the worker empties the slot before it writes its line
setup_file() {
  local copy=$BATS_FILE_TMPDIR/copy log=$BATS_FILE_TMPDIR/build.log
  local notify='    slot_filled.notify_one();'
  local wait='    slot_filled.wait(lock, [] { return slot_value.load(std::memory_order_relaxed) != 0; });'
  local predicate='[] { return slot_value.load(std::memory_order_relaxed) != 0; }'
  copy_sources "$copy"
  "$CMAKE" -S "$copy" -B "$copy/build" -DHAND_OFF_TRACE=ON -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_COMPILER="$CXX_COMPILER" >"$log" 2>&1 || { cat "$log"; return 1; }
  variant hang src/main.cpp '  std::thread worker(run_consumer, item_count);' \
    '  std::thread worker(run_consumer, item_count + 1);'
  variant spin src/producer.cpp "$notify" '' src/producer.cpp 'void run_producer(std::int32_t count) {' \
    $'void run_producer(std::int32_t count) {\n  std::this_thread::sleep_for(std::chrono::milliseconds(100));'
  variant notify_all src/producer.cpp "$notify" '    slot_filled.notify_all();' \
    src/consumer.cpp "$wait" "    (void)slot_filled.wait_for(lock, std::chrono::seconds(10), $predicate);"
  variant try_lock src/producer.cpp '    const std::scoped_lock lock(slot_mutex);' \
    $'    while (!slot_mutex.try_lock()) std::this_thread::yield();\n    const std::scoped_lock lock(std::adopt_lock, slot_mutex);'
  variant timed_out src/producer.cpp "$notify" '' \
    src/consumer.cpp "$wait" "    while (!slot_filled.wait_for(lock, std::chrono::milliseconds(1), $predicate)) continue;"
  variant long_lines src/consumer.cpp "    std::cout << item << '\\n';" \
    '    std::cout << item << " \"taken\" \\ \t é, and more than a trace keeps\n";'
  variant broadcast src/producer.cpp "$notify" '    slot_filled.notify_all();'
  variant plus_two src/producer.cpp '    slot_value.store(stored + 1);' '    slot_value.store(stored + 2);'
  variant emptied src/consumer.cpp "    std::cout << item << '\\n';" \
    $'    slot_value.store(0);\n    std::cout << item << \'\\n\';' \
    src/consumer.cpp '    slot_value.store(0);  // sequentially consistent for valgrind: see slot_value' ''
}

# variant NAME [FILE LINE NEW]...: the program built from the sources with
# each LINE of FILE, which it must hold exactly once, made NEW, as
# $BATS_FILE_TMPDIR/NAME; each variant from the sources as they are. Only
# the files that differ from the last variant's are written into the copy,
# so that the build compiles those alone: on a loaded machine the nine
# builds are most of this file's time.
variant() {
  local name=$1 copy=$BATS_FILE_TMPDIR/copy log=$BATS_FILE_TMPDIR/build.log file line new k found
  local stage=$BATS_FILE_TMPDIR/stage lines=()
  shift
  rm -rf "$stage" && mkdir -p "$stage" && cp -R "$SOURCE_DIR/src/." "$stage"
  while [ $# -gt 0 ]; do
    file=$1 line=$2 new=$3 found=0
    shift 3
    mapfile -t lines <"$stage/${file#src/}"
    for k in "${!lines[@]}"; do
      [ "${lines[k]}" != "$line" ] || lines[k]=$new found=$((found + 1))
    done
    [ "$found" -eq 1 ] || { echo "$name: $file holds '$line' $found times, not once" >&2; return 1; }
    printf '%s\n' "${lines[@]}" >"$stage/${file#src/}"
  done
  for file in "$stage"/*; do
    cmp -s "$file" "$copy/src/${file##*/}" || cp "$file" "$copy/src/${file##*/}"
  done
  "$CMAKE" --build "$copy/build" --target hand_off_dynamic >>"$log" 2>&1 || { cat "$log"; return 1; }
  cp "$copy/build/hand_off_dynamic" "$BATS_FILE_TMPDIR/$name"
}

raw=$BATS_TEST_TMPDIR/trace.raw
trace=$BATS_TEST_TMPDIR/trace.json

traced() { # traced [VAR=VALUE...] [LAUNCHER...]: one run of the program under the tracer
  traced_program "$HAND_OFF_DYNAMIC" "$@"
}
traced_program() { # traced_program PROGRAM [VAR=VALUE...] [LAUNCHER...]
  local program=$1
  shift
  run_bounded "$stdout" env LD_PRELOAD="$TRACER" "$@" stdbuf -oL "$program"
}

to_json() { # to_json: $raw, converted into $trace
  run --separate-stderr "$TRACE_JSON" "$raw" "$trace"
  if [ "$status" -ne 0 ] || [ -n "$stderr" ]; then fail "trace_json: status $status, stderr '$stderr'"; fi
}

# Times compare in whole nanoseconds: ts and dur are microseconds with three
# decimals, whose sums in floating point may be off in the last place.
# shellcheck disable=SC2016 # jq's own $
defs="def items: $items;"'
  def ns: . * 1000 | round;
  def finish: (.ts + .dur) | ns;
  def within($outer): ($outer.ts | ns) <= (.ts | ns) and finish <= ($outer | finish);
  def named($name): [.traceEvents[] | select(.name == $name)] | sort_by(.ts);
  def on($tid): map(select(.tid == $tid));
  def calls: [.traceEvents[] | select(.ph != "M" and .name != "hold slot_mutex" and .name != "poll")];'
# shellcheck disable=SC2016 # jq's own $
checks=(
  'ten lines written, in order, all on the worker'"'"'s track|
    named("write line") | length == items and all(.tid == 2) and map(.args.item) == [range(1; items + 1)]'
  'each line is written while the worker holds slot_mutex|
    (named("hold slot_mutex") | on(2)) as $holds
    | named("write line") | all(. as $write | any($holds[]; . as $hold | $write | within($hold)))'
  'ten notifies, all from main, the k-th after its k-th lock and before its next|
    (named("lock slot_mutex") | on(1)) as $locks | named("notify slot_filled") as $notifies
    | [$locks, $notifies | length] == [items, items] and all($notifies[]; .tid == 1)
      and all(range(items); ($locks[.] | finish) <= ($notifies[.].ts | ns)
        and (. == items - 1 or ($notifies[.].ts | ns) <= ($locks[. + 1].ts | ns)))'
  'the worker waited, every wait returned, and no hold of slot_mutex runs through a wait|
    (named("hold slot_mutex") | on(2)) as $holds | named("wait slot_filled") as $waits
    | [.traceEvents[] | select(.ph == "B" or .ph == "E")] == [] and (($waits | length) > 0 or $free)
      and ($waits | all(.tid == 2 and .ph == "X" and . as $wait
        | all($holds[]; finish <= ($wait.ts | ns) or (.ts | ns) >= ($wait | finish))))'
  'both threads'"'"' unlocks are recorded, ten on each|
    named("unlock slot_mutex") | (on(1) | length) == items and (on(2) | length) == items'
  'the run exited, its trace not full, of the most calls a trace holds|
    .otherData.exited == true and .otherData.full == false and .otherData.capacity == 1048576'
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
  follows_model
}

# follows_model: the model's check of the raw trace $raw.
follows_model() {
  run bash "$SOURCE_DIR/model/check_trace.sh" "$raw"
  [ "$status" -eq 0 ] || fail "the model does not follow the run: $output"
}

# rejected_by_model PATTERN...: the model's check rejects the raw trace
# $raw, status 1, in one line that matches each PATTERN (an extended regular
# expression).
rejected_by_model() {
  local pattern
  run bash "$SOURCE_DIR/model/check_trace.sh" "$raw"
  [[ $status -eq 1 && $output != *$'\n'* ]] || fail "the model's check: status $status, $output"
  for pattern in "$@"; do
    [[ $output =~ $pattern ]] || fail "the model's verdict does not match '$pattern': $output"
  done
}

# field RAW BYTE: the 32-bit number at BYTE of a raw trace's header
# (trace_records.h); 0 while it has no header.
field() {
  local number
  number=$(od -An -tu4 -j"$2" -N4 "$1" 2>/dev/null)
  echo $((number))
}
# claimed RAW: the records that a raw trace has claimed.
claimed() { field "$1" 192; }
# size_for RAW RECORDS: the bytes of a raw trace's header and RECORDS
# records, by the sizes its header gives them.
size_for() { echo $(($(field "$1" 12) + $2 * $(field "$1" 16))); }

# holds TRACE WHAT|JQ...: every JQ true of TRACE (with $defs), or a failure
# naming each WHAT that is not.
holds() {
  local file=$1 check failed=()
  shift
  for check in "$@"; do
    jq -e "$defs ${check#*|}" "$file" >/dev/null || failed+=("${check%%|*}")
  done
  [ ${#failed[@]} -eq 0 ] || fail "$(printf 'the trace fails: %s\n' "${failed[@]}")"
}

@test "traced runs print the ten lines, and their traces hold each step of the hand-off" {
  local where launcher
  for where in pinned free; do
    launcher=()
    [ $where = free ] || launcher=(taskset --cpu-list 0)
    traced TRACE_FILE="$raw" "${launcher[@]}"
    assert_success
    assert_stdout_lines "$items"
    assert_equal "$stderr" ''
    to_json
    check_trace "$trace" $where
  done
}

# At exit the raw trace is cut to its header and the records claimed, to
# the byte; a run that does not exit keeps the whole capacity's file
# (below: killed, full).
@test "a run that exits leaves a raw trace of its header and its records, no more" {
  traced TRACE_FILE="$raw"
  assert_success
  [ "$(claimed "$raw")" -gt 0 ] || fail "no record claimed"
  assert_equal "$(stat -c %s "$raw")" "$(size_for "$raw" "$(claimed "$raw")")"
  assert_equal "$(field "$raw" 196)" 1
  to_json
  assert_equal "$(jq .otherData.records "$trace")" "$(claimed "$raw")"
}

# The pid is the program's own: the shell that writes it down becomes the
# program (exec, and env, taskset and stdbuf exec in turn). The CPUs a run
# free is allowed are this test's, as the kernel lists them.
@test "a trace names its run's pid and CPUs, and holds the slot at each call and each line's text" {
  local where launcher cpus pid=$BATS_TEST_TMPDIR/pid
  for where in pinned free; do
    launcher=()
    cpus=$(sed -n 's/^Cpus_allowed_list:\s*//p' /proc/self/status |
      jq -Rc 'split(",") | map(split("-") | map(tonumber) | [range(.[0]; .[-1] + 1)][]) | sort')
    [ $where = free ] || launcher=(taskset --cpu-list 0) cpus='[0]'
    # shellcheck disable=SC2016 # $$ and $@ are the inner shell's
    run_bounded "$stdout" "${launcher[@]}" sh -c 'echo "$$" >"$0" && exec "$@"' "$pid" \
      env LD_PRELOAD="$TRACER" TRACE_FILE="$raw" stdbuf -oL "$HAND_OFF_DYNAMIC"
    assert_success
    assert_stdout_lines "$items"
    to_json
    jq -e --argjson pid "$(cat "$pid")" '.otherData.pid == $pid and all(.traceEvents[]; .pid == $pid)' \
      "$trace" >/dev/null || fail "$where: the pid is not the run's, $(cat "$pid"), on every event"
    jq -e --argjson cpus "$cpus" '.otherData.cpus == $cpus' "$trace" >/dev/null ||
      fail "$where: the CPUs are not those the run was allowed, $cpus: $(jq -c .otherData "$trace")"
    holds "$trace" \
      'every call has a slot, and nothing else|
        (calls | all(.args.slot | type == "number"))
        and ([.traceEvents[] | select(.name == "hold slot_mutex" or .name == "poll") | .args.slot] - [null] == [])' \
      'main locks the slot empty, and notifies and unlocks with its item in it|
        (named("lock slot_mutex") | on(1) | map(.args.slot)) == [range(items) | 0]
        and (named("notify slot_filled") | map(.args.slot)) == [range(1; items + 1)]
        and (named("unlock slot_mutex") | on(1) | map(.args.slot)) == [range(1; items + 1)]' \
      'the worker writes each item as its line, and unlocks the slot empty|
        (named("write line") | map([.args.slot, .args.text, .args.text_truncated]))
          == [range(1; items + 1) | [., "\(.)\n", null]]
        and (named("unlock slot_mutex") | on(2) | map(.args.slot)) == [range(items) | 0]' \
      'the worker'"'"'s last wait for each item returns with the item in the slot|
        named("wait slot_filled") | group_by(.args.item) | map(last | .args.item == .args.slot) | all'
  done
}

# Whether main yields at all is the scheduler's to say: a worker that takes
# each item before main comes to poll leaves it nothing to wait for. On one
# CPU the worker needs main to give way, so a run with yields comes soon; a
# run in which none came is made again.
@test "main yields only inside its polls, and each poll counts its yields" {
  local attempt
  for attempt in 1 2 3 4 5 6 7 8 9 10; do
    traced TRACE_FILE="$raw" taskset --cpu-list 0
    assert_success
    to_json
    follows_model
    jq -e '[.traceEvents[] | select(.name == "yield")] | length > 0' "$trace" >/dev/null && break
  done
  echo "run $attempt"
  jq -e "$defs"' (named("poll") | on(1)) as $polls
    | named("yield") | length > 0
      and all(.tid == 1 and (. as $yield | any($polls[]; . as $poll | $yield | within($poll))))
      and ([$polls[].args.yields] | add) == length' "$trace" >/dev/null ||
    fail "no yield in $attempt runs, or one outside main's polls, or the polls' counts are not the yields"
}

# A run of ten items makes some 60 calls or more; a trace with room for 30 is
# full within the first items, and what it holds up to there is kept: the
# other thread may be stopped inside a call, which is then open. The 30
# records end where a page of the file does, so that one written past them
# would fault. Every run makes at least six calls an item (main's lock,
# notify and unlock, the worker's lock, line and unlock), its start and its
# join: a run of too few items for 30 is held to one call fewer than those.
@test "a run that makes more calls than its trace holds is stopped, status 99, its trace kept" {
  local capacity=30
  [ $((6 * items + 2)) -gt "$capacity" ] || capacity=$((6 * items + 1))
  traced TRACE_FILE="$raw" TRACE_CAPACITY="$capacity"
  assert_failure 99
  assert_equal "$stderr" "tracer: the trace is full: the run made more calls than the $capacity it holds"
  assert_equal "$(stat -c %s "$raw")" "$(size_for "$raw" "$capacity")"
  run --separate-stderr "$TRACE_JSON" "$raw" "$trace"
  assert_success
  assert_equal "$stderr" "trace_json: $raw: the trace is full: its run made more calls than the $capacity kept"
  holds "$trace" "the first $capacity calls, from the start of the worker on, of a run that did not exit|
    .otherData.records == $capacity and .otherData.capacity == $capacity and .otherData.full == true
    and .otherData.exited == false and (calls | length) == $capacity
    and (calls | min_by(.ts) | [.tid, .name]) == [1, \"start worker\"]"
  # The program is not to blame: what the trace holds is a behaviour of the
  # model, and the verdict says it is full, and where each thread was.
  run -0 bash "$SOURCE_DIR/model/check_trace.sh" "$raw"
  assert_regex "$output" "^$raw: the calls traced are a behaviour of the model \\([0-9]+ events: .*\\); the rest was not seen; the trace is full after $capacity calls: main's track stops .*; the worker's track (stops|is empty)"
}

# A call's CPUs are read as it begins and as it ends: main, polling for good
# on CPU 0 in the copy that never notifies, is moved to CPU 1 as it runs
# (taskset -p): a call it was moved in begins on 0 and ends on 1, its last
# is on 1, and the trace, full, is read whole. The move takes effect where
# main next enters the scheduler, inside a yield, unless a loaded machine
# preempts it between two calls first: then no call spans it, and the run is
# made again, up to five times.
@test "a call during which its thread is moved to another CPU records both" {
  local moved attempt
  [ "$(taskset -cp $$ | sed 's/.*: //')" != 0 ] || skip "this test is allowed CPU 0 alone"
  for attempt in 1 2 3 4 5; do
    spinning_on 0
    # The copy itself, below its timeout.
    taskset --all-tasks --cpu-list -p 1 "$(pgrep -P "$spinner")" >/dev/null
    wait "$spinner" || true
    run -0 "$BUILD_DIR/trace_text" "$raw"
    # Of main's calls: how many began on 0 and ended on 1, and the CPU of the last.
    moved=$(awk -F'\t' 'NR > 1 && $2 == "main" && $1 == "done" { m += $5 == 0 && $6 == 1; last = $6 }
      END { print m + 0, last }' <<<"$output")
    [ "${moved%% *}" = 0 ] || break
  done
  [[ $moved =~ ^[1-9][0-9]*\ 1$ ]] ||
    fail "main's calls moved from CPU 0 to 1, and the last one's CPU: $moved ($attempt runs)"
}

# Each row: the settings, and the start of the one line the tracer writes.
@test "a tracer that was not armed as meant, or cannot keep its trace, stops the run: status 99, one line" {
  local row settings wrong=()
  mkdir "$BATS_TEST_TMPDIR/folder"
  for row in "|tracer: TRACE_FILE is not set" "TRACE_FILE=|tracer: TRACE_FILE is not set" \
    "TRACE_FILE=$BATS_TEST_TMPDIR/no_such_dir/trace.raw|tracer: TRACE_FILE cannot be made (No such file" \
    "TRACE_FILE=$BATS_TEST_TMPDIR/folder|tracer: TRACE_FILE cannot be made (Is a directory)" \
    "TRACE_FILE=/dev/full|tracer: TRACE_FILE cannot be given the trace's size (Invalid argument)" \
    "TRACE_FILE=$raw TRACE_CAPACITY=0|tracer: TRACE_CAPACITY is not a number of calls" \
    "TRACE_FILE=$raw TRACE_CAPACITY=1048577|tracer: TRACE_CAPACITY is not a number of calls" \
    "TRACE_FILE=$raw TRACE_CAPACITY=12x|tracer: TRACE_CAPACITY is not a number of calls"; do
    read -ra settings <<<"${row%%|*}"
    traced "${settings[@]}"
    [[ $status -eq 99 && $stderr == "${row#*|}"* && $stderr != *$'\n'* ]] ||
      wrong+=("'${row%%|*}': status $status, stderr '$stderr'")
  done
  [ ${#wrong[@]} -eq 0 ] || fail "$(printf 'misuse %s\n' "${wrong[@]}")"
  # The most calls a trace holds, asked for by name, is no misuse.
  traced TRACE_FILE="$raw" TRACE_CAPACITY=1048576
  assert_success
  assert_equal "$stderr" ''
}

# The trace made whole at exit: an msync that fails there (a stand-in
# preloaded after the tracer, whose msync it then calls) ends the run with
# status 99 and the reason, so that a trace not written cannot pass for one.
@test "a trace that cannot be written at exit stops the run, status 99, one line" {
  local shim=$BATS_TEST_TMPDIR/msync_fails.so
  printf '%s\n' '#include <errno.h>' '#include <stddef.h>' \
    'int msync(void* address, size_t length, int flags) {' \
    '  (void)address, (void)length, (void)flags;' '  errno = EIO;' '  return -1;' '}' |
    cc -shared -fPIC -o "$shim" -x c -
  run_bounded "$stdout" env LD_PRELOAD="$TRACER $shim" TRACE_FILE="$raw" stdbuf -oL "$HAND_OFF_DYNAMIC"
  assert_failure 99
  assert_stdout_lines "$items"
  assert_equal "$stderr" "tracer: the trace could not be written (Input/output error): '$raw'"
}

# The exit mark closes the claims, and the file is cut to them: a call made
# later in the exit (a stand-in preloaded after the tracer, whose destructor
# runs after the tracer's, locking and unlocking slot_mutex 2000 times, far
# past the page the cut ends in) goes untraced, where a record of it would
# be written past the file's end.
@test "a call made after the trace is cut at exit goes untraced, and the run exits well" {
  local shim=$BATS_TEST_TMPDIR/late_locks.so
  printf '%s\n' '#define _GNU_SOURCE' '#include <dlfcn.h>' '#include <pthread.h>' \
    '__attribute__((destructor)) static void late_locks(void) {' \
    '  pthread_mutex_t* mutex = dlsym(RTLD_DEFAULT, "slot_mutex");' \
    '  for (int i = 0; mutex && i < 2000; ++i) pthread_mutex_lock(mutex), pthread_mutex_unlock(mutex);' \
    '}' | cc -shared -fPIC -o "$shim" -x c - -ldl
  run_bounded "$stdout" env LD_PRELOAD="$TRACER $shim" TRACE_FILE="$raw" stdbuf -oL "$HAND_OFF_DYNAMIC"
  assert_success
  assert_equal "$stderr" ''
  assert_equal "$(stat -c %s "$raw")" "$(size_for "$raw" "$(claimed "$raw")")"
  to_json
  holds "$trace" 'main'"'"'s locks, one an item, none of them the late ones|named("lock slot_mutex") | on(1) | length == items'
}

# Each row: what RAW is, trace_json's status, the start of its one line on
# stderr. A raw trace of a real run is made first, and each fault is made
# into a copy of it: its size a byte short of its records, a record past
# them, and a record past its capacity's.
@test "trace_json refuses what is not a whole raw trace (status 2) and fails a write (status 1)" {
  local good=$BATS_TEST_TMPDIR/good.raw row fields wrong=()
  traced TRACE_FILE="$good"
  assert_success
  seq 1 "$items" >"$BATS_TEST_TMPDIR/lines"
  head -c 4096 /dev/zero >"$BATS_TEST_TMPDIR/zeros"
  cp "$good" "$BATS_TEST_TMPDIR/short.raw"
  truncate -s -1 "$BATS_TEST_TMPDIR/short.raw"
  cp "$good" "$BATS_TEST_TMPDIR/past_cut.raw"
  truncate -s +"$(field "$good" 16)" "$BATS_TEST_TMPDIR/past_cut.raw"
  cp "$good" "$BATS_TEST_TMPDIR/long.raw"
  truncate -s "$(size_for "$good" $((1048576 + 1)))" "$BATS_TEST_TMPDIR/long.raw"
  # The version, the 32 bits after the magic's 64, made 2.
  cp "$good" "$BATS_TEST_TMPDIR/version.raw"
  printf '\002' | dd of="$BATS_TEST_TMPDIR/version.raw" bs=1 seek=8 conv=notrunc status=none
  for row in "no arguments|2|usage: trace_json RAW" \
    "three arguments|2|usage: trace_json RAW|$good|$trace|$trace" \
    "no such file|2|trace_json: $BATS_TEST_TMPDIR/none: cannot be read|$BATS_TEST_TMPDIR/none" \
    "a folder|2|trace_json: $BATS_TEST_TMPDIR: is not a raw trace|$BATS_TEST_TMPDIR" \
    "the program's lines|2|trace_json: $BATS_TEST_TMPDIR/lines: is not a raw trace|$BATS_TEST_TMPDIR/lines" \
    "zeros|2|trace_json: $BATS_TEST_TMPDIR/zeros: is not a raw trace of the tracer's: no magic|$BATS_TEST_TMPDIR/zeros" \
    "a byte short|2|trace_json: $BATS_TEST_TMPDIR/short.raw: is cut short|$BATS_TEST_TMPDIR/short.raw" \
    "a record past its cut|2|trace_json: $BATS_TEST_TMPDIR/past_cut.raw: is cut to $(($(stat -c %s "$good") + $(field "$good" 16))) bytes, in a run that exited with $(claimed "$good") records claimed|$BATS_TEST_TMPDIR/past_cut.raw" \
    "a record past its capacity|2|trace_json: $BATS_TEST_TMPDIR/long.raw: is longer than a raw trace|$BATS_TEST_TMPDIR/long.raw" \
    "version 2|2|trace_json: $BATS_TEST_TMPDIR/version.raw: is a raw trace of version 2, not 1|$BATS_TEST_TMPDIR/version.raw" \
    "no such folder for the JSON|1|trace_json: $BATS_TEST_TMPDIR/none/trace.json cannot be written|$good|$BATS_TEST_TMPDIR/none/trace.json" \
    "the JSON to a full device|1|trace_json: /dev/full cannot be written (No space left on device)|$good|/dev/full"; do
    IFS='|' read -ra fields <<<"$row"
    run --separate-stderr "$TRACE_JSON" "${fields[@]:3}"
    [[ $status -eq ${fields[1]} && $stderr == "${fields[2]}"* && $stderr != *$'\n'* && -z $output ]] ||
      wrong+=("${fields[0]}: status $status, stdout '${output:0:100}', stderr '$stderr'")
  done
  run --separate-stderr "$TRACE_JSON" "$good"
  [[ $status -eq 0 && $output == '{"displayTimeUnit"'* ]] || wrong+=("to stdout: status $status")
  run_bounded /dev/full "$TRACE_JSON" "$good"
  [[ $status -eq 1 && $stderr == 'trace_json: stdout cannot be written (No space left on device)' ]] ||
    wrong+=("stdout a full device: status $status, stderr '$stderr'")
  [ -c /dev/full ] || wrong+=("/dev/full is gone")
  [ ${#wrong[@]} -eq 0 ] || fail "$(printf '%s\n' "${wrong[@]}")"
}

# A kill can come between a record's claim and its start: the record is
# counted, but holds nothing, and no call came of it. The claimed count of a
# real run's raw trace is made one more, as if such a record came last (its
# thread ended as the process exited: the file cut to it, empty).
@test "a record claimed and never begun is left out of the trace" {
  local count bytes
  traced TRACE_FILE="$raw"
  assert_success
  "$TRACE_JSON" "$raw" "$BATS_TEST_TMPDIR/whole.json"
  count=$(claimed "$raw")
  bytes=$(printf '\\0%03o' $(((count + 1) & 255)) $(((count + 1) >> 8 & 255)) \
    $(((count + 1) >> 16 & 255)) $(((count + 1) >> 24 & 255)))
  printf '%b' "$bytes" | dd of="$raw" bs=1 seek=192 conv=notrunc status=none
  truncate -s "$(size_for "$raw" $((count + 1)))" "$raw"
  to_json
  assert_equal "$(jq .otherData.records "$trace")" $((count + 1))
  jq -e --slurpfile whole "$BATS_TEST_TMPDIR/whole.json" '.traceEvents == $whole[0].traceEvents' \
    "$trace" >/dev/null || fail "the trace with the record claimed is not the trace without it"
}

# The hang is reached within milliseconds: at 2 s each thread is stuck, the
# worker in its wait for the item after the last and main in its join, and
# neither comes out.
# SIGTERM and SIGKILL alike end the process without its exit path.
@test "a run that hangs, killed, leaves every call up to the one each thread is stuck in" {
  local signal status_after
  for signal in TERM KILL; do
    # timeout's status: 124 for a run it ended, 128 + 9 for one it killed.
    status_after=124
    [ $signal = TERM ] || status_after=$((128 + 9))
    run_bounded "$stdout" timeout -s "$signal" 2 \
      env LD_PRELOAD="$TRACER" TRACE_FILE="$raw" stdbuf -oL "$BATS_FILE_TMPDIR/hang"
    assert_failure "$status_after"
    assert_stdout_lines "$items"
    assert_equal "$(stat -c %s "$raw")" "$(size_for "$raw" 1048576)"
    to_json
    # shellcheck disable=SC2016 # jq's own $
    holds "$trace" \
      "$signal: a run that did not exit"'|.otherData.exited == false' \
      "$signal: main's calls, its join open and last"'|
        (calls | on(1)) as $main | ($main | max_by(.ts)) as $last
        | [$last.name, $last.ph] == ["join worker", "B"]
        and (["start worker", "lock slot_mutex", "notify slot_filled", "unlock slot_mutex"]
          | map(. as $name | $main | map(select(.name == $name)) | length)) == [1, items, items, items]' \
      "$signal: the worker's calls, its wait for the item after the last open and last"'|
        (calls | on(2)) as $worker | ($worker | max_by(.ts)) as $last
        | [$last.name, $last.ph, $last.args.item, $last.args.slot] == ["wait slot_filled", "B", items + 1, 0]
        and ($last.args.cpu_start | type) == "number"
        and (["lock slot_mutex", "write line", "unlock slot_mutex"]
          | map(. as $name | $worker | map(select(.name == $name)) | length)) == [items + 1, items, items]' \
      "$signal: no other call open, and no hold or poll"'|[.traceEvents[] | select(.ph == "B")] | length == 2'
    # The model's worker has no eleventh pass. Its main joins a worker that
    # has returned, unless the join began after the worker's eleventh lock
    # had returned, which the model never comes to.
    rejected_by_model \
      "^$raw: rejected at event [0-9]+ of the trace, the worker's lock slot_mutex, item $((items + 1)), at [0-9.]+ us: no path of the model follows it; the model's worker takes no step there that the tracer sees; the run did not exit: " \
      ": main's track stops in event [0-9]+ of the trace, main's join worker, at [0-9.]+ us, a call that never returned, (whose step the model's main takes, then ending|which the model's main does not come to); " \
      "; the worker's track stops in event [0-9]+ of the trace, the worker's wait slot_filled, called \(the lock let go\), item $((items + 1)), at [0-9.]+ us, a call that never returned, the slot 0, which the model's worker does not come to$"
  done
}

spinning_launcher=()
# spinning: the copy that spins, started in the background under a bound
# of 30 s, the pid of its timeout in $spinner; once its trace has claimed
# more records than a whole run of the program makes calls (fewer than 7 an
# item) and 100 more, which takes it milliseconds on a quiet machine and can
# take seconds on a loaded one, where a thread that yields is on a CPU
# little. Main is then in the poll it never leaves, far short of filling the
# trace: for item 1 if the worker came to wait before main stored it, or
# else for the item the worker then waits for. A copy that never gets there
# in 20 s, far longer than a loaded machine takes, fails the test, named:
# what the test then does to it would show nothing. (A fault whose poll
# makes no traced call, as one that sleeps, costs each such test the 20 s.)
spinning() {
  # By the clock: each look starts a process, and takes longer on a loaded
  # machine.
  local deadline=$((SECONDS + 20)) records=$((7 * items + 100))
  started timeout -s KILL 30 "${spinning_launcher[@]}" env LD_PRELOAD="$TRACER" TRACE_FILE="$raw" \
    stdbuf -oL "$BATS_FILE_TMPDIR/spin" >"$stdout" 2>"$BATS_TEST_TMPDIR/stderr"
  spinner=$!
  until [ "$(claimed "$raw")" -ge "$records" ]; do
    [ "$SECONDS" -lt "$deadline" ] ||
      fail "the spinning copy claimed $(claimed "$raw") records in 20 s, not $records"
    sleep 0.01
  done
}
spinning_on() { # spinning_on CPU: spinning, the copy pinned to CPU
  local cpu=$1
  spinning_launcher=(taskset --cpu-list "$cpu")
  spinning
}

# The file is cut while main polls: the next record falls outside it, as it
# would on a file system that has no room left for it.
@test "a raw trace that loses its room under the run stops it, status 99, one line" {
  local status=0
  spinning
  truncate -s 0 "$raw"
  wait "$spinner" || status=$?
  assert_equal "$status" 99
  assert_equal "$(cat "$BATS_TEST_TMPDIR/stderr")" \
    'tracer: TRACE_FILE lost its room under the trace (SIGBUS): its file system is full, or the file was cut short'
}

# timeout passes SIGTERM on to the run, which ends it without its exit path.
@test "a poll still going when the run is killed is an open poll, counting its yields" {
  local status=0
  spinning
  kill -TERM "$spinner"
  wait "$spinner" || status=$?
  assert_equal "$status" $((128 + 15))
  to_json
  # shellcheck disable=SC2016 # jq's own $
  holds "$trace" \
    'main'"'"'s last poll open, for the item of its last unlock, counting the yields since|
      (named("poll") | on(1) | last) as $poll | (named("unlock slot_mutex") | on(1) | last) as $unlock
      | [$poll.ph, $poll.args.item] == ["B", $unlock.args.item]
      and $poll.args.yields > 0 and $poll.args.yields == (named("yield") | map(select(.ts > $unlock.ts)) | length)' \
    'the worker'"'"'s wait for that item open, and last|
      (named("poll") | on(1) | last.args.item) as $item
      | calls | on(2) | max_by(.ts) | [.name, .ph, .args.item] == ["wait slot_filled", "B", $item]'
  # Main left out the notify of its first item already, and the verdict
  # names where each thread stopped: a notify lost.
  rejected_by_model \
    "^$raw: rejected at event [0-9]+ of the trace, main's unlock slot_mutex, item 1, at [0-9.]+ us: no path of the model follows it; there the model's main does: notify slot_filled; the run did not exit: " \
    ": main's track stops (after|in) event [0-9]+ of the trace, main's yield, " \
    "; the worker's track stops in event [0-9]+ of the trace, the worker's wait slot_filled, called \(the lock let go\), item [1-9][0-9]*, at [0-9.]+ us, a call that never returned, the slot 0, " \
    "; the worker waits while main polls with an item in the slot: no notify woke it$"
}

@test "a notify of all and a timed wait are recorded, each with its item and slot" {
  traced_program "$BATS_FILE_TMPDIR/notify_all" TRACE_FILE="$raw" taskset --cpu-list 0
  assert_success
  assert_stdout_lines "$items"
  to_json
  # shellcheck disable=SC2016 # jq's own $
  holds "$trace" \
    'ten notifies of all, from main, each an instant with its item and the item in the slot|
      named("notify_all slot_filled") | length == items and all(.tid == 1 and .ph == "i")
      and map([.args.item, .args.slot]) == [range(1; items + 1) | [., .]]
      and all(.args.call_us >= 0 and (.args.cpu | type) == "number")' \
    'no notify of one|named("notify slot_filled") == []' \
    'timed waits, on the worker, none timed out, and no wait without a time|
      named("timed wait slot_filled") | length > 0 and all(.tid == 2 and .ph == "X" and .args.timed_out == false)' \
    'no plain wait|named("wait slot_filled") == []' \
    'the worker holds the lock again from each timed wait'"'"'s return|
      named("timed wait slot_filled") as $waits
      | named("hold slot_mutex") | on(2) | map(select(.args.from == "wait"))
      | length == ($waits | length) and all((.ts | ns) as $start | any($waits[]; finish == $start))'
  # The first of these calls the model makes no step for, whichever thread
  # made it first.
  rejected_by_model \
    "^$raw: rejected at event [0-9]+ of the trace, (main's notify_all slot_filled|the worker's timed wait slot_filled), item 1, at [0-9.]+ us: no path of the model follows it; the model makes no such call; "
}

# The model has no step for a notify of all or a try_lock: each run that
# makes one is rejected at its first, which the verdict names.
@test "a run that makes a call the model has no step for is rejected at that call, by name" {
  local program wanted
  for program in broadcast try_lock; do
    traced_program "$BATS_FILE_TMPDIR/$program" TRACE_FILE="$raw" taskset --cpu-list 0
    assert_success
    assert_stdout_lines "$items"
    to_json
    wanted="main's notify_all slot_filled, item 1, at [0-9.]+ us: no path of the model follows it; the model makes no such call; there the model's main does: notify slot_filled$"
    [ $program = broadcast ] ||
      wanted="main's try_lock slot_mutex, item 1, at [0-9.]+ us: no path of the model follows it; the model makes no such call; there the model's main does: lock slot_mutex$"
    rejected_by_model "^$raw: rejected at event [0-9]+ of the trace, $wanted"
  done
}

# The slot as the tracer reads it, where the thread holds the lock, is held
# to the model's: main's notify of its first item shows 2, and the worker's
# first line is written with the slot already empty.
@test "a run whose slot is not the model's is rejected where the slot first shows it" {
  traced_program "$BATS_FILE_TMPDIR/plus_two" TRACE_FILE="$raw" taskset --cpu-list 0
  assert_success
  seq 2 $((items + 1)) | cmp -s - "$stdout" || fail "stdout is not 2 to $((items + 1)): $(head -c 100 "$stdout")"
  to_json
  rejected_by_model \
    "^$raw: rejected at event [0-9]+ of the trace, main's notify slot_filled, item 1, at [0-9.]+ us: no path of the model follows it; the slot holds 2 there, where the model's holds 1$"
  traced_program "$BATS_FILE_TMPDIR/emptied" TRACE_FILE="$raw" taskset --cpu-list 0
  assert_success
  assert_stdout_lines "$items"
  to_json
  # On one CPU the worker writes its line just after it empties the slot,
  # unless it is preempted in between, as on a loaded CPU: then main, which
  # polls without the lock, sees the slot empty and asks for the lock before
  # the line is written, where the model's main still polls.
  rejected_by_model \
    "^$raw: rejected at event [0-9]+ of the trace, (the worker's write line, item 1, at [0-9.]+ us: no path of the model follows it; the slot holds 0 there, where the model's holds 1|main's lock slot_mutex, item 2, at [0-9.]+ us: no path of the model follows it; .*; there the model's main does: yield)$"
}

# Main never notifies: each wait of the worker runs out its millisecond, and
# it waits again until it finds the item, however long main is kept from
# storing it (a wait that ran out once and took the empty slot for an item
# would print 0, and leave main polling for good). On one CPU the worker comes
# back for the next item before main can store it, so it waits for nearly
# every item.
@test "a timed wait that runs out is recorded as timed out" {
  traced_program "$BATS_FILE_TMPDIR/timed_out" TRACE_FILE="$raw" taskset --cpu-list 0
  assert_success
  assert_stdout_lines "$items"
  to_json
  holds "$trace" 'timed waits, some timed out, each with its item|
    named("timed wait slot_filled") | length > 0 and any(.args.timed_out == true)
    and all(.args.timed_out | type == "boolean") and all(.args.item >= 1 and .args.item <= items)'
}

# What is kept of each line is its first 32 bytes, escaped as JSON: a
# quote, a backslash, a tab, and the two bytes of an é, each byte the
# character of its value.
@test "a line's text is its first 32 bytes, as JSON, marked as cut" {
  traced_program "$BATS_FILE_TMPDIR/long_lines" TRACE_FILE="$raw"
  assert_success
  assert_equal "$(wc -l <"$stdout")" "$items"
  to_json
  holds "$trace" 'each line'"'"'s first 32 bytes, cut|
    named("write line") | map([.args.text, .args.text_truncated])
      == [range(1; items + 1) | [("\(.) \"taken\" \\ \t Ã©, and more than a trace keeps\n")[:32], true]]'
}

@test "a try_lock is recorded with whether it acquired, and an acquired one starts a hold" {
  traced_program "$BATS_FILE_TMPDIR/try_lock" TRACE_FILE="$raw"
  assert_success
  assert_stdout_lines "$items"
  to_json
  # shellcheck disable=SC2016 # jq's own $
  holds "$trace" \
    'main takes the slot empty ten times by try_lock, and locks never|
      (named("try_lock slot_mutex") | map(select(.args.acquired))) as $taken
      | ($taken | map([.tid, .args.item, .args.slot])) == [range(1; items + 1) | [1, ., 0]]
      and (named("lock slot_mutex") | on(1)) == []' \
    'a try_lock that failed counts the item it tried for|
      named("try_lock slot_mutex") | map(select(.args.acquired == false))
      | all(.args.item >= 1 and .args.item <= items)' \
    'every try_lock says whether it acquired|
      named("try_lock slot_mutex") | all(.args.acquired | type == "boolean")' \
    'main holds the lock from each acquired try_lock to its unlock, the notify inside|
      (named("hold slot_mutex") | on(1)) as $holds | named("notify slot_filled") as $notifies
      | ($holds | map([.args.from, .args.to, .args.item])) == [range(1; items + 1) | ["try_lock", "unlock", .]]
      and all(range(items); . as $k | $notifies[$k] | within($holds[$k]))'
}
