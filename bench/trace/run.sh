#!/usr/bin/env bash
# Traces two runs of the program, one pinned to CPU 0 and one free on every
# CPU, and draws each as a timeline of its two threads; prints, for each run,
# how long the worker took to wake up after each notify and how often main
# polled. The tracer (tracer.c beside this script, TRACE_FILE), preloaded
# into the program linked dynamically, with stdout line-buffered so that each
# line leaves the process inside the call that writes it.
#
# usage: bench/trace/run.sh   (after cmake --build --preset dev; make trace does both)
#   PNG=yes  draw each picture as a PNG too
# Writes build/trace/one_cpu.json and all_cpus.json (Chrome trace-event JSON,
# for Perfetto's UI or chrome://tracing) and one_cpu.svg and all_cpus.svg.
# Needs: jq, gnuplot, taskset and stdbuf.
set -euo pipefail
cd "$(dirname "$0")/../.."
# Figures are printed and read back with a decimal point, whatever the locale.
export LC_NUMERIC=C
usage() {
  echo "usage: [PNG=yes] bench/trace/run.sh   (no arguments; reads the dev build, writes build/trace)" >&2
  exit 2
}
[ $# -eq 0 ] || usage
case ${PNG:-} in '' | yes) ;; *) usage ;; esac

program=build/dev/hand_off_dynamic
tracer=build/dev/trace/libtracer.so
out=build/trace
for tool in jq:jq gnuplot:gnuplot-nox taskset:util-linux stdbuf:coreutils; do
  command -v "${tool%%:*}" >/dev/null ||
    { echo "${tool%%:*} is not installed (Debian package: ${tool#*:})" >&2; exit 1; }
done
for file in "$program" "$tracer"; do
  [ -e "$file" ] || { echo "$file is missing: build the dev tree (cmake --build --preset dev)" >&2; exit 1; }
done
mkdir -p "$out"
machine="$(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), Linux $(uname -r)"
echo "machine: $machine"

# The figures of one trace, as shell assignments: wake-up latencies (notify
# of item k to the return of the worker's last wait for it; items it did not
# wait for have none), the polls, and the wake-ups that moved the worker to
# another CPU than the one main notified it from.
figures_jq='
  def median: sort | if length == 0 then null
    elif length % 2 == 1 then .[length / 2 | floor] else (.[length / 2 - 1] + .[length / 2]) / 2 end;
  [.traceEvents[] | select(.name == "notify slot_filled")] as $notifies
  | [.traceEvents[] | select(.name == "wait slot_filled")] as $waits
  | [$notifies[] | .item = .args.item | . as $n
      | [$waits[] | select(.args.item == $n.item and .ts <= $n.ts)] | max_by(.ts)
      | select(. != null)
      | {item: $n.item, latency: (.ts + .dur - $n.ts), moved: (.args.cpu_end != $n.args.cpu)}] as $wakes
  | [.traceEvents[] | select(.name == "yield")] as $yields
  | "items=\($notifies | length) woken=\($wakes | length)",
    "median_us=\($wakes | map(.latency) | median // "none" | tostring)",
    "max_us=\($wakes | map(.latency) | max // "none" | tostring)",
    "moved=\($wakes | map(select(.moved)) | length)",
    "yields=\($yields | length)",
    "per_poll=\"\([.traceEvents[] | select(.name == "poll") | .args.yields] | map(tostring) | join(" "))\"",
    "latencies=\"\($wakes | map("\(.item):\(.latency * 10 | round / 10)") | join(" "))\""'

# The data gnuplot draws, one file per kind of mark. A lane per thread: main
# centred on 3, the worker on 1.5, each with a strip below it naming the CPU
# it ran on. Boxes are "x y xlow xhigh ylow yhigh" (boxxyerror).
data_jq='
  def lane: if .tid == 1 then 3 else 1.5 end;
  def box(h): "\(.ts) \(lane) \(.ts) \(.ts + .dur) \(lane - h) \(lane + h)";
  def spans(n): .traceEvents[] | select(.ph == "X" and .name == n);
  .traceEvents as $all
  | ([$all[] | select(.ph == "X") | .ts + .dur] | max) as $last
  # From just before the first lock of main: the start of the worker, the
  # first call of the run, is slow and holds nothing to see. A worker that
  # came to its first lock late leaves main polling all that while, which is
  # cut too.
  | ([$all[] | select(.name == "lock slot_mutex")] as $locks
     | [($locks | map(select(.tid == 1).ts) | min), ($locks | map(select(.tid == 2).ts) | min) - 40]
     | max - 15) as $first
  | if $kind == "hold" then spans("hold slot_mutex") | box(0.4)
    elif $kind == "wait" then spans("wait slot_filled") | box(0.4)
    elif $kind == "poll" then spans("poll") | box(0.4)
    elif $kind == "yield" then spans("yield") | box(0.22)
    elif $kind == "write" then spans("write line") | box(0.22)
    elif $kind == "call" then (spans("lock slot_mutex"), spans("unlock slot_mutex")) | box(0.4)
    elif $kind == "thread" then (spans("start worker"), spans("join worker")) | box(0.4)
    # Staggered, so that the numbers of items taken in quick turn stay apart.
    elif $kind == "items" then spans("write line") | "\(.ts + .dur / 2) \(0.5 - .args.item % 2 * 0.15) \(.args.item)"
    elif $kind == "notify" then $all[] | select(.name == "notify slot_filled") | "\(.ts) 2.55"
    elif $kind == "wake" then
      [$all[] | select(.name == "wait slot_filled")] as $waits
      | $all[] | select(.name == "notify slot_filled") | . as $n
      | [$waits[] | select(.args.item == $n.args.item and .ts <= $n.ts)] | max_by(.ts)
      | select(. != null)
      | (.ts + .dur) as $woken | (($woken - $n.ts) * 10 | round | tostring) as $tenths
      | "\($tenths[:-1] | if . == "" then "0" else . end).\($tenths[-1:])" as $latency
      # x y dx dy; where the label goes (staggered) and what it says; 1 if
      # the worker woke on another CPU than the one that notified it
      | "\($n.ts) 2.55 \($woken - $n.ts) -0.6 \(($n.ts + $woken) / 2) \(2.13 - $n.args.item % 2 * 0.11)"
        + " \"\($latency)\" \(if .args.cpu_end != $n.args.cpu then 1 else 0 end)"
    elif $kind == "range" then "\($first) \($last + 5)"
    elif $kind == "cpu" then
      # Where each thread was seen on each CPU: runs of the same CPU among
      # the start and end of its spans, in time order.
      [$all[] | select(.tid == 1 or .tid == 2) | select(.ph == "X" or .ph == "i")
        | {tid, t: .ts, cpu: (.args.cpu_start // .args.cpu)},
          (select(.ph == "X") | {tid, t: (.ts + .dur), cpu: .args.cpu_end})]
      | group_by(.tid)[] | sort_by(.t)
      | reduce .[] as $p ([]; if length > 0 and .[-1].cpu == $p.cpu then .[-1].to = $p.t
          else . + [{tid: $p.tid, cpu: $p.cpu, from: $p.t, to: $p.t}] end)
      | .[] | (if .tid == 1 then 2.35 else 0.85 end) as $y
      # Named in the middle of the part that is shown, in full if there is room.
      | ([.from, $first] | max) as $shown
      | "\(.from) \($y) \(.from) \(.to) \($y - 0.1) \($y + 0.1) \(($shown + .to) / 2)"
        + " \(if (.to - $shown) > ($last - $first) / 25 then "\"CPU \(.cpu)\"" else .cpu end)"
    else error("no such kind: \($kind)") end'

# A figure to a tenth, or "none" for a run in which the worker never waited.
tenths() { if [ "$1" = none ]; then echo none; else printf '%.1f' "$1"; fi; }

# trace NAME TITLE [LAUNCHER...]: one run traced, its figures, its picture.
trace() {
  local name=$1 title=$2 kind
  shift 2
  local json=$out/$name.json data=$out/$name
  "$@" env LD_PRELOAD="$tracer" TRACE_FILE="$json" stdbuf -oL "$program" >"$out/$name.out"
  cmp -s "$out/$name.out" <(seq 1 10) || { echo "$name: the traced run printed other lines" >&2; exit 1; }
  local items woken median_us max_us moved yields per_poll latencies
  eval "$(jq -r "$figures_jq" "$json")"
  mkdir -p "$data"
  for kind in hold wait poll yield write call thread items notify wake cpu range; do
    jq -r --arg kind "$kind" "$data_jq" "$json" >"$data/$kind.dat"
  done
  local summary
  summary=$(printf 'wake-up, notify to end of wait: median %s µs, max %s µs (%d of %d items waited for; %d woke on another CPU); polls: %d yields for %d items, %.1f per item' \
    "$(tenths "$median_us")" "$(tenths "$max_us")" "$woken" "$items" "$moved" "$yields" "$items" \
    "$(awk -v y="$yields" -v n="$items" 'BEGIN { print y / n }')")
  echo "$title"
  echo "  $summary"
  echo "  wake-up per item waited for, item:µs: $latencies"
  echo "  yields in each poll, for items 1 to $((items - 1)): $per_poll"
  echo "  trace: $json; picture: $out/$name.svg"
  draw "$data" "$out/$name.svg" svg "$title" "$summary"
  [ "${PNG:-}" != yes ] || draw "$data" "$out/$name.png" pngcairo "$title" "$summary"
}

# draw DATA OUTPUT TERMINAL TITLE SUMMARY: gnuplot's enhanced text takes _ for
# a subscript, so it is escaped; the texts hold no quote of their own.
draw() {
  local texts=("${@:4}")
  texts=("${texts[@]//_/\\_}")
  # The load says how much else the machine had to run: a busy machine
  # keeps a thread that yields, or one just woken, off its CPU for long.
  local load
  load=$(cut -d' ' -f1 /proc/loadavg)
  gnuplot -e "data='$1'; output='$2'; term='$3'; heading='${texts[0]}'; summary='${texts[1]}'; machine='$(date -u '+%Y-%m-%d %H:%M UTC'), $machine, load average $load'" \
    bench/trace/timeline.gp
}

trace one_cpu "hand_off, one run pinned to CPU 0 (taskset --cpu-list 0)" taskset --cpu-list 0
trace all_cpus "hand_off, one run free on all $(nproc) CPUs"
