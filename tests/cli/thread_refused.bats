# When the system refuses the worker thread, the program ends abnormally
# through std::terminate (SIGABRT), writes nothing to stdout and never hangs.
#
# The refusal is real, against the binary as built: the program runs under a
# process limit its user has already reached (RLIMIT_NPROC counts every thread
# of that user), so starting the worker fails with EAGAIN. Root is exempt from
# the limit, so as root the program runs as the user nobody instead.
# shellcheck source=common.bash
source "$BATS_TEST_DIRNAME/common.bash"

setup() {
  program=$HAND_OFF
  as_limited_user=()
  if [ "$(id -u)" -eq 0 ]; then
    # nobody must be able to reach the binary, wherever the build tree is
    # (under /root, say) and whatever TMPDIR the tests are given: /tmp is
    # every user's.
    reachable=$(mktemp -d /tmp/hand_off-nobody.XXXXXX)
    chmod 755 "$reachable"
    cp "$HAND_OFF" "$reachable/hand_off"
    program=$reachable/hand_off
    as_limited_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups --inh-caps=-all)
    "${as_limited_user[@]}" test -x "$program" ||
      fail "the user nobody cannot run $program, so the limit could not be what failed"
  fi
}

teardown() {
  end_started
  [ -z "${reachable:-}" ] || rm -rf "$reachable"
}

@test "the worker thread refused: SIGABRT through std::terminate, nothing on stdout" {
  run_bounded "$stdout" "${as_limited_user[@]}" prlimit --nproc=1 -- "$program"
  assert_terminated 'Resource temporarily unavailable'
  assert_stdout_lines 0
}

@test "the same user without the limit runs normally, so the limit is what failed" {
  run_bounded "$stdout" "${as_limited_user[@]}" "$program"
  assert_success
  assert_stdout_lines "$items"
  assert_equal "$stderr" ''
}
