# A normal run writes exactly "1" to "10", one per line, nothing on stderr,
# and exits 0, whatever arguments it is given.
load common

@test "the expected bytes are the ten lines, each ended by one newline" {
  printf '%s\n' 1 2 3 4 5 6 7 8 9 10 | cmp - "$(lines 10)"
}

@test "a run with no arguments writes the ten lines and exits 0" {
  run_bounded "$stdout" "$HAND_OFF"
  assert_success
  assert_stdout_lines 10
  assert_equal "$stderr" ''
}

@test "arguments of any number and content are ignored" {
  local -a cases=(
    '--help'
    '--version'
    '-n 5'
    "'' ' '"
    '1 2 3 4 5 6 7 8 9 10 11'
    "'*' '\$HOME' ';' 'rm -rf /' \$'\\n'"
    "\"\$(head -c 100000 /dev/zero | tr '\\0' x)\""
  )
  local arguments
  for arguments in "${cases[@]}"; do
    echo "arguments: $arguments"
    eval "run_bounded \"\$stdout\" \"\$HAND_OFF\" $arguments"
    assert_success
    assert_stdout_lines 10
    assert_equal "$stderr" ''
  done
}
