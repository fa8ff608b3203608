# Strict warnings for the project's own targets: link hand_off_warnings.
add_library(hand_off_warnings INTERFACE)
if(MSVC)
  target_compile_options(hand_off_warnings INTERFACE /W4 /permissive-
    $<$<BOOL:${HAND_OFF_WERROR}>:/WX>)
else()
  target_compile_options(hand_off_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow
    -Wold-style-cast -Wcast-align -Wnon-virtual-dtor -Woverloaded-virtual
    -Wnull-dereference -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough
    $<$<BOOL:${HAND_OFF_WERROR}>:-Werror>)
endif()

# Sanitizers apply to everything built here, so that reports carry whole
# stacks; the options that make those reports useful live in the presets.
if(HAND_OFF_SANITIZE AND MSVC)
  message(FATAL_ERROR "HAND_OFF_SANITIZE takes GCC's and clang's sanitizers, not MSVC's")
elseif(HAND_OFF_SANITIZE)
  add_compile_options(-fsanitize=${HAND_OFF_SANITIZE} -fno-sanitize-recover=all
                      -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${HAND_OFF_SANITIZE})
endif()

# valgrind 3.19 (Debian 12's), which the tests run, reads DWARF 4 but not
# clang 14's default, DWARF 5; Debian 13's valgrind 3.24 reads both, so one
# setting serves both releases. This sets the version for the builds that
# carry -g without turning -g on, as -gdwarf-4 would: a Release build has no
# debug information with either compiler.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options(-fdebug-default-version=4)
endif()

# Debug information and __FILE__ name the sources and the build tree by
# where they are, not where they were built, so that a build with -g (a
# distributor's, before the debug information is split off) is the same
# bytes from any path. The build tree's map comes last: it may lie inside
# the sources, and the last map that matches wins.
if(NOT MSVC)
  add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -ffile-prefix-map=${PROJECT_BINARY_DIR}=build)
endif()
