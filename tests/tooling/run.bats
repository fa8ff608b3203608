# tests/run.sh, which make test runs: its status and its last line come from
# every preset's tests, a preset that fails ends it within seconds, and one
# that does not build keeps the exclusive tests from running. Through a
# stand-in cmake and ctest first on PATH: no case builds or tests anything.
# The stand-in ctest writes the records that run.sh reads (the listing of
# --show-only=json-v1, the record of --output-junit), of the tests a plan
# gives it; an argument that it does not know stops it, so that a change to
# how run.sh calls ctest shows here, not as a stand-in that no longer stands
# in.
# shellcheck source=../lib/bats.bash
source "$BATS_TEST_DIRNAME/../lib/bats.bash"

# Each row of a table has a directory of its own, $ROW: the stand-ins
# (stand-ins/cmake and ctest), given it as STAND_IN_DIR, take their plans from
# there, and write each call they get to $ROW/calls; and run.sh runs from a
# copy of the sources there, so that what it writes into its tree is the
# copy's.
setup() {
  bin=$BATS_TEST_TMPDIR/bin
  export TMPDIR=$BATS_TEST_TMPDIR HAND_OFF_MACHINE_LOCK=$BATS_TEST_TMPDIR/machine.lock
  link_stand_in cmake "$bin/cmake"
  link_stand_in ctest "$bin/ctest"
}

# Each row of each_at_once (tests/lib) runs run.sh from a copy of the
# sources of its own.
prepare_row() { copy_sources "$1/sources"; }

# plan PRESET [NAME LABEL OUTCOME]...: the tests the stand-in ctest runs for PRESET.
plan() {
  local preset=$1
  shift
  printf '%s %s %s\n' "$@" >"$ROW/$preset.tests"
}
# Three presets as make test names them: 4 tests in dev, 3 in tsan, 2 in
# asan, two of them exclusive.
plan_all_passing() {
  plan dev cli.output - passes tooling.setup - passes unit.slot - passes cli.stress.realtime exclusive passes
  plan tsan cli.output - passes unit.slot - passes cli.stress.realtime exclusive passes
  plan asan cli.output - passes unit.slot - passes
}
# tests/run.sh PRESET..., bounded: with stand-ins it takes a second or two,
# so 15 s is a hang. `timeout` ends its whole process group: the presets'
# runs and the pulse too.
run_sh() {
  run --separate-stderr timeout --kill-after=5 15 env PATH="$bin:$PATH" STAND_IN_DIR="$ROW" \
    bash "$ROW/sources/tests/run.sh" "$@"
  printf 'status %s, stdout:\n%s\nstderr:\n%s\n' "$status" "$output" "$stderr"
}

# The plan for dev tsan asan with one test's outcome changed in it (PRESET
# NAME OUTCOME, or "-" for none), run.sh's status and its last line.
outcome() { # outcome "CHANGE|STATUS|LAST LINE"
  local change status_wanted last preset name result calls=$ROW/calls
  IFS='|' read -r change status_wanted last <<<"$1"
  echo "row: $1"
  plan_all_passing
  if [ "$change" != - ]; then
    read -r preset name result <<<"$change"
    sed -i "s/^$name \([^ ]*\) passes\$/$name \1 $result/" "$ROW/$preset.tests"
    grep -q "^$name .* $result\$" "$ROW/$preset.tests" || fail "the plan of $preset has no test $name"
  fi
  run_sh dev tsan asan
  assert_equal "$status" "$status_wanted"
  assert_equal "${output##*$'\n'}" "$last"
  # Every preset's exclusive tests ran, one preset after another, and only
  # after every preset's first phase had ended.
  assert_equal "$(grep -- '--label-regex' "$calls" | cut -d' ' -f3 | paste -sd ' ')" "dev tsan asan"
  [ "$(grep -n -- '--label-regex' "$calls" | head -n 1 | cut -d: -f1)" -gt \
    "$(grep -n -- '--output-junit' "$calls" | grep -v -- '--label-regex' | tail -n 1 | cut -d: -f1)" ] ||
    fail "an exclusive test ran before every preset's first phase had ended"
}

@test "every preset's tests, in both phases, make its status and last line; a failure in one ends it with status 1" {
  each_at_once outcome \
    "-|0|tests: 9 passed, 0 failed" \
    "tsan unit.slot fails|1|tests: 8 passed, 1 failed" \
    "dev tooling.setup fails|1|tests: 8 passed, 1 failed" \
    "tsan cli.stress.realtime fails|1|tests: 8 passed, 1 failed" \
    "asan cli.output skips|0|tests: 8 passed, 0 failed, 1 skipped"
}

unbuilt() { # unbuilt "PRESET STEP": that step of that preset fails
  local preset=${1% *} step=${1#* }
  echo "the $step of $preset fails"
  plan_all_passing
  : >"$ROW/$preset.$step"
  run_sh dev tsan asan
  assert_failure 1
  assert_line "[$preset] the $step failed"
  assert_line --index -1 "tests: a preset was not built (above), so the exclusive tests do not run"
  refute grep -q -- '--label-regex' "$ROW/calls"
}

@test "a preset that does not configure or build: status 1, and no exclusive test runs" {
  each_at_once unbuilt "asan configure" "tsan build" "dev build"
}

misuse() { # misuse "PRESET...": run.sh stops, status 2, with its usage
  local offered
  offered=$(jq -r '.testPresets[] | select(.hidden != true) | .name' "$SOURCE_DIR/CMakePresets.json" | paste -sd ' ')
  # shellcheck disable=SC2086 # the presets are words
  run_sh $1
  assert_failure 2
  assert_output ''
  # The presets it offers are the test presets of CMakePresets.json that are
  # not hidden.
  assert_regex "$stderr" "(^|"$'\n'")usage: .*tests/run.sh PRESET\.\.\.   \(one or more of: $offered\)\$"
  [ -z "$1" ] || assert_regex "$stderr" "no test preset '(base|nonesuch)'"
  assert_file_not_exists "$ROW/calls"
}

@test "no preset, or one that is not a test preset (a hidden one included): status 2, with the usage" {
  each_at_once misuse "" "nonesuch" "dev nonesuch" "base"
}

# A run cut short (SIGNAL|PRESET NAME|STATUS|WHILE[|alone]), as a Ctrl-C or
# a timeout does it: the signal goes to every process of the run, a session
# of its own here, once the test NAME of PRESET runs (and hangs), or, for
# "- need.sh", while run.sh checks its tools, before anything else; or,
# with "alone", to run.sh alone, as a supervisor may send it, so that run.sh
# must stop what it started itself. run.sh stops the hung test, rather than
# let it run its course; says what was cut short in its last line, in
# build/tests.log too, which counts nothing (cut short before it writes
# there, the log of the run before, which counted, is gone); exits with the
# signal's status; and leaves no process and no temporary folder behind.
cut_short() {
  local signal preset name status_wanted at whom leader status=0 log=$ROW/sources/build/tests.log
  IFS='|' read -r signal name status_wanted at whom <<<"$1"
  read -r preset name <<<"$name"
  echo "row: $1"
  plan_all_passing
  if [ "$preset" = - ]; then
    link_stand_in hangs "$ROW/sources/setup/$name"
    mkdir -p "${log%/*}"
    echo 'tests: 9 passed, 0 failed' >"$log"
  else
    sed -i "s/^$name \([^ ]*\) passes\$/$name \1 hangs/" "$ROW/$preset.tests"
  fi
  mkdir -p "$ROW/tmp"
  # Started in the background, it would ignore SIGINT, as make's child does
  # not: env gives it the default back.
  setsid env --default-signal=INT PATH="$bin:$PATH" STAND_IN_DIR="$ROW" TMPDIR="$ROW/tmp" \
    HAND_OFF_MACHINE_LOCK="$ROW/machine.lock" \
    bash "$ROW/sources/tests/run.sh" dev tsan asan >"$ROW/out" 2>&1 3>&- &
  leader=$!
  for _ in $(seq 100); do [ ! -e "$ROW/hung.pid" ] || break; sleep 0.1; done
  [ -e "$ROW/hung.pid" ] || { kill -KILL -- "-$leader" 2>/dev/null || true; fail "no test hung in 10 s: $(cat "$ROW/out")"; }
  if [ "$whom" = alone ]; then kill -s "$signal" "$leader"; else kill -s "$signal" -- "-$leader"; fi
  wait_session "$leader"
  status=$session_status
  cat "$ROW/out"
  assert_equal "$status" "$status_wanted"
  assert_equal "$(tail -n 1 "$ROW/out")" "tests: cut short by SIG$signal while $at: no count"
  if [ "$preset" = - ]; then
    assert_file_not_exists "$log"
  else
    assert_equal "$(tail -n 1 "$log")" "tests: cut short by SIG$signal while $at: no count"
  fi
  assert_equal "$(grep -c 'cut short' "$ROW/out")" 1
  assert_equal "$session_left" ''
  [ ! -e "$ROW/hung.outlived" ] || fail "run.sh let the hung test run its course: $(cat "$ROW/hung.outlived")"
  assert_equal "$(cd "$ROW/tmp" && find . -mindepth 1)" ''
}

@test "a run cut short by SIGINT or SIGTERM says what was cut short, counts nothing, and leaves nothing behind" {
  each_at_once cut_short \
    "INT|tsan unit.slot|130|building dev tsan asan and running their first phase" \
    "TERM|dev cli.output|143|building dev tsan asan and running their first phase" \
    "INT|dev cli.stress.realtime|130|running [dev]'s exclusive tests" \
    "TERM|asan unit.slot|143|building dev tsan asan and running their first phase|alone" \
    "INT|dev cli.stress.realtime|130|running [dev]'s exclusive tests|alone" \
    "TERM|tsan cli.stress.realtime|143|running [tsan]'s exclusive tests" \
    "INT|- need.sh|130|starting" \
    "TERM|- need.sh|143|starting"
}

# Between them the two phases run each test of a preset once: one that
# neither ran, or both did, fails the run, named, though every test that
# ran passed. The stand-in ctest loses one (vanishes), or lists an
# exclusive one without its label (unlisted), which both phases then run.
once() { # once "PRESET NAME LABEL OUTCOME|LINE": that test so, in the plan
  local change=${1%%|*} line=${1#*|} preset name label result
  read -r preset name label result <<<"$change"
  echo "row: $1"
  plan_all_passing
  sed -i "s/^$name [^ ]* passes\$/$name $label $result/" "$ROW/$preset.tests"
  grep -qx "$name $label $result" "$ROW/$preset.tests" || fail "the plan of $preset has no test $name"
  run_sh dev tsan asan
  assert_failure 1
  assert_line "tests: [$preset] the two phases did not run each test once: $line"
}

@test "a test that neither phase ran, or both did, fails the run, named" {
  each_at_once once \
    "tsan cli.output - vanishes|not run: cli.output" \
    "dev cli.stress.realtime exclusive vanishes|not run: cli.stress.realtime" \
    "asan unit.slot unlisted passes|ran twice or not listed: unit.slot"
}

# Everything run.sh prints goes out through pulse.sh: its last line is out
# when run.sh ends, however slow the pulse is to pass it on (stand-ins/
# slow-pulse in the copy's tools/), so that nothing comes after make returns.
last_line_out() { # last_line_out PRESETS: with every test passing
  echo "row: $1"
  plan_all_passing
  link_stand_in slow-pulse "$ROW/sources/tools/pulse.sh"
  # shellcheck disable=SC2086 # the presets are words
  timeout --kill-after=5 30 env PATH="$bin:$PATH" STAND_IN_DIR="$ROW" bash "$ROW/sources/tests/run.sh" $1 \
    >"$ROW/stdout" 2>"$ROW/stderr" || true
  # Read as run.sh ends: a pulse left behind would still be writing.
  assert_equal "$(tail -n 1 "$ROW/stdout")" "tests: 9 passed, 0 failed"
}

@test "every line is out when run.sh ends, however slow the pulse is to pass it on" {
  each_at_once last_line_out "dev tsan asan"
}

# Another run (here, hold_until_waited) holds the machine's lock for its
# tests that need the machine alone: run.sh waits for it before its
# own, after one line that names it.
@test "the exclusive tests wait for another run's, saying whose" {
  ROW=$BATS_TEST_TMPDIR/row
  copy_sources "$ROW/sources"
  plan_all_passing
  echo 'make mutants in /elsewhere (pid 1, since 10:00:00)' >"$HAND_OFF_MACHINE_LOCK"
  hold_until_waited "$HAND_OFF_MACHINE_LOCK"
  run_sh dev tsan asan
  assert_success
  assert_equal "$(grep -A 1 '^tests: the tests that need the machine' <<<"$output" | tail -n 1)" \
    'tests: waiting for make mutants in /elsewhere (pid 1, since 10:00:00) to end'
  assert_equal "$(grep -c '^tests: \[[a-z]*\] exclusive tests$' <<<"$output")" 2
}

# The machine's lock is one file for every run on the machine, whatever its
# TMPDIR: a run with a TMPDIR of its own, or in a chroot that binds the
# machine's /dev (a fresh Debian for the tests), still waits for the others.
@test "the machine's lock is the same file whatever a run's TMPDIR" {
  local lock dir locks=()
  [ -d /dev/shm ] && [ -w /dev/shm ] || skip_on_this_machine "no /dev/shm that this user may write in"
  for dir in "$BATS_TEST_TMPDIR/a" "$BATS_TEST_TMPDIR/b"; do
    # shellcheck disable=SC2016 # the inner shell's own $1
    lock=$(env -u HAND_OFF_MACHINE_LOCK TMPDIR="$dir" bash -c 'source "$1"; echo "$machine_lock"' _ \
      "$SOURCE_DIR/tools/lock.bash")
    locks+=("$lock")
  done
  assert_equal "${locks[0]}" "${locks[1]}"
  assert_equal "${locks[0]}" "/dev/shm/hand_off-exclusive-$(id -u).lock"
}
