# check_trace.sh against one committed trace of a real run, pinned_trace.json:
# the run on one CPU (taskset --cpu-list 0) of the program as it is, with
# nine waits, two yields, and its first item taken without a wait. The trace
# is accepted; each fault written into it, and each mutant of the model that
# the tracer can see, is rejected at the event that its row names.
# shellcheck source=../tests/lib/bats.bash
source "$BATS_TEST_DIRNAME/../tests/lib/bats.bash"
check=$BATS_TEST_DIRNAME/check_trace.sh
fixture=$BATS_TEST_DIRNAME/pinned_trace.json

# expect_each ROW...: each row "WHAT|STATUS|LINE|ARGUMENT...", check_trace.sh
# ARGUMENT... must exit with STATUS and print a line that begins with LINE;
# fails once, naming every row that did not.
expect_each() {
  local row fields wrong=()
  for row in "$@"; do
    IFS='|' read -ra fields <<<"$row"
    run bash "$check" "${fields[@]:3}"
    [[ $status -eq ${fields[1]} && $output == "${fields[2]}"* ]] ||
      wrong+=("${fields[0]}: status $status, $output")
  done
  [ ${#wrong[@]} -eq 0 ] || fail "$(printf '%s\n' "${wrong[@]}")"
}

@test "the committed trace of a real run is a behaviour of the model" {
  run -0 bash "$check" "$fixture"
  assert_output "$fixture: this run is a behaviour of the model (82 events: 34 of main, 48 of the worker)"
}

# Each a fault made into the trace with jq: two events of a thread swapped in
# time, a thread's events from one on moved later, a line added, the join
# taken out, a yield added. Item 3 is the worker's third pass, for which it
# waited. Before main's first store the slot has held only 0, so no read of
# the poll, stale or not, can make it yield then.
# shellcheck disable=SC2016 # jq's own variables
doctor='
  def at($tid; $name; $item): .traceEvents | map(.tid == $tid and .name == $name and .args.item == $item) | index(true);
  def event($tid; $name; $item): .traceEvents[at($tid; $name; $item)];
  def finish: .ts + (.dur // .args.call_us);
  def timing: {ts, dur: (.dur // .args.call_us)};
  def retimed($t): .ts = $t.ts | if .ph == "i" then .args.call_us = $t.dur else .dur = $t.dur end;
  def swap($tid; $first; $second; $item): at($tid; $first; $item) as $a | at($tid; $second; $item) as $b
    | (.traceEvents[$a] | timing) as $ta | (.traceEvents[$b] | timing) as $tb
    | .traceEvents[$a] |= retimed($tb) | .traceEvents[$b] |= retimed($ta);
  def later($tid; $from; $by):
    .traceEvents |= map(if .tid == $tid and .ts != null and .ts >= $from then .ts += $by else . end);'

@test "each fault written into the trace is rejected at the event that it names" {
  local row what filter expected doctored rows=()
  # WHAT || the jq that writes it || the line that rejects it
  while IFS= read -r row; do
    what=${row%% || *} filter=${row#* || } expected=${filter#* || } filter=${filter%% || *}
    doctored=$BATS_TEST_TMPDIR/doctored.${#rows[@]}.json
    jq "$doctor $filter" "$fixture" >"$doctored"
    rows+=("$what|1|$doctored: $expected|$doctored")
  done <<'ROWS'
a notify after main's unlock || swap(1; "notify slot_filled"; "unlock slot_mutex"; 3) || rejected at event 19 of the trace, main's unlock slot_mutex, item 3, at 95.483 us: no path of the model follows it; there the model's main does: notify slot_filled
a line written after the worker's unlock || swap(2; "write line"; "unlock slot_mutex"; 3) || rejected at event 71 of the trace, the worker's unlock slot_mutex, item 3, at 103.405 us: no path of the model follows it
main's lock, notify and unlock for item 4, no line written since item 3 || event(1; "unlock slot_mutex"; 4) as $u | event(2; "write line"; 3) as $w | later(2; $w.ts; ($u | finish) - $w.ts + 1) || rejected at event 21 of the trace, main's lock slot_mutex, item 4, at 106.319 us: no path of the model follows it; there the model's main does: yield
main's lock while the worker still holds it || event(1; "lock slot_mutex"; 4) as $l | event(2; "unlock slot_mutex"; 3) as $u | later(2; $u.ts; ($l | finish) - $u.ts + 1) || rejected at event 21 of the trace, main's lock slot_mutex, item 4, at 106.319 us: no path of the model follows it; the model's main comes to it, but its step waits there on the other thread
an eleventh line || event(2; "unlock slot_mutex"; 10) as $u | .traceEvents += [event(2; "write line"; 10) | .args.item = 11 | .ts = ($u | finish) + 1] || rejected at event 114 of the trace, the worker's write line, item 11, at 171.636 us: no path of the model follows it; the model's worker takes no step there that the tracer sees
no join || del(.traceEvents[] | select(.name == "join worker")) || rejected at the end of main's track, after event 54 of the trace, main's unlock slot_mutex, item 10, at 167.321 us: the model's main goes on to: join worker
a yield before main's first store || event(1; "lock slot_mutex"; 1) as $l | .traceEvents += [{name: "yield", ph: "X", pid: 1, tid: 1, ts: ($l.ts - 0.8), dur: 0.5, args: {cpu_start: 0, cpu_end: 0}}] || rejected at event 114 of the trace, main's yield, at 35.514 us: no path of the model follows it; there the model's main does: lock slot_mutex
ROWS
  expect_each "${rows[@]}"
}

# A mutant whose paths take the same steps that the tracer sees, on this
# trace, accepts it: NO_RECHECK differs only after a wake-up to an empty
# slot, which the run had none of.
@test "each mutant of the model that the tracer can see rejects the trace, where it first differs" {
  local trace="$fixture: " why
  why='no path of the model follows it'
  expect_each \
    "NO_RECHECK|0|${trace}this run is a behaviour of the model|--mutant|NO_RECHECK|$fixture" \
    "NO_POLL|1|${trace}rejected at event 8 of the trace, main's yield, at 39.339 us: $why; there the model's main does: lock slot_mutex|--mutant|NO_POLL|$fixture" \
    "COUNT_MISMATCH|1|${trace}rejected at event 55 of the trace, main's join worker, at 199.870 us: $why; the model's main comes to it, but its step waits there on the other thread|--mutant|COUNT_MISMATCH|$fixture" \
    "COUNT_SHORT|1|${trace}rejected at event 108 of the trace, the worker's lock slot_mutex, item 10, at 161.061 us: $why; the model's worker takes no step there|--mutant|COUNT_SHORT|$fixture" \
    "WAIT_FIRST|1|${trace}rejected at event 57 of the trace, the worker's write line, item 1, at 58.538 us: $why; there the model's worker does: wait slot_filled, called|--mutant|WAIT_FIRST|$fixture" \
    "STORE_UNLOCKED|1|${trace}rejected at event 4 of the trace, main's lock slot_mutex, item 1, at 36.314 us: $why; there the model's main does: notify slot_filled|--mutant|STORE_UNLOCKED|$fixture" \
    "CHECK_UNLOCKED|1|${trace}rejected at event 63 of the trace, the worker's write line, item 2, at 91.667 us: $why; there the model's worker does: unlock slot_mutex|--mutant|CHECK_UNLOCKED|$fixture" \
    "HOLD_LOCK_SPIN|1|${trace}rejected at event 62 of the trace, the worker's wait slot_filled, called (the lock let go), item 2, at 82.634 us: $why; the model's worker takes no step there|--mutant|HOLD_LOCK_SPIN|$fixture"
}

# The poll's load is relaxed: after the worker has emptied the slot it may
# still read main's own last item, and yield again. Without that, one yield
# may start after the worker's unlock (its read came before the slot was
# emptied), but not two. Here main's yield for item 3 is moved after the
# worker's unlock of item 2, and one more added after it: accepted; and
# rejected at the added yield by a copy of the model without stale reads
# (STALE 0), so that it is the stale read that lets it through.
@test "main yielding twice after the worker has emptied the slot, a stale read, is a behaviour of the model" {
  local trace=$BATS_TEST_TMPDIR/stale.json copy=$BATS_TEST_TMPDIR/model
  jq "$doctor"'
    event(2; "unlock slot_mutex"; 2) as $u | event(1; "lock slot_mutex"; 3) as $l | ($u | finish) as $emptied
    | .traceEvents[.traceEvents | map(.tid == 1 and .name == "yield" and .ts < $l.ts) | rindex(true)]
      |= (.ts = $emptied + 0.1 | .dur = 1.2)
    | .traceEvents += [{name: "yield", ph: "X", pid: 1, tid: 1, ts: ($emptied + 1.4),
        dur: ($l.ts - $emptied - 1.5), args: {cpu_start: 0, cpu_end: 0}}]
    | (.traceEvents[] | select(.name == "poll" and .args.item == 2) | .args.yields) += 1' \
    "$fixture" >"$trace"
  run -0 bash "$check" "$trace"
  assert_output "$trace: this run is a behaviour of the model (83 events: 35 of main, 48 of the worker)"
  mkdir "$copy"
  # ../setup/need.sh, beside the copy as beside the model, for its programs.
  cp -r "$BATS_TEST_DIRNAME/../setup" "$BATS_TEST_TMPDIR/"
  cp "$check" "$BATS_TEST_DIRNAME"/{mutants.sh,trace_marks.pml,trace_follow.h,trace_events.jq} "$copy/"
  sed -E 's/^#define STALE [0-9]+$/#define STALE 0/' "$BATS_TEST_DIRNAME/hand_off.pml" >"$copy/hand_off.pml"
  run -1 bash "$copy/check_trace.sh" "$trace"
  assert_output "$trace: rejected at event 114 of the trace, main's yield, at 94.109 us: no path of the model follows it; there the model's main does: lock slot_mutex"
}

@test "a tracer that miscounts its items is caught: the model's numbers are its own" {
  jq '(.traceEvents[] | select(.name == "notify slot_filled") | .args.item) -= 1
      | (.traceEvents[] | select(.name == "notify slot_filled" and .args.item == 0) | .args.item) = 10' \
    "$fixture" >"$BATS_TEST_TMPDIR/miscounted.json"
  run -1 bash "$check" "$BATS_TEST_TMPDIR/miscounted.json"
  assert_output --partial "rejected at event 5 of the trace, main's notify slot_filled, item 10, at 37.786 us: no path of the model follows it; the model's main is at its item 1 there"
}

@test "misuse, and a file that is not a trace of the tracer's, end in status 2 with the reason" {
  local not_json=$BATS_TEST_TMPDIR/not.json other=$BATS_TEST_TMPDIR/other.json
  echo 'not JSON' >"$not_json"
  jq '.traceEvents += [{name: "sleep", ph: "X", pid: 1, tid: 1, ts: 1, dur: 1}]' "$fixture" >"$other"
  expect_each \
    "no trace|2|usage: " \
    "two traces|2|usage: |$fixture|$fixture" \
    "a missing trace|2|usage: |$BATS_TEST_TMPDIR/none.json" \
    "a mistyped mutant|2|usage: |--mutant|NO_SUCH_MUTANT|$fixture" \
    "the marks' switch as a mutant|2|usage: |--mutant|TRACE_MARKS|$fixture" \
    "not JSON|2|$not_json: not a trace of the tracer's: |$not_json" \
    "an event the tracer never writes|2|$other: not a trace of the tracer's: event 114 is not an event of the tracer's: sleep, ph X|$other"
  run -2 bash "$check" --mutant NO_SUCH_MUTANT "$fixture"
  assert_line "$check: no mutant 'NO_SUCH_MUTANT' in the model"
}
