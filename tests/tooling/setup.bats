# The set-up step that every make target runs first, in what it decides for
# itself: which packages a target needs, what INSTALL=no says, when the
# package lists are fetched, that a package that cannot be had stops the
# target in one line, and that a cmake too old for the presets stops it.
# apt-get, dpkg-query, sudo and id are stand-ins (stand-ins/), first on a PATH
# of the test's own: no case installs anything or touches this machine's apt.
# shellcheck source=../lib/bats.bash
source "$BATS_TEST_DIRNAME/../lib/bats.bash"

setup() {
  unset INSTALL
  export STAND_IN_DIR=$BATS_TEST_TMPDIR
  cp -r "$SOURCE_DIR/setup" "$BATS_TEST_TMPDIR/"
  cp "$SOURCE_DIR/CMakePresets.json" "$BATS_TEST_TMPDIR/"
  step=$BATS_TEST_TMPDIR/setup/setup.sh calls=$BATS_TEST_TMPDIR/calls
  # The tools the step and the stand-ins use, and no cmake; not root.
  bin=$BATS_TEST_TMPDIR/bin
  local tool
  mkdir "$bin"
  for tool in bash dirname sed fold tr sort grep cp env; do ln -s "$(command -v "$tool")" "$bin/$tool"; done
  for tool in apt-get dpkg-query sudo; do link_stand_in "$tool" "$bin/$tool"; done
  link_stand_in id-not-root "$bin/id"
  : >"$BATS_TEST_TMPDIR/lists"
  : >"$BATS_TEST_TMPDIR/archive"
}

# For "run", a package every system has; for "test", that one, and a program
# and a library that no machine has.
small_list() {
  cat >"$BATS_TEST_TMPDIR/setup/packages.txt" <<'LIST'
# package           program           needed by
bash                bash              run test
hand-off-absent     hand_off_absent   test
libhand-off-absent  -                 test
LIST
}
# step TARGET...: the step as make runs it, with the PATH above; the caller's
# settings (INSTALL=no step test) pass on.
step() { run --separate-stderr env PATH="$bin" bash "$step" "$@"; }

@test "each target gets the rows of packages.txt that name it, as a whole word, each once" {
  local list=$SOURCE_DIR/setup/packages.txt targets target expected
  targets=$(awk '!/^#/ && NF >= 3 { for (i = 3; i <= NF; i++) print $i }' "$list" | sort -u | tr '\n' ' ')
  # make test's name begins make test-platforms': their rows differ.
  assert_regex " $targets" ' test test-platforms '
  # Nothing of them is on PATH or known to dpkg: INSTALL=no lists them all.
  for target in $targets "test lint"; do
    echo "make $target"
    expected=$(awk -v t=" $target " '!/^#/ && NF >= 3 {
      for (i = 3; i <= NF; i++) if (index(t, " " $i " ")) { print $1; next } }' "$list")
    # shellcheck disable=SC2086 # the targets are words
    INSTALL=no step $target
    assert_failure 1
    assert_equal "$(sed -n 's/.* Debian package: //p' <<<"$stderr")" "$expected"
    # And what it installs, with the package lists holding them all.
    rm -f "$calls"
    echo "$expected" >"$BATS_TEST_TMPDIR/lists"
    # shellcheck disable=SC2086
    step $target
    assert_success
    assert_equal "$(sed -n 's/^sudo install //p' "$calls")" "$(tr '\n' ' ' <<<"$expected" | sed 's/ $//')"
    # Its lines fit in 100 columns, the long one that says what it installs folded.
    refute_regex "$stderr" $'(^|\n)[^\n]{101}'
  done
  rm -f "$calls"
  for target in tes test-platform nonesuch; do
    step "$target"
    assert_failure 2
    assert_regex "$stderr" "^setup: no target '$target' in"
  done
  step
  assert_failure 2
  assert_regex "$stderr" '^usage: setup/setup.sh TARGET\.\.\.'
  assert_file_not_exists "$calls"
}

@test "INSTALL=no: what is missing is listed, with its package and what to do; nothing is installed" {
  small_list
  local missing="setup: make test needs these, which are missing (INSTALL=no, so nothing is installed):"
  local advice="setup: install them, or run make test without INSTALL=no, which installs them"
  local target dpkg_status program expected_status listed expected
  # target | what dpkg has | a program on PATH (- for none) | status | what is listed
  while IFS='|' read -r target dpkg_status program expected_status listed; do
    echo "row: $target|$dpkg_status|$program"
    rm -f "$BATS_TEST_TMPDIR/dpkg_status"
    [ -z "$dpkg_status" ] || echo "$dpkg_status" >"$BATS_TEST_TMPDIR/dpkg_status"
    [ "$program" = - ] || link_stand_in succeeds "$bin/$program"
    INSTALL=no step "$target"
    assert_equal "$status" "$expected_status"
    assert_output ''
    expected=""
    [ -z "$listed" ] || expected="$missing"$'\n'"$(tr ';' '\n' <<<"$listed")"$'\n'"$advice"
    assert_equal "$stderr" "$expected"
    assert_file_not_exists "$calls"
  done <<'ROWS'
run||-|0|
test||-|1|  hand_off_absent  Debian package: hand-off-absent;  (a library)      Debian package: libhand-off-absent
test|libhand-off-absent installed|-|1|  hand_off_absent  Debian package: hand-off-absent
test|libhand-off-absent config-files|hand_off_absent|1|  (a library)      Debian package: libhand-off-absent
test|libhand-off-absent installed|hand_off_absent|0|
ROWS
}

@test "it says what it installs, then installs it; a package the lists lack, after one update; one that cannot be had stops it in one line" {
  small_list
  local installing="setup: installing for make test: hand-off-absent libhand-off-absent"
  local stops="setup: they could not be installed (why, above), so make test stops here"
  local user install lists archive expected_status expected_calls stopped
  # id | INSTALL | what the package lists hold | and after an update | status
  # | apt-get's calls, without the packages (which each names) | stopped
  while IFS='|' read -r user install lists archive expected_status expected_calls stopped; do
    echo "row: $user|$install|$lists|$archive"
    rm -f "$calls"
    link_stand_in "$user" "$bin/id"
    tr ' ' '\n' <<<"$lists" >"$BATS_TEST_TMPDIR/lists"
    tr ' ' '\n' <<<"$archive" >"$BATS_TEST_TMPDIR/archive"
    INSTALL=$install step test
    assert_equal "$status" "$expected_status"
    assert_equal "$(sed 's/ *$//; s/ hand-off-absent libhand-off-absent$//' "$calls" | tr '\n' ';')" "$expected_calls"
    # The step's own line before apt-get; and when a package cannot be had,
    # apt's message, then one line.
    if [ -z "$stopped" ]; then
      assert_equal "$stderr" "$installing"
    else
      assert_equal "$stderr" "$installing
E: Unable to locate package hand-off-absent
$stops"
    fi
  done <<'ROWS'
id-not-root||hand-off-absent libhand-off-absent||0|install -s;sudo install;|
id-not-root|/usr/bin/install|hand-off-absent libhand-off-absent||0|install -s;sudo install;|
id-root||hand-off-absent libhand-off-absent||0|install -s;install;|
id-not-root||libhand-off-absent|hand-off-absent libhand-off-absent|0|install -s;sudo update;sudo install;|
id-not-root|||hand-off-absent libhand-off-absent|0|install -s;sudo update;sudo install;|
id-not-root||libhand-off-absent|libhand-off-absent|1|install -s;sudo update;sudo install;|stopped
ROWS
}

# cmake_says PATH VERSION: a cmake at PATH that says it is VERSION.
cmake_says() {
  link_stand_in cmake-version "$1"
  echo "$2" >"$STAND_IN_DIR/cmake_version"
}
too_old() { # too_old VERSION TARGET: the step's three lines for a cmake too old
  echo "setup: CMake 3.25 or newer is needed, and the cmake first on PATH is $1:
setup:   $bin/cmake
setup: put a newer cmake first on PATH, then run make $2 again"
}

@test "a cmake older than the presets take stops it in three lines, before anything is installed" {
  small_list
  printf '%s\n' hand-off-absent libhand-off-absent >"$BATS_TEST_TMPDIR/lists"
  local version expected_status
  while read -r version expected_status; do
    echo "cmake $version"
    rm -f "$calls"
    cmake_says "$bin/cmake" "$version"
    step test
    assert_equal "$status" "$expected_status"
    if [ "$expected_status" -eq 0 ]; then
      assert_equal "$stderr" "setup: installing for make test: hand-off-absent libhand-off-absent"
    else
      assert_equal "$stderr" "$(too_old "$version" test)"
      assert_file_not_exists "$calls"
    fi
  done <<'ROWS'
3.22.1 1
3.24.4 1
3.3.2 1
3.25.0 0
3.31.6 0
4.0.2 0
ROWS
  # With nothing to install, too.
  cmake_says "$bin/cmake" 3.22.1
  step run
  assert_failure 1
  assert_equal "$stderr" "$(too_old 3.22.1 run)"
}

@test "a cmake that the step installs is checked once it is there, as Ubuntu 22.04's 3.22 would be" {
  small_list
  printf '%s\n' hand-off-absent libhand-off-absent >"$BATS_TEST_TMPDIR/lists"
  # What the install puts beside apt-get, on PATH.
  cmake_says "$STAND_IN_DIR/packages/cmake" 3.22.1
  step test
  assert_failure 1
  assert_equal "$stderr" "setup: installing for make test: hand-off-absent libhand-off-absent
$(too_old 3.22.1 test)"
}

# One that says no version, or fails when asked, is left to the build to
# judge, which names what is wrong with it.
@test "a cmake that does not say its version, or fails when asked, lets the step go on" {
  small_list
  local stand_in
  for stand_in in succeeds fails; do
    echo "cmake: stand-in $stand_in"
    link_stand_in "$stand_in" "$bin/cmake"
    step run
    assert_success
    assert_equal "$stderr" ''
  done
}
