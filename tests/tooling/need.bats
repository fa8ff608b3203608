# setup/need.sh, which a script asks before it runs programs of other
# packages: silent when each is on PATH, one line naming the Debian package
# of each one missing, read from setup/packages.txt's program column; a
# program the list lacks is refused, so that the list stays whole. And that
# column's rows of several programs, as setup.sh reads them without dpkg.
# shellcheck source=../lib/bats.bash
source "$BATS_TEST_DIRNAME/../lib/bats.bash"

setup() {
  # The scripts with a list of their own, and stand-ins first on a PATH
  # that has little else: hand_off_tool, and one of hand-off-pair's two.
  cp -r "$SOURCE_DIR/setup" "$SOURCE_DIR/tools" "$BATS_TEST_TMPDIR/"
  need=$BATS_TEST_TMPDIR/setup/need.sh
  cat >"$BATS_TEST_TMPDIR/setup/packages.txt" <<'LIST'
# package        program                     needed by
hand-off-tool    hand_off_tool               test
hand-off-pair    hand_off_one,hand_off_two   test
hand-off-gone    hand_off_gone               test
libhand-off      -                           test
LIST
  bin=$BATS_TEST_TMPDIR/bin
  link_stand_in succeeds "$bin/hand_off_tool"
  link_stand_in succeeds "$bin/hand_off_one"
  ln -s "$(command -v bash)" "$bin/bash"
  ln -s "$(command -v dirname)" "$bin/dirname"
}

asked() { # asked "PROGRAM...|STATUS|LINE;LINE...": need.sh's answer
  local programs=${1%%|*} rest=${1#*|}
  # shellcheck disable=SC2086 # the programs are words
  run --separate-stderr env PATH="$bin" bash "$need" $programs
  assert_equal "$status" "${rest%%|*}"
  assert_output ''
  assert_equal "$stderr" "$(tr ';' '\n' <<<"${rest#*|}")"
}

@test "each program there: silent; each missing: its package named, in the order asked, status 1" {
  check_each asked 'hand_off_tool|0|' 'hand_off_tool hand_off_one|0|' \
    'hand_off_two|1|hand_off_two is not installed (Debian package: hand-off-pair)' \
    'hand_off_gone hand_off_tool hand_off_two|1|hand_off_gone is not installed (Debian package: hand-off-gone);hand_off_two is not installed (Debian package: hand-off-pair)'
}

refused() { # refused "PROGRAM...": need.sh stops with its usage, looking for none
  # shellcheck disable=SC2086 # the programs are words
  run --separate-stderr env PATH="$bin" bash "$need" $1
  assert_failure 2
  assert_regex "$stderr" '^usage: setup/need\.sh PROGRAM\.\.\.'
  refute_regex "$stderr" 'is not installed'
}

@test "a program the list does not name, the library mark, or none at all: status 2, nothing looked for" {
  check_each refused '' 'hand_off_none' 'hand_off_gone hand_off_none' '-' 'libhand-off' 'hand_off_one,hand_off_two'
  run --separate-stderr bash "$need" hand_off_tool ''
  assert_failure 2
  assert_regex "$stderr" "no program '' in "
}

# Every call in the tree, in its one form (`need.sh" PROGRAM... ||`), on the
# tree's own list: a program misspelt there, or missing from the list, would
# only show where that script runs (make bench, a stress mode at last).
@test "every program that the tree's scripts ask for is in setup/packages.txt" {
  local programs
  programs=$(grep -rhoE --exclude-dir=build --exclude-dir=.git --exclude=need.bats \
    'need\.sh"? [a-z][-a-z0-9+._ ]*\|\|' "$SOURCE_DIR" |
    sed -E 's/^need\.sh"? //; s/\|\|$//' | tr ' ' '\n' | grep -v '^$' | sort -u)
  # The ones the scripts are known to ask for, at least: the pattern still matches.
  assert_regex "$(tr '\n' ' ' <<<"$programs")" '(^| )spin .*stress-ng '
  # shellcheck disable=SC2086 # the programs are words
  run --separate-stderr env PATH=/nonexistent "$BASH" "$SOURCE_DIR/setup/need.sh" $programs
  assert_failure 1
  refute_regex "$stderr" 'usage'
}

# Without dpkg, a package is there when all its programs are: hand-off-pair
# lacks hand_off_two, so it is listed with both its programs.
@test "without dpkg, setup.sh counts a package of several programs there only when each is on PATH" {
  run --separate-stderr env PATH="$bin" bash "$BATS_TEST_TMPDIR/setup/setup.sh" test
  assert_failure 1
  assert_equal "$stderr" "setup: make test needs these, which are missing (there is no apt-get here to install them with):
  hand_off_one, hand_off_two Debian package: hand-off-pair
  hand_off_gone    Debian package: hand-off-gone
setup: install them, then run make test again"
  cp "$bin/hand_off_tool" "$bin/hand_off_two"
  cp "$bin/hand_off_tool" "$bin/hand_off_gone"
  run --separate-stderr env PATH="$bin" bash "$BATS_TEST_TMPDIR/setup/setup.sh" test
  assert_success
  assert_equal "$stderr" ''
}

# A script that a make target runs finds what it asks for on a fresh
# machine only where the rows of those programs name that target: each call
# in the tree, against the targets that run its folder's scripts, read from
# the Makefile's recipes (bash FOLDER/SCRIPT, and tests/ for a recipe that
# runs a workflow, whose tests CTest runs; model/ beside tests/, whose tests
# CTest runs too; setup/ and tools/ for every target, whose set-up
# step runs first). A script that a recipe names is held to the targets
# that name it, not to its folder's.
@test "each program that a script asks for is in the row of every target that runs the script" {
  local target targets recipe folders calls file asked program package rows wrong=()
  declare -A runs=() named=()
  read -ra targets < <(sed -n 's/^\.PHONY: //p' "$SOURCE_DIR/Makefile")
  for target in "${targets[@]}"; do
    recipe=$(make -n --no-print-directory -C "$SOURCE_DIR" "$target" INSTALL=no setup=: 2>/dev/null) || continue
    grep -qx ": $target" <<<"$recipe" || continue
    folders=$( {
      grep -oE '(^|[;&| ])bash [a-z]+/' <<<"$recipe" | sed -E 's/.*bash //; s|/$||'
      echo setup tools
      # A workflow's tests are CTest's, which runs the scripts of tests/.
      ! grep -q -- '--workflow' <<<"$recipe" || echo tests
    } |
      sed 's/^tests$/tests model/' | tr ' ' '\n' | sort -u)
    for file in $folders; do runs[$file]+="$target "; done
    while read -r file; do
      [ -z "$file" ] || named[$file]+="$target "
    done < <(grep -oE '(^|[;&| ])bash [a-z/_.-]+\.sh' <<<"$recipe" | sed 's/.*bash //')
  done
  [ -n "${named[tools/lint.sh]:-}" ] || fail "the scripts that recipes name were not read: ${!named[*]}"
  [[ ${runs[tests]:-} == *"test "* && ${runs[bench]:-} == *bench* ]] || fail "the recipes were not read: ${runs[*]}"
  calls=$(cd "$SOURCE_DIR" && grep -rnoE --exclude-dir=build --exclude-dir=.git --exclude=need.bats \
    'need\.sh"? [a-z][-a-z0-9+._ ]*\|\|' .)
  [ -n "$calls" ] || fail "no calls of need.sh found"
  while IFS= read -r call; do
    file=${call#./} file=${file%%:*} asked=${call#*need.sh} asked=${asked#\"} asked=${asked%||}
    for program in $asked; do
      rows=$(awk -v p="$program" '$1 !~ /^#/ && NF >= 3 { n = split($2, names, ","); for (i = 1; i <= n; i++)
        if (names[i] == p) { $2 = ""; print } }' "$SOURCE_DIR/setup/packages.txt")
      package=${rows%% *}
      for target in ${named[$file]:-${runs[${file%%/*}]:-}}; do
        [[ " $rows " == *" $target "* ]] ||
          wrong+=("$file asks for $program, which make $target runs, but the row of ${package:-no package} does not name $target")
      done
    done
  done <<<"$calls"
  [ ${#wrong[@]} -eq 0 ] || fail "$(printf '%s\n' "${wrong[@]}" | sort -u)"
}

# make mutants runs make test's tests (those of dev) on each fault and on the
# code as it is, so that on a machine where only make mutants has installed
# anything, a test that needs a package make test installs fails the
# unchanged code: each row that names test names mutants too.
@test "every package that make test installs, make mutants installs too" {
  local rows
  # Each row that names test: its package, then 1 if it names mutants, or 0.
  rows=$(awk '$1 !~ /^#/ && NF >= 3 { test = 0; mutants = 0
      for (i = 3; i <= NF; i++) { if ($i == "test") test = 1; if ($i == "mutants") mutants = 1 }
      if (test) print $1, mutants }' "$SOURCE_DIR/setup/packages.txt")
  [ -n "$rows" ] || fail "no row of setup/packages.txt names test"
  assert_equal "$(sed -n 's/ 0$//p' <<<"$rows")" ''
}
