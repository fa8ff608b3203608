# `cmake --install` puts the program in bin/ and its manual page in
# share/man/man1/ of the prefix: the installed program runs as built, the
# page renders without a warning, and man finds it there.
# It installs the dev tree: build it first (cmake --preset dev && cmake --build --preset dev).
# shellcheck source=../lib/bats.bash
source "$BATS_TEST_DIRNAME/../lib/bats.bash"

setup_file() {
  [ -x "$BUILD_DIR/hand_off" ] || {
    echo "install.bats installs $BUILD_DIR, which has no hand_off: build the dev tree first" \
      "(cmake --preset dev && cmake --build --preset dev), or set BUILD_DIR to a built tree" >&2
    return 1
  }
  export prefix=$BATS_FILE_TMPDIR/prefix
  "$CMAKE" --install "$BUILD_DIR" --prefix "$prefix" >"$BATS_FILE_TMPDIR/install.log"
}

@test "the installed program writes its lines" {
  local stdout=$BATS_TEST_TMPDIR/stdout count
  count=$(item_count)
  run_bounded "$stdout" "$prefix/bin/hand_off"
  assert_success
  seq 1 "$count" | cmp -s - "$stdout" ||
    fail "stdout is not the lines 1 to $count but: $(od -An -c "$stdout" | head -n 4)"
  assert_equal "$stderr" ''
}

@test "the manual page renders without a warning" {
  page=$prefix/share/man/man1/hand_off.1
  assert_file_exists "$page"
  run --separate-stderr groff -man -Tutf8 -ww -z "$page"
  assert_success
  assert_equal "$stderr" ''
}

# Where man looks, as the README tells a user who installs under a prefix of
# their own: a MANPATH that puts the prefix's share/man before the system's,
# or, with no MANPATH, the prefix's bin on PATH.
man_finds_it() { # man_finds_it VAR=VALUE: man finds the page with that set
  echo "with $1"
  run --separate-stderr env -u MANPATH "$1" man -w hand_off
  assert_success
  assert_output "$prefix/share/man/man1/hand_off.1"
}

@test "man finds the installed page through MANPATH, or through PATH" {
  check_each man_finds_it "MANPATH=$prefix/share/man:" "PATH=$prefix/bin:$PATH"
}
