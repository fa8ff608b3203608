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

# The model ends where main has joined the worker: an event of either thread
# that begins after the join began is one that no path of the model takes,
# even where the other thread's track is followed to its end.
@test "an event of either thread after main's join is rejected" {
  local join rows=()
  # shellcheck disable=SC2016 # jq's own variable
  join='(.traceEvents[] | select(.name == "join worker")) as $j'
  jq "$doctor $join"' | .traceEvents += [{name: "yield", ph: "X", pid: 1, tid: 1, ts: ($j.ts + $j.dur + 1),
      dur: 0.5, args: {cpu_start: 0, cpu_end: 0}}]' "$fixture" >"$BATS_TEST_TMPDIR/main.json"
  jq "$doctor $join"' | .traceEvents += [event(2; "lock slot_mutex"; 10) | .args.item = 11 | .ts = $j.ts + 0.1]' \
    "$fixture" >"$BATS_TEST_TMPDIR/worker.json"
  rows=("main's yield after its join|1|$BATS_TEST_TMPDIR/main.json: rejected at event 114 of the trace, main's yield, at 201.190 us: no path of the model follows it; the model's main takes no step there that the tracer sees|$BATS_TEST_TMPDIR/main.json"
    "the worker's lock after main's join began|1|$BATS_TEST_TMPDIR/worker.json: rejected at event 114 of the trace, the worker's lock slot_mutex, item 11, at 199.970 us: no path of the model follows it; the model's worker takes no step there that the tracer sees|$BATS_TEST_TMPDIR/worker.json")
  expect_each "${rows[@]}"
}

# The model bounds the wake-ups that no notify caused (SPURIOUS) for its own
# liveness check; a real run is bounded by its own wait returns alone. Here
# the worker's waits for items 4 on are each split in two, the first
# returning before main's lock of that item, with the slot empty: one
# wake-up more than the model's bound, whatever that is.
@test "a run that woke without a notify more often than the model's bound is a behaviour of the model" {
  local spurious trace=$BATS_TEST_TMPDIR/spurious.json
  spurious=$(sed -nE 's/^#define SPURIOUS ([0-9]+)( .*)?$/\1/p' "$BATS_TEST_DIRNAME/hand_off.pml")
  [[ $spurious =~ ^[0-9]+$ ]] && [ "$spurious" -le 6 ] ||
    fail "the model's bound on wake-ups without a notify is '$spurious': this trace has 7 waits to split"
  jq --argjson woken $((spurious + 1)) "$doctor"'
    reduce range(4; 4 + $woken) as $k (.; at(2; "wait slot_filled"; $k) as $w | .traceEvents[$w] as $wait
      | event(1; "lock slot_mutex"; $k) as $l | if $wait.ts + 0.6 < $l.ts then . else error("no room") end
      | .traceEvents[$w].dur = 0.5
      | .traceEvents += [$wait | .ts = ((.ts + 0.6) * 1000 | round / 1000) | .dur = ((.dur - 0.6) * 1000 | round / 1000)])' \
    "$fixture" >"$trace"
  run -0 bash "$check" "$trace"
  assert_output "$trace: this run is a behaviour of the model ($((82 + 2 * (spurious + 1))) events: 34 of main, $((48 + 2 * (spurious + 1))) of the worker)"
}

# The search's depth grows with the trace: a loaded run polls long. Here
# main's first poll yields 2,000 times, in the span of its one yield and up
# to its next lock: some after the worker has emptied the slot, stale reads.
@test "a run of 2,000 yields in one poll is checked, and is a behaviour of the model" {
  local trace=$BATS_TEST_TMPDIR/yields.json
  jq "$doctor"'
    def yields($n; $from; $to): (($to - $from) / $n) as $step
      | [range($n) | {name: "yield", ph: "X", pid: 1, tid: 1, ts: ($from + . * $step | . * 1000 | round / 1000),
          dur: ($step * 0.8 | . * 1000 | floor / 1000), args: {cpu_start: 0, cpu_end: 0}}];
    (.traceEvents | map(.tid == 1 and .name == "yield") | index(true)) as $y | .traceEvents[$y] as $first
    | event(1; "lock slot_mutex"; 2) as $l
    | .traceEvents = .traceEvents[:$y] + .traceEvents[$y + 1:] + yields(2000; $first.ts; $l.ts)
    | (.traceEvents[] | select(.name == "poll" and .args.item == 1) | .args.yields) = 2000' \
    "$fixture" >"$trace"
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
  cp -r "$BATS_TEST_DIRNAME/../setup" "$BATS_TEST_TMPDIR/"
  cp "$check" "$BATS_TEST_DIRNAME"/{mutants.sh,hand_off.pml,trace_marks.pml,trace_follow.h,trace_events.jq} "$copy/"
  run -0 env TMPDIR="$cache" bash "$copy/check_trace.sh" "$fixture"
  assert_equal "$(verifiers_in "$cache")" 1
  sed -i 's/"trace: this run is a behaviour of the model (/"trace: this run is a behaviour of the model, edited (/' \
    "$copy/trace_follow.h"
  run -0 env TMPDIR="$cache" bash "$copy/check_trace.sh" "$fixture"
  assert_output "$fixture: this run is a behaviour of the model, edited (82 events: 34 of main, 48 of the worker)"
  assert_equal "$(verifiers_in "$cache")" 2
  for file in hand_off.pml trace_marks.pml; do
    echo "/* edited: $file */" >>"$copy/$file"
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
  local dir=$BATS_TEST_TMPDIR waits=$BATS_TEST_TMPDIR/waits.json accepted rejected
  link_stand_in cc "$dir/bin/cc"
  accepted='trace: this run is a behaviour of the model (82 events: 34 of main, 48 of the worker)'
  rejected='trace: rejected at event 8 of the trace, main'"'"'s yield, at 39.339 us: no path of the model follows it'
  check_each ended \
    "accepted|0|${accepted#trace: }|$accepted" \
    "rejected|1|${rejected#trace: }|$rejected" \
    "an error of pan's own|2|cannot be checked: the search did not end as it must:|pan:1: assertion violated;$accepted" \
    "the depth too small|2|cannot be checked: the search did not end as it must:|error: max search depth too small;$rejected" \
    "out of memory|2|cannot be checked: the search did not end as it must:|pan: out of memory" \
    "no verdict|2|cannot be checked: the search did not end as it must:|(Spin Version 6.5.2 -- 6 December 2019)" \
    "two verdicts|2|cannot be checked: the search did not end as it must:|$accepted;$rejected" \
    "the verifier's refusal|2|cannot be checked: the events end in a line it cannot read|trace: cannot be checked: the events end in a line it cannot read"
  : >"$dir/cc_fails"
  run -2 env TMPDIR="$dir/unbuilt" STAND_IN_DIR="$dir" CC="$dir/bin/cc" bash "$check" "$fixture"
  assert_line --index 0 "$fixture: cannot be checked: the verifier did not build:"
  # The model counts wake-ups without a notify in a byte.
  jq "$doctor"'.traceEvents += [range(250) as $k | event(2; "wait slot_filled"; 2)]' "$fixture" >"$waits"
  run -2 bash "$check" "$waits"
  assert_output "$waits: cannot be checked: more waits than the model can count"
}

# Each refusal of trace_events.jq, by its words there, met by a file that
# the tracer would not write: the clock, the threads, each field.
@test "each kind of file that is not a trace of the tracer's is refused, status 2, by its own words" {
  local row what change expected doctored rows=() words='' refusal pattern missing=()
  while IFS= read -r row; do
    what=${row%% || *} change=${row#* || } expected=${change#* || } change=${change%% || *}
    doctored=$BATS_TEST_TMPDIR/refused.${#rows[@]}.json
    jq "$doctor $change" "$fixture" >"$doctored"
    rows+=("$what|2|$doctored: not a trace of the tracer's: $expected|$doctored")
    words+=$expected$'\n'
  done <<'ROWS'
no events || {otherData} || no traceEvents
events not in an array || .traceEvents = {} || no traceEvents
another clock || .otherData.clock = "CLOCK_REALTIME" || its clock is not CLOCK_MONOTONIC
no clock || del(.otherData) || its clock is not CLOCK_MONOTONIC
a thread not named || del(.traceEvents[] | select(.ph == "M" and .args.name == "worker")) || its threads are not main (1) and worker (2)
an event not an object || .traceEvents += [1] || event 114 is not an object
an event on a third thread || .traceEvents[3].tid = 3 || event 3 is on no thread of the run
a start before the clock's zero || .traceEvents[3].ts = -1 || the ts of event 3 is not a time
a span not a number || .traceEvents[3].dur = "long" || the dur of event 3 is not a time
a notify's call not timed || del(.traceEvents[5].args.call_us) || the call_us of event 5 is not a time
an event of another name || .traceEvents += [{name: "sleep", ph: "X", pid: 1, tid: 1, ts: 1, dur: 1}] || event 114 is not an event of the tracer's: sleep, ph X
a lock without its item || del(.traceEvents[4].args.item) || event 4 has an item that the tracer would not give it: 0
a yield with an item || .traceEvents[8].args.item = 1 || event 8 has an item that the tracer would not give it: 1
an item not whole || .traceEvents[4].args.item = 1.5 || event 4 has an item that the tracer would not give it: 1.5
ROWS
  expect_each "${rows[@]}"
  # Every refusal that trace_events.jq words has its row: its fixed words,
  # with what each \(...) puts in them matched by anything.
  while IFS= read -r refusal; do
    pattern=$(sed -E 's/\\\([^)]*\)/@/g; s/[][\.*^$+?(){}|]/\\&/g; s/@/.*/g' <<<"$refusal")
    grep -qxE -e "$pattern" <<<"$words" || missing+=("$refusal")
  done < <(grep -oE 'refuse\("[^"]*"\)' "$BATS_TEST_DIRNAME/trace_events.jq" | sed -E 's/^refuse\("//; s/"\)$//')
  [ ${#missing[@]} -eq 0 ] || fail "$(printf 'no row is refused with: %s\n' "${missing[@]}")"
}
