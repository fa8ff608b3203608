# check.sh itself: what it cannot check it refuses, with its usage and status
# 2, and a mutant counts as rejected only by the error that its row names, so
# that a typo or a wrong report cannot pass for a mutant that was rejected.
# shellcheck source=../tests/lib/bats.bash
source "$BATS_TEST_DIRNAME/../tests/lib/bats.bash"
check=$BATS_TEST_DIRNAME/check.sh

# TRACE_MARKS is a macro that the model tests, but it switches the model's
# marks on for check_trace.sh: no fault, so no mutant.
@test "a mistyped mutant, the marks' switch, or a run given without its report, is refused with a usage line" {
  local name
  for name in NO_SUCH_MUTANT TRACE_MARKS; do
    run -2 bash "$check" "$name" safety 'invalid end state'
    assert_line --partial "no mutant '$name' in the model"
    assert_line --regexp '^usage: '
    refute_line --regexp "^  MUTANT: .*\b$name\b"
  done
  run -2 bash "$check" NO_POLL
  assert_line --regexp '^usage: '
}

# NO_RECHECK fails an assertion; pan's summary of every safety run also
# lists "invalid end states", whether it found one or not.
@test "a mutant that fails by another error than the one named is not rejected" {
  run -1 bash "$check" NO_RECHECK safety 'invalid end state'
  assert_line --partial 'expected the safety run to report: invalid end state'
  assert_line --regexp '^pan:1: assertion violated \(item==\(written\+1\)\)'
  refute_line --partial 'rejected, as it must be'
}

# The plain run's verdict is the model's own: a copy of the model with a
# mutant's macro defined at its top is a model with an error, and must fail.
@test "a model with an error fails the plain run" {
  local copy=$BATS_TEST_TMPDIR/model
  mkdir "$copy"
  # check.sh reads the mutants' names through mutants.sh and asks
  # ../setup/need.sh for spin; the model includes its marks.
  cp "$check" "$BATS_TEST_DIRNAME"/{mutants.sh,items.sh,trace_marks.pml} "$copy/"
  cp -r "$BATS_TEST_DIRNAME/../setup" "$BATS_TEST_TMPDIR/"
  { echo '#define NO_POLL'; cat "$BATS_TEST_DIRNAME/hand_off.pml"; } >"$copy/hand_off.pml"
  run -1 bash "$copy/check.sh"
  assert_line --regexp '^model safety: errors [1-9][0-9]* \('
  assert_line --regexp '^pan:1: assertion violated \(slot==0\)'
  refute_line 'model: holds'
}

# Each way a search can end, as pan's log says it, and check.sh's verdict on
# it: a search cut short, or one without a verdict, proves nothing and
# fails, whatever it found. pan is stood in for (stand-ins/cc writes it),
# with each run's log by name: clean, cut (cut short), cut_error (cut short,
# with the error that a row's mutant must give), none (no verdict), cycle
# (an acceptance cycle).
pan_log() { # pan_log NAME: the log of that name, as pan 6.5 writes it
  case $1 in
    clean) printf 'State-vector 48 byte, depth reached 221, errors: 0\n      233 states, stored\n' ;;
    cut) printf 'error: max search depth too small\nState-vector 48 byte, depth reached 99, errors: 0\n      90 states, stored\n' ;;
    cut_error) printf 'error: max search depth too small\npan:1: assertion violated (slot==0) (at depth 40)\nState-vector 48 byte, depth reached 99, errors: 1\n      90 states, stored\n' ;;
    none) printf 'pan: out of memory\n' ;;
    cycle) printf 'pan:1: acceptance cycle (at depth 12)\nState-vector 48 byte, depth reached 30, errors: 1\n      40 states, stored\n' ;;
    assertion) printf 'pan:1: assertion violated (slot==0) (at depth 40)\nState-vector 48 byte, depth reached 99, errors: 1\n      90 states, stored\n' ;;
  esac
}
searched() { # searched "WHAT|MUTANT RUN REPORT|SAFETY LOG|LIVENESS LOG|STATUS|LINE"
  local what arguments safety liveness status_wanted line
  IFS='|' read -r what arguments safety liveness status_wanted line <<<"$1"
  echo "row: $what"
  pan_log "$safety" >"$BATS_TEST_TMPDIR/pan_safety.log"
  pan_log "$liveness" >"$BATS_TEST_TMPDIR/pan_liveness.log"
  if [ -n "$arguments" ]; then
    local mutant run report
    read -r mutant run report <<<"$arguments"
    run "-$status_wanted" env STAND_IN_DIR="$BATS_TEST_TMPDIR" CC="$BATS_TEST_TMPDIR/bin/cc" \
      bash "$BATS_TEST_DIRNAME/check.sh" "$mutant" "$run" "$report"
  else
    run "-$status_wanted" env STAND_IN_DIR="$BATS_TEST_TMPDIR" CC="$BATS_TEST_TMPDIR/bin/cc" \
      bash "$BATS_TEST_DIRNAME/check.sh"
  fi
  assert_line "$line"
}

@test "each way a search can end gives its verdict: cut short or without a verdict, it fails" {
  link_stand_in cc "$BATS_TEST_TMPDIR/bin/cc"
  check_each searched \
    "both runs without an error||clean|clean|0|model: holds" \
    "the safety run cut short||cut|clean|1|  the safety search was cut short" \
    "the liveness run cut short||clean|cut|1|  the liveness search was cut short" \
    "the liveness run without a verdict||clean|none|1|  pan gave no verdict:" \
    "an error in the liveness run||clean|cycle|1|pan:1: acceptance cycle (at depth 12)" \
    "a mutant rejected by the run named|HOLD_LOCK_SPIN liveness acceptance cycle|clean|cycle|0|HOLD_LOCK_SPIN: rejected, as it must be" \
    "a mutant whose run named finds nothing|HOLD_LOCK_SPIN liveness acceptance cycle|clean|clean|1|  expected the liveness run to report: acceptance cycle" \
    "a mutant rejected by the assertion named|NO_POLL safety assertion violated (slot==0)|assertion|clean|0|NO_POLL: rejected, as it must be" \
    "a report cut to its first words|NO_POLL safety assertion violated|assertion|clean|1|  expected the safety run to report: assertion violated" \
    "a report of another error|NO_POLL safety invalid end state|assertion|clean|1|  expected the safety run to report: invalid end state" \
    "a mutant rejected in a search cut short|NO_POLL safety assertion|cut_error|clean|1|  the safety search was cut short" \
    "a mutant whose run named has no verdict|NO_POLL safety assertion|none|clean|1|  pan gave no verdict:"
}

# Every mutant that the model tests (mutants.sh lists them) is run by a test
# of the build under test, check.sh MUTANT RUN REPORT, once: a row left out
# of model/CMakeLists.txt would leave that mutant unproved, unseen.
@test "each mutant of the model has its test, which runs check.sh on it" {
  local listing mutants mutant count wrong=()
  listing=$(listed_tests)
  # shellcheck source=mutants.sh
  source "$BATS_TEST_DIRNAME/mutants.sh"
  mutants=$(model_mutants "$BATS_TEST_DIRNAME/hand_off.pml")
  [ -n "$mutants" ] || fail "mutants.sh lists no mutant of the model"
  for mutant in $mutants; do
    count=$(jq --arg mutant "$mutant" '[.tests[] | select((.command[1] | endswith("/model/check.sh"))
      and .command[2] == $mutant and (.command | length) == 5)] | length' <<<"$listing")
    [ "$count" -eq 1 ] || wrong+=("$mutant: $count tests run check.sh on it")
  done
  [ ${#wrong[@]} -eq 0 ] || fail "$(printf '%s\n' "${wrong[@]}")"
}
