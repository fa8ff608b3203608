# Sourced by the black-box tests: runs the built program and checks the exact
# bytes it writes and the status it exits with.
#   run TARGET COMMAND...   runs COMMAND with stdout to the path TARGET, or
#                           closed for TARGET=closed; stderr is kept; a run
#                           that hangs is killed and exits 124
#   expect_status N         the exit status of the last run, as the shell
#                           reports it (128+N for death by signal N)
#   expect_stdout FILE      the bytes written to the last run's file
#   expect_stderr TEXT      the last run's stderr, as one line, or empty for ''
set -euo pipefail

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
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
  if [ "$target" = closed ]; then
    timeout --kill-after=5 "$hang_bound" "$@" >&- 2>"$work/stderr" || status=$?
  else
    timeout --kill-after=5 "$hang_bound" "$@" >"$target" 2>"$work/stderr" || status=$?
  fi
}

expect_status() {
  [ "$status" -eq "$1" ] || fail "exit status $status, expected $1"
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
