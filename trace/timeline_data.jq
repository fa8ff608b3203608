# The data trace/timeline.gp draws of one traced run, for --arg kind KIND:
# the lines of KIND.dat, one kind of mark, each where the picture puts it,
# its labels placed clear of one another. A lane per thread: main centred on
# 3, the worker on 1.5, each with a strip below it naming the CPU it ran on.
# Boxes are "x y xlow xhigh ylow yhigh" (boxxyerror). A run killed, or hung
# and ended, leaves calls and spans still open ("B"): each is drawn on past
# the trace's end, marked where it began, and that end is marked, with what
# it means.
# usage: jq -r -L bench -L trace --arg kind KIND -f trace/timeline_data.jq TRACE
#   (KIND: one of those the if below names; another is an error)
include "figures";

def lane: if .tid == 1 then 3 else 1.5 end;
def box(h): "\(.ts) \(lane) \(.ts) \(.ts + .dur) \(lane - h) \(lane + h)";
# Each call or span of that name; one still open, on to $beyond.
def spans($all; $beyond; n): $all[] | select(.name == n and (.ph == "X" or .ph == "B"))
  | if .ph == "B" then .dur = $beyond - .ts else . end;
def at($y): .from + (.to - .from) * (2.55 - $y) / 0.6;  # where a wake-up arrow crosses $y
.traceEvents as $all | (.traceEvents |= map(select(.ph != "B")) | wakes) as $wakes
# The last moment the trace saw: a span's end, a notify's, or the start of
# one still open. A run that left one, or did not exit, was cut there.
| ([$all[] | select(.ph != "M") | .ts + (.dur // .args.call_us // 0)] | max) as $last
| (.otherData.exited == true) as $exited
| ($exited | not or any($all[]; .ph == "B")) as $cut
# From just before the first lock of main: the start of the worker, the
# first call of the run, is slow and holds nothing to see. A worker that
# came to its first lock late leaves main polling all that while, which is
# cut too.
| ([$all[] | select(.name == "lock slot_mutex")] as $locks
   | [($locks | map(select(.tid == 1).ts) | min), ($locks | map(select(.tid == 2).ts) | min) - 40]
   | max - 15) as $first
# A label of a few characters is about this wide, in us.
| (($last - $first) / 30) as $width
# Where what is still open is drawn to, past the end.
| ($last + if $cut then $width else 0 end) as $beyond
| {hold: "hold slot_mutex", wait: "wait slot_filled", poll: "poll", yield: "yield", write: "write line"}
  as $span
| if $span[$kind] then
    spans($all; $beyond; $span[$kind]) | box(if $kind == "yield" or $kind == "write" then 0.22 else 0.4 end)
  elif $kind == "call" then
    (spans($all; $beyond; "lock slot_mutex"), spans($all; $beyond; "unlock slot_mutex")) | box(0.4)
  elif $kind == "thread" then
    (spans($all; $beyond; "start worker"), spans($all; $beyond; "join worker")) | box(0.4)
  # Staggered, so that the numbers of items taken in quick turn stay apart.
  elif $kind == "items" then
    $all[] | select(.name == "write line" and .ph == "X")
    | "\(.ts + .dur / 2) \(0.5 - .args.item % 2 * 0.15) \(.args.item)"
  # x y: above where each call or span still open began; x y dx dy: the
  # trace's end, across both lanes; x y text: what it means.
  elif $kind == "open" then $all[] | select(.ph == "B") | "\(.ts) \(lane + 0.52)"
  elif $kind == "end" then $cut | select(.) | "\($last) 0.3 0 3.2"
  elif $kind == "end_label" then
    $cut | select(.)
    | "\($last) 3.62 \"the trace ends here: the run \(if $exited then "exited" else "did not exit" end)\(
        if any($all[]; .ph == "B") then "; each ▼ marks where a call or span still open began" else "" end)\""
  elif $kind == "notify" then $all[] | select(.name == "notify slot_filled") | "\(.ts) 2.55"
  # x y dx dy: the worker woken on the CPU main notified it from, or on another.
  elif $kind == "wake" or $kind == "wake_moved" then
    $wakes[] | select(.moved == ($kind == "wake_moved")) | "\(.from) 2.55 \(.to - .from) -0.6"
  elif $kind == "latency" or $kind == "latency_moved" then
    # Each on its own arrow, in the first of two rows where it stands clear
    # of every other label and arrow; one that finds no room is left out
    # (the figures printed have it).
    reduce $wakes[] as $w ([]; . as $placed
      | [2.17, 2.03 | . as $y | {y: $y, x: ($w | at($y))}]
      | map(select(. as $c | all($placed[]; .y != $c.y or (.x - $c.x | fabs) > $width)
          and all($wakes[]; .item == $w.item or (at($c.y) - $c.x | fabs) > $width / 2)))
      | $placed + [.[:1][] + {text: ($w.latency | tenth), moved: $w.moved}])
    | .[] | select(.moved == ($kind == "latency_moved")) | "\(.x) \(.y) \"\(.text)\""
  elif $kind == "range" then "\($first) \($beyond + 5)"
  elif $kind == "cpu" or $kind == "cpu_name" then
    # Where each thread was seen on each CPU: runs of the same CPU among
    # the start and end of its spans, in time order.
    [$all[] | select(.tid == 1 or .tid == 2) | select(.ph == "X" or .ph == "i" or .ph == "B")
      | {tid, t: .ts, cpu: (.args.cpu_start // .args.cpu)},
        (select(.ph == "X") | {tid, t: (.ts + .dur), cpu: .args.cpu_end})]
    | group_by(.tid)[] | sort_by(.t)
    | reduce .[] as $p ([]; if length > 0 and .[-1].cpu == $p.cpu then .[-1].to = $p.t
        else . + [{tid: $p.tid, cpu: $p.cpu, from: $p.t, to: $p.t}] end)
    | .[] | .cpu as $cpu | (if .tid == 1 then 2.35 else 0.85 end) as $y | ([.from, $first] | max) as $shown
    | if $kind == "cpu" then "\(.from) \($y) \(.from) \(.to) \($y - 0.1) \($y + 0.1)"
      # Named where there is room: nearest the middle of the part shown,
      # clear of the notifies and arrows that cross the strip of main.
      elif .to - $shown > $width * 1.5 then
        (if .tid == 1 then [($wakes[] | at($y)), ($all[] | select(.name == "notify slot_filled").ts)]
         else [] end) as $marks
        | ($shown + $width * 0.75) as $lo | (.to - $width * 0.75) as $hi
        | [range(21) | $lo + ($hi - $lo) * . / 20 | {x: ., clear: ([$marks[] - . | fabs] | min // 1e9)}]
        | (map(select(.clear > $width * 0.7)) | sort_by(.x - ($lo + $hi) / 2 | fabs) | .[0])
          // max_by(.clear) | "\(.x) \($y) \"CPU \($cpu)\""
      else empty end
  else error("no such kind: \($kind)") end
