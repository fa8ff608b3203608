# What a plain `cmake -S . -B build` chooses for the platform it is given: a
# static link only where a whole static program can be linked, Linux with
# glibc and MinGW, and a dynamic one elsewhere; the option overrides either.
# Only the configure step runs, so another system's name is enough.
load ../cli/common

# configure ARG...: a plain configure into a fresh tree; prints the chosen
# HAND_OFF_STATIC.
configure() {
  local tree
  tree=$(mktemp -d "$BATS_TEST_TMPDIR/tree.XXXXXX")
  cmake -S "$SOURCE_DIR" -B "$tree" "$@" >"$tree.log" 2>&1 || { cat "$tree.log"; return 1; }
  sed -n 's/^HAND_OFF_STATIC:BOOL=//p' "$tree/CMakeCache.txt"
}

@test "a plain build links statically on Linux with glibc and on MinGW, dynamically elsewhere" {
  local case arguments expected
  local -a cases=(
    "|ON"
    "-DCMAKE_SYSTEM_NAME=Darwin|OFF"
    "-DCMAKE_SYSTEM_NAME=FreeBSD|OFF"
    "-DHAND_OFF_STATIC=OFF|OFF"
    "-DCMAKE_SYSTEM_NAME=Darwin -DHAND_OFF_STATIC=ON|ON"
  )
  # MinGW is known by its compiler, which make test-platforms installs.
  if command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
    cases+=("-DCMAKE_TOOLCHAIN_FILE=$SOURCE_DIR/cmake/mingw-w64-x86_64.cmake|ON")
  else
    echo "no MinGW-w64 compiler here, so no MinGW case"
  fi
  for case in "${cases[@]}"; do
    arguments=${case%|*} expected=${case##*|}
    echo "cmake ${arguments:-(no arguments)}"
    # shellcheck disable=SC2086 # the arguments are words
    run configure $arguments
    assert_success
    assert_output "$expected"
  done
}

@test "a plain build is the program alone: no test, no benchmark" {
  local tree=$BATS_TEST_TMPDIR/plain
  cmake -S "$SOURCE_DIR" -B "$tree" >/dev/null
  run sed -n 's/^\(BUILD_TESTING\|HAND_OFF_BENCH\|CMAKE_BUILD_TYPE\):[A-Z]*=//p' "$tree/CMakeCache.txt"
  assert_output $'OFF\nRelease\nOFF'
}
