# Output that cannot be written is reported once, after the hand-off has
# completed, the way the standard tools report it, and the exit status says
# so. No case may hang.
# shellcheck source=common.bash
source "$BATS_TEST_DIRNAME/common.bash"
# The hung-up terminal is made by a helper built for the build machine: a
# build for another target (run through an emulator) has none.
[ -n "$HAND_OFF_EMULATOR" ] || need DEAD_TTY "$BUILD_DIR/dead_tty"

# stderr goes to a file, compared byte for byte: bats' $stderr has lost its
# last newline, and a diagnostic without its line end would pass there.
errors=$BATS_TEST_TMPDIR/stderr
assert_stderr_bytes() { # assert_stderr_bytes TEXT: stderr is exactly TEXT
  printf '%s' "$1" | cmp -s - "$errors" ||
    fail "stderr is not $(printf '%s' "$1" | od -An -c) but: $(od -An -c "$errors")"
}

# The one diagnostic line. Under Wine, main finds errno unset after the
# failed write, so the line has no reason there, and it ends in "\r\n" as
# every line of a text stream does on Windows.
assert_write_error() { # assert_write_error REASON
  assert_failure 1
  if [ "$target" = windows ]; then
    assert_stderr_bytes $'hand_off: write error\r\n'
  else
    assert_stderr_bytes "hand_off: write error: $1"$'\n'
  fi
}

@test "stdout on a full device: exit 1 and the reason" {
  run_bounded --stderr "$errors" /dev/full "${hand_off[@]}"
  assert_write_error 'No space left on device'
}

@test "stdout closed: exit 1 and the reason" {
  run_bounded --stderr "$errors" closed "${hand_off[@]}"
  assert_write_error 'Bad file descriptor'
}

# Then nothing is left to tell the user why but the status, which must still
# be 1: not a signal, not a hang. Wine fills descriptors 1 and 2, both closed,
# with files of its own as it starts (its pipe to wineserver, seen with
# strace), so there the program's are not closed at all.
@test "stdout and stderr both unwritable: exit 1 all the same" {
  local destinations=(/dev/full closed) destination
  [ "$target" != windows ] || destinations=(/dev/full)
  for destination in "${destinations[@]}"; do
    echo "stdout and stderr: $destination"
    run_bounded --stderr "$destination" "$destination" "${hand_off[@]}"
    assert_failure 1
  done
}

# A pipe whose reader has gone: the FIFO is opened for reading and writing so
# that neither open blocks, then the only read end is closed. (bats keeps
# descriptor 3 for itself.)
open_pipe_without_reader() {
  local pipe=$BATS_TEST_TMPDIR/pipe
  mkfifo "$pipe"
  exec 5<>"$pipe"
  exec 6>"$pipe"
  exec 5<&-
}

@test "stdout a pipe with no reader: killed by SIGPIPE, as the standard tools are" {
  [ "$target" != windows ] || skip "Windows has no SIGPIPE: the next case covers it there"
  open_pipe_without_reader
  run_bounded '&6' "${hand_off[@]}"
  exec 6>&-
  assert_failure $((128 + 13))
  assert_equal "$stderr" ''
}

@test "stdout a pipe with no reader, SIGPIPE ignored: exit 1 and the reason" {
  open_pipe_without_reader
  run_bounded --stderr "$errors" '&6' env --ignore-signal=PIPE "${hand_off[@]}"
  exec 6>&-
  assert_write_error 'Broken pipe'
}

# On a terminal stdout is line-buffered, so the worker's own writes fail, and
# the reason stays with the worker's errno: main reports the loss without it.
@test "stdout a terminal that has been hung up: exit 1 and the one line, no reason" {
  [ -z "$HAND_OFF_EMULATOR" ] || skip "dead_tty, a helper for the build machine, is not in a cross build"
  run_bounded --stderr "$errors" "$stdout" "$DEAD_TTY" "${hand_off[@]}"
  assert_failure 1
  assert_stderr_bytes $'hand_off: write error\n'
}
