# What a plain `cmake -S . -B build` chooses for the platform it is given: a
# static link only where a whole static program can be linked, Linux with
# glibc and MinGW, and a dynamic one elsewhere; the option overrides either.
# And it is the program alone, asking for none of the tests' packages. Only
# the configure step runs, so another system's name is enough.
load ../cli/common

# configure ARG...: a plain configure into a fresh tree; prints the chosen
# HAND_OFF_STATIC.
configure() {
  local tree
  tree=$(mktemp -d "$BATS_TEST_TMPDIR/tree.XXXXXX")
  "$CMAKE" -S "$SOURCE_DIR" -B "$tree" "$@" >"$tree.log" 2>&1 || { cat "$tree.log"; return 1; }
  sed -n 's/^HAND_OFF_STATIC:BOOL=//p' "$tree/CMakeCache.txt"
}

links() { # links "ARGUMENTS|HAND_OFF_STATIC": a configure with them chooses that
  local arguments=${1%|*} expected=${1##*|}
  echo "cmake ${arguments:-(no arguments)}"
  # shellcheck disable=SC2086 # the arguments are words
  run configure $arguments
  assert_success
  assert_output "$expected"
}

@test "a plain build links statically on Linux with glibc and on MinGW, dynamically elsewhere" {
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
  check_each links "${cases[@]}"
}

# A user who builds the program has no GoogleTest or Google Benchmark to
# give it: a plain configure must not look for them, as the tests' and the
# benchmark's would (and does, shown by the second case, so that the first
# cannot pass for want of a package CMake was never asked for).
@test "a plain build needs neither GoogleTest nor Google Benchmark" {
  local without=(-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)
  run configure "${without[@]}"
  assert_success
  run configure "${without[@]}" -DBUILD_TESTING=ON
  assert_failure
  assert_output --partial 'GTest'
}
