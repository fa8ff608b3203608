# A distributor's build: linked dynamically (-DHAND_OFF_STATIC=OFF), with the
# compiler and linker flags Debian's packaging takes from dpkg-buildflags, all
# of its hardening turned on. Only a plain configure of the program alone
# sees those flags as a distributor's tools give them, so this test makes its
# own trees: the hardened one, one with Debian's default flags, and the
# static default for contrast. The hardened program must be what the flags
# promise, and must pass the black-box output test.
# shellcheck source=../lib/bats.bash
source "$BATS_TEST_DIRNAME/../lib/bats.bash"

# flags OPTIONS VARIABLE: what dpkg-buildflags gives for VARIABLE under
# DEB_BUILD_MAINT_OPTIONS=OPTIONS, and nothing from the caller's DEB_*.
flags() {
  (cd "$SOURCE_DIR" && env -i PATH="$PATH" DEB_BUILD_MAINT_OPTIONS="$1" dpkg-buildflags --get "$2")
}

# build NAME [OPTIONS]: a plain configure and build of the program into a
# tree of its own, with the flags for OPTIONS (Debian's defaults if empty)
# and -DHAND_OFF_STATIC=OFF, or, for NAME static, with neither.
build() {
  local tree=$BATS_FILE_TMPDIR/$1 cppflags
  local -a environment=(env -i PATH="$PATH") arguments=()
  if [ "$1" != static ]; then
    # CMake does not read CPPFLAGS: they go in front of the compiler's flags.
    cppflags=$(flags "${2:-}" CPPFLAGS)
    environment+=(CFLAGS="$cppflags $(flags "${2:-}" CFLAGS)"
      CXXFLAGS="$cppflags $(flags "${2:-}" CXXFLAGS)" LDFLAGS="$(flags "${2:-}" LDFLAGS)")
    arguments=(-DHAND_OFF_STATIC=OFF)
  fi
  { "${environment[@]}" "$CMAKE" -S "$SOURCE_DIR" -B "$tree" "${arguments[@]}" &&
    "${environment[@]}" "$CMAKE" --build "$tree" --parallel 4; } >"$tree.log" 2>&1 ||
    { cat "$tree.log" >&2; return 1; }
}

setup_file() {
  bash "$SOURCE_DIR/setup/need.sh" dpkg-buildflags readelf || return 1
  build hardened hardening=+all
  build debian-default
  build static
}

# hardening FILE: which of these FILE has, one a line: dynamic (it names an
# interpreter), shared (it needs a shared library), pie (its type is DYN),
# relro (a GNU_RELRO segment), bind_now (every symbol bound at start), canary
# (it calls the stack protector's failure handler from the C library).
hardening() {
  local headers dynamic symbols
  headers=$(readelf -hlW "$1")
  dynamic=$(readelf -dW "$1")
  symbols=$(readelf --dyn-syms -W "$1")
  if [[ $headers == *"Requesting program interpreter"* ]]; then echo dynamic; fi
  if [[ $dynamic == *"(NEEDED)"* ]]; then echo shared; fi
  if [[ $headers =~ Type:\ +DYN ]]; then echo pie; fi
  if [[ $headers == *GNU_RELRO* ]]; then echo relro; fi
  if [[ $dynamic =~ \(FLAGS\)\ +BIND_NOW|\(FLAGS_1\)\ +Flags:.*\ NOW ]]; then echo bind_now; fi
  if [[ $symbols == *__stack_chk_fail* ]]; then echo canary; fi
}

hardened_as() { # hardened_as "TREE|HARDENING...": the tree's program has just that
  local tree=${1%|*} expected=${1#*|}
  echo "$tree: $(grep -h '^CMAKE_\(CXX_FLAGS\|EXE_LINKER_FLAGS\):' "$BATS_FILE_TMPDIR/$tree/CMakeCache.txt")"
  run hardening "$BATS_FILE_TMPDIR/$tree/hand_off"
  assert_success
  assert_output "$(tr ' ' '\n' <<<"$expected")"
}

# The static build needs neither the dynamic loader nor a shared library,
# whichever static link its toolchain gets (tooling.configure): a static-pie
# one is also of type DYN.
@test "each build is as hardened as its flags say, and no more" {
  local static=relro
  if grep -q '^HAND_OFF_STATIC_LINK:INTERNAL=-static-pie' "$BATS_FILE_TMPDIR/static/CMakeCache.txt"; then
    static="pie relro"
  fi
  check_each hardened_as "hardened|dynamic shared pie relro bind_now canary" \
    "debian-default|dynamic shared pie relro canary" "static|$static"
}

@test "the hardened build passes the black-box output test" {
  run env HAND_OFF="$BATS_FILE_TMPDIR/hardened/hand_off" bats --tap "$SOURCE_DIR/tests/cli/output.bats"
  assert_success
  assert_line --regexp '^1\.\.[1-9][0-9]*$'
  refute_line --regexp '^not ok'
}
