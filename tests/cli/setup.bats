# The set-up step that every make target runs first: silent when nothing is
# missing, a clear stop when something is and it may not or cannot install,
# and one list of packages, the one the README shows.
load common

setup() {
  # A copy of the step, with a package no machine has added for "run".
  cp -r "$SOURCE_DIR/setup" "$BATS_TEST_TMPDIR/setup"
  step=$BATS_TEST_TMPDIR/setup/setup.sh
  printf '%-18s %-14s %s\n' hand-off-absent hand_off_absent run \
    >>"$BATS_TEST_TMPDIR/setup/packages.txt"
}

@test "with nothing missing it prints nothing and exits 0" {
  # This machine has built the tests, so it has what make test needs.
  run --separate-stderr bash "$SOURCE_DIR/setup/setup.sh" test
  assert_success
  assert_output ''
  assert_equal "$stderr" ''
}

@test "INSTALL=no: it installs nothing and stops, naming program and package" {
  run --separate-stderr env INSTALL=no bash "$step" run
  assert_failure 1
  assert_output ''
  assert_equal "$stderr" "setup: make run needs these, which are missing (INSTALL=no, so nothing is installed):
  hand_off_absent  Debian package: hand-off-absent
setup: install them, then run make run again"
}

@test "INSTALL set to anything but no, as make's own INSTALL may be, still installs" {
  # With no apt-get on PATH the install is refused, so it must get that far.
  run --separate-stderr env INSTALL=/usr/bin/install PATH="$(restricted_path)" bash "$step" run
  assert_failure 1
  assert_regex "$stderr" 'there is no apt-get here'
}

# A PATH with the tools the step itself uses, cmake and g++ but no dpkg,
# apt-get or sudo, as on a system other than Debian.
restricted_path() {
  local bin=$BATS_TEST_TMPDIR/bin tool
  mkdir -p "$bin"
  for tool in bash dirname sed grep cat id env mktemp rm cmake g++; do
    ln -sf "$(command -v "$tool")" "$bin/$tool"
  done
  echo "$bin"
}

@test "without apt-get it installs nothing and stops before building" {
  run --separate-stderr env PATH="$(restricted_path)" bash "$step" run test
  assert_failure 1
  assert_regex "$stderr" 'missing \(there is no apt-get here to install them with\)'
  assert_regex "$stderr" 'hand_off_absent +Debian package: hand-off-absent'
  assert_regex "$stderr" 'spin +Debian package: spin'
  # Libraries cannot be checked without dpkg; CMake looks for them.
  refute_regex "$stderr" 'libgtest-dev'
  # cmake and g++ are on PATH, so they are there, however they got there.
  refute_regex "$stderr" 'Debian package: (cmake|g\+\+)$'
}

@test "a target it does not know is refused" {
  run --separate-stderr bash "$step" nonesuch
  assert_failure 2
  assert_regex "$stderr" "no target 'nonesuch'"
}

@test "the README's table of packages is the list's, target by target" {
  local target expected shown
  for target in run test clang test-platforms lint bench; do
    expected=$(awk -v t="$target" '!/^#/ && NF { for (i = 3; i <= NF; i++) if ($i == t) print $1 }' \
      "$SOURCE_DIR/setup/packages.txt" | sort | tr '\n' ' ')
    shown=$(sed -n "s/^| \`make $target\` | \\(.*\\) |\$/\\1/p" "$SOURCE_DIR/README.md" | tr ' ' '\n' |
      sort | tr '\n' ' ')
    echo "make $target"
    assert_equal "$shown" "$expected"
  done
}
