# `cmake --install` puts the program in bin/ and its manual page in
# share/man/man1/ of the prefix; the installed program runs as built, and the
# page renders, without a warning, with every section a user looks for.
load ../cli/common

setup_file() {
  export prefix=$BATS_FILE_TMPDIR/prefix
  "$CMAKE" --install "$BUILD_DIR" --prefix "$prefix" >"$BATS_FILE_TMPDIR/install.log"
}

@test "the installed program writes the ten lines" {
  run_bounded "$stdout" "$prefix/bin/hand_off"
  assert_success
  assert_stdout_lines 10
  assert_equal "$stderr" ''
}

@test "the manual page renders without a warning" {
  page=$prefix/share/man/man1/hand_off.1
  assert_file_exists "$page"
  run --separate-stderr groff -man -Tutf8 -ww -z "$page"
  assert_success
  assert_equal "$stderr" ''
}

@test "the manual page has every section, the NAME line and the diagnostic" {
  run --separate-stderr env MANWIDTH=80 man -l -P cat "$prefix/share/man/man1/hand_off.1"
  assert_success
  local section
  for section in NAME SYNOPSIS DESCRIPTION 'EXIT STATUS' EXAMPLES; do
    assert_line "$section"
  done
  assert_line --regexp '^ *hand_off +- +hand +the +integers'
  assert_output --partial 'hand_off: write error'
}
