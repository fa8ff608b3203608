# The build does not depend on where it was made: two builds with debug
# information, from copies of the sources at two paths, are the same bytes,
# program and manual page alike, the build tree inside the sources or outside
# them. And a plain build, Release, carries no debug information, with either
# compiler.
# Each build is of the program alone, with the compiler of the tree under
# test (CXX_COMPILER).
# shellcheck source=../lib/bats.bash
source "$BATS_TEST_DIRNAME/../lib/bats.bash"

setup_file() {
  export work=$BATS_FILE_TMPDIR
}

# build SOURCES [CMAKE_ARG...]: configures and builds the program in
# SOURCES/build.
build() {
  local sources=$1
  shift
  build_in "$sources" "$sources/build" "$@"
}
# build_in SOURCES TREE [CMAKE_ARG...]: the same, in the build tree TREE.
build_in() {
  local sources=$1 tree=$2
  shift 2
  { "$CMAKE" -S "$sources" -B "$tree" -DCMAKE_CXX_COMPILER="$CXX_COMPILER" "$@" \
    >"$sources.log" 2>&1 && "$CMAKE" --build "$tree" >>"$sources.log" 2>&1; } ||
    { cat "$sources.log"; return 1; }
}

debug_sections() { # debug_sections PROGRAM: how many .debug_* sections it has
  readelf --section-headers --wide "$1" | grep -c ' \.debug_' || true
}

@test "two builds with -g at two paths are the same bytes" {
  local one=$work/one/src two=$work/a-longer-path/sources
  copy_sources "$one"
  copy_sources "$two"
  build "$one" -DCMAKE_BUILD_TYPE=RelWithDebInfo
  build "$two" -DCMAKE_BUILD_TYPE=RelWithDebInfo
  # Debug information is there to carry the paths, so a missing map would show.
  [ "$(debug_sections "$one/build/hand_off")" -gt 0 ] || fail "the build with -g has no debug information"
  cmp "$one/build/hand_off" "$two/build/hand_off"
  cmp "$one/build/man/hand_off.1" "$two/build/man/hand_off.1"
  run grep -c -F -e "$work" "$one/build/hand_off"
  assert_output 0
}

# A plain configure gives Release, the build a user makes.
@test "a plain build carries no debug information" {
  local tree=$work/plain/src
  copy_sources "$tree"
  build "$tree"
  assert_equal "$(debug_sections "$tree/build/hand_off")" 0
  run grep -c -F -e "$tree" -e src/main.cpp "$tree/build/hand_off"
  assert_output 0
}

# Inside the sources or outside them, a build tree gives the same bytes: the
# map of the build tree's path holds wherever it lies, and wins over the
# sources' where it lies inside them.
@test "builds with -g in a tree inside the sources and in one outside them are the same bytes" {
  local inside=$work/inside/src outside=$work/outside/sources tree=$work/elsewhere/a-build-tree
  copy_sources "$inside"
  copy_sources "$outside"
  build "$inside" -DCMAKE_BUILD_TYPE=RelWithDebInfo
  build_in "$outside" "$tree" -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmp "$inside/build/hand_off" "$tree/hand_off"
  run grep -c -F -e "$work" "$tree/hand_off"
  assert_output 0
}
