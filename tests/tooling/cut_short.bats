# make trace's runner cut short, as a Ctrl-C or a timeout does it, the
# signal to every process of the run (a session of its own here): one line
# of its own says what was cut short, the status is the signal's, and no
# process and no temporary folder is left. tests/run.sh's, make mutants' and
# make bench's own are in run.bats, mutants.bats and bench.bats. Each runs in
# a copy of the sources, with the step it is cut short in stood in for by
# stand-ins/hangs, and the other tools by stand-ins/succeeds.
# shellcheck source=../lib/bats.bash
source "$BATS_TEST_DIRNAME/../lib/bats.bash"

# cut_short "RUNNER|SIGNAL|STATUS|LAST LINE[|HUNG]": RUNNER (trace) in a
# copy of the sources, cut short by SIGNAL once its step hangs; with HUNG,
# what hangs before it: its first step (setup/HUNG, which checks its tools)
# or a tool on PATH (trace's cmake, which builds what it traces).
cut_short() {
  local runner signal status_wanted last hung row sources bin leader status=0
  IFS='|' read -r runner signal status_wanted last hung <<<"$1"
  echo "row: $1"
  row=$BATS_TEST_TMPDIR/$runner.$signal.${hung:-step} sources=$row/sources bin=$row/bin
  copy_sources "$sources"
  mkdir -p "$row/tmp"
  case $runner in
    trace)
      link_stand_in succeeds "$bin/cmake"
      link_stand_in hangs "$sources/build/dynamic/hand_off_dynamic"
      link_stand_in succeeds "$sources/build/dynamic/trace_json"
      mkdir -p "$sources/build/dynamic/preload"
      : >"$sources/build/dynamic/preload/libtracer.so"
      ;;
  esac
  case $hung in
    "") ;;
    *.sh) link_stand_in hangs "$sources/setup/$hung" ;;
    *) link_stand_in hangs "$bin/$hung" ;;
  esac
  # Started in the background, it would ignore SIGINT, as make's child does
  # not: env gives it the default back.
  setsid env --default-signal=INT PATH="$bin:$PATH" STAND_IN_DIR="$row" TMPDIR="$row/tmp" \
    bash "$sources/$runner/run.sh" >"$row/out" 2>&1 3>&- &
  leader=$!
  for _ in $(seq 100); do [ ! -e "$row/hung.pid" ] || break; sleep 0.1; done
  [ -e "$row/hung.pid" ] || { kill -KILL -- "-$leader" 2>/dev/null || true; fail "nothing hung in 10 s: $(cat "$row/out")"; }
  kill -s "$signal" -- "-$leader"
  wait_session "$leader"
  status=$session_status
  cat "$row/out"
  assert_equal "$status" "$status_wanted"
  assert_equal "$(tail -n 1 "$row/out")" "$last"
  assert_equal "$(grep -c 'cut short' "$row/out")" 1
  assert_equal "$session_left" ''
  assert_equal "$(find "$row/tmp" -mindepth 1)" ''
}

@test "make trace cut short by SIGINT or SIGTERM says so, and leave nothing behind" {
  check_each cut_short \
    "trace|INT|130|trace: cut short by SIGINT while tracing one_cpu: no picture of that run" \
    "trace|TERM|143|trace: cut short by SIGTERM while tracing one_cpu: no picture of that run" \
    "trace|INT|130|trace: cut short by SIGINT while building the program and the tracer: no picture of that run|cmake" \
    "trace|TERM|143|trace: cut short by SIGTERM while starting: no picture of that run|setup.sh"
}

# The line that says what was cut short goes through the process that the
# script's output goes through, which ignores the signal; or, when the
# signal came before that process could ignore it, and so ended it, to
# standard error. A script whose pulse (cat in >(...), after the command
# TRAP) ignores SIGTERM or not, named as the runners name it, cut short by
# SIGTERM once the pulse runs.
through() { # through "TRAP|WHERE THE LINE GOES (out or err)"
  local trap=${1%|*} where=${1#*|} row leader
  echo "row: $1"
  row=$BATS_TEST_TMPDIR/through.$where
  mkdir -p "$row"
  cat >"$row/run.sh" <<EOF
set -euo pipefail
source "$SOURCE_DIR/tools/cut_short.bash"
cut_short_on_signals test "no result"
pulse_pid=''
trap 'exec >&-; [ -z "\$pulse_pid" ] || wait "\$pulse_pid" 2>/dev/null || true' EXIT
cut_short_through next
exec > >($trap; : >"$row/pulse.ready"; exec cat)
pulse_pid=\$!
cut_short_through "\$pulse_pid"
at=working
: >"$row/ready"
sleep 60
EOF
  setsid bash "$row/run.sh" >"$row/out" 2>"$row/err" 3>&- &
  leader=$!
  for _ in $(seq 100); do [ ! -e "$row/ready" ] || [ ! -e "$row/pulse.ready" ] || break; sleep 0.1; done
  { [ -e "$row/ready" ] && [ -e "$row/pulse.ready" ]; } || { kill -KILL -- "-$leader" 2>/dev/null || true; fail "not ready in 10 s: $(cat "$row/err")"; }
  kill -s TERM -- "-$leader"
  wait_session "$leader"
  cat "$row/out" "$row/err"
  assert_equal "$session_status" 143
  assert_equal "$(tail -n 1 "$row/$where")" "test: cut short by SIGTERM while working: no result"
  assert_equal "$(cat "$row/out" "$row/err" | grep -c 'cut short')" 1
  assert_equal "$session_left" ''
}

@test "the line goes through the pulse that ignores the signal, or to stderr when the signal ended it" {
  check_each through "trap '' INT TERM|out" ":|err"
}

# A process of the run whose parent has ended before the trap looks, as
# ctest ends at a Ctrl-C and leaves its tests running, is no one's child of
# the script's: it is stopped all the same. The test ends the parent itself,
# then cuts the run short.
@test "a process whose parent ended before the signal's trap ran is stopped too" {
  local row=$BATS_TEST_TMPDIR/orphan leader
  mkdir -p "$row"
  cat >"$row/run.sh" <<EOF
set -euo pipefail
source "$SOURCE_DIR/tools/cut_short.bash"
cut_short_on_signals test "no result"
at=working
bash -c 'sleep 60 & echo \$! >"$row/orphan.pid"; echo \$\$ >"$row/parent.pid"; wait' &
sleep 60
EOF
  setsid env --default-signal=INT bash "$row/run.sh" >"$row/out" 2>&1 3>&- &
  leader=$!
  for _ in $(seq 100); do [ ! -s "$row/orphan.pid" ] || [ ! -s "$row/parent.pid" ] || break; sleep 0.1; done
  [ -s "$row/parent.pid" ] || { kill -KILL -- "-$leader"; fail "the run did not start its processes in 10 s"; }
  kill -KILL "$(cat "$row/parent.pid")"
  kill -INT -- "-$leader"
  wait_session "$leader"
  cat "$row/out"
  assert_equal "$session_status" 130
  assert_equal "$(tail -n 1 "$row/out")" "test: cut short by SIGINT while working: no result"
  assert_equal "$session_left" ''
}
