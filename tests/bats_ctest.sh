#!/usr/bin/env bash
# Runs one .bats file for CTest (add_bats_test in cmake/tests.cmake).
# bats counts a skipped case as passed. A case that skips for want of
# something this machine lacks (skip_on_this_machine, in lib/skip.bash)
# must not pass unseen: when every other case passed, the status is 77, which
# CTest reports as a skip (SKIP_RETURN_CODE); under CI=true, where the machine
# is meant to have all that the tests need, it is 1. Skips that depend on the
# target built for (no SIGPIPE on Windows, say) stay passes.
#
# usage: tests/bats_ctest.sh BATS [BATS_ARG...] FILE
set -uo pipefail
[ $# -ge 2 ] || { echo "usage: $0 BATS [BATS_ARG...] FILE" >&2; exit 2; }
# shellcheck source=lib/skip.bash
source "$(dirname "${BASH_SOURCE[0]}")/lib/skip.bash"
output=$(mktemp)
trap 'rm -f "$output"' EXIT
"$@" | tee "$output"
status=$?
[ "$status" -eq 0 ] || exit "$status"
# TAP, as bats writes when its output is not a terminal.
grep -q "^ok [0-9]* .* # skip $machine_skip_marker" "$output" || exit 0
if [ "${CI:-}" = true ]; then
  echo "bats_ctest.sh: CI=true, and a case above was skipped for want of something on this machine" >&2
  exit 1
fi
exit 77
