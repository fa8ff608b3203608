# Sourced by every .bats file, first: the bats helper libraries, the skip
# protocol (skip.bash), the paths that CTest gives, and the helpers that
# every kind of test shares.
#
#   check_each CHECK ROW...        runs CHECK ROW for every row of a table,
#                    each to its first failed check, and fails once at the
#                    end, naming every row that failed
#   run_bounded [--stderr TARGET] TARGET COMMAND...  runs COMMAND with stdout
#                    to TARGET (a path, &N for descriptor N, or closed),
#                    killed if it outlives hang_bound (status 124). As bats'
#                    run --separate-stderr, it sets $status and $stderr; the
#                    shell's own messages, such as a failed redirection, land
#                    in $stderr too. With --stderr, stderr goes to that TARGET
#                    (a path, or closed) instead, and so do those messages.
#   copy_sources DIR               the sources, without any build tree or
#                    checkout data
#   link_stand_in STAND_IN PATH    PATH, its folder made if need be, runs the
#                    stand-in STAND_IN of the test's folder (its stand-ins/)
#   skip_on_this_machine REASON    skips the case for want of something this
#                    machine lacks, which CTest then shows as a skip (skip.bash)
#   each_at_once CHECK ROW...      CHECK ROW for every row of a table, all at
#                    once, each with $ROW a directory of its own, made by the
#                    file's prepare_row DIR; fails once at the end, naming
#                    every row that failed
#   listed_tests                   the tests of the build under test, as
#                    ctest --show-only=json-v1 lists them: what each runs
#   in_session SID   the processes still running in session SID, one a line
#                    (ID, then /proc's fields), for a run started with setsid
#   wait_session SID [SECONDS]     waits for the leader SID, a child, to end
#                    (30 s at most: then its session is killed), its status
#                    in session_status; what of its session is still running
#                    in session_left (in_session's lines), each then killed
#   started COMMAND...             COMMAND in the background ($! its ID),
#                    killed with its children when the case ends, however it
#                    ends: by teardown, here, which a file with a teardown of
#                    its own calls as end_started; an interrupt reaches it as
#                    it reaches the case, in the same process group
#   item_count       how many lines the program writes: item_count in
#                    src/main.cpp, as the build read it (HAND_OFF_ITEM_COUNT)
#
# CTest sets SOURCE_DIR, BUILD_DIR (the build tree under test), CMAKE and
# CXX_COMPILER (that tree's); see cmake/tests.cmake. A file run by hand takes
# the sources this file is in, their dev build (build/dev), and the cmake and
# c++ on PATH. Nothing here needs anything built; listed_tests, the build
# configured.
#
# Sourced, not loaded with bats' load, so that shellcheck follows it:
#   # shellcheck source=../lib/bats.bash
#   source "$BATS_TEST_DIRNAME/../lib/bats.bash"
bats_require_minimum_version 1.5.0
bats_load_library bats-support
bats_load_library bats-assert
bats_load_library bats-file

# shellcheck source=skip.bash
source "$(dirname "${BASH_SOURCE[0]}")/skip.bash"

: "${SOURCE_DIR:=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}"
: "${BUILD_DIR:=$SOURCE_DIR/build/dev}"
: "${CMAKE:=cmake}"
: "${CXX_COMPILER:=c++}"

check_each() {
  local check=$1 row failed=()
  [ $# -ge 2 ] || fail "usage: check_each CHECK ROW...: no rows given"
  shift
  for row in "$@"; do
    # Run in the background, a row stops at its first failed check, as a
    # test does: bash would ignore set -e in a command whose status is tested.
    "$check" "$row" &
    wait "$!" || failed+=("$row")
  done
  [ ${#failed[@]} -eq 0 ] || fail "$(printf 'failed row: %s\n' "${failed[@]}")"
}

# A run of the program takes milliseconds; a command still going after this
# many seconds hangs.
hang_bound=30

run_bounded() {
  local error_destination=""
  if [ "${1:-}" = --stderr ]; then
    error_destination=$2
    shift 2
  fi
  local destination=$1
  shift
  # exec: the status is the command's, or the shell's own for a redirection
  # that failed, with the shell's message on stderr.
  # shellcheck disable=SC2016 # the script's own variables, bash -c's
  run --separate-stderr bash -c '
    destination=$1 error_destination=$2
    shift 2
    case $error_destination in
      "") ;;
      closed) exec 2>&- ;;
      *) exec 2>"$error_destination" || exit ;;
    esac
    case $destination in
      closed) exec "$@" >&- ;;
      "&"*) exec "$@" >&"${destination#&}" ;;
      *) exec "$@" >"$destination" ;;
    esac' run_bounded "$destination" "$error_destination" timeout --kill-after=5 "$hang_bound" "$@"
  # bats shows a test's own output only when it fails: then this says why.
  # shellcheck disable=SC2154 # bats' run, above, sets status
  if [ "$status" -ne 0 ] || [ -n "$stderr" ]; then
    printf 'status %s, stderr:\n%s\n' "$status" "$stderr"
  fi
}

copy_sources() {
  mkdir -p "$1"
  tar -C "$SOURCE_DIR" --exclude=./build --exclude=./.git -cf - . | tar -C "$1" -xf -
}

link_stand_in() {
  local stand_in=$BATS_TEST_DIRNAME/stand-ins/$1
  [ $# -eq 2 ] || fail "usage: link_stand_in STAND_IN PATH"
  [ -x "$stand_in" ] || fail "no stand-in $1: $stand_in is not an executable file"
  mkdir -p "$(dirname "$2")"
  ln -sfn "$stand_in" "$2"
}

# Zombies are not counted: a container's first process may never reap them.
in_session() {
  local stat rest state session
  for stat in /proc/[0-9]*/stat; do
    { read -r rest <"$stat"; } 2>/dev/null || continue
    rest=${rest##*) }
    read -r state _ _ session _ <<<"$rest"
    [ "$session" != "$1" ] || [ "$state" = Z ] || echo "${stat//[!0-9]/} $rest"
  done
}

# A run under test that fails to stop what it started, or hangs, is named by
# the test, and leaves nothing running after it: the processes of a session
# of their own are out of reach of CTest's timeout.
# shellcheck disable=SC2034 # session_status is read by the test that calls this
wait_session() {
  local leader=$1 bound=${2:-30} watcher
  # shellcheck disable=SC2016 # the watcher's own $1 and $2
  started bash -c 'sleep "$1" && kill -KILL -- "-$2" 2>/dev/null' watcher "$bound" "$leader"
  watcher=$!
  session_status=0
  wait "$leader" || session_status=$?
  # Its sleep too, which would otherwise outlive it.
  pkill -KILL -P "$watcher" 2>/dev/null || true
  kill -KILL "$watcher" 2>/dev/null || true
  session_left=$(in_session "$leader")
  if [ -n "$session_left" ]; then
    # shellcheck disable=SC2046 # one process ID a word
    kill -KILL $(cut -d' ' -f1 <<<"$session_left") 2>/dev/null || true
  fi
}

listed_tests() {
  local ctest=ctest
  # The ctest of the CMake that made the build, where CTest names it.
  [[ $CMAKE != */* ]] || ctest=$(dirname "$CMAKE")/ctest
  [ -f "$BUILD_DIR/CTestTestfile.cmake" ] || fail "no tests in $BUILD_DIR: build the dev tree"
  "$ctest" --test-dir "$BUILD_DIR" --show-only=json-v1
}

# At once, so that a run that hangs costs its bound once, not once a row.
each_at_once() {
  local check=$1 rows k pids=() failed=()
  shift
  rows=("$@")
  for k in "${!rows[@]}"; do
    prepare_row "$BATS_TEST_TMPDIR/row-$k"
    ROW=$BATS_TEST_TMPDIR/row-$k "$check" "${rows[k]}" >"$BATS_TEST_TMPDIR/row-$k.log" 2>&1 &
    pids+=($!)
  done
  for k in "${!rows[@]}"; do
    wait "${pids[k]}" || { cat "$BATS_TEST_TMPDIR/row-$k.log"; failed+=("${rows[k]}"); }
  done
  [ ${#failed[@]} -eq 0 ] || fail "$(printf 'failed row: %s\n' "${failed[@]}")"
}

item_count() {
  local count=${HAND_OFF_ITEM_COUNT:-}
  [ -n "$count" ] || count=$(sed -n 's/^HAND_OFF_ITEM_COUNT:INTERNAL=//p' "$BUILD_DIR/CMakeCache.txt" 2>/dev/null)
  [ -n "$count" ] || fail "no item count: HAND_OFF_ITEM_COUNT is not set, and $BUILD_DIR is not configured"
  echo "$count"
}

started() {
  "$@" 3>&- &
  echo "$!" >>"$BATS_TEST_TMPDIR/started"
}
end_started() {
  local pid
  [ -e "$BATS_TEST_TMPDIR/started" ] || return 0
  while read -r pid; do
    pkill -KILL -P "$pid" 2>/dev/null || true
    kill -KILL "$pid" 2>/dev/null || true
  done <"$BATS_TEST_TMPDIR/started"
  rm -f "$BATS_TEST_TMPDIR/started"
}
teardown() { end_started; }
