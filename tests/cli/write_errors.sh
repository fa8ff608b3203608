# Output that cannot be written is reported once, after the hand-off has
# completed, the way the standard tools report it, and the exit status says so.
# No case may hang.
# usage: write_errors.sh PROGRAM
source "$(dirname "$0")/lib.sh"
program=$1

case_name="stdout on a full device"
run /dev/full "$program"
expect_status 1
expect_stderr 'hand_off: write error: No space left on device'

case_name="stdout closed"
run closed "$program"
expect_status 1
expect_stderr 'hand_off: write error: Bad file descriptor'

# A pipe whose reader has gone: the FIFO is opened for reading and writing so
# that neither open blocks, then the only read end is closed.
mkfifo "$work/pipe"
exec 3<>"$work/pipe" 4>"$work/pipe" 3<&-

case_name="stdout a pipe with no reader"
run '&4' "$program"
expect_status $((128 + 13)) # killed by SIGPIPE, as the standard tools are
expect_stderr ''

case_name="stdout a pipe with no reader, SIGPIPE ignored"
run '&4' env --ignore-signal=PIPE "$program"
expect_status 1
expect_stderr 'hand_off: write error: Broken pipe'

exec 4>&-
finish
