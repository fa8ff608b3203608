# A normal run writes exactly "1" to "10", one per line, nothing on stderr,
# and exits 0, whatever arguments it is given.
load common

@test "a run with no arguments writes the ten lines and exits 0" {
  run_bounded "$stdout" "${hand_off[@]}"
  assert_success
  assert_stdout_lines 10
  assert_equal "$stderr" ''
}

@test "arguments of any number and content are ignored" {
  # Windows takes a whole command line of at most 32,767 characters.
  local long=100000 arguments
  [ "$target" != windows ] || long=32000
  # Each case is the arguments as they would be typed to a shell.
  local -a cases=(
    '--help'
    '--version'
    '-n 5'
    "'' ' '"
    '1 2 3 4 5 6 7 8 9 10 11'
    "'*' '\$HOME' ';' 'rm -rf /' \$'\\n'"
    '"$(head -c "$long" /dev/zero | tr "\0" x)"'
  )
  for arguments in "${cases[@]}"; do
    echo "arguments: $arguments"
    eval "run_bounded \"\$stdout\" \"\${hand_off[@]}\" $arguments"
    assert_success
    assert_stdout_lines 10
    assert_equal "$stderr" ''
  done
}
