# A trace of the tracer's (preload/tracer.c, written by trace_json), as the
# lines that the verifier reads (trace_follow.h says their format): the run,
# then each event in the order of traceEvents, the names of the process and
# its threads by their pid alone. Only the form is judged here, each field
# by its type: anything that the tracer does not write stops it, naming
# what it found. Whether the events and their values hold together, and
# with the model, is the verifier's to say.
#
# usage: jq -n -r -f trace_events.jq TRACE   (-n: a file of no JSON, or of more
#   than one, is no trace either)
#
# A loaded run has hundreds of thousands of events, so this is kept lean:
# each field that names what failed is a closure, worded only on a refusal.
def refuse($why): error($why);
def number(field): if type == "number" and . >= 0 then . else refuse("\(field) is not a time") end;
def whole(field): if type == "number" and . == floor then . else refuse("\(field) is not a whole number") end;
def flag: if . == true then 1 else 0 end;
# Each event's name, as the tracer writes it: its kind, the phase of its
# whole event, and whether the tracer counts it (all but the start and
# join of the worker, and main's yields). Any event may also be open
# ("B"): a call still in progress, or a span still going, as the trace
# was taken.
def kinds: {
  "start worker": ["start", "X", false], "lock slot_mutex": ["lock", "X", true],
  "try_lock slot_mutex": ["try_lock", "X", true], "unlock slot_mutex": ["unlock", "X", true],
  "wait slot_filled": ["wait", "X", true], "timed wait slot_filled": ["timed_wait", "X", true],
  "notify slot_filled": ["notify", "i", true], "notify_all slot_filled": ["notify_all", "i", true],
  "yield": ["yield", "X", false], "join worker": ["join", "X", false],
  "write line": ["write", "X", true], "hold slot_mutex": ["hold", "X", true], "poll": ["poll", "X", true]};
# A word of the tracer's (a hold's from and to) as the verifier reads it.
def word: if . == null then "-" elif type == "string" and test("^[a-z_]+$") then . else "?" end;

[inputs] | if length != 1 then refuse("it holds \(length) JSON texts, not one") else .[0] end
| if type != "object" or (.traceEvents | type) != "array" then refuse("no traceEvents")
elif .otherData.clock != "CLOCK_MONOTONIC" then refuse("its clock is not CLOCK_MONOTONIC")
elif ([.traceEvents[] | objects | select(.ph == "M" and .name == "thread_name") | [.tid, .args.name]]
      | sort) != [[1, "main"], [2, "worker"]] then refuse("its threads are not main (1) and worker (2)")
elif (.otherData.cpus | type) != "array" or (.otherData.cpus | length) == 0 then
  refuse("its CPUs (otherData.cpus) are not a list")
elif (.otherData.exited | type) != "boolean" then refuse("otherData.exited is not true or false")
else . end
| kinds as $kinds
| "run\t\(.otherData.pid | whole("the pid of otherData"))\t\(.otherData.exited | flag)\t\(
    .otherData.cpus | map(whole("a CPU of otherData.cpus") | tostring) | join(" "))",
  foreach .traceEvents[] as $event (-1; . + 1; . as $index | $event
  | if type != "object" then refuse("event \($index) is not an object") else . end
  | (.pid | whole("the pid of event \($index)")) as $pid
  | if .ph == "M" then "meta\t\($index)\t\($pid)" else
      .args as $args
    | ($kinds[.name] // [null]) as [$kind, $phase, $counted]
    | if $kind == null or (.ph != $phase and .ph != "B") then
        refuse("event \($index) is not an event of the tracer's: \(.name), ph \(.ph)")
      elif .tid != 1 and .tid != 2 then refuse("event \($index) is on no thread of the run")
      else . end
    | ($args.item // 0) as $item
    | if ($item | type) != "number" or $item != ($item | floor) or $counted != ($item >= 1) then
        refuse("event \($index) has an item that the tracer would not give it: \($item)")
      else . end
    | [$index, .tid, $kind, .ph, (.ts | number("the ts of event \($index)")),
       # How long: a span's dur, a notify's call_us; an open event, none.
       (if .ph == "X" then .dur | number("the dur of event \($index)")
        elif .ph == "i" then $args.call_us | number("the call_us of event \($index)") else -1 end),
       $pid, $item,
       ((if .ph == "i" then $args.cpu else $args.cpu_start end) | whole("the cpu of event \($index)")),
       (if .ph == "X" then $args.cpu_end | whole("the cpu of event \($index)")
        elif .ph == "i" then $args.cpu else -1 end)]
      # The slot, then what some kinds add: a poll's yields, whether a
      # try_lock acquired, a timed wait timed out or a line was cut, a line's
      # text, a hold's from and to.
      + if $kind == "hold" then ["-", 0, ($args.from | word), ($args.to | word)]
        elif $kind == "poll" then ["-", ($args.yields | whole("the yields of event \($index)")), "-", "-"]
        else [($args.slot | whole("the slot of event \($index)")),
              ($args.acquired // $args.timed_out // $args.text_truncated | flag),
              if $kind != "write" or .ph == "B" then "-"
              elif ($args.text | type) == "string" then $args.text[:32]
              else refuse("the text of event \($index) is not a line") end, "-"] end
    | @tsv end)
