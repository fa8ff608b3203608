# trace/timeline.gp, make trace's timeline of one traced run, drawn
# from a small run of its own: a layer with nothing to draw in a run is left
# out of the plot and named in the key as none in this run, where gnuplot
# would warn of a file with no valid points. And trace/timeline_data.jq's
# marks of a run killed with calls still open, drawn.
# shellcheck source=../lib/bats.bash
source "$BATS_TEST_DIRNAME/../lib/bats.bash"

# One mark of each kind, in the columns trace/run.sh writes: boxes
# "x y xlow xhigh ylow yhigh", marks "x y", arrows "x y dx dy", labels
# "x y text".
setup() {
  data=$BATS_TEST_TMPDIR/run
  mkdir "$data"
  local kind
  for kind in thread poll yield wait hold call write cpu; do
    echo '20 3 10 30 2.6 3.4' >"$data/$kind.dat"
  done
  echo '10 2.55' >"$data/notify.dat"
  echo '10 2.55 5 -0.6' >"$data/wake.dat"
  echo '20 2.55 5 -0.6' >"$data/wake_moved.dat"
  echo '12 2.17 "4.1"' >"$data/latency.dat"
  echo '22 2.17 "5.0"' >"$data/latency_moved.dat"
  echo '25 0.5 1' >"$data/items.dat"
  echo '20 2.35 "CPU 0"' >"$data/cpu_name.dat"
  echo '0 40' >"$data/range.dat"
  echo '35 0.3 0 3.2' >"$data/end.dat"
  echo '35 3.62 "the trace ends here"' >"$data/end_label.dat"
  echo '30 3.52' >"$data/open.dat"
  picture=$BATS_TEST_TMPDIR/run.svg
}

# draw: the picture of the run; gnuplot says nothing when all is well. Each
# key entry is in the SVG twice, as a title and as the text drawn: the
# text, in its tspan, is the one read here.
draw() {
  run gnuplot -e "data='$data'; output='$picture'; heading='h'; summary='s'; note='n'; machine='m'" \
    "$SOURCE_DIR/trace/timeline.gp"
  assert_success
  assert_output ''
}

@test "a run with every layer draws each under its own title, and gnuplot says nothing" {
  draw
  run grep -c 'none in this run</tspan>' "$picture"
  assert_output 0
  run grep -F -e '>... on another CPU</tspan>' -e '>notify (main signals slot_filled)</tspan>' "$picture"
  assert_success
  assert_equal "${#lines[@]}" 2
}

# lacks "FILE [TITLE]": the run, with FILE alone empty, draws without a word
# from gnuplot a key whose entry for it reads "TITLE: none in this run" (no
# entry for a layer without a title).
lacks() {
  local file=${1%% *} title=''
  [ "$file" = "$1" ] || title=${1#* }
  echo "lacks: $file.dat"
  rm -rf "$data"
  setup
  : >"$data/$file.dat"
  draw
  run grep -c 'none in this run</tspan>' "$picture"
  if [ -n "$title" ]; then
    assert_output 1
    run grep -F ">$title: none in this run</tspan>" "$picture"
    assert_success
  else
    assert_output 0
  fi
}

@test "a layer with nothing to draw in a run is named in the key as none in this run, with no warning" {
  check_each lacks \
    'wake_moved ... on another CPU' \
    "wake wake-up in µs, notify to end of wait: on main's CPU" \
    'thread starting / joining the worker' \
    'latency_moved' \
    'cpu_name'
}

# data_of TRACE: the files trace/run.sh writes of TRACE, into $data.
data_of() {
  local kind
  rm -rf "$data"
  mkdir "$data"
  for kind in hold wait poll yield write call thread items notify wake wake_moved latency \
    latency_moved cpu cpu_name range open end end_label; do
    jq -r -L "$SOURCE_DIR/bench" -L "$SOURCE_DIR/trace" --arg kind "$kind" \
      -f "$SOURCE_DIR/trace/timeline_data.jq" "$1" >"$data/$kind.dat"
  done
}

# The committed trace of a run on one CPU, killed as the worker waits for
# item 10: its wait open, the rest of its track never made, the run not
# exited; main's track as it was, its last call the join. Its end is the
# latest time the trace saw, main's join's return; the open wait runs past
# it, and is marked where it began.
@test "a run killed with a call open is drawn with the trace's end marked, and the call running past it" {
  local killed=$BATS_TEST_TMPDIR/killed.json last
  # shellcheck disable=SC2016 # jq's own variables
  jq '(.traceEvents | map(.tid == 2 and .name == "wait slot_filled") | rindex(true)) as $w | .traceEvents[$w] as $wait
    | .otherData.exited = false
    | .traceEvents |= map(select(.tid != 2 or .ts == null or .ts < $wait.ts))
    | .traceEvents += [$wait | {name, ph: "B", pid, tid, ts, args: {cpu_start: .args.cpu_start, item: .args.item, slot: 0}}]' \
    "$SOURCE_DIR/model/pinned_trace.json" >"$killed"
  last=$(jq '.traceEvents[] | select(.name == "join worker") | .ts + .dur' "$killed")
  data_of "$killed"
  assert_equal "$(cat "$data/end.dat")" "$last 0.3 0 3.2"
  assert_equal "$(cat "$data/end_label.dat")" \
    "$last 3.62 \"the trace ends here: the run did not exit; each ▼ marks where a call or span still open began\""
  assert_equal "$(cat "$data/open.dat")" "$(jq '.traceEvents[] | select(.ph == "B") | .ts' "$killed") 2.02"
  run jq -nR --argjson last "$last" '[inputs | split(" ") | map(tonumber)] | last | .[3] > $last' <"$data/wait.dat"
  assert_output true
  draw
  run grep -c 'the trace ends here: the run did not exit' "$picture"
  assert_output 2
  run grep -c "xlink:href='#gpPt10'.*color='rgb(  0,   0,   0)'" "$picture"
  assert_output 1
}

@test "a run that exited, with no call open, has no end marked" {
  data_of "$SOURCE_DIR/model/pinned_trace.json"
  run cat "$data/end.dat" "$data/end_label.dat" "$data/open.dat"
  assert_output ''
  draw
  run grep -c 'the trace ends here' "$picture"
  assert_output 0
}
