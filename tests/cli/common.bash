# Loaded by every black-box test: the bats helper libraries, and the few
# helpers that run the program and check the exact bytes it writes.
#
#   run_bounded [--stderr TARGET] TARGET COMMAND...  runs COMMAND with stdout
#                    to TARGET (a path, &N for descriptor N, or closed),
#                    killed if it outlives hang_bound (status 124). As bats'
#                    run --separate-stderr, it sets $status and $stderr; the
#                    shell's own messages, such as a failed redirection, land
#                    in $stderr too. With --stderr, stderr goes to that TARGET
#                    (a path, or closed) instead, and so do those messages.
#   lines N          writes the lines "1" to "N" to a file, as the target ends
#                    them, and prints its path
#   assert_stdout_lines N          stdout, run to $stdout, is exactly lines N
#   assert_stdout_line_prefix      stdout is lines 0 to 10, whole, in order
#   assert_terminated REASON       the run was ended by an uncaught
#                    std::system_error whose message ends in REASON
#   check_each CHECK ROW...        runs CHECK ROW for every row of a table,
#                    each to its first failed check, and fails once at the
#                    end, naming every row that failed
#   copy_sources DIR               the sources, without any build tree or
#                    checkout data
#
# CTest sets HAND_OFF (the program as shipped) and the other paths the tests
# use; see tests/CMakeLists.txt. Built for another target, the program runs
# through HAND_OFF_EMULATOR (Wine, qemu-user), and HAND_OFF_TARGET says
# whose conventions it keeps: linux, or windows, where the stream's text mode
# ends each line with "\r\n". HAND_OFF_CXX_LIBRARY is the C++ library it was
# built with: libstdc++ or libc++. HAND_OFF_SANITIZE is the build's list of
# sanitizers ("thread", "address,undefined"), empty for none.
#
# A file run by hand, `bats tests/cli/output.bats`, takes each path it is not
# given from the dev build, build/dev, and stops, naming the variable, when
# that has not been built.
bats_require_minimum_version 1.5.0
bats_load_library bats-support
bats_load_library bats-assert
bats_load_library bats-file

: "${SOURCE_DIR:=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}"
: "${BUILD_DIR:=$SOURCE_DIR/build/dev}"
: "${CMAKE:=cmake}"
: "${CXX_COMPILER:=c++}"
: "${HAND_OFF_TARGET:=linux}"
: "${HAND_OFF_EMULATOR:=}"
: "${HAND_OFF_CXX_LIBRARY:=libstdc++}"
: "${HAND_OFF_SANITIZE:=}"

# skip_on_this_machine REASON: skips the case for want of something this
# machine lacks (CPUs, a permission), which CTest then shows as a skip, not a
# pass, and CI=true fails (tests/bats_ctest.sh). A skip that depends on the
# target built for is bats' plain skip.
skip_on_this_machine() { skip "(this machine) $*"; }

# need VARIABLE DEFAULT: VARIABLE names a file that exists, DEFAULT in the dev
# build if it was not given; or the test stops, saying how to get it.
need() {
  local -n path=$1
  : "${path:=$2}"
  [ -e "$path" ] && return 0
  echo "$1 names $path, which does not exist: build the dev tree" \
    "(cmake --preset dev && cmake --build --preset dev) or set $1 to the file" >&2
  exit 1
}
need HAND_OFF "$BUILD_DIR/hand_off"

# A run takes milliseconds; one still going after this many seconds hangs.
hang_bound=30
read -ra emulator <<<"$HAND_OFF_EMULATOR"
hand_off=("${emulator[@]}" "$HAND_OFF")
target=$HAND_OFF_TARGET
stdout=$BATS_TEST_TMPDIR/stdout
abort_status=$((128 + 6))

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
  if [ "$status" -ne 0 ] || [ -n "$stderr" ]; then
    printf 'status %s, stderr:\n%s\n' "$status" "$stderr"
  fi
}

# seq's, the tool a user would otherwise run, not a loop of our own.
lines() {
  local file=$BATS_TEST_TMPDIR/lines_$1
  if [ ! -e "$file" ]; then
    if [ "$target" = windows ]; then
      seq 1 "$1" | sed 's/$/\r/' >"$file"
    else
      seq 1 "$1" >"$file"
    fi
  fi
  echo "$file"
}

assert_stdout_lines() {
  cmp -s "$stdout" "$(lines "$1")" ||
    fail "stdout is not the lines 1 to $1 but: $(od -An -c "$stdout" | head -n 4)"
}

assert_stdout_line_prefix() {
  local count
  for count in 0 1 2 3 4 5 6 7 8 9 10; do
    cmp -s "$stdout" "$(lines "$count")" && return 0
  done
  fail "stdout is not a whole-line prefix of the ten lines: $(od -An -c "$stdout" | head -n 4)"
}

# The two C++ runtimes word the message of std::terminate differently:
#   terminate called after throwing an instance of 'std::system_error'
#     what():  Invalid argument                                  (libstdc++)
#   libc++abi: terminating with uncaught exception of type
#     std::__1::system_error: mutex lock failed: Invalid argument   (libc++)
# and libc++ 19 (Debian 13's) says "terminating due to" where 14 (Debian
# 12's) says "terminating with".
assert_terminated() {
  assert_failure "$abort_status"
  assert_regex "$stderr" "(terminate called after throwing an instance of 'std::system_error'|terminating (with|due to) uncaught exception of type std::__1::system_error)"
  assert_regex "$stderr" "(what\(\): +|system_error: (.*: )?)$1"
}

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

copy_sources() {
  mkdir -p "$1"
  tar -C "$SOURCE_DIR" --exclude=./build --exclude=./.git -cf - . | tar -C "$1" -xf -
}
