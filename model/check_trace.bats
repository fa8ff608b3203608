# check_trace.sh against one committed trace of a real run, pinned_trace.txt:
# the run on one CPU (taskset --cpu-list 0) of the program as it is, through
# the tracer, with nine waits, two yields, and its first item taken without
# a wait, kept as the raw trace's text (trace_text, in preload/) and made a
# raw trace again for each test. The trace is accepted; each fault written
# into it is rejected at the event that its row names, or, where the tracer
# cannot have written it, refused by its reader before any verdict; and
# each mutant of the model that the tracer can see rejects it.
# shellcheck source=../tests/lib/bats.bash
source "$BATS_TEST_DIRNAME/../tests/lib/bats.bash"
check=$BATS_TEST_DIRNAME/check_trace.sh
text=$BATS_TEST_DIRNAME/pinned_trace.txt
# The committed run handed over 10 items: the model that checks it, and its
# doctored copies, hands over as many, whatever the program's count is now.
export HAND_OFF_ITEM_COUNT=10

setup() {
  [ -x "$BUILD_DIR/trace_text" ] || fail "no trace_text in $BUILD_DIR: build the dev preset first"
  fixture=$BATS_TEST_TMPDIR/pinned.raw
  "$BUILD_DIR/trace_text" --raw "$fixture" <"$text"
}

# The records as jq reads and writes them (trace_text's form): parsed, the
# text as an object {header, records}; written, back to lines. Times are in
# ns from the trace's zero; a record's item is counted as the reader counts
# it (items); rec and at find the record of a thread, kind and item.
# shellcheck disable=SC2016 # jq's own variables
doctor='
  def parsed: split("\n") | map(select(. != "")) | (.[0] | split("\t")) as $h
    | {header: {version: ($h[1] | tonumber), capacity: ($h[2] | tonumber), pid: ($h[3] | tonumber),
        zero: ($h[4] | tonumber), claimed: ($h[5] | tonumber), exited: ($h[6] | tonumber), cpus: $h[7]},
       records: (.[1:] | map(split("\t") | {state: .[0], thread: .[1], kind: .[2], result: (.[3] | tonumber),
         cpu_start: (.[4] | tonumber), cpu_end: (.[5] | tonumber), slot_start: (.[6] | tonumber),
         slot_end: (.[7] | tonumber), calls: (.[8] | tonumber), length: (.[9] | tonumber),
         start: (.[10] | tonumber), end: (.[11] | tonumber), text: .[12]}))};
  def written: (.header | ["header", .version, .capacity, .pid, .zero, .claimed, .exited, .cpus]),
      (.records[] | [.state, .thread, .kind, .result, .cpu_start, .cpu_end, .slot_start, .slot_end,
        .calls, .length, .start, .end, .text])
    | map(tostring) | join("\t");
  # The item of each record, as the reader counts it.
  def items: .records |= (reduce range(length) as $i ({out: ., c: {main: {}, worker: {}}};
      .out[$i] as $r | ($r.state == "done") as $d | (.c[$r.thread] | {l: (.l // 0), n: (.n // 0), w: (.w // 0)}) as $c
      | (if $r.kind == "lock" then [$c.l + 1, {l: ($c.l + (if $d then 1 else 0 end))}]
         elif $r.kind == "try_lock" then [$c.l + 1, {l: ($c.l + (if $d and $r.result == 1 then 1 else 0 end))}]
         elif ($r.kind | IN("unlock", "wait", "timed_wait")) then [$c.l, {}]
         elif ($r.kind | IN("notify", "notify_all")) then [$c.n + 1, {n: ($c.n + (if $d then 1 else 0 end))}]
         elif $r.kind == "write" then [$c.w + 1, {w: ($c.w + (if $d then 1 else 0 end))}]
         else [null, {}] end) as [$item, $count]
      | .out[$i].item = $item | .c[$r.thread] = $c + $count) | .out);
  def at($thread; $kind; $item): items | .records | map(.thread == $thread and .kind == $kind and .item == $item) | index(true);
  def rec($thread; $kind; $item): .records[at($thread; $kind; $item)];
  # The records in the order the tracer claims them, by their start, and
  # the count of them in the header.
  def resorted: .records |= sort_by(.start) | .header.claimed = (.records | length);
  def swap($thread; $first; $second; $item): at($thread; $first; $item) as $a | at($thread; $second; $item) as $b
    | .records[$a] as $x | .records[$b] as $y
    | .records[$a] |= (.start = $y.start | .end = $y.end) | .records[$b] |= (.start = $x.start | .end = $x.end)
    | resorted;
  def later($thread; $from; $by): .records |= map(if .thread == $thread and .start >= $from then .start += $by | .end += $by else . end) | resorted;
  # A call as the tracer records it, on CPU 0.
  def call($thread; $kind; $start; $length; $slot):
    {state: "done", thread: $thread, kind: $kind, result: 0, cpu_start: 0, cpu_end: 0, slot_start: $slot,
     slot_end: $slot, calls: 0, length: 0, start: $start, end: ($start + $length), text: ""};
  def added($record): .records += [$record] | resorted;
  # The run killed at $at ns: each call begun by then and not yet returned
  # left in progress, as the tracer leaves it, and every later one never made.
  def killed($at): .header.exited = 0
    | .records |= map(select(.start < $at) | if .end > $at then .state = "started" | .end = 0 | .cpu_end = 0 | .slot_end = 0 else . end)
    | resorted;

'
# doctored OUT FILTER: the fixture, changed by FILTER, as the raw trace OUT.
doctored() {
  jq -R -s -r "$doctor parsed | $2 | written" "$text" >"$1.txt" || fail "jq: $2"
  "$BUILD_DIR/trace_text" --raw "$1" <"$1.txt" || fail "trace_text: $2"
}

# expect_each ROW...: each row "WHAT|STATUS|LINE|ARGUMENT...", check_trace.sh
# ARGUMENT... must exit with STATUS and print a line that begins with LINE;
# fails once, naming every row that did not.
expect_each() {
  local row fields wrong=()
  for row in "$@"; do
    IFS='|' read -ra fields <<<"$row"
    run bash "$check" "${fields[@]:3}"
    # A verdict is one line; a misuse may add the usage.
    [[ $status -eq ${fields[1]} && $output == "${fields[2]}"* && ($status -eq 2 || $output != *$'\n'*) ]] ||
      wrong+=("${fields[0]}: status $status, $output")
  done
  [ ${#wrong[@]} -eq 0 ] || fail "$(printf '%s\n' "${wrong[@]}")"
}

# each_doctored STATUS: each row on stdin "WHAT || FILTER || LINE", the
# fixture changed by FILTER, must end in STATUS with LINE.
each_doctored() {
  local row what filter expected file rows=()
  while IFS= read -r row; do
    what=${row%% || *} filter=${row#* || } expected=${filter#* || } filter=${filter%% || *}
    file=$BATS_TEST_TMPDIR/doctored.${#rows[@]}.raw
    doctored "$file" "$filter"
    rows+=("$what|$1|$file: $expected|$file")
  done
  expect_each "${rows[@]}"
}

@test "the committed trace of a real run is a behaviour of the model" {
  run -0 bash "$check" "$fixture"
  assert_output "$fixture: this run is a behaviour of the model (82 events: 34 of main, 48 of the worker)"
}

# Killed, or converted as it ran, once main's join had returned: every call
# is a step of the model, to its end, and the verdict says what is missing.
@test "a run that did not exit, with every call returned, its join too, is a behaviour of the model" {
  doctored "$BATS_TEST_TMPDIR/not_exited.raw" '.header.exited = 0'
  run -0 bash "$check" "$BATS_TEST_TMPDIR/not_exited.raw"
  assert_output "$BATS_TEST_TMPDIR/not_exited.raw: this run is a behaviour of the model (82 events: 34 of main, 48 of the worker); it did not exit, but ended or was taken after main's join had returned"
}

# Each a fault made into the trace with jq, each record then claimed in the
# order of its start, as the tracer claims them: two events of a thread
# swapped in time, a thread's events from one on moved later, a line added,
# the join taken out, a yield added. Item 3 is the worker's third pass, for
# which it waited. Before main's first store the slot has held only 0, so no
# read of the poll, stale or not, can make it yield then. The classes: the
# model's order (a notify after the unlock, a line after it, a store with no
# line since the last, a lock that the other thread holds, an eleventh line,
# a yield before any store, an event after main's join); the trace cut
# short, where only main's join is lost, or on both tracks, and a run
# killed, each rejected in one line that names where each track stops; a
# call that the model makes no step for; and the values: the slot at a
# call, each line's text, and each yield's read, which is the tracer's,
# after the yield returns and before main's next call, of the slot as
# main's poll reads it: the model's, or
# main's own last item where the slot is empty, but never again once main
# has read it empty.
@test "each fault written into the trace is rejected at the event that it names" {
  each_doctored 1 <<'ROWS'
a notify after main's unlock || swap("main"; "notify"; "unlock"; 3) || rejected at event 19 of the trace, main's unlock slot_mutex, item 3, at 184.483 us: no path of the model follows it; there the model's main does: notify slot_filled
a line written after the worker's unlock || swap("worker"; "write"; "unlock"; 3) || rejected at event 21 of the trace, the worker's unlock slot_mutex, item 3, at 196.290 us: no path of the model follows it; there the model's worker does: write line
main's lock, notify and unlock for item 4, no line written since item 3 || rec("main"; "unlock"; 4) as $u | rec("worker"; "write"; 3) as $w | later("worker"; $w.start; $u.end - $w.start + 1000) || rejected at event 21 of the trace, main's lock slot_mutex, item 4, at 200.767 us: no path of the model follows it; there the model's main does: yield
main's lock while the worker still holds it || rec("main"; "lock"; 4) as $l | rec("worker"; "unlock"; 3) as $u | later("worker"; $u.start; $l.end - $u.start + 1000) || rejected at event 22 of the trace, main's lock slot_mutex, item 4, at 200.767 us: no path of the model follows it; the model's main comes to it, but its step waits there on the other thread; there the model's main does: yield
an eleventh line || rec("worker"; "unlock"; 10) as $u | added(rec("worker"; "write"; 10) | .slot_start = 11 | .slot_end = 11 | .text = "11\\n" | .length = 3 | .start = $u.end + 1000 | .end = .start + 500) || rejected at event 72 of the trace, the worker's write line, item 11, at 303.798 us: no path of the model follows it; the model's worker takes no step there that the tracer sees
no join: the trace cut where main's join alone is lost || .records |= map(select(.kind != "join")) | resorted || rejected at the end of the trace: main's track stops after event 69 of the trace, main's unlock slot_mutex, item 10, at 297.731 us, the slot 10, where the model's main goes on to: join worker; the worker's track stops after event 71 of the trace, the worker's unlock slot_mutex, item 10, at 302.377 us, the slot 0, where the model's worker takes no further step that the tracer sees
a yield before main's first store || rec("main"; "lock"; 1) as $l | added(call("main"; "yield"; $l.start - 800; 500; 0)) || rejected at event 1 of the trace, main's yield, at 78.197 us: no path of the model follows it; there the model's main does: lock slot_mutex
a notify of all || .records[at("main"; "notify"; 1)].kind = "notify_all" || rejected at event 2 of the trace, main's notify_all slot_filled, item 1, at 84.214 us: no path of the model follows it; the model makes no such call; there the model's main does: notify slot_filled
a try_lock || .records[at("main"; "lock"; 2)] |= (.kind = "try_lock" | .result = 1) || rejected at event 10 of the trace, main's try_lock slot_mutex, item 2, at 171.233 us: no path of the model follows it; the model makes no such call; there the model's main does: lock slot_mutex
a timed wait || .records[at("worker"; "wait"; 5)].kind = "timed_wait" || rejected at event 31 of the trace, the worker's timed wait slot_filled, item 5, at 212.935 us: no path of the model follows it; the model makes no such call; there the model's worker does: wait slot_filled, called (the lock let go)
main storing stored + 2, and the worker printing 2 to 11 || .records |= map(if .slot_end > 0 then .slot_end += 1 else . end | if .slot_start > 0 then .slot_start += 1 else . end | if .kind == "write" then .text = "\((.text | rtrimstr("\\n") | tonumber) + 1)\\n" | .length = (.text | length - 1) else . end) || rejected at event 2 of the trace, main's notify slot_filled, item 1, at 84.214 us: no path of the model follows it; the slot holds 2 there, where the model's holds 1
the worker emptying the slot before its line || .records |= map(if .kind == "write" then .slot_end = 0 else . end) || rejected at event 6 of the trace, the worker's write line, item 1, at 121.019 us: no path of the model follows it; the slot holds 0 there, where the model's holds 1
a line that is not its item || .records[at("worker"; "write"; 2)].text = "7\\n" || rejected at event 14 of the trace, the worker's write line, item 2, at 178.564 us: no path of the model follows it; its line is "7\n", where the model's worker writes 2
a line cut short || .records[at("worker"; "write"; 2)] |= (.text = "2\\nxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx" | .length = 40) || rejected at event 14 of the trace, the worker's write line, item 2, at 178.564 us: no path of the model follows it; its line is "2\nxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", cut short, where the model's worker writes 2
the trace cut short on both threads' tracks || rec("main"; "unlock"; 5) as $m | rec("worker"; "unlock"; 4) as $w | .records |= map(select((.thread == "main" and .start <= $m.start) or (.thread == "worker" and .start <= $w.start))) | resorted || rejected at the end of the trace: main's track stops after event 32 of the trace, main's unlock slot_mutex, item 5, at 223.010 us, the slot 5, where the model's main goes on to: yield; the worker's track stops after event 29 of the trace, the worker's unlock slot_mutex, item 4, at 212.284 us, the slot 0, where the model's worker goes on to: lock slot_mutex
the run killed while main unlocks and the worker waits || rec("worker"; "wait"; 10) as $w | killed($w.start + 1000) || rejected at the end of the trace: main's track stops in event 62 of the trace, main's unlock slot_mutex, item 9, at 283.019 us, a call that never returned, whose step the model's main takes, then going on to: lock slot_mutex or yield; the worker's track stops in event 66 of the trace, the worker's wait slot_filled, called (the lock let go), item 10, at 288.186 us, a call that never returned, the slot 0, whose step the model's worker takes, then going on to: wait slot_filled, returned (the lock taken back); the run did not exit
the run killed in main's join, after the worker's last call || rec("main"; "join"; null) as $j | killed($j.start + 100) || rejected at the end of the trace: main's track stops in event 72 of the trace, main's join worker, at 355.306 us, a call that never returned, whose step the model's main takes, then ending; the worker's track stops after event 71 of the trace, the worker's unlock slot_mutex, item 10, at 302.377 us, the slot 0, where the model's worker takes no further step that the tracer sees; the run did not exit
a yield that reads 0 before the worker has begun the line that empties the slot || rec("worker"; "write"; 1) as $w | .records[at("main"; "yield"; null)].end = $w.start - 30000 | added(call("main"; "yield"; $w.start - 29000; 20000; 0)) || rejected at event 4 of the trace, main's yield, at 87.559 us: no path of the model follows it; the slot holds 0 there, where the model's holds 1
a yield that reads main's item again after a yield read 0 || rec("worker"; "unlock"; 2) as $u | .records |= map(select(.kind != "yield" or .start < $u.start - 10000 or .start > $u.end + 5000)) | added(call("main"; "yield"; $u.end + 100; 1000; 0)) | added(call("main"; "yield"; $u.end + 1200; 1000; 2)) || rejected at event 18 of the trace, main's yield, at 181.787 us: no path of the model follows it; there the model's main does: lock slot_mutex
main's yield after its join || rec("main"; "join"; null) as $j | .records[at("main"; "join"; null)] as $jj | added(call("main"; "yield"; $j.end + 1000; 500; 0)) || rejected at event 73 of the trace, main's yield, at 356.696 us: no path of the model follows it; there the model's main does: the end
the worker's lock after main's join began || rec("main"; "join"; null) as $j | added(call("worker"; "lock"; $j.start + 100; 50; 0)) | added(call("worker"; "unlock"; $j.start + 200; 50; 0)) || rejected at event 73 of the trace, the worker's lock slot_mutex, item 11, at 355.406 us: no path of the model follows it; the model's worker takes no step there that the tracer sees
ROWS
}

# What the tracer cannot have written, refused by the reader that both
# trace_json and the check read a raw trace with (preload/trace_read.h),
# status 2, before any verdict on the program: each thread's calls out of
# turn, the worker's outside its life, a CPU not allowed, the threads
# swapped (the worker's first call before main's start of it), a CPU that
# no machine has; the header's
# count against the records and the capacity; each field of a record; each
# line's stdio calls, bytes and newline; the times; the header's own fields.
@test "each fault that the tracer cannot have written is refused, status 2, naming it" {
  each_doctored 2 <<'ROWS'
a lock begun inside its own thread's unlock || rec("main"; "unlock"; 3) as $u | .records[at("main"; "lock"; 4)] |= (.start = $u.start + 1000 | .end = .start + 50) | resorted || not checked, the tracer cannot have written it: record 21, lock slot_mutex, begins before record 20 of its thread, unlock slot_mutex, returned
a notify returning after its thread's next call began || .records[at("main"; "notify"; 2)] |= (.end = .start + 4000) || not checked, the tracer cannot have written it: record 12, unlock slot_mutex, begins before record 11 of its thread, notify slot_filled, returned
the worker's lock before main's start of it || rec("main"; "start"; null) as $s | .records[at("worker"; "lock"; 1)] |= (.start = $s.start - 1000) | resorted || not checked, the tracer cannot have written it: record 0 of the worker, lock slot_mutex, begins before main's start of it
the worker's unlock returning after main's join returned || rec("main"; "join"; null) as $j | .records[at("worker"; "unlock"; 10)] |= (.end = $j.end + 500) || not checked, the tracer cannot have written it: record 71 of the worker, unlock slot_mutex, returns after main's join of it, record 72, returned
the worker's unlock still in progress after main's join returned || .records[at("worker"; "unlock"; 10)] |= (.state = "started" | .end = 0) || not checked, the tracer cannot have written it: record 71 of the worker, unlock slot_mutex, is still in progress after main's join of it, record 72, returned
a line begun inside its own wait, before main's store of that item || rec("main"; "lock"; 3) as $l | .records[at("worker"; "write"; 3)] |= (.start = $l.start - 500) | resorted || not checked, the tracer cannot have written it: record 18, write line, begins before record 17 of its thread, wait slot_filled, returned
a call after one of its thread that never returned || .records[at("main"; "lock"; 4)] |= (.state = "started" | .end = 0) || not checked, the tracer cannot have written it: record 26, notify slot_filled, begins after record 25 of its thread, lock slot_mutex, which never returned
a call on no CPU || .records[at("worker"; "write"; 6)].cpu_end = -1 || not checked, the tracer cannot have written it: record 42, write line, is on no CPU: -1
the threads' ids swapped || .records |= map(.thread |= if . == "main" then "worker" else "main" end) || not checked, the tracer cannot have written it: record 0 of the worker, start worker, begins before main's start of it, which it has none of
a header claiming fewer calls than it holds || .header.claimed -= 1 || not checked, the tracer cannot have written it: record 72 holds a call, past the 72 that the header claims
a header claiming three more calls than it holds || .header.claimed += 3 || not checked, the tracer cannot have written it: record 75 is a third record claimed and never begun
a header claiming more calls than its capacity, in a run that exited || .header.capacity = 73 | .header.claimed = 74 || not checked, the tracer cannot have written it: claims 74 calls in a trace of 73, more than its two threads can claim, in a run that exited
a header claiming three calls more than its capacity || .header.capacity = 73 | .header.claimed = 76 | .header.exited = 0 || not checked, the tracer cannot have written it: claims 76 calls in a trace of 73, more than its two threads can claim before they stop
a record of no thread || .records[5].thread = 2 || not checked, the tracer cannot have written it: record 5, lock slot_mutex, is of no thread the tracer names: 2
a record in no state || .records[5].state = 5 || not checked, the tracer cannot have written it: record 5 is in no state the tracer writes: 5
a record of no kind || .records[5].kind = 11 || not checked, the tracer cannot have written it: record 5 is of no kind the tracer records: 11
a lock with a result || .records[5].result = 1 || not checked, the tracer cannot have written it: record 5, lock slot_mutex, has a result the tracer does not give it: 1
a line with no stdio call behind it || .records[at("worker"; "write"; 1)].calls = 0 || not checked, the tracer cannot have written it: record 6, a line, has no stdio call behind it
a line of more stdio calls than bytes || .records[at("worker"; "write"; 1)].calls = 3 || not checked, the tracer cannot have written it: record 6, a line, has 2 bytes from 3 stdio calls of a byte or more
a line with no newline || .records[at("worker"; "write"; 1)].text = "1x" || not checked, the tracer cannot have written it: record 6, a line, ended with no newline among its 2 bytes
bytes kept past a line's length || .records[at("worker"; "write"; 1)].length = 1 || not checked, the tracer cannot have written it: record 6, write line, has bytes past its text's 1
a lock with a line's stdio calls || .records[5].calls = 1 || not checked, the tracer cannot have written it: record 5, lock slot_mutex, has the stdio calls of a line
a call before the trace's zero || .records[0].start = -5 || not checked, the tracer cannot have written it: record 0, start worker, has times the tracer cannot read: -5 to 75291 ns from the trace's zero
a call that returns before it begins || .records[5].end = .records[5].start - 1 || not checked, the tracer cannot have written it: record 5, lock slot_mutex, has times the tracer cannot read: 97224 to 97223 ns from the trace's zero
a header of no pid || .header.pid = 0 || not checked, the tracer cannot have written it: has a header the tracer does not write: pid 0, zero 6043369293529
a header of no CPU || .header.cpus = "" || not checked, the tracer cannot have written it: has a header that allows the run no CPU
a header with an exit mark of 2 || .header.exited = 2 || not checked, the tracer cannot have written it: has a header whose exit mark is 2
ROWS
}

# A full trace: the run made more calls than the trace holds, and the tracer
# stopped it (status 99, no exit path) at the call that found no room. The
# committed run, as if its trace held only the calls begun before main's
# notify of item 6, the worker then in its wait: what it holds is a
# behaviour of the model, and the rest was not seen; where the calls it
# holds go wrong, they are rejected at the first that does, and the verdict
# says the trace is full, and where each thread was.
@test "a full trace is said so, and blamed on the program only where its calls go wrong" {
  # shellcheck disable=SC2016 # jq's own variables
  local cut='rec("main"; "notify"; 6) as $n | killed($n.start)
    | .header.capacity = (.records | length) | .header.claimed = .header.capacity + 1'
  doctored "$BATS_TEST_TMPDIR/full.raw" "$cut"
  run -0 bash "$check" "$BATS_TEST_TMPDIR/full.raw"
  assert_output "$BATS_TEST_TMPDIR/full.raw: the calls traced are a behaviour of the model (44 events: 19 of main, 25 of the worker); the rest was not seen; the trace is full after 40 calls: main's track stops after event 39 of the trace, main's lock slot_mutex, item 6, at 231.523 us, the slot 0, where the model's main goes on to: notify slot_filled; the worker's track stops in event 38 of the trace, the worker's wait slot_filled, called (the lock let go), item 6, at 228.027 us, a call that never returned, the slot 0, whose step the model's worker takes, then going on to: wait slot_filled, returned (the lock taken back)"
  doctored "$BATS_TEST_TMPDIR/full_wrong.raw" "swap(\"main\"; \"notify\"; \"unlock\"; 3) | $cut"
  run -1 bash "$check" "$BATS_TEST_TMPDIR/full_wrong.raw"
  assert_output "$BATS_TEST_TMPDIR/full_wrong.raw: rejected at event 19 of the trace, main's unlock slot_mutex, item 3, at 184.483 us: no path of the model follows it; there the model's main does: notify slot_filled; the trace is full after 40 calls: main's track stops after event 39 of the trace, main's lock slot_mutex, item 6, at 231.523 us, the slot 0, which the model's main does not come to; the worker's track stops in event 38 of the trace, the worker's wait slot_filled, called (the lock let go), item 6, at 228.027 us, a call that never returned, the slot 0, which the model's worker does not come to"
}

# A mutant whose paths take the same steps that the tracer sees, on this
# trace, accepts it: NO_RECHECK differs only after a wake-up to an empty
# slot, which the run had none of.
@test "each mutant of the model that the tracer can see rejects the trace, where it first differs" {
  local trace="$fixture: " why
  why='no path of the model follows it'
  expect_each \
    "NO_RECHECK|0|${trace}this run is a behaviour of the model|--mutant|NO_RECHECK|$fixture" \
    "NO_POLL|1|${trace}rejected at event 4 of the trace, main's yield, at 87.559 us: $why; there the model's main does: lock slot_mutex|--mutant|NO_POLL|$fixture" \
    "COUNT_MISMATCH|1|${trace}rejected at event 72 of the trace, main's join worker, at 355.306 us: $why; the model's main comes to it, but its step waits there on the other thread|--mutant|COUNT_MISMATCH|$fixture" \
    "COUNT_SHORT|1|${trace}rejected at event 65 of the trace, the worker's lock slot_mutex, item 10, at 288.106 us: $why; the model's worker takes no step there|--mutant|COUNT_SHORT|$fixture" \
    "WAIT_FIRST|1|${trace}rejected at event 6 of the trace, the worker's write line, item 1, at 121.019 us: $why; there the model's worker does: wait slot_filled, called|--mutant|WAIT_FIRST|$fixture" \
    "STORE_UNLOCKED|1|${trace}rejected at event 1 of the trace, main's lock slot_mutex, item 1, at 78.997 us: $why; there the model's main does: notify slot_filled|--mutant|STORE_UNLOCKED|$fixture" \
    "CHECK_UNLOCKED|1|${trace}rejected at event 14 of the trace, the worker's write line, item 2, at 178.564 us: $why; there the model's worker does: unlock slot_mutex|--mutant|CHECK_UNLOCKED|$fixture" \
    "HOLD_LOCK_SPIN|1|${trace}rejected at event 9 of the trace, the worker's wait slot_filled, called (the lock let go), item 2, at 164.954 us: $why; the model's worker takes no step there|--mutant|HOLD_LOCK_SPIN|$fixture"
}

# The poll's load is relaxed, and so is the tracer's read after each yield:
# after the worker has emptied the slot, main may still read its own item 2,
# and yield again. Here main's one yield for item 3 is made two, both after
# the worker's unlock of item 2, each reading 2: accepted; and rejected at
# the first by a copy of the model without stale reads (STALE 0), so that it
# is the stale read that lets them through. Two stale reads in a row, as
# many as STALE allows: when following a trace, the trace bounds them.
@test "main yielding twice after the worker has emptied the slot, a stale read, is a behaviour of the model" {
  local trace=$BATS_TEST_TMPDIR/stale.raw copy=$BATS_TEST_TMPDIR/model
  # shellcheck disable=SC2016 # jq's own variables
  doctored "$trace" 'rec("worker"; "unlock"; 2) as $u | rec("main"; "lock"; 3) as $l
    | .records |= map(select(.kind != "yield" or .start < $u.start - 10000 or .start > $l.start))
    | added(call("main"; "yield"; $u.end + 100; 1200; 2)) | added(call("main"; "yield"; $u.end + 1400; $l.start - $u.end - 1500; 2))'
  run -0 bash "$check" "$trace"
  assert_output "$trace: this run is a behaviour of the model (83 events: 35 of main, 48 of the worker)"
  mkdir "$copy"
  # ../setup/need.sh and ../preload's headers, beside the copy as beside the model.
  cp -r "$BATS_TEST_DIRNAME/../setup" "$BATS_TEST_DIRNAME/../preload" "$BATS_TEST_TMPDIR/"
  cp "$check" "$BATS_TEST_DIRNAME"/{mutants.sh,items.sh,trace_marks.pml,trace_follow.h} "$copy/"
  sed -E 's/^#define STALE [0-9]+$/#define STALE 0/' "$BATS_TEST_DIRNAME/hand_off.pml" >"$copy/hand_off.pml"
  run -1 bash "$copy/check_trace.sh" "$trace"
  assert_output "$trace: rejected at event 18 of the trace, main's yield, at 181.987 us: no path of the model follows it; there the model's main does: lock slot_mutex"
}

# The model bounds the wake-ups that no notify caused (SPURIOUS) for its own
# liveness check; a real run is bounded by its own wait returns alone. Here
# the worker's waits for items 4 on are each split in two, the first
# returning before main's lock of that item, with the slot empty: one
# wake-up more than the model's bound, whatever that is.
@test "a run that woke without a notify more often than the model's bound is a behaviour of the model" {
  local spurious trace=$BATS_TEST_TMPDIR/spurious.raw
  spurious=$(sed -nE 's/^#define SPURIOUS ([0-9]+)( .*)?$/\1/p' "$BATS_TEST_DIRNAME/hand_off.pml")
  [[ $spurious =~ ^[0-9]+$ ]] && [ "$spurious" -le 6 ] ||
    fail "the model's bound on wake-ups without a notify is '$spurious': this trace has 7 waits to split"
  doctored "$trace" "reduce range(4; 4 + $spurious + 1) as \$k (.; at(\"worker\"; \"wait\"; \$k) as \$w | .records[\$w] as \$wait
      | rec(\"main\"; \"lock\"; \$k) as \$l | if \$wait.start + 600 < \$l.start then . else error(\"no room\") end
      | .records[\$w] |= (.end = .start + 500 | .slot_end = 0)
      | added(\$wait | .start += 600))"
  run -0 bash "$check" "$trace"
  assert_output "$trace: this run is a behaviour of the model ($((82 + 2 * (spurious + 1))) events: 34 of main, $((48 + 2 * (spurious + 1))) of the worker)"
}

# The search's depth grows with the trace: a loaded run polls long. Here
# main's first poll yields 2,000 times, in the span of its one yield and up
# to its next lock: each reads item 1, stale once the worker has emptied the
# slot, but the last, which reads 0 (and after which main's poll, reading 0
# too, ends: a read cannot go back).
@test "a run of 2,000 yields in one poll is checked, and is a behaviour of the model" {
  local trace=$BATS_TEST_TMPDIR/yields.raw
  # shellcheck disable=SC2016 # jq's own variables
  doctored "$trace" '.header.capacity = 4096 | rec("main"; "yield"; null) as $first | rec("main"; "lock"; 2) as $l
    | (($l.start - $first.start) / 2000 | floor) as $step
    | .records |= map(select(.kind != "yield" or .start != $first.start))
    | .records += [range(2000) as $k | call("main"; "yield"; $first.start + $k * $step; $step - 10; (if $k < 1999 then 1 else 0 end))]
    | resorted'
  run -0 bash "$check" "$trace"
  assert_output "$trace: this run is a behaviour of the model (2081 events: 2033 of main, 48 of the worker)"
}

# The verifier is kept by the hash of what it is built from: an edit to any
# of those files builds a new one, and the next check gives the edited
# verdict. In a copy of the model, with a cache of its own.
verifiers_in() { # verifiers_in DIR: how many verifiers check_trace.sh keeps there
  find "$1" -path '*/hand_off-check-trace-*/model-*/pan' | wc -l
}

@test "an edit to any file the verifier is built from builds it anew, whose verdict is then given" {
  local copy=$BATS_TEST_TMPDIR/model cache=$BATS_TEST_TMPDIR/tmp file expected=2
  mkdir -p "$copy" "$cache"
  cp -r "$BATS_TEST_DIRNAME/../setup" "$BATS_TEST_DIRNAME/../preload" "$BATS_TEST_TMPDIR/"
  cp "$check" "$BATS_TEST_DIRNAME"/{mutants.sh,items.sh,hand_off.pml,trace_marks.pml,trace_follow.h} "$copy/"
  run -0 env TMPDIR="$cache" bash "$copy/check_trace.sh" "$fixture"
  assert_equal "$(verifiers_in "$cache")" 1
  sed -i 's/"trace: this run is a behaviour of the model (/"trace: this run is a behaviour of the model, edited (/' \
    "$copy/trace_follow.h"
  run -0 env TMPDIR="$cache" bash "$copy/check_trace.sh" "$fixture"
  assert_output "$fixture: this run is a behaviour of the model, edited (82 events: 34 of main, 48 of the worker)"
  assert_equal "$(verifiers_in "$cache")" 2
  for file in model/hand_off.pml model/trace_marks.pml preload/trace_read.h preload/trace_records.h; do
    echo "/* edited: $file */" >>"$BATS_TEST_TMPDIR/$file"
    run -0 env TMPDIR="$cache" bash "$copy/check_trace.sh" "$fixture"
    assert_equal "$(verifiers_in "$cache")" $((++expected))
  done
}

# How the search ended, as pan's log says it, and check_trace.sh's verdict on
# it: a search cut short, or a log without one verdict, is a check not
# made, never a rejection. pan is stood in for (stand-ins/cc writes it),
# with the log a row gives; and the one refusal of the verifier that a trace
# can meet, more waits than the model counts, is met for real.
ended() { # ended "WHAT|STATUS|LINE|LOG", LOG's lines separated by ;
  local what status_wanted line log dir=$BATS_TEST_TMPDIR
  IFS='|' read -r what status_wanted line log <<<"$1"
  echo "pan's log: $what"
  tr ';' '\n' <<<"$log" >"$dir/pan.log"
  run "-$status_wanted" env TMPDIR="$dir" STAND_IN_DIR="$dir" CC="$dir/bin/cc" \
    bash "$BATS_TEST_DIRNAME/check_trace.sh" "$fixture"
  assert_line --index 0 "$fixture: $line"
}

@test "each way the search can end gives its verdict: a check not made is status 2, never 1 or 0" {
  local dir=$BATS_TEST_TMPDIR waits=$BATS_TEST_TMPDIR/waits.raw accepted rejected full refused
  link_stand_in cc "$dir/bin/cc"
  accepted='trace: this run is a behaviour of the model (82 events: 34 of main, 48 of the worker)'
  full='trace: the calls traced are a behaviour of the model (40 events: 16 of main, 24 of the worker)'
  rejected='trace: rejected at event 8 of the trace, main'"'"'s yield, at 39.339 us: no path of the model follows it'
  refused='trace: not checked, the tracer cannot have written it: record 5 is in no state the tracer writes: 5'
  check_each ended \
    "accepted|0|${accepted#trace: }|$accepted" \
    "full, and accepted as far as it goes|0|${full#trace: }|$full" \
    "rejected|1|${rejected#trace: }|$rejected" \
    "an error of pan's own|2|cannot be checked: the search did not end as it must:|pan:1: assertion violated;$accepted" \
    "the depth too small|2|cannot be checked: the search did not end as it must:|error: max search depth too small;$rejected" \
    "out of memory|2|cannot be checked: the search did not end as it must:|pan: out of memory" \
    "no verdict|2|cannot be checked: the search did not end as it must:|(Spin Version 6.5.2 -- 6 December 2019)" \
    "two verdicts|2|cannot be checked: the search did not end as it must:|$accepted;$rejected" \
    "the reader's refusal|2|${refused#trace: }|$refused"
  : >"$dir/cc_fails"
  run -2 env TMPDIR="$dir/unbuilt" STAND_IN_DIR="$dir" CC="$dir/bin/cc" bash "$check" "$fixture"
  assert_line --index 0 "$fixture: cannot be checked: the verifier did not build:"
  # The model counts wake-ups without a notify in a byte: the worker's
  # wait for item 2 made 256 waits, one after another.
  # shellcheck disable=SC2016 # jq's own variables
  doctored "$waits" '.header.capacity = 512 | at("worker"; "wait"; 2) as $w | .records[$w] as $wait
    | .records |= del(.[$w]) | .records += [range(256) as $k | $wait | .start += $k * 50 | .end = .start + 40]
    | resorted'
  run -2 bash "$check" "$waits"
  assert_output "$waits: cannot be checked: more waits than the model can count"
}

# Cut short by a Ctrl-C or a timeout (the signal to the whole run, a session
# of its own here) while its verifier compiles (stand-ins/cc, hanging): it
# exits with the signal's status, and its half-built verifier's folder goes
# with it, leaving the cache as it was.
cut_while_compiling() { # cut_while_compiling SIGNAL|STATUS
  local signal=${1%|*} status_wanted=${1#*|} leader dir
  dir=$BATS_TEST_TMPDIR/${1%|*}
  echo "row: $1"
  mkdir -p "$dir/tmp"
  link_stand_in cc "$dir/bin/cc"
  : >"$dir/cc_hangs"
  setsid env --default-signal=INT TMPDIR="$dir/tmp" STAND_IN_DIR="$dir" CC="$dir/bin/cc" \
    bash "$BATS_TEST_DIRNAME/check_trace.sh" "$fixture" >"$dir/out" 2>&1 3>&- &
  leader=$!
  for _ in $(seq 100); do [ ! -e "$dir/cc.pid" ] || break; sleep 0.1; done
  [ -e "$dir/cc.pid" ] || { kill -KILL -- "-$leader" 2>/dev/null || true; fail "no compile began in 10 s: $(cat "$dir/out")"; }
  kill -s "$signal" -- "-$leader"
  wait_session "$leader"
  cat "$dir/out"
  assert_equal "$session_status" "$status_wanted"
  assert_equal "$session_left" ''
  assert_equal "$(cd "$dir/tmp" && find . -mindepth 2)" ''
}

@test "cut short while its verifier compiles, it leaves no half-built folder behind" {
  check_each cut_while_compiling "INT|130" "TERM|143"
}

# Misuse, and files that are no raw trace at all: refused, status 2, with
# the reason, before any verdict.
@test "misuse, and a file that is not a raw trace of the tracer's, end in status 2 with the reason" {
  local numbers=$BATS_TEST_TMPDIR/numbers empty=$BATS_TEST_TMPDIR/empty refused
  seq 1 10 >"$numbers"
  : >"$empty"
  refused='not checked, the tracer cannot have written it: it is not a raw trace of the tracer'"'"'s'
  expect_each \
    "no trace|2|usage: " \
    "two traces|2|usage: |$fixture|$fixture" \
    "a missing trace|2|usage: |$BATS_TEST_TMPDIR/none.raw" \
    "a mistyped mutant|2|usage: |--mutant|NO_SUCH_MUTANT|$fixture" \
    "the marks' switch as a mutant|2|usage: |--mutant|TRACE_MARKS|$fixture" \
    "the program's lines|2|$numbers: $refused: too short for its header|$numbers" \
    "an empty file|2|$empty: $refused: too short for its header|$empty" \
    "the fixture's text|2|$text: $refused: no magic|$text"
  run -2 bash "$check" --mutant NO_SUCH_MUTANT "$fixture"
  assert_line "$check: no mutant 'NO_SUCH_MUTANT' in the model"
}

# Each limit the reader, the check and the converter state, at its edge and
# across it: a call may begin at the very nanosecond its thread's previous
# one returned, never before; a yield's read, which the tracer makes after
# its return's time, may be as late as main's next call, not before the
# yield began (the row above, with a second yield before the line); a call may be on a CPU the run was not allowed as
# it began (taskset -p moves it), on no CPU (-1) never; the count claimed may exceed what the records
# hold by two calls never begun, not three; a full trace's count, its
# capacity and two more; a line's text is kept whole up to 32 bytes, and
# cut past them (text_truncated, in the JSON and in the verdict).
@test "each stated limit holds at its edge and is refused across it" {
  local file rows=() row what filter status_wanted line json
  while IFS= read -r row; do
    what=${row%% || *} filter=${row#* || } status_wanted=${filter#* || } filter=${filter%% || *}
    line=${status_wanted#* || } status_wanted=${status_wanted%% || *}
    file=$BATS_TEST_TMPDIR/edge.${#rows[@]}.raw
    doctored "$file" "$filter"
    rows+=("$what|$status_wanted|$file: $line|$file")
  done <<'ROWS'
a lock begun as its thread's yield returned || rec("main"; "yield"; null).end as $e | .records[at("main"; "lock"; 2)].start = $e || 0 || this run is a behaviour of the model (82 events
a lock begun a nanosecond before its thread's yield returned || rec("main"; "yield"; null).end as $e | .records[at("main"; "lock"; 2)].start = $e - 1 || 2 || not checked, the tracer cannot have written it: record 10, lock slot_mutex, begins before record 4 of its thread, yield, returned
a yield that returned before the worker's line, reading 0 after its return and before main's next call || rec("worker"; "write"; 1) as $w | .records[at("main"; "yield"; null)].end = $w.start - 30000 || 0 || this run is a behaviour of the model (82 events
a call on a CPU the run was not allowed as it began, moved since || .records[at("worker"; "write"; 6)].cpu_end = 1 || 0 || this run is a behaviour of the model (82 events
two calls claimed and never begun || .header.claimed += 2 || 0 || this run is a behaviour of the model (82 events
a full trace claiming two calls more than its capacity || rec("main"; "notify"; 6) as $n | killed($n.start) | .header.capacity = (.records | length) | .header.claimed = .header.capacity + 2 || 0 || the calls traced are a behaviour of the model (44 events
a line of 32 bytes || .records[at("worker"; "write"; 2)] |= (.text = "2 and 29 bytes more, to make 32\\n" | .length = 32) || 1 || rejected at event 14 of the trace, the worker's write line, item 2, at 178.564 us: no path of the model follows it; its line is "2 and 29 bytes more, to make 32\n", where
a line of 33 bytes || .records[at("worker"; "write"; 2)] |= (.text = "2 and 30 bytes more, to make 33 " | .length = 33) || 1 || rejected at event 14 of the trace, the worker's write line, item 2, at 178.564 us: no path of the model follows it; its line is "2 and 30 bytes more, to make 33 ", cut short, where
a full trace with main's join in it || .header.capacity = 73 | .header.claimed = 74 | .header.exited = 0 || 0 || this run is a behaviour of the model (82 events: 34 of main, 48 of the worker); the trace is full after 73 calls, main's join among them
ROWS
  expect_each "${rows[@]}"
  # trace_json marks as cut the line of 33 bytes alone.
  for file in 6 7; do
    "$BUILD_DIR/trace_json" "$BATS_TEST_TMPDIR/edge.$file.raw" "$BATS_TEST_TMPDIR/edge.$file.json"
  done
  json='[.traceEvents[] | select(.name == "write line" and .args.item == 2) | .args.text_truncated]'
  assert_equal "$(jq -c "$json" "$BATS_TEST_TMPDIR/edge.6.json") $(jq -c "$json" "$BATS_TEST_TMPDIR/edge.7.json")" \
    '[null] [true]'
}

# A raw trace's size: its capacity's (the fixture's: 128 records, 16640
# bytes), in any run; or, in a run that exited, cut to its header and the 73
# records it claimed, as the tracer cuts it, 9600 bytes. Each row: what it
# is, FILTER || SIZE || STATUS || LINE; any other size, refused by the reader.
@test "a raw trace is its capacity's size, or cut at exit to its records, and no other" {
  local file rows=() row what change bytes wanted verdict
  while IFS= read -r row; do
    what=${row%% || *} change=${row#* || } bytes=${change#* || } change=${change%% || *}
    wanted=${bytes#* || } bytes=${bytes%% || *} verdict=${wanted#* || } wanted=${wanted%% || *}
    file=$BATS_TEST_TMPDIR/sized.${#rows[@]}.raw
    doctored "$file" "$change"
    truncate -s "$bytes" "$file"
    rows+=("$what|$wanted|$file: $verdict|$file")
  done <<'ROWS'
its capacity's, in a run that exited || . || 16640 || 0 || this run is a behaviour of the model (82 events
cut to its records, in a run that exited || . || 9600 || 0 || this run is a behaviour of the model (82 events
cut a record shorter than its records || . || 9472 || 2 || not checked, the tracer cannot have written it: it is cut short: 9472 bytes, where the 73 records claimed in it take 9600
cut a byte shorter than its records || . || 9599 || 2 || not checked, the tracer cannot have written it: it is cut short: 9599 bytes, where the 73 records claimed in it take 9600
cut a record longer than its records, in a run that exited || . || 9728 || 2 || not checked, the tracer cannot have written it: it is cut to 9728 bytes, in a run that exited with 73 records claimed, which take 9600
cut a byte short of its capacity's, in a run that exited || . || 16639 || 2 || not checked, the tracer cannot have written it: it is cut to 16639 bytes, in a run that exited with 73 records claimed, which take 9600
cut to its records, in a run that did not exit || .header.exited = 0 || 9600 || 2 || not checked, the tracer cannot have written it: it is cut to 9600 bytes, in a run that did not exit, where its 128 records take 16640
a record longer than its capacity's || . || 16768 || 2 || not checked, the tracer cannot have written it: it is longer than a raw trace: 16768 bytes, where its 128 records take 16640
ROWS
  expect_each "${rows[@]}"
}

# trace_json draws main's poll from its unlock to its next lock, and one
# still going at the end of the trace only where it has yields: the run
# killed as main's first yield begins has none, the run killed inside that
# yield one, open.
@test "trace_json draws an open poll only where it has yields" {
  local json at
  for at in 0 1; do
    doctored "$BATS_TEST_TMPDIR/killed.$at.raw" "killed(rec(\"main\"; \"yield\"; null).start + $at)"
    "$BUILD_DIR/trace_json" "$BATS_TEST_TMPDIR/killed.$at.raw" "$BATS_TEST_TMPDIR/killed.$at.json"
  done
  json='[.traceEvents[] | select(.name == "poll") | [.ph, .args.yields]]'
  assert_equal "$(jq -c "$json" "$BATS_TEST_TMPDIR/killed.0.json")" '[]'
  assert_equal "$(jq -c "$json" "$BATS_TEST_TMPDIR/killed.1.json")" '[["B",1]]'
}
