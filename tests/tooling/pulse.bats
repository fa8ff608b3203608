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

# pulses STEP LINE...: each LINE is a pulse naming STEP; their times, in
# whole seconds, go in $times.
pulses() {
  local step=$1 line
  shift
  times=()
  for line in "$@"; do
    assert_regex "$line" "^tests: still at work, [0-9]+ s into: $step\$"
    line=${line#tests: still at work, }
    times+=("${line%% *}")
  done
}

# A pause of five seconds against a pulse after two: a pulse at 2 s and one
# at 4 s, or more if the pause ran long on a loaded machine, but never one
# early: each says a time at least two seconds past the one before. A clock
# not started again at each pulse would give one every second after the
# first.
@test "a silence brings a line each time it lasts the pulse, naming the step and its time so far" {
  local times k
  run bash -c '{ echo "tests: building"; sleep 5; echo built; } | "$@"' pulse "${pulse[@]}" tests 2
  assert_success
  assert_line --index 0 'tests: building'
  assert_line --index -1 'built'
  pulses building "${lines[@]:1:${#lines[@]}-2}"
  [ ${#times[@]} -ge 2 ] || fail "${#times[@]} pulses in a pause of 5 s, not 2"
  [ "${times[0]}" -ge 2 ] || fail "the first pulse came ${times[0]} s into the pause, before 2 s"
  for ((k = 1; k < ${#times[@]}; k++)); do
    [ "${times[k]}" -ge $((times[k - 1] + 2)) ] || fail "pulses at ${times[*]} s: less than 2 s apart"
  done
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

# A pulse of half a second against pauses of 1.75 s: three pulses in each
# if on time, two or more on a loaded machine; a time taken in whole seconds
# would give one. The step given holds until a line names another. That line
# comes 0.6 s into a second, so that its first pulse, half a second later,
# falls in the next: it says 0 s into the step all the same, the time gone,
# where a start counted in whole seconds would say 1.
@test "a fraction of a second will do, and a step given is named until a line names one" {
  local times building
  # shellcheck disable=SC2016 # the feeder's own variable
  run bash -c '{ sleep 1.75; until [[ $EPOCHREALTIME =~ [.,][67] ]]; do sleep 0.01; done
    echo "tests: building"; sleep 1.75; echo built; } | "$@"' pulse "${pulse[@]}" tests 0.5 configuring
  assert_success
  assert_line --index -1 'built'
  building=$(printf '%s\n' "${lines[@]}" | grep -nx -m1 'tests: building' | cut -d: -f1)
  [ -n "$building" ] || fail "no line 'tests: building'"
  pulses configuring "${lines[@]:0:building-1}"
  [ ${#times[@]} -ge 2 ] || fail "${#times[@]} pulses in the first pause, not 2 or more"
  pulses building "${lines[@]:building:${#lines[@]}-building-1}"
  [ ${#times[@]} -ge 2 ] || fail "${#times[@]} pulses in the second pause, not 2 or more"
  assert_equal "${times[0]}" 0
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
