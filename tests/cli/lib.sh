# Sourced by the black-box tests: runs the built program and checks the exact
# bytes it writes and the status it exits with.
#   run TARGET COMMAND...   runs COMMAND with stdout to TARGET: a path, &N
#                           for the shell's descriptor N, or closed; stderr
#                           is kept; a run that hangs is killed, exit 124
#   expect_status N         the exit status of the last run, as the shell
#                           reports it (128+N for death by signal N)
#   expect_stdout FILE      the last run, run to "$work/stdout", wrote FILE's
#                           bytes exactly
#   expect_stderr TEXT      the last run's stderr is TEXT as one line, or
#                           empty for ''
#   expect_stderr_has TEXT  the last run's stderr contains TEXT
set -euo pipefail

work=$(mktemp -d)
# A script that starts something of its own redefines cleanup to stop it too.
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
printf '%s\n' 1 2 3 4 5 6 7 8 9 10 >"$work/ten_lines"
: >"$work/nothing"
# A run takes milliseconds; one still going after this many seconds hangs.
hang_bound=30
failures=0
case_name=

fail() {
  echo "FAIL${case_name:+ ($case_name)}: $*" >&2
  failures=$((failures + 1))
}

run() {
  local target=$1
  shift
  status=0
  local bounded=(timeout --kill-after=5 "$hang_bound")
  # The braces' 2>/dev/null only silences the shell's own "Aborted" notice.
  case $target in
    closed) { "${bounded[@]}" "$@" >&- 2>"$work/stderr"; } 2>/dev/null || status=$? ;;
    '&'*) { "${bounded[@]}" "$@" >&"${target#&}" 2>"$work/stderr"; } 2>/dev/null || status=$? ;;
    *) { "${bounded[@]}" "$@" >"$target" 2>"$work/stderr"; } 2>/dev/null || status=$? ;;
  esac
}

expect_status() {
  [ "$status" -eq "$1" ] || fail "exit status $status, expected $1"
}

expect_stderr_has() {
  grep -qF -- "$1" "$work/stderr" || fail "stderr lacks '$1': $(head -c 300 "$work/stderr")"
}

expect_stdout() {
  cmp -s "$work/stdout" "$1" || fail "stdout is not $(basename "$1"): $(od -An -c "$work/stdout" | head -n 3)"
}

expect_stderr() {
  if [ -z "$1" ]; then
    [ ! -s "$work/stderr" ] || fail "stderr is not empty: $(head -c 300 "$work/stderr")"
  else
    printf '%s\n' "$1" | cmp -s - "$work/stderr" || fail "stderr is not '$1': $(head -c 300 "$work/stderr")"
  fi
}

finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
}
