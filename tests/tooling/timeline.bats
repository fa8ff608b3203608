# trace/timeline.gp, make trace's timeline of one traced run, drawn
# from a small run of its own: a layer with nothing to draw in a run is left
# out of the plot and named in the key as none in this run, where gnuplot
# would warn of a file with no valid points.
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
