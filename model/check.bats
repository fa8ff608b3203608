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
  cp "$check" "$BATS_TEST_DIRNAME/mutants.sh" "$BATS_TEST_DIRNAME/trace_marks.pml" "$copy/"
  cp -r "$BATS_TEST_DIRNAME/../setup" "$BATS_TEST_TMPDIR/"
  { echo '#define NO_POLL'; cat "$BATS_TEST_DIRNAME/hand_off.pml"; } >"$copy/hand_off.pml"
  run -1 bash "$copy/check.sh"
  assert_line --regexp '^model safety: errors [1-9][0-9]* \('
  assert_line --regexp '^pan:1: assertion violated \(slot==0\)'
  refute_line 'model: holds'
}
