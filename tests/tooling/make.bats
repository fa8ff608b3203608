# The Makefile's own promises: `make help` names every target, one line
# each, and a plain `make` builds the program and runs it, as `make run`
# does, in the build's own words and none of make's; each target makes the
# builds named for it; make lint checks every file of its kinds; a typo
# points to make help.
# shellcheck source=../lib/bats.bash
source "$BATS_TEST_DIRNAME/../lib/bats.bash"

listed_once() { # listed_once TARGET: make help's output names it on one line
  assert_equal "$(grep -cE "^  $1 +[a-z]" <<<"$output")" 1
}

@test "make help lists every target of the Makefile, once each, in lines of 100 columns at most" {
  run make --no-print-directory -C "$SOURCE_DIR" help
  assert_success
  # shellcheck disable=SC2046 # one target a word
  check_each listed_once $(sed -n 's/^\.PHONY: //p' "$SOURCE_DIR/Makefile")
  refute_output --regexp $'(^|\n)[^\n]{101}'
}

# The build runs a make of its own below this one, which would say
# "Entering directory" and "Leaving directory" around every step. A copy of
# the sources keeps this tree's build/release as it was.
@test "a plain make builds the program and runs it, without make's directory lines; a failed build, not" {
  local sources=$BATS_TEST_TMPDIR/sources count
  count=$(item_count)
  copy_sources "$sources"
  cd "$sources"
  run env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make INSTALL=no
  assert_success
  refute_output --regexp 'make(\[[0-9]+\])?: (Entering|Leaving) directory'
  assert_equal "$(tail -n "$count" <<<"$output")" "$(seq 1 "$count")"
  # A configure or a build that fails stops the target: the program built
  # before never runs.
  local file
  for file in CMakeLists.txt src/main.cpp; do
    echo "broken: $file"
    cp "$file" "$file.good"
    echo 'message(FATAL_ERROR "broken") not C++' >>"$file"
    run env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make INSTALL=no
    assert_failure
    refute_line 1
    mv "$file.good" "$file"
  done
}

# The README's promise for make test: three builds, plain (dev), under
# ThreadSanitizer (tsan) and under AddressSanitizer with UBSan (asan), each
# by its workflow, one after another; each preset's own tests show that it
# is sanitized as its name says.
@test "make test runs the workflows of the three presets the README names, in turn" {
  run make --no-print-directory -n -C "$SOURCE_DIR" test INSTALL=no
  assert_success
  assert_equal "$(sed -n 's|^cmake --workflow --preset \([a-z]*\) .*|\1|p' <<<"$output" | paste -sd ' ')" 'dev tsan asan'
}

# The builds that each target makes, by preset, are named once, in the
# Makefile's builds_TARGET; what the target makes is read from its recipe
# as make runs it (--preset P, --workflow --preset P, build/P) and from each
# script that the recipe runs (--preset P and build/P there), P any preset
# of CMakePresets.json that is not hidden.
builds_made() { # builds_made TARGET: the presets it makes, sorted, on one line
  local recipe presets script
  presets=$(jq -r '.configurePresets[] | select(.hidden != true) | .name' "$SOURCE_DIR/CMakePresets.json")
  recipe=$(make -n --no-print-directory -C "$SOURCE_DIR" "$1" INSTALL=no setup=:)
  {
    grep -oE -- '--preset [a-z0-9-]+|build/[a-z0-9-]+' <<<"$recipe" || true
    grep -oE '(^|[;&| ])bash [a-z/_.-]+\.sh' <<<"$recipe" | sed 's/.*bash //' | while read -r script; do
      grep -oE -- '--preset [a-z0-9-]+|build/[a-z0-9-]+' "$SOURCE_DIR/$script" || true
    done
  } | sed -E 's/^(--preset |build\/)//' | grep -xF -e "$presets" | sort -u | paste -sd ' '
}
builds_named() { # builds_named TARGET: its builds_TARGET, sorted, on one line
  # shellcheck disable=SC2016 # make's own $(...) and $*
  make -s --no-print-directory -C "$SOURCE_DIR" --eval='builds-of-%: ; @echo $(builds_$*)' "builds-of-$1" |
    tr ' ' '\n' | grep -v '^$' | sort | paste -sd ' '
}
made_as_named() { # made_as_named TARGET
  echo "make $1"
  assert_equal "$(builds_made "$1")" "$(builds_named "$1")"
}

@test "each target makes the builds that the Makefile names for it, and no other" {
  # shellcheck disable=SC2046 # one target a word
  check_each made_as_named $(sed -n 's/^\.PHONY: //p' "$SOURCE_DIR/Makefile")
  # The builds are read: the targets that build name some.
  assert_equal "$(builds_made test)" "asan dev tsan"
  [ -n "$(builds_made bench)" ] || fail "no build read for make bench"
}

# scratch_project DIR: what make lint runs on, copied into DIR, a git
# checkout of its own: the Makefile, its scripts, the list of shell files
# and .shellcheckrc. make lint holds DIR's build/.lock, not this tree's,
# which the make test that runs this holds.
scratch_project() {
  mkdir -p "$1"/{src,preload,tests,bench,model}
  cp "$SOURCE_DIR/Makefile" "$SOURCE_DIR/.shellcheckrc" "$1/"
  cp -r "$SOURCE_DIR/tools" "$SOURCE_DIR/setup" "$1/"
  git -C "$1" init -q && git -C "$1" add -A
}

# make lint with clang-tidy, clang-format, cmake and shellcheck stood in for
# (stand-ins/clang-tidy and succeeds): a finding is printed, without
# clang-tidy's counts of warnings, and clang-tidy's status reaches make, and
# the last line gives the verdict.
lint_with_clang_tidy_exiting() { # lint_with_clang_tidy_exiting STATUS
  local bin=$BATS_TEST_TMPDIR/bin project=$BATS_TEST_TMPDIR/project tool
  for tool in cmake clang-format shellcheck; do link_stand_in succeeds "$bin/$tool"; done
  link_stand_in clang-tidy "$bin/clang-tidy"
  [ -d "$project" ] || scratch_project "$project"
  touch "$project/src/main.cpp"
  run env PATH="$bin:$PATH" CLANG_TIDY_STATUS="$1" make --no-print-directory -C "$project" lint setup=@:
}

@test "make lint fails when clang-tidy does, and prints its findings without its counts" {
  lint_with_clang_tidy_exiting 1
  assert_failure
  assert_line 'src/main.cpp:1:1: error: a finding [a-check]'
  refute_line '2 warnings generated.'
  # lint's last line, then make's own of the error (make[N] under another make).
  assert_output --regexp $'(^|\n)lint: FAILED: clang-tidy \\(above\\)\nmake(\[[0-9]+\])?: [^\n]*Error 1$'
  lint_with_clang_tidy_exiting 0
  assert_success
  assert_line --index -1 --regexp '^lint: clean: formatting of 1 C and C\+\+ files, shellcheck of [1-9][0-9]* shell files, clang-tidy of 1 sources$'
}

# make lint's shellcheck, for real, on a scratch project: clean shell
# passes, and one unquoted variable fails it, wherever it is planted: a test
# helper, a stand-in that has no .sh to its name, .ci/run. The other tools
# are stood in.
lint_finds() { # lint_finds "FILE|SHEBANG": an unquoted variable in FILE fails make lint
  local file=${1%|*} shebang=${1#*|} project=$BATS_TEST_TMPDIR/${1//[^a-z]/_}
  local bin=$BATS_TEST_TMPDIR/bin tool
  echo "planted in: $file"
  for tool in cmake clang-format clang-tidy; do link_stand_in succeeds "$bin/$tool"; done
  mkdir -p "$project/$(dirname "$file")"
  # shellcheck disable=SC2016 # the helper's own $1, written as it stands
  printf '%s\n# A helper.\nhelper() { echo "$1"; }\nhelper fine\n' "$shebang" >"$project/$file"
  scratch_project "$project"
  run env PATH="$bin:$PATH" make --no-print-directory -C "$project" lint setup=@:
  assert_success
  # shellcheck disable=SC2016 # the planted fault: $1 unquoted, as it stands
  echo 'helper $1' >>"$project/$file"
  run env PATH="$bin:$PATH" make --no-print-directory -C "$project" lint setup=@:
  assert_failure
  assert_output --partial "In $file line 5:"
  assert_output --partial 'SC2086'
  assert_output --regexp $'(^|\n)lint: FAILED: shellcheck \\(above\\)\nmake(\[[0-9]+\])?: [^\n]*Error 1$'
}

@test "make lint's shellcheck fails on an unquoted variable in any shell file git tracks" {
  check_each lint_finds 'tests/lib/helpers.bash|# shellcheck shell=bash' \
    'tests/tooling/stand-ins/tool|#!/bin/sh' '.ci/run|#!/usr/bin/env bash' 'bench/run.sh|#!/usr/bin/env bash'
}

# make lint's clang-format, stood in for by one that records what it is
# given (stand-ins/clang-format), on a scratch project with the Makefile: it
# is given every C and C++ file that git tracks, of each kind, in each
# folder, a folder new to the tree too, and nothing else.
@test "make lint checks the format of every C and C++ file that git tracks" {
  local project=$BATS_TEST_TMPDIR/project bin=$BATS_TEST_TMPDIR/bin tool file
  local files=(src/main.cpp src/slot.h preload/tracer.c preload/interpose.h tests/cli/helpers/stress.c
    tests/unit/slot_fixture.h bench/print_floor.c model/trace_follow.h tools/new.c tools/new.cpp)
  for tool in cmake shellcheck clang-tidy; do link_stand_in succeeds "$bin/$tool"; done
  link_stand_in clang-format "$bin/clang-format"
  for file in "${files[@]}" src/notes.txt; do
    mkdir -p "$project/$(dirname "$file")"
    echo 'int x;' >"$project/$file"
  done
  scratch_project "$project"
  # Untracked: no file of git's, nothing that make lint checks.
  echo 'int y;' >"$project/src/scratch.cpp"
  run env PATH="$bin:$PATH" STAND_IN_DIR="$BATS_TEST_TMPDIR" make --no-print-directory -C "$project" lint setup=@:
  assert_success
  assert_equal "$(sort "$BATS_TEST_TMPDIR/formatted")" "$(printf '%s\n' "${files[@]}" | sort)"
}

@test "tools/shell_files.sh takes no arguments: one is a misuse, status 2, with its usage" {
  run --separate-stderr bash "$SOURCE_DIR/tools/shell_files.sh" src
  assert_failure 2
  assert_output ''
  assert_regex "$stderr" '^usage: tools/shell_files\.sh   \(no arguments'
}

# A typo gets one line that says where the targets are, and no build.
@test "a target that is not there stops at once, pointing to make help" {
  run --separate-stderr make --no-print-directory -C "$SOURCE_DIR" tset
  assert_failure 2
  assert_output ''
  assert_regex "$stderr" "^Makefile:[0-9]+: \*\*\* no target 'tset' here: make help lists them\.  Stop\.$"
}

# One run at a time in a tree: with build/.lock held by another run (here,
# this test's own open file), make lint there refuses at once, in one line
# of its own before make's, and builds nothing; once the lock is free, it
# runs. The lock is per tree: another tree's does not hold it up.
@test "a make target refuses in one line while another run holds its tree, and runs once it is free" {
  local bin=$BATS_TEST_TMPDIR/bin project=$BATS_TEST_TMPDIR/project other=$BATS_TEST_TMPDIR/other tool lock
  for tool in cmake clang-format shellcheck clang-tidy; do link_stand_in succeeds "$bin/$tool"; done
  scratch_project "$project"
  scratch_project "$other"
  mkdir -p "$project/build"
  exec {lock}>"$project/build/.lock"
  flock --nonblock "$lock"
  run --separate-stderr env PATH="$bin:$PATH" make --no-print-directory -C "$project" lint setup=:
  assert_failure
  assert_output ''
  assert_regex "$stderr" $'^make lint: another make is at work in this tree \\(build/\\.lock\\); try again once it ends\nmake(\\[[0-9]+\\])?: [^\n]*Error 1$'
  run env PATH="$bin:$PATH" make --no-print-directory -C "$other" lint setup=:
  assert_success
  exec {lock}>&-
  run env PATH="$bin:$PATH" make --no-print-directory -C "$project" lint setup=:
  assert_success
  assert_line --index -1 --regexp '^lint: clean: '
}
