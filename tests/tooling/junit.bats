# tests/junit.sh, which reads what each test did from ctest's --output-junit
# record: against a record that this CMake's own ctest writes, of a test of
# each outcome, so that a CMake that words its record otherwise fails here.
# shellcheck source=../lib/bats.bash
source "$BATS_TEST_DIRNAME/../lib/bats.bash"

setup() {
  local project=$BATS_TEST_TMPDIR/project
  mkdir -p "$project"
  cat >"$project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(records NONE)
enable_testing()
add_test(NAME passes COMMAND true)
add_test(NAME fails COMMAND false)
add_test(NAME skips COMMAND sh -c "exit 77")
set_tests_properties(skips PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME skips.by_regex COMMAND echo "nothing to do here")
set_tests_properties(skips.by_regex PROPERTIES SKIP_REGULAR_EXPRESSION "nothing to do")
add_test(NAME disabled COMMAND true)
set_tests_properties(disabled PROPERTIES DISABLED TRUE)
add_test(NAME missing COMMAND ${CMAKE_CURRENT_BINARY_DIR}/no_such_program)
add_test(NAME needs_a_fixture COMMAND true)
add_test(NAME fixture COMMAND false)
set_tests_properties(fixture PROPERTIES FIXTURES_SETUP broken)
set_tests_properties(needs_a_fixture PROPERTIES FIXTURES_REQUIRED broken)
add_test(NAME times_out COMMAND sleep 10)
set_tests_properties(times_out PROPERTIES TIMEOUT 1)
CMAKE
  "$CMAKE" -S "$project" -B "$project/build" >/dev/null
  # It fails: some of its tests do.
  (cd "$project/build" && ctest --parallel 4 --output-junit "$project/record.xml" >/dev/null) || true
  record=$project/record.xml
}

names() { bash "$SOURCE_DIR/tests/junit.sh" names "$1" "$record" | sort | paste -sd ' '; }

@test "each outcome names its tests, and a test not run counts as failed unless it skipped itself" {
  assert_equal "$(names passed)" "passes"
  assert_equal "$(names skipped)" "disabled skips skips.by_regex"
  assert_equal "$(names failed)" "fails fixture missing needs_a_fixture times_out"
  assert_equal "$(names all)" \
    "disabled fails fixture missing needs_a_fixture passes skips skips.by_regex times_out"
  assert_equal "$(bash "$SOURCE_DIR/tests/junit.sh" count failed "$record")" 5
}

@test "a record that is not there is an error, and so is a misuse" {
  run bash "$SOURCE_DIR/tests/junit.sh" count passed "$BATS_TEST_TMPDIR/none.xml"
  assert_failure 1
  assert_output --partial 'no record'
  run bash "$SOURCE_DIR/tests/junit.sh" count well "$record"
  assert_failure 2
}
