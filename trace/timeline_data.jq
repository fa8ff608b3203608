# The data trace/timeline.gp draws of one traced run, for --arg kind KIND:
# the lines of KIND.dat, one kind of mark, each where the picture puts it,
# its labels placed clear of one another. A lane per thread: main centred on
# 3, the worker on 1.5, each with a strip below it naming the CPU it ran on.
# Boxes are "x y xlow xhigh ylow yhigh" (boxxyerror).
# usage: jq -r -L bench -L trace --arg kind KIND -f trace/timeline_data.jq TRACE
#   (KIND: one of those the if below names; another is an error)
include "figures";

def lane: if .tid == 1 then 3 else 1.5 end;
def box(h): "\(.ts) \(lane) \(.ts) \(.ts + .dur) \(lane - h) \(lane + h)";
def spans(n): .traceEvents[] | select(.ph == "X" and .name == n);
def at($y): .from + (.to - .from) * (2.55 - $y) / 0.6;  # where a wake-up arrow crosses $y
.traceEvents as $all | wakes as $wakes
| ([$all[] | select(.ph == "X") | .ts + .dur] | max) as $last
# From just before the first lock of main: the start of the worker, the
# first call of the run, is slow and holds nothing to see. A worker that
# came to its first lock late leaves main polling all that while, which is
# cut too.
| ([$all[] | select(.name == "lock slot_mutex")] as $locks
   | [($locks | map(select(.tid == 1).ts) | min), ($locks | map(select(.tid == 2).ts) | min) - 40]
   | max - 15) as $first
# A label of a few characters is about this wide, in us.
| (($last - $first) / 30) as $width
| {hold: "hold slot_mutex", wait: "wait slot_filled", poll: "poll", yield: "yield", write: "write line"}
  as $span
| if $span[$kind] then spans($span[$kind]) | box(if $kind == "yield" or $kind == "write" then 0.22 else 0.4 end)
  elif $kind == "call" then (spans("lock slot_mutex"), spans("unlock slot_mutex")) | box(0.4)
  elif $kind == "thread" then (spans("start worker"), spans("join worker")) | box(0.4)
  # Staggered, so that the numbers of items taken in quick turn stay apart.
  elif $kind == "items" then spans("write line") | "\(.ts + .dur / 2) \(0.5 - .args.item % 2 * 0.15) \(.args.item)"
  elif $kind == "notify" then $all[] | select(.name == "notify slot_filled") | "\(.ts) 2.55"
  # x y dx dy: the worker woken on the CPU main notified it from, or on another.
  elif $kind == "wake" or $kind == "wake_moved" then
    wakes[] | select(.moved == ($kind == "wake_moved")) | "\(.from) 2.55 \(.to - .from) -0.6"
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
  elif $kind == "range" then "\($first) \($last + 5)"
  elif $kind == "cpu" or $kind == "cpu_name" then
    # Where each thread was seen on each CPU: runs of the same CPU among
    # the start and end of its spans, in time order.
    [$all[] | select(.tid == 1 or .tid == 2) | select(.ph == "X" or .ph == "i")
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
