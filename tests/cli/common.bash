# Sourced by every black-box test: the library that every .bats file shares
# (tests/lib/bats.bash), then the helpers that run the program and check the
# exact bytes it writes.
#
#   "${hand_off[@]}" the program as a command, through its emulator if any
#   $stdout          the file a case runs the program's stdout to
#   lines N          writes the lines "1" to "N" to a file, as the target ends
#                    them, and prints its path
#   $items           how many lines the program writes (item_count)
#   assert_stdout_lines N          stdout, run to $stdout, is exactly lines N
#   assert_stdout_line_prefix      stdout is lines 0 to $items, whole, in order
#   assert_terminated REASON       the run was ended by an uncaught
#                    std::system_error whose message ends in REASON
#   need VARIABLE DEFAULT          VARIABLE names a file that was built
#
# CTest sets HAND_OFF (the program as shipped) and the other paths the tests
# use; see cmake/tests.cmake and cli/CMakeLists.txt. Built for another
# target, the program runs through HAND_OFF_EMULATOR (Wine, qemu-user), and
# HAND_OFF_TARGET says whose conventions it keeps: linux, or windows, where
# the stream's text mode ends each line with "\r\n". HAND_OFF_CXX_LIBRARY is
# the C++ library it was built with: libstdc++ or libc++. HAND_OFF_SANITIZE
# is the build's list of sanitizers ("thread", "address,undefined"), empty
# for none.
#
# A file run by hand, `bats tests/cli/output.bats`, takes each path it is not
# given from the dev build, build/dev, and stops, naming the variable, when
# that has not been built.
# shellcheck source=../lib/bats.bash
source "$(dirname "${BASH_SOURCE[0]}")/../lib/bats.bash"

: "${HAND_OFF_TARGET:=linux}"
: "${HAND_OFF_EMULATOR:=}"
: "${HAND_OFF_CXX_LIBRARY:=libstdc++}"
: "${HAND_OFF_SANITIZE:=}"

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

read -ra emulator <<<"$HAND_OFF_EMULATOR"
# shellcheck disable=SC2034 # the command that the .bats files run
hand_off=("${emulator[@]}" "$HAND_OFF")
target=$HAND_OFF_TARGET
stdout=$BATS_TEST_TMPDIR/stdout
abort_status=$((128 + 6))
items=$(item_count) || exit 1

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
  for ((count = 0; count <= items; ++count)); do
    cmp -s "$stdout" "$(lines "$count")" && return 0
  done
  fail "stdout is not a whole-line prefix of the $items lines: $(od -An -c "$stdout" | head -n 4)"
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
