# How every test but the in-process ones of a native build runs, for each
# folder of tests to add its own with: apart from the caller's environment,
# after the emulator is made ready (prepare_test), and a .bats file through
# tests/bats_ctest.sh (add_bats_test). Included from the top CMakeLists.txt
# when the tests are built.

# Wine makes its prefix (its C: drive and registry) on its first start, and
# programs started beside that first one fail while it does ("could not load
# kernel32.dll"). So the prefix is made first, by a test that every other test
# requires (prepare_test).
set(emulator_fixture "")
if(WIN32 AND CMAKE_CROSSCOMPILING_EMULATOR)
  add_test(NAME wine.prefix COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} wineboot --init)
  set_tests_properties(wine.prefix PROPERTIES FIXTURES_SETUP wine_prefix TIMEOUT 300)
  set(emulator_fixture wine_prefix)
endif()

# No verdict may hang on what the caller happens to have set: the set-up
# step's INSTALL, the locale of the messages compared, or a TMPDIR that is
# small or missing. HAND_OFF_RUNS is passed on: the stress tests read it.
set(test_tmpdir ${PROJECT_BINARY_DIR}/test-tmp)
file(MAKE_DIRECTORY ${test_tmpdir})
set(test_environment_modification
  INSTALL=unset: LANG=unset: LANGUAGE=unset: LC_ALL=set:C.UTF-8 TMPDIR=set:${test_tmpdir})

# prepare_test TEST: the caller's environment kept out, and the emulator made
# ready first. Every test but the in-process ones of a native build.
function(prepare_test test)
  set_property(TEST ${test} PROPERTY ENVIRONMENT_MODIFICATION ${test_environment_modification})
  if(emulator_fixture)
    set_tests_properties(${test} PROPERTIES FIXTURES_REQUIRED ${emulator_fixture})
  endif()
endfunction()

# Black-box tests (bats): each .bats file is one CTest test, and a failure
# names its case. The environment says where everything the tests run is;
# a file run by hand finds it in build/dev instead (tests/lib/bats.bash,
# tests/cli/common.bash). A folder adds what its own tests need to
# bats_environment before it adds them (tests/cli/CMakeLists.txt).
find_program(BATS bats REQUIRED)
string(JOIN " " emulator ${CMAKE_CROSSCOMPILING_EMULATOR})
if(WIN32)
  set(target_os windows)
else()
  set(target_os linux)
endif()
check_cxx_symbol_exists(_LIBCPP_VERSION cstddef HAND_OFF_HAS_LIBCXX)
if(HAND_OFF_HAS_LIBCXX)
  set(cxx_library libc++)
else()
  set(cxx_library libstdc++)
endif()
set(bats_environment
  HAND_OFF=$<TARGET_FILE:hand_off>
  HAND_OFF_ITEM_COUNT=${HAND_OFF_ITEM_COUNT}
  HAND_OFF_EMULATOR=${emulator}
  HAND_OFF_TARGET=${target_os}
  HAND_OFF_CXX_LIBRARY=${cxx_library}
  HAND_OFF_SANITIZE=${HAND_OFF_SANITIZE}
  CMAKE=${CMAKE_COMMAND}
  CXX_COMPILER=${CMAKE_CXX_COMPILER}
  BUILD_DIR=${PROJECT_BINARY_DIR}
  SOURCE_DIR=${PROJECT_SOURCE_DIR})
# add_bats_test NAME FILE [BATS_ARGS...]: FILE.bats in the calling folder. A
# case skipped for what the machine lacks makes the test a skip (bats_ctest.sh).
function(add_bats_test name file)
  add_test(NAME ${name} COMMAND bash ${PROJECT_SOURCE_DIR}/tests/bats_ctest.sh
                                ${BATS} ${ARGN} ${CMAKE_CURRENT_SOURCE_DIR}/${file}.bats)
  # A failed case fails the test by its TAP line too, so that no verdict rests
  # on bats_ctest.sh's status alone: its pipe into tee loses bats' status
  # unless pipefail holds, and then every case's failure would pass unseen.
  # Each run a case makes has a bound of its own (hang_bound, timeout), so
  # TIMEOUT only stops what those cannot (a build, a model check): a hang is
  # what no honest run on a loaded machine comes near. The slowest files
  # (cli.trace, tooling.setup) take half a minute here, and over two minutes
  # beside other test runs and a CPU load of four times the CPUs.
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${bats_environment}" TIMEOUT 600
                                          SKIP_RETURN_CODE 77 FAIL_REGULAR_EXPRESSION "not ok [0-9]+ ")
  prepare_test(${name})
endfunction()
