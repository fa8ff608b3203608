# The set-up step that every make target runs first: silent when nothing is
# missing, a clear stop when something is and it may not or cannot install,
# and one list of packages, the one the README shows.
load ../cli/common

setup() {
  # The step with a list of its own: for "run", a package every Debian has;
  # for "test", that one, a program and a library that no machine has.
  cp -r "$SOURCE_DIR/setup" "$BATS_TEST_TMPDIR/setup"
  step=$BATS_TEST_TMPDIR/setup/setup.sh
  cat >"$BATS_TEST_TMPDIR/setup/packages.txt" <<'LIST'
# package           program           needed by
bash                bash              run test
hand-off-absent     hand_off_absent   test
libhand-off-absent  -                 test
LIST
}

# A PATH with the tools the step itself uses but no dpkg, apt-get or sudo, as
# on a system other than Debian.
restricted_path() {
  local bin=$BATS_TEST_TMPDIR/bin tool
  mkdir -p "$bin"
  for tool in bash dirname sed grep cat id env mktemp rm; do
    ln -sf "$(command -v "$tool")" "$bin/$tool"
  done
  echo "$bin"
}

@test "with nothing missing it prints nothing and exits 0" {
  run --separate-stderr bash "$step" run
  assert_success
  assert_output ''
  assert_equal "$stderr" ''
}

@test "INSTALL=no: it installs nothing and stops, naming programs and packages" {
  run --separate-stderr env INSTALL=no bash "$step" test
  assert_failure 1
  assert_output ''
  assert_equal "$stderr" "setup: make test needs these, which are missing (INSTALL=no, so nothing is installed):
  hand_off_absent  Debian package: hand-off-absent
  (a library)      Debian package: libhand-off-absent
setup: install them, then run make test again"
}

@test "INSTALL set to anything but no, as make's own INSTALL may be, still installs" {
  # With no apt-get on PATH the install is refused, so it must get that far.
  run --separate-stderr env INSTALL=/usr/bin/install PATH="$(restricted_path)" bash "$step" test
  assert_failure 1
  assert_regex "$stderr" 'there is no apt-get here'
}

# bash is on PATH, so it is there, however it got there; a library cannot be
# checked without dpkg, so the build is left to find it.
@test "without apt-get it installs nothing and stops, naming the programs it lacks" {
  run --separate-stderr env PATH="$(restricted_path)" bash "$step" test
  assert_failure 1
  assert_output ''
  assert_equal "$stderr" "setup: make test needs these, which are missing (there is no apt-get here to install them with):
  hand_off_absent  Debian package: hand-off-absent
setup: install them, then run make test again"
}

@test "without apt-get, with every program there, it lets the build go on" {
  run --separate-stderr env PATH="$(restricted_path)" bash "$step" run
  assert_success
  assert_equal "$stderr" ''
}

@test "a target it does not know is refused" {
  run --separate-stderr bash "$step" nonesuch
  assert_failure 2
  assert_regex "$stderr" "no target 'nonesuch'"
}

@test "the README's table of packages is the list's, target by target" {
  local target expected shown
  for target in run test clang test-platforms lint bench trace; do
    expected=$(awk -v t="$target" '!/^#/ && NF { for (i = 3; i <= NF; i++) if ($i == t) print $1 }' \
      "$SOURCE_DIR/setup/packages.txt" | sort | tr '\n' ' ')
    shown=$(sed -n "s/^| \`make $target\` | \\(.*\\) |\$/\\1/p" "$SOURCE_DIR/README.md" | tr ' ' '\n' |
      sort | tr '\n' ' ')
    echo "make $target"
    assert_equal "$shown" "$expected"
  done
}
