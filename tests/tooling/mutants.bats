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
  # junit.sh asks setup/need.sh for xmllint; tools/allowed_cpus.sh gives
  # the CPUs of the runs that need the machine alone.
  cp -r "$SOURCE_DIR/tools" "$SOURCE_DIR/setup" "$project/"
  cat >"$project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(scratch NONE)
enable_testing()
add_test(NAME unit.answer COMMAND grep -qx 42 ${PROJECT_SOURCE_DIR}/src/answer)
add_test(NAME unit.broken COMMAND false)
add_test(NAME unit.alone COMMAND grep -qx 42 ${PROJECT_SOURCE_DIR}/src/answer)
set_tests_properties(unit.alone PROPERTIES LABELS exclusive)
# A build step, which a fault can break: src/answer must not say unbuildable.
add_custom_target(answer ALL COMMAND sh -c "! grep -qx unbuildable ${PROJECT_SOURCE_DIR}/src/answer")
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
  printf 'twice\ntwice\n' >"$project/src/twice"
  # The runner copies the files that git would commit.
  printf '/build/\n' >"$project/.gitignore"
  git -C "$project" init -q
  fault killed 'src/answer' 'unit\.answer' 42 41
  fault survives 'src/notes' 'unit\.answer' 'what the answer means' 'what it means'
  fault fails_anyway 'src/answer' 'unit\.broken' 42 43
  fault a_fault_whose_name_is_longer 'src/answer' 'unit\.answer' 42 40
  fault alone 'src/answer' 'unit\.alone' 42 44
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

@test "a fault its tests cannot catch: SURVIVED, status 1, and the last lines name it" {
  mutants survives
  assert_failure 1
  assert_line --regexp '^survives +[0-9]+ s  SURVIVED$'
  assert_line --index -3 'mutants: what failed, 1 in all:'
  assert_line --index -2 '  survives: SURVIVED: no test of ^unit\.answer$ failed'
  assert_line --index -1 --regexp '^mutants: FAILED \(see above\), in [0-9]+ s$'
}

@test "a fault whose tests fail on the unchanged code too: the unchanged code's run fails it, status 1" {
  mutants fails_anyway
  assert_failure 1
  assert_line --regexp '^fails_anyway +[0-9]+ s  killed by unit\.broken$'
  # The log's path, after "see", is wrapped onto the lines below.
  assert_line --regexp '^\(unchanged code\) +[0-9]+ s  tests \^unit\\\.broken\$: FAIL \(unit\.broken failed, see'
  # The last lines name the unchanged code's run that failed, with why.
  assert_line --regexp '^mutants: what failed, 1 in all:$'
  assert_line --regexp '^  \(unchanged code\): tests \^unit\\\.broken\$: FAIL \(unit\.broken failed, see'
  assert_line --index -1 --regexp '^mutants: FAILED \(see above\), in [0-9]+ s$'
}

@test "a fault's name longer than the column widens it for every line" {
  mutants killed a_fault_whose_name_is_longer
  assert_success
  assert_line --regexp '^killed {24} +[0-9]+ s  killed by unit\.answer$'
  assert_line --regexp '^a_fault_whose_name_is_longer +[0-9]+ s  killed by unit\.answer$'
  assert_line --regexp '^\(unchanged code\) {12} +[0-9]+ s  tests'
}

# A verdict past 100 columns goes on below, indented, broken at a space: an
# equivalent fault's reason names its file, a long word that must not be cut
# in two, though the last space before the edge is well short of it.
@test "a verdict past 100 columns goes on below, broken at a space" {
  local dir=$BATS_FILE_TMPDIR/project/tests/mutants name=equivalent_and_named_at_length
  printf '%s\nfile: src/answer\ntests: ^unit\\.answer$\nequivalent: %s\nreplace: 42\nwith: 41\n' \
    'a fault that is none' 'the answer is read nowhere' >"$dir/$name.fault"
  mutants "$name"
  assert_success
  assert_line --regexp "^$name +0 s  equivalent, not run \\(why:\$"
  assert_line "    tests/mutants/$name.fault)"
  refute_line --regexp '^.{101}'
}

# The tests that need the machine alone (label exclusive) run after all the
# others, one job at a time.
@test "a fault whose tests need the machine alone runs after the others" {
  mutants alone killed
  assert_success
  local order
  order=$(grep -nE '^(killed|alone) |^mutants: alone, one at a time' <<<"$output" | cut -d: -f2-)
  assert_equal "$(cut -d' ' -f1 <<<"$order")" "$(printf 'killed\nmutants:\nalone')"
  assert_line --regexp '^alone +[0-9]+ s  killed by unit\.alone$'
}

# Every way a fault can be wrong, each refused by its line, status 1, with
# no fault run: its line not in its file once (none, twice), a change that
# changes nothing, no such file, a fault that does not build, tests that
# match none, and each way its file can be ill-formed. One run for them all.
@test "a fault that cannot be run as written is refused by its line, status 1" {
  local dir=$BATS_FILE_TMPDIR/project/tests/mutants name text line names=() verdicts=()
  # NAME | the fault file's lines, separated by ; | its line's verdict
  while IFS='|' read -r name text line; do
    tr ';' '\n' <<<"$text" >"$dir/$name.fault"
    names+=("$name") verdicts+=("$name $line")
  done <<'ROWS'
twice|the line twice;file: src/twice;tests: ^unit\.answer$;replace: twice;with: once|ERROR: no longer applies: its line is in src/twice 2 times, not once: twice
absent|the line gone;file: src/answer;tests: ^unit\.answer$;replace: 43;with: 44|ERROR: no longer applies: its line is in src/answer 0 times, not once: 43
unchanged|no change;file: src/answer;tests: ^unit\.answer$;replace: 42;with: 42|ERROR: no longer applies: it changes nothing in src/answer
no_file|no file;file: src/none;tests: ^unit\.answer$;replace: 42;with: 41|ERROR: no longer applies: no file src/none
unbuildable|a build broken;file: src/answer;tests: ^unit\.answer$;replace: 42;with: unbuildable|ERROR: does not build, see
no_tests|tests of no test;file: src/answer;tests: ^unit\.none$;replace: 42;with: 41|ERROR: its tests match no test: ^unit\.none$
untitled|file: src/answer;tests: ^unit\.answer$;replace: 42;with: 41|ERROR: tests/mutants/untitled.fault: line 1 must say what the fault is and what a user would see
fileless|no file line;tests: ^unit\.answer$;replace: 42;with: 41|ERROR: tests/mutants/fileless.fault: no file: line
testless|no tests line;file: src/answer;replace: 42;with: 41|ERROR: tests/mutants/testless.fault: no tests: line
replaceless|no replace line;file: src/answer;tests: ^unit\.answer$|ERROR: tests/mutants/replaceless.fault: no replace: line
early_with|with before replace;file: src/answer;tests: ^unit\.answer$;with: 41;replace: 42|ERROR: tests/mutants/early_with.fault: a with: line before any replace: line
unknown_field|a field it does not know;file: src/answer;tests: ^unit\.answer$;replaces: 42;replace: 42;with: 41|ERROR: tests/mutants/unknown_field.fault: no field 'replaces' (in: replaces: 42)
ROWS
  mutants "${names[@]}"
  assert_failure 1
  # A fault's line, wrapped at 100 columns, made one again.
  output=$(awk '/^ / { sub(/^ +/, ""); line = line " " $0; next }
    NR > 1 { print line } { line = $0 } END { print line }' <<<"$output")
  mapfile -t lines <<<"$output"
  for line in "${verdicts[@]}"; do
    # shellcheck disable=SC2001 # a class of characters, each escaped: no expansion does that
    assert_line --regexp "^${line%% *} +[0-9]+ s  $(sed 's/[][\.*^$+?(){}|]/\\&/g' <<<"${line#* }")"
  done
  refute_line --partial 'killed by'
  refute_line --partial SURVIVED
}

@test "misuse: a fault that is not there, or a number of copies that is not one: status 2, with the usage" {
  mutants nonesuch
  assert_failure 2
  assert_regex "$stderr" "no fault 'nonesuch'"
  assert_regex "$stderr" '^usage: .*run\.sh \[NAME\.\.\.\]   \(faults: .*killed'
  local trees
  for trees in 0 x 100; do
    run --separate-stderr env MUTANTS_TREES="$trees" bash "$BATS_FILE_TMPDIR/project/tests/mutants/run.sh" killed
    assert_failure 2
    assert_regex "$stderr" "MUTANTS_TREES must be a number of trees from 1 to 99, not '$trees'"
  done
}
