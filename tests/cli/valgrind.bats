# valgrind's two race detectors find nothing to report in a run of the
# program, linked dynamically so that they see its calls into pthreads; its
# output stays byte-exact under them.
# shellcheck source=common.bash
source "$BATS_TEST_DIRNAME/common.bash"
need HAND_OFF_DYNAMIC "$BUILD_DIR/hand_off_dynamic"

check_under() { # check_under TOOL
  run_bounded "$stdout" valgrind --tool="$1" "$HAND_OFF_DYNAMIC"
  assert_success
  assert_stdout_lines "$items"
  assert_regex "$stderr" 'ERROR SUMMARY: 0 errors from 0 contexts'
}

@test "helgrind: every line, and 0 errors" {
  check_under helgrind
}

@test "DRD: every line, and 0 errors" {
  check_under drd
}
