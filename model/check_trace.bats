# check_trace.sh against one committed trace of a real run, pinned_trace.json:
# the run on one CPU (taskset --cpu-list 0) of the program as it is, through
# the tracer and trace_json, with nine waits, two yields, and its first item
# taken without a wait. The trace is accepted; each fault written into it,
# and each mutant of the model that the tracer can see, is rejected at the
# event that its row names.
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
    # A verdict is one line; a misuse may add the usage.
    [[ $status -eq ${fields[1]} && $output == "${fields[2]}"* && ($status -eq 2 || $output != *$'\n'*) ]] ||
      wrong+=("${fields[0]}: status $status, $output")
  done
  [ ${#wrong[@]} -eq 0 ] || fail "$(printf '%s\n' "${wrong[@]}")"
}

@test "the committed trace of a real run is a behaviour of the model" {
  run -0 bash "$check" "$fixture"
  assert_output "$fixture: this run is a behaviour of the model (82 events: 34 of main, 48 of the worker)"
}

# Killed, or converted as it ran, once main's join had returned: every call
# is a step of the model, to its end, and the verdict says what is missing.
@test "a run that did not exit, with every call returned, its join too, is a behaviour of the model" {
  jq '.otherData.exited = false' "$fixture" >"$BATS_TEST_TMPDIR/not_exited.json"
  run -0 bash "$check" "$BATS_TEST_TMPDIR/not_exited.json"
  assert_output "$BATS_TEST_TMPDIR/not_exited.json: this run is a behaviour of the model (82 events: 34 of main, 48 of the worker); it did not exit, but ended or was taken after main's join had returned"
}

# Each a fault made into the trace with jq: two events of a thread swapped in
# time, a thread's events from one on moved later, a line added, the join
# taken out, a yield added. Item 3 is the worker's third pass, for which it
# waited. Before main's first store the slot has held only 0, so no read of
# the poll, stale or not, can make it yield then. A fault in the calls has
# its spans drawn anew from them (respan, as trace_json draws them, appended
# after the calls), so that the model, not the drawing, is what it meets;
# the indices the rows name are the doctored trace's.
# shellcheck disable=SC2016 # jq's own variables
doctor='
  def at($tid; $name; $item): .traceEvents | map(.tid == $tid and .name == $name and .args.item == $item) | index(true);
  def event($tid; $name; $item): .traceEvents[at($tid; $name; $item)];
  def timing: {ts, dur: (.dur // .args.call_us)};
  def retimed($t): .ts = $t.ts | if .ph == "i" then .args.call_us = $t.dur else .dur = $t.dur end;
  def swap($tid; $first; $second; $item): at($tid; $first; $item) as $a | at($tid; $second; $item) as $b
    | (.traceEvents[$a] | timing) as $ta | (.traceEvents[$b] | timing) as $tb
    | .traceEvents[$a] |= retimed($tb) | .traceEvents[$b] |= retimed($ta);
  def later($tid; $from; $by):
    .traceEvents |= map(if .tid == $tid and .ts != null and .ts >= $from then .ts += $by else . end);
  # A call as the tracer writes it, on CPU 0.
  def call($tid; $name; $ts; $dur; $args):
    {name: $name, ph: "X", pid: .otherData.pid, tid: $tid, ts: $ts, dur: $dur, args: ({cpu_start: 0, cpu_end: 0} + $args)};
  def finish: .ts + (.dur // .args.call_us);
  # The holds and polls, drawn anew from the calls as trace_json draws them,
  # after the calls.
  def respan:
    def spans($tid):
      [.traceEvents[] | select(.tid == $tid and .ph != "M" and .name != "hold slot_mutex" and .name != "poll")]
      | sort_by(.ts)
      | reduce .[] as $c ({locks: 0, hold: null, poll: null, out: []};
          ($c.ph != "B") as $done | ($c.name | endswith("wait slot_filled")) as $wait
          | if .poll and ($c.name | test("^(try_)?lock ")) then
              .out += [{name: "poll", ph: "X", tid: $tid, ts: .poll.ts, dur: ($c.ts - .poll.ts),
                args: {cpu_start: .poll.cpu, cpu_end: $c.args.cpu_start, item: .locks, yields: .poll.yields}}]
            else . end
          | if $c.name == "yield" then (if .poll then .poll.yields += 1 else . end)
            elif $c.name != "unlock slot_mutex" then .poll = null else . end
          | if .hold and ($c.name == "unlock slot_mutex" or $wait) then
              .out += [{name: "hold slot_mutex", ph: "X", tid: $tid, ts: .hold.ts, dur: ($c.ts - .hold.ts),
                args: {cpu_start: .hold.cpu, cpu_end: $c.args.cpu_start, item: .locks, from: .hold.from,
                  to: (if $wait then "wait" else "unlock" end)}}] | .hold = null
            else . end
          | if $c.name == "unlock slot_mutex" then
              .poll = (if $done and $tid == 1 then {ts: ($c | finish), cpu: $c.args.cpu_end, yields: 0} else null end)
            else . end
          | if $done and ($c.name == "lock slot_mutex" or $wait or ($c.name == "try_lock slot_mutex" and $c.args.acquired)) then
              .locks += (if $wait then 0 else 1 end)
              | .hold = {ts: ($c | finish), cpu: $c.args.cpu_end,
                  from: ($c.name | if startswith("lock") then "lock" elif startswith("try") then "try_lock" else "wait" end)}
            else . end)
      | .locks as $locks
      | .out + [(.hold | select(.) | {name: "hold slot_mutex", ph: "B", tid: $tid, ts, args: {cpu_start: .cpu, item: $locks, from}}),
                (.poll | select(. and .yields > 0) | {name: "poll", ph: "B", tid: $tid, ts, args: {cpu_start: .cpu, item: $locks, yields}})];
    .otherData.pid as $pid
    | [spans(1), spans(2)] as [$main, $worker]
    | .traceEvents = [.traceEvents[] | select(.name != "hold slot_mutex" and .name != "poll")] + ($main + $worker | map(.pid = $pid));
  # The run killed at $at us: each call begun by then and not yet returned
  # left open, as trace_json writes it (its slot as it began: 0 for a
  # wait), and every later one never made.
  def killed($at):
    .otherData.exited = false
    | .traceEvents |= map(if .ph == "M" or .name == "hold slot_mutex" or .name == "poll" then .
        elif .ts >= $at then empty
        elif finish > $at then {name, ph: "B", pid, tid, ts, args: ({cpu_start: (.args.cpu_start // .args.cpu),
            item: .args.item, slot: (if .name == "wait slot_filled" then 0 else .args.slot end)}
          | with_entries(select(.value != null)))}
        else . end)
    | respan;'

# The classes of fault: the model's order (a notify after the unlock, a
# line after it, a store with no line since the last, a lock that the other
# thread holds, an eleventh line, a yield before any store); the trace cut
# short, where only main's join is lost, or on both tracks, and a run
# killed, each rejected in one line that names where each track stops; a
# thread's own calls overlapping; the worker's calls outside its life; a
# line begun inside its own wait; the spans that the pictures draw, the
# CPUs and the pids, against the calls; a call that the model makes no step
# for; and the values, the slot and each line's text.
@test "each fault written into the trace is rejected at the event that it names" {
  local row what filter expected doctored rows=()
  # WHAT || the jq that writes it || the line that rejects it
  while IFS= read -r row; do
    what=${row%% || *} filter=${row#* || } expected=${filter#* || } filter=${filter%% || *}
    doctored=$BATS_TEST_TMPDIR/doctored.${#rows[@]}.json
    jq "$doctor $filter" "$fixture" >"$doctored"
    rows+=("$what|1|$doctored: $expected|$doctored")
  done <<'ROWS'
a notify after main's unlock || swap(1; "notify slot_filled"; "unlock slot_mutex"; 3) | respan || rejected at event 14 of the trace, main's unlock slot_mutex, item 3, at 184.483 us: no path of the model follows it; there the model's main does: notify slot_filled
a line written after the worker's unlock || swap(2; "write line"; "unlock slot_mutex"; 3) | respan || rejected at event 47 of the trace, the worker's unlock slot_mutex, item 3, at 196.290 us: no path of the model follows it; there the model's worker does: write line
main's lock, notify and unlock for item 4, no line written since item 3 || event(1; "unlock slot_mutex"; 4) as $u | event(2; "write line"; 3) as $w | later(2; $w.ts; ($u | finish) - $w.ts + 1) | respan || rejected at event 15 of the trace, main's lock slot_mutex, item 4, at 200.767 us: no path of the model follows it; there the model's main does: yield
main's lock while the worker still holds it || event(1; "lock slot_mutex"; 4) as $l | event(2; "unlock slot_mutex"; 3) as $u | later(2; $u.ts; ($l | finish) - $u.ts + 1) | respan || rejected at event 15 of the trace, main's lock slot_mutex, item 4, at 200.767 us: no path of the model follows it; the model's main comes to it, but its step waits there on the other thread; there the model's main does: yield
an eleventh line || event(2; "unlock slot_mutex"; 10) as $u | .traceEvents += [event(2; "write line"; 10) | .args.item = 11 | .args.text = "11\n" | .args.slot = 11 | .ts = ($u | finish) + 1] || rejected at event 114 of the trace, the worker's write line, item 11, at 303.798 us: no path of the model follows it; the model's worker takes no step there that the tracer sees
no join: the trace cut where main's join alone is lost || del(.traceEvents[] | select(.name == "join worker")) || rejected at the end of the trace: main's track stops after event 54 of the trace, main's unlock slot_mutex, item 10, at 297.731 us, the slot 10, where the model's main goes on to: join worker; the worker's track stops after event 112 of the trace, the worker's unlock slot_mutex, item 10, at 302.377 us, the slot 0, where the model's worker takes no further step that the tracer sees
a yield before main's first store || event(1; "lock slot_mutex"; 1) as $l | .traceEvents += [call(1; "yield"; $l.ts - 0.8; 0.5; {slot: 0})] || rejected at event 114 of the trace, main's yield, at 78.197 us: no path of the model follows it; there the model's main does: lock slot_mutex
a lock begun inside its own thread's unlock || event(1; "unlock slot_mutex"; 3) as $u | .traceEvents[at(1; "lock slot_mutex"; 4)].ts = $u.ts + 1 || rejected at event 21 of the trace, main's lock slot_mutex, item 4, at 193.234 us: no run shows it: it begins before main's previous call, event 19, unlock slot_mutex, returned at 200.647 us
a notify returning after its thread's next call began || .traceEvents[at(1; "notify slot_filled"; 2)].args.call_us = 4 || rejected at event 13 of the trace, main's unlock slot_mutex, item 2, at 174.638 us: no run shows it: it begins before main's previous call, event 11, notify slot_filled, returned at 175.383 us
the worker's lock before main's start of it || event(1; "start worker"; null) as $s | .traceEvents[at(2; "lock slot_mutex"; 1)].ts = $s.ts - 1 || rejected at event 56 of the trace, the worker's lock slot_mutex, item 1, at 1.644 us: no run shows it: it begins before main's start worker, event 3, began at 2.644 us
the worker's unlock returning after main's join returned || event(1; "join worker"; null) as $j | .traceEvents[at(2; "unlock slot_mutex"; 10)] |= (.dur = ($j | finish) - .ts + 0.5) || rejected at event 113 of the trace, the worker's unlock slot_mutex, item 10, at 302.377 us: no run shows it: it returns after main's join worker, event 55, returned at 355.696 us
a line begun inside its own wait, before main's store of that item || event(1; "lock slot_mutex"; 3) as $l | .traceEvents[at(2; "write line"; 3)] |= (.ts = $l.ts - 0.5) | respan || rejected at event 46 of the trace, the worker's write line, item 3, at 183.873 us: no run shows it: it begins before the worker's previous call, event 45, wait slot_filled, called (the lock let go), returned at 196.080 us
a hold that its calls do not bound || .traceEvents[at(2; "hold slot_mutex"; 4)].dur += 0.1 || rejected at event 73 of the trace, the worker's hold slot_mutex, item 4, at 197.602 us: no run shows it: it is not what the trace's calls bound: a hold of slot_mutex, item 4, from 197.602 us (lock) on CPU 0 to 197.662 us (wait) on CPU 0
a poll with a yield more than its calls || .traceEvents[at(1; "poll"; 2)].args.yields += 1 || rejected at event 15 of the trace, main's poll, item 2, at 174.778 us: no run shows it: it is not what the trace's calls bound: a poll, item 2, from 174.778 us on CPU 0 to 184.373 us on CPU 0, with 1 yield
a hold missing || del(.traceEvents[at(1; "hold slot_mutex"; 5)]) || rejected at event 26 of the trace, main's lock slot_mutex, item 5, at 215.939 us: no run shows it: the trace lacks what it begins: a hold of slot_mutex, item 5, from 215.980 us (lock) on CPU 0 to 223.010 us (unlock) on CPU 0
a CPU the run was not allowed || .traceEvents[at(2; "write line"; 6)].args.cpu_end = 1 || rejected at event 87 of the trace, the worker's write line, item 6, at 242.319 us: no run shows it: its CPU, 1, is not one the run was allowed (otherData.cpus)
a pid not the run's || .traceEvents[at(1; "notify slot_filled"; 7)].pid += 1 || rejected at event 37 of the trace, main's notify slot_filled, item 7, at 246.835 us: no run shows it: its pid, 25760, is not the run's (otherData.pid), 25759
a process name of another pid || .traceEvents[0].pid += 1 || rejected at event 0 of the trace, a name of the process or of a thread: no run shows it: its pid, 25760, is not the run's (otherData.pid), 25759
a notify of all || .traceEvents[at(1; "notify slot_filled"; 1)].name = "notify_all slot_filled" || rejected at event 5 of the trace, main's notify_all slot_filled, item 1, at 84.214 us: no path of the model follows it; the model makes no such call; there the model's main does: notify slot_filled
a try_lock || .traceEvents[at(1; "lock slot_mutex"; 2)] |= (.name = "try_lock slot_mutex" | .args.acquired = true) | respan || rejected at event 8 of the trace, main's try_lock slot_mutex, item 2, at 171.233 us: no path of the model follows it; the model makes no such call; there the model's main does: lock slot_mutex or yield
a timed wait || .traceEvents[at(2; "wait slot_filled"; 5)] |= (.name = "timed wait slot_filled" | .args.timed_out = false) || rejected at event 80 of the trace, the worker's timed wait slot_filled, item 5, at 212.935 us: no path of the model follows it; the model makes no such call; there the model's worker does: wait slot_filled, called (the lock let go)
main storing stored + 2, and the worker printing 2 to 11 || .traceEvents |= map(if .args.slot > 0 then .args.slot += 1 else . end | if .args.text then .args.text = "\(.args.item + 1)\n" else . end) || rejected at event 5 of the trace, main's notify slot_filled, item 1, at 84.214 us: no path of the model follows it; the slot holds 2 there, where the model's holds 1
the worker emptying the slot before its line || .traceEvents |= map(if .name == "write line" then .args.slot = 0 else . end) || rejected at event 57 of the trace, the worker's write line, item 1, at 121.019 us: no path of the model follows it; the slot holds 0 there, where the model's holds 1
a line that is not its item || .traceEvents[at(2; "write line"; 2)].args.text = "7\n" || rejected at event 63 of the trace, the worker's write line, item 2, at 178.564 us: no path of the model follows it; its line is "7\n", where the model's worker writes 2
a line cut short || .traceEvents[at(2; "write line"; 2)].args.text_truncated = true || rejected at event 63 of the trace, the worker's write line, item 2, at 178.564 us: no path of the model follows it; its line is "2\n", cut short, where the model's worker writes 2
the trace cut short on both threads' tracks || event(1; "unlock slot_mutex"; 5) as $m | event(2; "unlock slot_mutex"; 4) as $w | .traceEvents |= map(select(.ts == null or (.tid == 1 and .ts <= $m.ts) or (.tid == 2 and .ts <= $w.ts))) | respan || rejected at the end of the trace: main's track stops after event 20 of the trace, main's unlock slot_mutex, item 5, at 223.010 us, the slot 5, where the model's main goes on to: yield; the worker's track stops after event 35 of the trace, the worker's unlock slot_mutex, item 4, at 212.284 us, the slot 0, where the model's worker goes on to: lock slot_mutex
the run killed while main unlocks and the worker waits || event(2; "wait slot_filled"; 10) as $w | killed($w.ts + 1) || rejected at the end of the trace: main's track stops in event 32 of the trace, main's unlock slot_mutex, item 9, at 283.019 us, a call that never returned, whose step the model's main takes, then going on to: lock slot_mutex or yield; the worker's track stops in event 69 of the trace, the worker's wait slot_filled, called (the lock let go), item 10, at 288.186 us, a call that never returned, the slot 0, whose step the model's worker takes, then going on to: wait slot_filled, returned (the lock taken back); the run did not exit
the run killed in main's join, after the worker's last call || event(1; "join worker"; null) as $j | killed($j.ts + 0.1) || rejected at the end of the trace: main's track stops in event 36 of the trace, main's join worker, at 355.306 us, a call that never returned, whose step the model's main takes, then ending; the worker's track stops after event 75 of the trace, the worker's unlock slot_mutex, item 10, at 302.377 us, the slot 0, where the model's worker takes no further step that the tracer sees; the run did not exit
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
    "NO_POLL|1|${trace}rejected at event 8 of the trace, main's yield, at 87.559 us: $why; there the model's main does: lock slot_mutex|--mutant|NO_POLL|$fixture" \
    "COUNT_MISMATCH|1|${trace}rejected at event 55 of the trace, main's join worker, at 355.306 us: $why; the model's main comes to it, but its step waits there on the other thread|--mutant|COUNT_MISMATCH|$fixture" \
    "COUNT_SHORT|1|${trace}rejected at event 108 of the trace, the worker's lock slot_mutex, item 10, at 288.106 us: $why; the model's worker takes no step there|--mutant|COUNT_SHORT|$fixture" \
    "WAIT_FIRST|1|${trace}rejected at event 57 of the trace, the worker's write line, item 1, at 121.019 us: $why; there the model's worker does: wait slot_filled, called|--mutant|WAIT_FIRST|$fixture" \
    "STORE_UNLOCKED|1|${trace}rejected at event 4 of the trace, main's lock slot_mutex, item 1, at 78.997 us: $why; there the model's main does: notify slot_filled|--mutant|STORE_UNLOCKED|$fixture" \
    "CHECK_UNLOCKED|1|${trace}rejected at event 63 of the trace, the worker's write line, item 2, at 178.564 us: $why; there the model's worker does: unlock slot_mutex|--mutant|CHECK_UNLOCKED|$fixture" \
    "HOLD_LOCK_SPIN|1|${trace}rejected at event 62 of the trace, the worker's wait slot_filled, called (the lock let go), item 2, at 164.954 us: $why; the model's worker takes no step there|--mutant|HOLD_LOCK_SPIN|$fixture"
}

# The poll's load is relaxed: after the worker has emptied the slot it may
# still read main's own last item, and yield again. Without that, one yield
# may start after the worker's unlock (its read came before the slot was
# emptied), but not two. Here main's yield for item 3 is moved after the
# worker's unlock of item 2, and one more added after it, which reads main's
# own item 2: accepted; and
# rejected at the added yield by a copy of the model without stale reads
# (STALE 0), so that it is the stale read that lets it through.
@test "main yielding twice after the worker has emptied the slot, a stale read, is a behaviour of the model" {
  local trace=$BATS_TEST_TMPDIR/stale.json copy=$BATS_TEST_TMPDIR/model
  jq "$doctor"'
    event(2; "unlock slot_mutex"; 2) as $u | event(1; "lock slot_mutex"; 3) as $l | ($u | finish) as $emptied
    | .traceEvents[.traceEvents | map(.tid == 1 and .name == "yield" and .ts < $l.ts) | rindex(true)]
      |= (.ts = $emptied + 0.1 | .dur = 1.2)
    | .traceEvents += [call(1; "yield"; $emptied + 1.4; $l.ts - $emptied - 1.5; {slot: 2})]
    | respan' \
    "$fixture" >"$trace"
  run -0 bash "$check" "$trace"
  assert_output "$trace: this run is a behaviour of the model (83 events: 35 of main, 48 of the worker)"
  mkdir "$copy"
  # ../setup/need.sh, beside the copy as beside the model, for its programs.
  cp -r "$BATS_TEST_DIRNAME/../setup" "$BATS_TEST_TMPDIR/"
  cp "$check" "$BATS_TEST_DIRNAME"/{mutants.sh,trace_marks.pml,trace_follow.h,trace_events.jq} "$copy/"
  sed -E 's/^#define STALE [0-9]+$/#define STALE 0/' "$BATS_TEST_DIRNAME/hand_off.pml" >"$copy/hand_off.pml"
  run -1 bash "$copy/check_trace.sh" "$trace"
  assert_output "$trace: rejected at event 76 of the trace, main's yield, at 181.987 us: no path of the model follows it; there the model's main does: lock slot_mutex"
}

@test "a tracer that miscounts its items is caught: the model's numbers are its own" {
  jq '(.traceEvents[] | select(.name == "notify slot_filled") | .args.item) -= 1
      | (.traceEvents[] | select(.name == "notify slot_filled" and .args.item == 0) | .args.item) = 10' \
    "$fixture" >"$BATS_TEST_TMPDIR/miscounted.json"
  run -1 bash "$check" "$BATS_TEST_TMPDIR/miscounted.json"
  assert_output --partial "rejected at event 5 of the trace, main's notify slot_filled, item 10, at 84.214 us: no path of the model follows it; the model's main is at its item 1 there"
}

# Each file that is not one trace of the tracer's: no JSON at all, two
# traces in one, a run whose CPUs or end is not said, a slot that is not a
# number, a line without its text.
@test "misuse, and a file that is not a trace of the tracer's, end in status 2 with the reason" {
  local not_json=$BATS_TEST_TMPDIR/not.json other=$BATS_TEST_TMPDIR/other.json
  local row what change reason file rows=()
  echo 'not JSON' >"$not_json"
  jq '.traceEvents += [{name: "sleep", ph: "X", pid: 1, tid: 1, ts: 1, dur: 1}]' "$fixture" >"$other"
  # WHAT || the jq that writes it, from the trace as $trace[0] || the reason
  while IFS= read -r row; do
    what=${row%% || *} change=${row#* || } reason=${change#* || } change=${change%% || *}
    file=$BATS_TEST_TMPDIR/refused.${#rows[@]}.json
    jq -n --slurpfile trace "$fixture" "$change" >"$file"
    rows+=("$what|2|$file: not a trace of the tracer's: $reason|$file")
  done <<'ROWS'
an empty file || empty || it holds 0 JSON texts, not one
two traces in one file || $trace[0], $trace[0] || it holds 2 JSON texts, not one
no CPUs || $trace[0] | del(.otherData.cpus) || its CPUs (otherData.cpus) are not a list
no word of its end || $trace[0] | .otherData.exited = 1 || otherData.exited is not true or false
a slot not a number || $trace[0] | .traceEvents[4].args.slot = "0" || the slot of event 4 is not a whole number
a line without its text || $trace[0] | del(.traceEvents[57].args.text) || the text of event 57 is not a line
ROWS
  expect_each "${rows[@]}" \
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
  jq "$doctor $join"' | .traceEvents += [call(1; "yield"; ($j | finish) + 1; 0.5; {slot: $j.args.slot})]' \
    "$fixture" >"$BATS_TEST_TMPDIR/main.json"
  # A lock and its unlock, both inside the join, so that the worker's life
  # still ends before the join returns.
  jq "$doctor $join"' | .traceEvents += [event(2; "lock slot_mutex"; 10), event(2; "unlock slot_mutex"; 10)
      | .args.item = 11 | .args.slot = 0 | .ts = $j.ts + (if .name == "lock slot_mutex" then 0.1 else 0.2 end) | .dur = 0.05]
    | respan' "$fixture" >"$BATS_TEST_TMPDIR/worker.json"
  rows=("main's yield after its join|1|$BATS_TEST_TMPDIR/main.json: rejected at event 114 of the trace, main's yield, at 356.696 us: no path of the model follows it; there the model's main does: the end|$BATS_TEST_TMPDIR/main.json"
    "the worker's lock after main's join began|1|$BATS_TEST_TMPDIR/worker.json: rejected at event 76 of the trace, the worker's lock slot_mutex, item 11, at 355.406 us: no path of the model follows it; the model's worker takes no step there that the tracer sees|$BATS_TEST_TMPDIR/worker.json")
  expect_each "${rows[@]}"
}

# The model bounds the wake-ups that no notify caused (SPURIOUS) for its own
# liveness check; a real run is bounded by its own wait returns alone. Here
# the worker's waits for items 4 on are each split in two, the first
# returning before main's lock of that item, with the slot empty, and the
# hold between the halves drawn: one wake-up more than the model's bound,
# whatever that is.
@test "a run that woke without a notify more often than the model's bound is a behaviour of the model" {
  local spurious trace=$BATS_TEST_TMPDIR/spurious.json
  spurious=$(sed -nE 's/^#define SPURIOUS ([0-9]+)( .*)?$/\1/p' "$BATS_TEST_DIRNAME/hand_off.pml")
  [[ $spurious =~ ^[0-9]+$ ]] && [ "$spurious" -le 6 ] ||
    fail "the model's bound on wake-ups without a notify is '$spurious': this trace has 7 waits to split"
  jq --argjson woken $((spurious + 1)) "$doctor"'
    reduce range(4; 4 + $woken) as $k (.; at(2; "wait slot_filled"; $k) as $w | .traceEvents[$w] as $wait
      | event(1; "lock slot_mutex"; $k) as $l | if $wait.ts + 0.6 < $l.ts then . else error("no room") end
      | .traceEvents[$w] |= (.dur = 0.5 | .args.slot = 0)
      | .traceEvents += [$wait | .ts = ((.ts + 0.6) * 1000 | round / 1000) | .dur = ((.dur - 0.6) * 1000 | round / 1000)])
    | respan' \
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
    # Each reads item 1 until the worker has emptied the slot, then 0.
    def yields($n; $from; $to; $emptied): . as $trace | (($to - $from) / $n) as $step
      | [range($n) | ($from + . * $step | . * 1000 | round / 1000) as $ts | ($step * 0.8 | . * 1000 | floor / 1000) as $dur
          | $trace | call(1; "yield"; $ts; $dur; {slot: (if $ts + $dur < $emptied then 1 else 0 end)})];
    (.traceEvents | map(.tid == 1 and .name == "yield") | index(true)) as $y | .traceEvents[$y] as $first
    | event(1; "lock slot_mutex"; 2) as $l | event(2; "unlock slot_mutex"; 1).ts as $emptied
    | .traceEvents = .traceEvents[:$y] + .traceEvents[$y + 1:] + yields(2000; $first.ts; $l.ts; $emptied)
    | respan' \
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

# Each refusal of trace_events.jq, by its words there, met by a file that
# the tracer would not write: how many texts, the clock, the threads, the
# run's CPUs and end, each field.
@test "each kind of file that is not a trace of the tracer's is refused, status 2, by its own words" {
  local row what edit expected doctored rows=() words='' refusal pattern missing=()
  while IFS= read -r row; do
    what=${row%% || *} edit=${row#* || } expected=${edit#* || } edit=${edit%% || *}
    doctored=$BATS_TEST_TMPDIR/refused.${#rows[@]}.json
    jq "$doctor $edit" "$fixture" >"$doctored"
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
three traces in one file || ., ., . || it holds 3 JSON texts, not one
a run allowed no CPU || .otherData.cpus = [] || its CPUs (otherData.cpus) are not a list
its end in words || .otherData.exited = "yes" || otherData.exited is not true or false
a pid not whole || .traceEvents[7].pid = 1.5 || the pid of event 7 is not a whole number
a line's text not a string || .traceEvents[57].args.text = 1 || the text of event 57 is not a line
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
