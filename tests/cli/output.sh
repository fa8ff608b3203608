# A normal run writes exactly "1" to "10", one per line, nothing on stderr,
# and exits 0, whatever arguments it is given.
# usage: output.sh PROGRAM
source "$(dirname "$0")/lib.sh"
program=$1

seq 1 10 | cmp -s - "$work/ten_lines" || fail "the expected bytes are not those of seq 1 10"

given() {
  case_name="arguments:"
  [ $# -eq 0 ] || case_name+=$(printf " '%s'" "$@")
  run "$work/stdout" "$program" "$@"
  expect_status 0
  expect_stdout "$work/ten_lines"
  expect_stderr ''
}

given
given --help
given --version
given -n 5
given '' ' '
given 1 2 3 4 5 6 7 8 9 10 11
given '*' '$HOME' ';' 'rm -rf /' $'\n'
given "$(head -c 100000 /dev/zero | tr '\0' x)"
finish
