# Output that cannot be written is reported once, after the hand-off has
# completed, the way the standard tools report it, and the exit status says so.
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

finish
