# .ci/run's verdict: "ci: all green" only when every step passed, and a
# failed step, of this machine's or a fresh Debian's, fails the run. make and
# the fresh-machine tool are stood in for, each step passing unless it is
# the one named to fail.
# shellcheck source=../lib/bats.bash
source "$BATS_TEST_DIRNAME/../lib/bats.bash"

# ci STEP: .ci/run, in a copy beside a stand-in fresh-machine tool, with STEP
# failing: "make TARGET", or "SUITE COMMAND" for a command on a fresh Debian
# (bookworm or trixie); none for a run where every step passes. The
# stand-ins are stand-ins/make and fresh-debian; .ci/run reads make test's
# records with tests/junit.sh, copied beside it.
ci() {
  local copy=$BATS_TEST_TMPDIR/repository bin=$BATS_TEST_TMPDIR/bin
  mkdir -p "$copy/.ci" "$copy/tests" "$copy/setup"
  cp "$SOURCE_DIR/.ci/run" "$copy/.ci/run"
  cp "$SOURCE_DIR/tests/junit.sh" "$copy/tests/"
  cp "$SOURCE_DIR/setup/need.sh" "$SOURCE_DIR/setup/packages.txt" "$copy/setup/"
  link_stand_in make "$bin/make"
  link_stand_in fresh-debian "$BATS_TEST_TMPDIR/shared/tools/fresh-debian"
  run env PATH="$bin:$PATH" CI_FAILS="$1" bash "$copy/.ci/run"
}

@test "every step passing: all green, and the count of make test's records last" {
  ci ''
  assert_success
  assert_line 'ci: all green'
  assert_line --index -1 'tests: 9 passed, 0 failed'
}

fails_ci() { # fails_ci STEP: with STEP failing, .ci/run fails, and says no green
  echo "failing: $1"
  ci "$1"
  assert_failure
  refute_line 'ci: all green'
}

@test "any one step failing fails the run" {
  check_each fails_ci 'make run' 'make test' 'make mutants' 'make clang' 'make test-platforms' \
    'make lint' 'make trace' 'make bench' 'bookworm make lint INSTALL=no' \
    'trixie make lint INSTALL=no' 'bookworm make test' 'bookworm make trace' 'trixie make test'
}

# make test passing, but a build's record holding no test (a preset that
# selects none, say): no green, and no count passed on.
@test "a make test whose record of a build holds no test fails the run" {
  CI_TESTS_NONE=1 ci ''
  assert_failure
  refute_line 'ci: all green'
  assert_line 'ci: build/tsan/tests.xml holds no test'
  refute_line --regexp '^tests: '
}
