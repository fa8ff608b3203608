#!/usr/bin/env bash
# Builds the given presets side by side, then runs their tests in two phases:
#   1. every test that may share the machine, of all the presets at once,
#      each preset's ctest with as many jobs as the machine has CPUs;
#   2. the tests that need the machine to themselves (label exclusive: the
#      stress runs pinned to one CPU, at real-time priority, beside a hog),
#      one preset after another, one test at a time.
# RUN_SERIAL keeps an exclusive test apart from the rest of its own ctest
# run only; running them in a phase of their own keeps them apart from the
# other presets' tests too.
#
# usage: tests/run.sh PRESET...   (the test presets: cmake --list-presets=test)
# The last line counts the tests of every preset: "tests: N passed, N failed".
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: $0 PRESET...   (one or more of: $(echo $known))" >&2
  exit 2
}
known=$(cmake --list-presets=test | sed -n 's/^ *"\([^"]*\)".*/\1/p')
[ $# -gt 0 ] || usage
for preset in "$@"; do
  grep -qx -e "$preset" <<<"$known" || { echo "$0: no test preset '$preset'" >&2; usage; }
done
jobs=$(nproc)
# Run from make, the builds would take its flags and say "Entering directory"
# at every step; they are given their own job count instead.
unset MAKEFLAGS MFLAGS MAKELEVEL
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# in_each STEP COMMAND...: runs COMMAND for every preset at once, with
# {} replaced by the preset's name and each line tagged with it; fails if
# any of them failed, after all have ended.
in_each() {
  local step=$1 preset pids=() status=0
  shift
  for preset in "${presets[@]}"; do
    (
      set -o pipefail
      "${@//\{\}/$preset}" 2>&1 | tee "$logs/$preset.$step" | sed -u "s/^/[$preset] /"
    ) &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || status=1; done
  return "$status"
}
presets=("$@")

echo "tests: building ${presets[*]}, side by side"
in_each configure cmake --preset {} >/dev/null || { echo "tests: a configure failed" >&2; exit 1; }
in_each build cmake --build --preset {} --parallel "$jobs" || { echo "tests: a build failed" >&2; exit 1; }

# The exclusive tests are left out by name: a --label-exclude given here
# would clash with the test preset's own, which leaves out the
# build-independent tests everywhere but in dev (CMake 3.25 then applies
# neither, or only the preset's).
shared_phase() { # shared_phase PRESET
  local names exclude=()
  names=$(ctest --preset "$1" -N --label-regex '^exclusive$' |
    sed -n 's/^ *Test *#[0-9]*: //p' | sed 's/[].[^$*+?(){}|\\]/\\&/g' | paste -sd '|')
  [ -z "$names" ] || exclude=(--exclude-regex "^($names)\$")
  ctest --preset "$1" "${exclude[@]}" --parallel "$jobs"
}
echo "tests: every test that may share the machine, of ${presets[*]} at once"
failed=0
in_each shared shared_phase {} || failed=1
echo "tests: the tests that need the machine to themselves, one preset at a time"
for preset in "${presets[@]}"; do
  echo "tests: [$preset] exclusive tests"
  ctest --preset "$preset" --label-regex '^exclusive$' --no-tests=ignore 2>&1 |
    tee "$logs/$preset.exclusive" || failed=1
done

# ctest's summary lines: "100% tests passed, 0 tests failed out of 24", and a
# "(Skipped)" line for each test skipped.
awk '
  /tests passed, [0-9]+ tests? failed out of/ { total += $NF; failed += $4 }
  /\(Skipped\)$/ { skipped++ }
  END {
    printf "tests: %d passed, %d failed", total - failed - skipped, failed
    if (skipped) printf ", %d skipped", skipped
    print ""
  }' "$logs"/*.shared "$logs"/*.exclusive
exit "$failed"
