#!/usr/bin/env bash
# Builds the given presets side by side and runs their tests in two phases:
#   1. every test that may share the machine: each preset's own as soon as
#      that preset is built, beside the other presets' builds and tests,
#      each preset's ctest with as many jobs as the machine has CPUs;
#   2. the tests that need the machine to themselves (label exclusive: the
#      stress modes but all; tests/cli/stress.sh says what each mode does),
#      once every preset's first phase has ended, one preset after another,
#      one test at a time.
# RUN_SERIAL keeps an exclusive test apart from the rest of its own ctest
# run only; running them in a phase of their own keeps them apart from the
# other presets' builds and tests too.
#
# The second phase takes the machine's lock (tools/lock.bash) from the
# start of its first test to the end of its last, so that no other run's
# (make mutants, another clone's make test) runs beside it; if another holds
# it, one line says which, and this waits.
#
# usage: tests/run.sh PRESET...   (the test presets: cmake --list-presets=test)
# The last line counts the tests of every preset: "tests: N passed, N failed";
# the lines are kept in build/tests.log too. Cut short by SIGINT (Ctrl-C) or
# SIGTERM, it says so in its last line, which counts nothing, waits for what
# it started, and exits with 130 or 143, leaving no temporary folder.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=../tools/cut_short.bash
source tools/cut_short.bash
cut_short_on_signals tests "no count"
# The log of a run before this one must not pass for this one's count.
rm -f build/tests.log
# The tools it runs itself, each missing one named with its package, before
# it does any work (the presets' list is read with jq).
bash setup/need.sh jq cmake ctest xmllint flock nproc || exit 1

usage() {
  echo "usage: $0 PRESET...   (one or more of: ${known//$'\n'/ })" >&2
  exit 2
}
# The test presets, from the file that defines them (cmake --list-presets
# only prints them).
known=$(jq -r '.testPresets[] | select(.hidden != true) | .name' CMakePresets.json)
[ $# -gt 0 ] || usage
for preset in "$@"; do
  grep -qx -e "$preset" <<<"$known" || { echo "$0: no test preset '$preset'" >&2; usage; }
done
jobs=$(nproc)
# The presets' builds run at once and share the CPUs out: on two CPUs, three
# builds of two jobs each would only wait for each other.
build_jobs=$(((jobs + $# - 1) / $#))
# Run from make, the builds would take its flags and say "Entering directory"
# at every step; they are given their own job count instead.
unset MAKEFLAGS MFLAGS MAKELEVEL
# The last lines are out before the script ends; the pulse's status is
# waited for whatever it is, and the folder removed whatever came before.
logs='' pulse_pid=''
trap 'rm -rf "$logs"; exec >&-; [ -z "$pulse_pid" ] || wait "$pulse_pid" 2>/dev/null || true' EXIT
logs=$(mktemp -d)

# Everything this prints goes out through pulse.sh, which says that the run
# is still at work whenever nothing was printed for a while, and into
# build/tests.log, so that a caller (.ci/run) reads the count from there and
# need not pipe this script's output, and lose its status, to keep it.
# They ignore SIGINT and SIGTERM, which a Ctrl-C or a timeout sends to every
# process of the run: they end when this script's output does, after its
# last line.
mkdir -p build
cut_short_through next
exec > >(trap '' INT TERM; tee build/tests.log | bash tools/pulse.sh tests)
pulse_pid=$!
cut_short_through "$pulse_pid"
# shellcheck source=../tools/lock.bash
source tools/lock.bash

# in_each STEP COMMAND...: runs COMMAND for every preset at once, with
# {} replaced by the preset's name and each line tagged with it; fails if
# any of them failed, after all have ended.
in_each() {
  local step=$1 preset pids=() status=0
  shift
  for preset in "${presets[@]}"; do
    (
      set -o pipefail
      "${@//\{\}/$preset}" 2>&1 | tee "$logs/$preset.$step" | sed -u "/^ *Start  *[0-9]*: /d; s/^/[$preset] /"
    ) &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || status=1; done
  return "$status"
}
presets=("$@")

# The exclusive tests are left out by name: a --label-exclude given here
# would clash with the test preset's own, which leaves out the
# build-independent tests everywhere but in dev (CMake 3.25 then applies
# neither, or only the preset's). Their names come from the tests the preset
# would run (--show-only=json-v1 applies its filters).
# shellcheck disable=SC2016 # jq's own $ and \(...)
exclusive_names='.tests[] | select(any(.properties[]?; .name == "LABELS" and any(.value[]; . == "exclusive")))
  | .name | gsub("(?<c>[\\[\\].^$*+?(){}|\\\\])"; "\\\(.c)")'
# shellcheck disable=SC2317 # run through in_each
shared_tests() { # shared_tests PRESET
  local names exclude=()
  ctest --preset "$1" --show-only=json-v1 >"$logs/$1.json"
  names=$(jq -r "$exclusive_names" "$logs/$1.json" | paste -sd '|')
  [ -z "$names" ] || exclude=(--exclude-regex "^($names)\$")
  ctest --preset "$1" "${exclude[@]}" --parallel "$jobs" --output-junit "$logs/$1.shared.xml"
}
# first_phase PRESET: its build, then its tests that may share the machine.
# A preset that is not built leaves a mark, so that no test runs on after it.
# shellcheck disable=SC2317 # run through in_each
first_phase() {
  cmake --preset "$1" >"$logs/$1.configure" 2>&1 ||
    { cat "$logs/$1.configure"; echo "the configure failed"; : >"$logs/unbuilt"; return 1; }
  cmake --build --preset "$1" --parallel "$build_jobs" ||
    { echo "the build failed"; : >"$logs/unbuilt"; return 1; }
  shared_tests "$1"
}
# Short enough for the pulse's line, which names it.
echo "tests: building ${presets[*]}, each then running its shared tests"
at="building ${presets[*]} and running their first phase"
failed=0
in_each shared first_phase {} || failed=1
if [ -e "$logs/unbuilt" ]; then
  echo "tests: a preset was not built (above), so the exclusive tests do not run"
  exit 1
fi
# The presets that have exclusive tests get a heading each; ctest's line for
# each test that starts becomes one of this script's, which the pulse names.
with_exclusive=()
for preset in "${presets[@]}"; do
  [ -z "$(jq -r "$exclusive_names" "$logs/$preset.json")" ] || with_exclusive+=("$preset")
done
if [ ${#with_exclusive[@]} -gt 0 ]; then
  echo "tests: the tests that need the machine to themselves, one preset at a time"
  hold_machine_lock "tests/run.sh in $PWD (pid $$, since $(date +%H:%M:%S))" tests
fi
# exclusive_tests PRESET: its exclusive tests, and the record of them, which
# a preset without any has too.
exclusive_tests() {
  ctest --preset "$1" --label-regex '^exclusive$' --no-tests=ignore \
    --output-junit "$logs/$1.exclusive.xml" 2>&1 |
    sed -u "s/^ *Start  *[0-9]*: \(.*\)/tests: [$1] starting \1/"
}
# Each ctest runs in the background, waited for: a signal's trap runs at
# once in a wait, but only after a command in the foreground has ended, which
# a hung test never does.
for preset in "${presets[@]}"; do
  if [[ " ${with_exclusive[*]} " == *" $preset "* ]]; then
    at="running [$preset]'s exclusive tests"
    echo "tests: [$preset] exclusive tests"
    # A test's process that outlived this run would hold the lock on.
    exclusive_tests "$preset" {lock_fd}>&- &
  else
    exclusive_tests "$preset" &
  fi
  wait $! || failed=1
done
[ ${#with_exclusive[@]} -eq 0 ] || exec {lock_fd}>&-
at="counting"

# What each test did, from ctest's records of this run (in $logs, made
# afresh above), one a preset and phase; every ctest that ran wrote one.
# Between them the two phases ran each test of the preset once: one left out
# of both, or run in both, would go unseen in the counts.
passed=0 failures=0 skipped=0
for preset in "${presets[@]}"; do
  for phase in shared exclusive; do
    record=$logs/$preset.$phase.xml
    counts=$(for outcome in passed failed skipped; do bash tests/junit.sh count "$outcome" "$record"; done |
      paste -sd ' ') || { failed=1; continue; }
    read -r p f k <<<"$counts"
    passed=$((passed + p)) failures=$((failures + f)) skipped=$((skipped + k))
  done
  odd=$(comm -3 <(jq -r '.tests[].name' "$logs/$preset.json" | sort) \
    <(for phase in shared exclusive; do bash tests/junit.sh names all "$logs/$preset.$phase.xml"; done | sort) |
    sed 's/^\t/ran twice or not listed: /; t; s/^/not run: /' | paste -sd ';' | sed 's/;/; /g') || odd="no record"
  [ -z "$odd" ] || { echo "tests: [$preset] the two phases did not run each test once: $odd"; failed=1; }
done
summary="tests: $passed passed, $failures failed"
[ "$skipped" -eq 0 ] || summary+=", $skipped skipped"
echo "$summary"
exit "$failed"
