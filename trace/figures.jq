# The figures of one traced run, read from the tracer's Chrome trace-event
# JSON (preload/tracer.c): its wake-ups, which trace/run.sh keeps a run by
# and timeline_data.jq draws, and the line of figures run.sh prints.
# usage: jq -L bench -L trace 'include "figures"; ...'   (stats.jq is bench's)
include "stats";

# Microseconds to one decimal, from whole tenths: 0.4, and 12.0 where jq
# would print 12.
def tenth: . * 10 | round | tostring | if length < 2 then "0" + . else . end | "\(.[:-1]).\(.[-1:])";

# The wake-ups: from the notify of item k to the return of the worker's last
# wait for it (items it did not wait for have none), and whether the worker
# woke on another CPU than the one main notified it from.
def wakes: [.traceEvents[] | select(.name == "wait slot_filled")] as $waits
  | [.traceEvents[] | select(.name == "notify slot_filled") | . as $n
     | [$waits[] | select(.args.item == $n.args.item and .ts <= $n.ts)] | max_by(.ts) | select(. != null)
     | {item: $n.args.item, from: $n.ts, to: (.ts + .dur), latency: (.ts + .dur - $n.ts),
        moved: (.args.cpu_end != $n.args.cpu)}];

# The figures, tab-separated, in the order run.sh reads them.
def figures:
  wakes as $wakes | [.traceEvents[] | select(.name == "notify slot_filled")] as $notifies
  | [.traceEvents[] | select(.name == "yield")] as $yields
  | [($notifies | length), ($wakes | length),
     ($wakes | map(.latency) | (median, max) | if . == null then "none" else tenth end),
     ($wakes | map(select(.moved)) | length), ($yields | length),
     (($yields | length) / ($notifies | length) | tenth),
     ([.traceEvents[] | select(.name == "poll") | .args.yields] | map(tostring) | join(" ")),
     ($wakes | map("\(.item):\(.latency | tenth)") | join(" "))] | @tsv;
