# Output that cannot be written is reported once, after the hand-off has
# completed, the way the standard tools report it, and the exit status says
# so. No case may hang.
load common

@test "stdout on a full device: exit 1 and the reason" {
  run_bounded /dev/full "$HAND_OFF"
  assert_failure 1
  assert_equal "$stderr" 'hand_off: write error: No space left on device'
}

@test "stdout closed: exit 1 and the reason" {
  run_bounded closed "$HAND_OFF"
  assert_failure 1
  assert_equal "$stderr" 'hand_off: write error: Bad file descriptor'
}

# A pipe whose reader has gone: the FIFO is opened for reading and writing so
# that neither open blocks, then the only read end is closed. (bats keeps
# descriptor 3 for itself.)
open_pipe_without_reader() {
  mkfifo "$BATS_TEST_TMPDIR/pipe"
  exec 5<>"$BATS_TEST_TMPDIR/pipe" 6>"$BATS_TEST_TMPDIR/pipe" 5<&-
}

@test "stdout a pipe with no reader: killed by SIGPIPE, as the standard tools are" {
  open_pipe_without_reader
  run_bounded '&6' "$HAND_OFF"
  exec 6>&-
  assert_failure $((128 + 13))
  assert_equal "$stderr" ''
}

@test "stdout a pipe with no reader, SIGPIPE ignored: exit 1 and the reason" {
  open_pipe_without_reader
  run_bounded '&6' env --ignore-signal=PIPE "$HAND_OFF"
  exec 6>&-
  assert_failure 1
  assert_equal "$stderr" 'hand_off: write error: Broken pipe'
}

# On a terminal stdout is line-buffered, so the worker's own writes fail, and
# the reason stays with the worker's errno: main reports the loss without it.
@test "stdout a terminal that has been hung up: exit 1 and the one line, no reason" {
  run_bounded "$stdout" "$DEAD_TTY" "$HAND_OFF"
  assert_failure 1
  assert_equal "$stderr" 'hand_off: write error'
}
