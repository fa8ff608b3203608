# What a plain `cmake -S . -B build` chooses for the platform it is given: a
# static link only where a whole static program can be linked, Linux with
# glibc and MinGW, and a dynamic one elsewhere; the option overrides either.
# Which static link, for the toolchain it is given. And it is the program
# alone, asking for none of the tests' packages. Only the configure step
# runs, so another system's name, or another compiler's word, is enough.
# Last, the one build here, of one small file: HAND_OFF_WERROR makes the
# project's warnings errors; and every build of the tests' has it on.
# shellcheck source=../lib/bats.bash
source "$BATS_TEST_DIRNAME/../lib/bats.bash"

# configure VARIABLE ARG...: a plain configure into a fresh tree; prints the
# value it chose for VARIABLE in brackets, or "(none)" if it set none. So no
# value reads as a part of another ("-static" of "-static-pie"), nor does
# none read as an empty one.
configure() {
  local variable=$1 tree
  shift
  tree=$(mktemp -d "$BATS_TEST_TMPDIR/tree.XXXXXX")
  "$CMAKE" -S "$SOURCE_DIR" -B "$tree" "$@" >"$tree.log" 2>&1 || { cat "$tree.log"; return 1; }
  grep -q "^$variable:" "$tree/CMakeCache.txt" || { echo '(none)'; return; }
  sed -n "s/^$variable:[A-Z]*=\(.*\)/[\1]/p" "$tree/CMakeCache.txt"
}

# assert_chooses VARIABLE CASE...: each CASE, "ARGUMENTS|VALUE", is a plain
# configure with ARGUMENTS that chooses VALUE for VARIABLE (as configure
# prints it); every case is tried, and each one that fails is named.
assert_chooses() {
  chosen=$1
  shift
  check_each chooses "$@"
}
chooses() { # chooses "ARGUMENTS|VALUE", of the variable $chosen
  local arguments=${1%|*}
  echo "cmake ${arguments:-(no arguments)}"
  # shellcheck disable=SC2086 # the arguments are words
  run configure "$chosen" $arguments
  assert_success
  assert_output "${1##*|}"
}

@test "a plain build links statically on Linux with glibc and on MinGW, dynamically elsewhere" {
  local -a cases=(
    "|[ON]"
    "-DCMAKE_SYSTEM_NAME=Darwin|[OFF]"
    "-DCMAKE_SYSTEM_NAME=FreeBSD|[OFF]"
    "-DHAND_OFF_STATIC=OFF|[OFF]"
    "-DCMAKE_SYSTEM_NAME=Darwin -DHAND_OFF_STATIC=ON|[ON]"
  )
  # MinGW is known by its compiler, which make test-platforms installs.
  if command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
    cases+=("-DCMAKE_TOOLCHAIN_FILE=$SOURCE_DIR/cmake/mingw-w64-x86_64.cmake|[ON]")
  else
    echo "no MinGW-w64 compiler here, so no MinGW case"
  fi
  assert_chooses HAND_OFF_STATIC "${cases[@]}"
}

# A user who builds the program has no GoogleTest or Google Benchmark to
# give it: a plain configure must not look for them, as the tests' and the
# benchmark's would (and does, shown by the second case, so that the first
# cannot pass for want of a package CMake was never asked for).
@test "a plain build needs neither GoogleTest nor Google Benchmark" {
  local without=(-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)
  run configure HAND_OFF_STATIC "${without[@]}"
  assert_success
  run configure HAND_OFF_STATIC "${without[@]}" -DBUILD_TESTING=ON
  assert_failure
  assert_output --partial 'GTest'
}

# gcc_saying DIRECTORY: prints the path of a g++ that says its crtbeginT.o is
# in DIRECTORY under GCC's library directory (found nowhere, if empty) and is
# g++ in all else (stand-ins/g++).
gcc_saying() {
  local compiler=$BATS_TEST_TMPDIR/gcc-${1:-none}/g++ crtbegin=crtbeginT.o
  [ -z "$1" ] || crtbegin=/usr/lib/gcc/x86_64-linux-gnu/$1/crtbeginT.o
  link_stand_in g++ "$compiler"
  echo "$crtbegin" >"${compiler%/*}/crtbegin_path"
  echo "$compiler"
}

# GCC 13's libgcc and newer register a static program's unwind tables at
# start, which a static-pie program does not need (cmake/static_link.cmake).
# Debian 12's toolchain and newer pack a static-pie program's relocations.
@test "a static link is -static-pie with GCC 13's libgcc or newer, where it links, and -static otherwise" {
  local expected gcc_version static_pie="[-static-pie;-Wl,-z,pack-relative-relocs]"
  gcc_version=$(g++ -dumpversion)
  expected='[-static]'
  [ "${gcc_version%%.*}" -lt 13 ] || expected=$static_pie
  local -a cases=(
    "-DCMAKE_CXX_COMPILER=g++|$expected"
    "-DCMAKE_CXX_COMPILER=$(gcc_saying 12)|[-static]"
    "-DCMAKE_CXX_COMPILER=$(gcc_saying 13.2.0)|$static_pie"
    "-DCMAKE_CXX_COMPILER=$(gcc_saying '')|[-static]"
    "-DCMAKE_CXX_COMPILER=$(gcc_saying 14) -DCMAKE_CXX_FLAGS=-fno-pie|[-static]"
    "-DCMAKE_CXX_COMPILER=$(gcc_saying 14) -DHAND_OFF_SANITIZE=address|(none)"
    "-DCMAKE_CXX_COMPILER=$(gcc_saying 14) -DHAND_OFF_STATIC=OFF|(none)"
  )
  assert_chooses HAND_OFF_STATIC_LINK "${cases[@]}"
}

# A project of one file with two warnings (a narrowing, an unused variable),
# built with the project's warnings (cmake/compile_options.cmake): it builds
# with warnings alone, and fails with HAND_OFF_WERROR=ON.
build_warned() { # build_warned ON|OFF
  local project=$BATS_TEST_TMPDIR/warned
  mkdir -p "$project"
  printf 'int narrowed(long value) {\n  int unused = 0;\n  return value;\n}\n' >"$project/warned.cpp"
  printf '%s\n' 'cmake_minimum_required(VERSION 3.25)' 'project(warned CXX)' \
    "include($SOURCE_DIR/cmake/compile_options.cmake)" 'add_library(warned OBJECT warned.cpp)' \
    'target_link_libraries(warned PRIVATE hand_off_warnings)' >"$project/CMakeLists.txt"
  run bash -c '"$1" -S "$2" -B "$2/build-$3" -DCMAKE_CXX_COMPILER="$4" -DHAND_OFF_WERROR="$3" >/dev/null &&
    "$1" --build "$2/build-$3"' build "$CMAKE" "$project" "$1" "$CXX_COMPILER"
}

@test "with HAND_OFF_WERROR=ON a warning fails the build; without, it is a warning" {
  build_warned OFF
  assert_success
  assert_output --regexp 'warned\.cpp:3:[0-9]+: warning: .*conversion'
  assert_output --regexp 'warned\.cpp:2:[0-9]+: warning: .*unused'
  build_warned ON
  assert_failure
  assert_output --regexp 'warned\.cpp:[0-9]+:[0-9]+: error: '
  refute_output --partial 'warning:'
}

# Each build that the tests and make trace make (the Makefile's builds_TARGET
# of test, clang, test-platforms and trace) treats warnings as errors: its
# preset sets HAND_OFF_WERROR on, itself or through one it inherits, as dev's
# says ("warnings as errors") and make help's line for clang.
werror_on() { # werror_on PRESET
  echo "preset $1"
  # shellcheck disable=SC2016 # jq's own variables
  run -0 jq -r --arg name "$1" '
    .configurePresets as $presets
    | def cache($name): first($presets[] | select(.name == $name)) as $p
      | ([$p.inherits // [] | if type == "string" then [.] else . end | reverse[] | cache(.)] | add // {})
        + ($p.cacheVariables // {});
    cache($name).HAND_OFF_WERROR // "(unset)"' "$SOURCE_DIR/CMakePresets.json"
  assert_output ON
}

@test "every build that the tests and make trace make treats warnings as errors" {
  local target builds=()
  for target in test clang test-platforms trace; do
    # shellcheck disable=SC2016 # make's own $(...) and $*
    read -ra target < <(make -s --no-print-directory -C "$SOURCE_DIR" --eval='builds-of-%: ; @echo $(builds_$*)' \
      "builds-of-$target")
    builds+=("${target[@]}")
  done
  [ ${#builds[@]} -ge 8 ] || fail "too few builds read from the Makefile: ${builds[*]}"
  check_each werror_on "${builds[@]}"
}
