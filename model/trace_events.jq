# A trace of the tracer's (preload/tracer.c), as the events that the
# verifier follows (trace_follow.h says their format): the calls the tracer
# recorded, each thread's in the order its clock gives, each with its span in
# whole nanoseconds. The spans that the tracer draws from those calls (the
# holds of slot_mutex, main's polls) are left out; a wait is two events, its
# call and its return, which may each have happened anywhere in its span.
# Anything that the tracer does not write stops it, naming what it found.
#
# usage: jq -r -f trace_events.jq TRACE
def refuse($why): error($why);
# Microseconds, as the tracer writes them with three decimals, to nanoseconds.
def ns: . * 1000 | round;
def number($field): if type == "number" and . >= 0 then . else refuse("\($field) is not a time") end;
def event_kinds: {
  "start worker": "start", "lock slot_mutex": "lock", "unlock slot_mutex": "unlock",
  "yield": "yield", "join worker": "join", "write line": "write"};
def counted: . as $kind | ["lock", "unlock", "notify", "wait_call", "wait_return", "write"] | index($kind) != null;

if type != "object" or (.traceEvents | type) != "array" then refuse("no traceEvents")
elif .otherData.clock != "CLOCK_MONOTONIC" then refuse("its clock is not CLOCK_MONOTONIC")
elif ([.traceEvents[] | objects | select(.ph == "M" and .name == "thread_name") | [.tid, .args.name]]
      | sort) != [[1, "main"], [2, "worker"]] then refuse("its threads are not main (1) and worker (2)")
else . end
| [.traceEvents | to_entries[] | .key as $index | .value
   | "event \($index)" as $what
   | if type != "object" then refuse("\($what) is not an object") else . end
   | select(.ph != "M" and .name != "hold slot_mutex" and .name != "poll")
   | if .tid != 1 and .tid != 2 then refuse("\($what) is on no thread of the run") else . end
   | {thread: (.tid - 1), index: $index, item: (.args.item // 0),
      start: (.ts | number("the ts of \($what)") | ns)} as $base
   | if .ph == "X" and (.name == "wait slot_filled" or event_kinds[.name]) then
       ($base.start + (.dur | number("the dur of \($what)") | ns)) as $finish
       | if .name == "wait slot_filled" then
           $base + {kind: "wait_call", end: $finish}, $base + {kind: "wait_return", end: $finish}
         else $base + {kind: event_kinds[.name], end: $finish} end
     elif .ph == "i" and .name == "notify slot_filled" then
       $base + {kind: "notify", end: ($base.start + (.args.call_us | number("the call_us of \($what)") | ns))}
     # A wait still going when the run ended: called, never returned.
     elif .ph == "B" and .name == "wait slot_filled" then $base + {kind: "wait_call", end: -1}
     else refuse("\($what) is not an event of the tracer's: \(.name), ph \(.ph)") end
   | if (.item | type) != "number" or .item != (.item | floor)
        or (.kind | counted) != (.item >= 1) then
       refuse("event \(.index) has an item that the tracer would not give it: \(.item)")
     else . end]
# Stable: a wait's call stays before its return.
| sort_by(.thread, .start)[]
| "\(.thread) \(.kind) \(.item) \(.start) \(.end) \(.index)"
