# tools/pulse.sh, through which tests/run.sh and bench/run.sh print: every
# line passes as it came, and a silence of the given length brings a line
# saying that the run is still at work, with its step and the caller's
# prefix, so that make test and make bench are never silent long.
# shellcheck source=../lib/bats.bash
source "$BATS_TEST_DIRNAME/../lib/bats.bash"

pulse=("$SOURCE_DIR/tools/pulse.sh")

@test "lines pass as they came, the last one without its newline too" {
  run bash -c 'printf "tests: one\n\ntwo\nthree" | "$@"' pulse "${pulse[@]}" tests 1
  assert_success
  assert_output "$(printf 'tests: one\n\ntwo\nthree')"
}

# A pause of five seconds against a pulse after two: a pulse at 2 s and one
# at 4 s, each a second clear of the pause's end, so exactly two. A clock
# not started again at each pulse would give one every second after the
# first: three or four.
@test "a silence brings a line each time it lasts the pulse, naming the step and its time so far" {
  run bash -c '{ echo "tests: building"; sleep 5; echo built; } | "$@"' pulse "${pulse[@]}" tests 2
  assert_success
  assert_line --index 0 'tests: building'
  assert_line --index 1 --regexp '^tests: still at work, [23] s into: building$'
  assert_line --index 2 --regexp '^tests: still at work, [45] s into: building$'
  assert_line --index 3 'built'
  assert_equal "${#lines[@]}" 4
}

@test "a line that pauses halfway comes out whole, after the pulse" {
  run bash -c '{ printf "half"; sleep 3; echo " and half"; } | "$@"' pulse "${pulse[@]}" tests 1
  assert_success
  assert_line --index 0 --regexp '^tests: still at work, [1-3] s into: starting$'
  assert_line --index -1 'half and half'
  refute_line 'half'
}

misuse() { # misuse "ARGUMENTS": pulse.sh stops with its usage
  # shellcheck disable=SC2086 # the arguments are words
  run bash -c '"$@" </dev/null' pulse "${pulse[@]}" $1
  assert_failure 2
  assert_output --partial 'usage: pulse.sh'
}

# Only the steps of its own prefix count: another's line is passed on, and
# the step stays.
@test "the pulse carries the caller's prefix, and its step is its own prefix's last line" {
  run bash -c '{ echo "bench: timing"; echo "tests: other"; sleep 3; echo timed; } | "$@"' \
    pulse "${pulse[@]}" bench 1
  assert_success
  assert_line --index 2 --regexp '^bench: still at work, [1-3] s into: timing$'
  assert_line --index -1 'timed'
}

@test "no prefix, a wrong one, a wrong time or an argument too many stops it, status 2" {
  check_each misuse '' 'tests 0' 'tests -1' 'tests x' 'tests 1 building more' '1' 'Tests 1' 'make-test 1' \
    'tests 0.0' 'tests .' 'tests 1.' 'tests 1,5' 'tests .5.' 'tests 1e3' 'tests 1000000000'
}

# A pulse of half a second against pauses of 1.25 s: two pulses in each, a
# quarter of a second clear of its end. A time taken in whole seconds would
# give one pulse or none; the step given holds until a line names another.
@test "a fraction of a second will do, and a step given is named until a line names one" {
  run bash -c '{ sleep 1.25; echo "tests: building"; sleep 1.25; echo built; } | "$@"' \
    pulse "${pulse[@]}" tests 0.5 configuring
  assert_success
  assert_line --index 0 --regexp '^tests: still at work, [01] s into: configuring$'
  assert_line --index 1 --regexp '^tests: still at work, [01] s into: configuring$'
  assert_line --index 2 'tests: building'
  assert_line --index 3 --regexp '^tests: still at work, [01] s into: building$'
  assert_line --index 4 --regexp '^tests: still at work, [01] s into: building$'
  assert_line --index 5 'built'
  assert_equal "${#lines[@]}" 6
}

# A step too long for its pulse's line of 100 columns is cut short there.
@test "a pulse's line is 100 columns at most, a long step cut short" {
  local step
  step="building $(printf 'word %.0s' {1..30})"
  run bash -c '{ echo "tests: $1"; sleep 0.8; echo done; } | "${@:2}"' pulse "$step" \
    "${pulse[@]}" tests 0.5
  assert_success
  assert_regex "${lines[1]}" '^tests: still at work, [01] s into: building( word)* w?o?r?d?\.\.\.$'
  assert_equal "${#lines[1]}" 100
}
