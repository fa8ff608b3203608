# tests/mutants/run.sh, which make mutants runs: its status says whether
# every fault was caught, and a kill counts only where the unchanged code
# passes the same tests. On a scratch project laid out as this one is (a dev
# preset, tests/mutants/ with the runner and its faults, tests/junit.sh),
# whose tests are one-line commands on its own files: a real CMake and ctest,
# so that the runner meets their true records, with nothing to compile, so
# that a run takes a second or two.
# shellcheck source=../lib/bats.bash
source "$BATS_TEST_DIRNAME/../lib/bats.bash"

setup_file() {
  local project=$BATS_FILE_TMPDIR/project
  mkdir -p "$project/src" "$project/tests/mutants"
  cp "$SOURCE_DIR/tests/mutants/run.sh" "$project/tests/mutants/"
  cp "$SOURCE_DIR/tests/junit.sh" "$project/tests/"
  cat >"$project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(scratch NONE)
enable_testing()
add_test(NAME unit.answer COMMAND grep -qx 42 ${PROJECT_SOURCE_DIR}/src/answer)
add_test(NAME unit.broken COMMAND false)
CMAKE
  cat >"$project/CMakePresets.json" <<'PRESETS'
{
  "version": 6,
  "configurePresets": [{ "name": "dev", "binaryDir": "${sourceDir}/build/dev" }],
  "buildPresets": [{ "name": "dev", "configurePreset": "dev" }],
  "testPresets": [{ "name": "dev", "configurePreset": "dev" }]
}
PRESETS
  printf '42\n' >"$project/src/answer"
  printf 'what the answer means\n' >"$project/src/notes"
  # The runner copies the files that git would commit.
  printf '/build/\n' >"$project/.gitignore"
  git -C "$project" init -q
  fault killed 'src/answer' 'unit\.answer' 42 41
  fault survives 'src/notes' 'unit\.answer' 'what the answer means' 'what it means'
  fault fails_anyway 'src/answer' 'unit\.broken' 42 43
}

# fault NAME FILE TESTS OLD NEW: NAME.fault, OLD replaced by NEW in FILE.
fault() {
  printf '%s\nfile: %s\ntests: ^%s$\nreplace: %s\nwith: %s\n' \
    "the scratch project's fault $1" "$2" "$3" "$4" "$5" >"$BATS_FILE_TMPDIR/project/tests/mutants/$1.fault"
}

# The runner on one fault, in one copy of the sources.
mutants() {
  run --separate-stderr timeout --kill-after=5 60 env MUTANTS_TREES=1 \
    bash "$BATS_FILE_TMPDIR/project/tests/mutants/run.sh" "$@"
  printf 'status %s, stdout:\n%s\nstderr:\n%s\n' "$status" "$output" "$stderr"
}

@test "a fault its tests catch, where the unchanged code passes them: status 0" {
  mutants killed
  assert_success
  assert_line --regexp '^killed +[0-9]+ s  killed by unit\.answer$'
  assert_line --regexp '^\(unchanged code\) +[0-9]+ s  tests \^unit\\\.answer\$: pass$'
  assert_line --regexp '^mutants: every fault killed or explained, in [0-9]+ s$'
}

@test "a fault its tests cannot catch: SURVIVED, status 1" {
  mutants survives
  assert_failure 1
  assert_line --regexp '^survives +[0-9]+ s  SURVIVED$'
  assert_line --regexp '^mutants: FAILED \(see above\), in [0-9]+ s$'
}

@test "a fault whose tests fail on the unchanged code too: the unchanged code's run fails it, status 1" {
  mutants fails_anyway
  assert_failure 1
  assert_line --regexp '^fails_anyway +[0-9]+ s  killed by unit\.broken$'
  # The log's path, after "see", is wrapped onto the lines below.
  assert_line --regexp '^\(unchanged code\) +[0-9]+ s  tests \^unit\\\.broken\$: FAIL \(unit\.broken, see'
  assert_line --regexp '^mutants: FAILED \(see above\), in [0-9]+ s$'
}
