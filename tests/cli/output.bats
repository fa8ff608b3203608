# A normal run writes exactly "1" to "10", one per line, nothing on stderr,
# and exits 0, whatever arguments it is given.
# shellcheck source=common.bash
source "$BATS_TEST_DIRNAME/common.bash"

@test "a run with no arguments writes the ten lines and exits 0" {
  run_bounded "$stdout" "${hand_off[@]}"
  assert_success
  assert_stdout_lines 10
  assert_equal "$stderr" ''
}

# main takes no parameters, so no argument can reach the program's code; one
# run with the arguments a user would try shows that none changes the run.
@test "a run with arguments does the same: they are ignored" {
  run_bounded "$stdout" "${hand_off[@]}" --help --version -n 5 ''
  assert_success
  assert_stdout_lines 10
  assert_equal "$stderr" ''
}

# A sanitized build must carry its sanitizers' runtimes, whose entry points
# (__tsan_init, __asan_init, UBSan's handlers) its code calls; an
# unsanitized one, none. What is expected is what the build was configured
# with and what the test preset set options for (CMakePresets.json), so that
# a preset whose build lost its sanitizer, by a misspelt variable say, fails
# here rather than passing its tests unsanitized.
sanitizer_runtime() { # sanitizer_runtime "SANITIZER VARIABLE SYMBOL"
  local sanitizer variable symbol calls
  read -r sanitizer variable symbol <<<"$1"
  calls=$({ nm "$HAND_OFF" && nm -D "$HAND_OFF"; } 2>/dev/null | grep -c " $symbol" || true)
  if [[ ,$HAND_OFF_SANITIZE, == *,$sanitizer,* ]] || [ -n "${!variable:-}" ]; then
    echo "expected: $sanitizer, whose runtime's $symbol the program calls"
    [ "$calls" -gt 0 ] ||
      fail "$HAND_OFF has no symbol $symbol*: it is not built with -fsanitize=$sanitizer," \
        "which HAND_OFF_SANITIZE='$HAND_OFF_SANITIZE' or $variable='${!variable:-}' asks for"
  else
    echo "expected: no $sanitizer"
    [ "$calls" -eq 0 ] || fail "$HAND_OFF has $calls symbols $symbol*, but its build names no $sanitizer"
  fi
}

@test "the program carries the runtime of each sanitizer its build and its test preset ask for, and no other" {
  check_each sanitizer_runtime 'thread TSAN_OPTIONS __tsan_init' 'address ASAN_OPTIONS __asan_init' \
    'undefined UBSAN_OPTIONS __ubsan_handle_'
}
