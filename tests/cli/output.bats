# A normal run writes exactly "1" to "10", one per line, nothing on stderr,
# and exits 0, whatever arguments it is given.
load common

@test "a run with no arguments writes the ten lines and exits 0" {
  run_bounded "$stdout" "${hand_off[@]}"
  assert_success
  assert_stdout_lines 10
  assert_equal "$stderr" ''
}

# main takes no parameters, so no argument can reach the program's code; one
# run with the arguments a user would try shows that none changes the run.
@test "a run with arguments does the same: they are ignored" {
  run_bounded "$stdout" "${hand_off[@]}" --help --version -n 5 ''
  assert_success
  assert_stdout_lines 10
  assert_equal "$stderr" ''
}
