# When the system refuses the worker thread, the program ends abnormally
# through std::terminate (SIGABRT), writes nothing to stdout and never hangs.
#
# The refusal is real, against the binary as built: the program runs under a
# process limit its user has already reached (RLIMIT_NPROC counts every thread
# of that user), so starting the worker fails with EAGAIN. Root is exempt from
# the limit, so as root the program runs as the user nobody instead.
# usage: thread_refused.sh PROGRAM
source "$(dirname "$0")/lib.sh"
program=$1

if [ "$(id -u)" -eq 0 ]; then
  # nobody must be able to reach the binary, wherever the build tree is.
  chmod 755 "$work"
  cp "$program" "$work/hand_off"
  program=$work/hand_off
  as_limited_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups --inh-caps=-all)
else
  as_limited_user=()
fi

case_name="worker thread refused"
run "$work/stdout" "${as_limited_user[@]}" prlimit --nproc=1 -- "$program"
expect_status $((128 + 6))
expect_stdout "$work/nothing"
expect_stderr_has 'std::system_error'
expect_stderr_has 'Resource temporarily unavailable'

# The same user without the limit runs normally, so the limit is what failed.
case_name="same user, no limit"
run "$work/stdout" "${as_limited_user[@]}" "$program"
expect_status 0
expect_stdout "$work/ten_lines"
expect_stderr ''
finish
