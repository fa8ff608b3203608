# HAND_OFF_ITEM_COUNT: how many items the program hands over, read from the
# one place it is written, item_count in src/main.cpp, for everything around
# the program that must know it (the tests' expectations, the model, the
# benchmark's floor), so that a change there reaches them all.
# The line's own ";" would make it a list: the regular expressions stop short.
file(STRINGS ${PROJECT_SOURCE_DIR}/src/main.cpp item_count_line
     REGEX "^constexpr std::int32_t item_count = [0-9]+")
string(REGEX REPLACE "^constexpr std::int32_t item_count = ([0-9]+).*$" "\\1" item_count
                     "${item_count_line}")
if(NOT item_count MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "src/main.cpp holds no single line "
                      "'constexpr std::int32_t item_count = N;' with N from 1")
endif()
# In the cache too, for what runs outside CTest: a test or the model check
# run by hand (tests/lib/bats.bash, model/items.sh), bench/run.sh, trace/.
set(HAND_OFF_ITEM_COUNT ${item_count} CACHE INTERNAL "item_count in src/main.cpp")
# Configuring again after a change to it reads it again.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/main.cpp)
