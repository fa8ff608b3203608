# Every failure that the thread library reports, made to happen for real: the
# fault injector (preload/fault_inject.c), preloaded into the program linked
# dynamically, makes one chosen pthread call fail or sleep. Each failure must
# end the process through std::terminate (SIGABRT) within the hang bound,
# naming std::system_error, with stdout a whole-line prefix of its lines.
# stdout is a file made line-buffered (stdbuf), so that every line the worker
# wrote before the failure is there to check, as on a terminal.
# shellcheck source=common.bash
source "$BATS_TEST_DIRNAME/common.bash"
need HAND_OFF_DYNAMIC "$BUILD_DIR/hand_off_dynamic"
need FAULT_INJECT "$BUILD_DIR/preload/libfault_inject.so"

with_fault() { # with_fault VAR=VALUE...: one run with that fault armed
  run_bounded "$stdout" env LD_PRELOAD="$FAULT_INJECT" "$@" stdbuf -oL "$HAND_OFF_DYNAMIC"
}

@test "with no fault armed, the injector changes nothing" {
  with_fault
  assert_success
  assert_stdout_lines "$items"
  assert_equal "$stderr" ''
}

@test "the injector is in place: it sees the run's locks, one an item on each thread" {
  with_fault FAULT_FUNCTION=pthread_mutex_lock FAULT_OBJECT=slot_mutex FAULT_ERROR=EINVAL \
    FAULT_CALL=$((2 * items + 1)) FAULT_TRACE=1
  assert_success
  assert_stdout_lines "$items"
  assert_equal "$(grep -c '^fault: pthread_mutex_lock main ' <<<"$stderr")" "$items"
  assert_equal "$(grep -c '^fault: pthread_mutex_lock worker ' <<<"$stderr")" "$items"
}

# The k-th lock of main is its store of item k, which it makes once the worker
# has written k - 1 lines; the k-th lock of the worker is its take of item k,
# made after its own k - 1 lines. Either way the run ends with exactly those.
lock_fails() { # lock_fails THREAD:K: that thread's k-th lock fails
  local thread=${1%:*} k=${1#*:}
  echo "the ${thread}'s lock $k fails"
  with_fault FAULT_FUNCTION=pthread_mutex_lock FAULT_OBJECT=slot_mutex FAULT_THREAD="$thread" \
    FAULT_CALL="$k" FAULT_ERROR=EINVAL
  assert_terminated 'Invalid argument'
  assert_stdout_lines $((k - 1))
}

@test "each lock of a run, failing, ends it with the lines written so far" {
  # shellcheck disable=SC2046 # one row a word pair
  check_each lock_fails $(for k in $(seq 1 "$items"); do echo "main:$k worker:$k"; done)
}

# The program never reads errno or the error's code: one error stands for all.
@test "the join, failing, ends the run with a whole-line prefix of its lines" {
  with_fault FAULT_FUNCTION=pthread_join FAULT_ERROR=EDEADLK
  assert_terminated 'Resource deadlock avoided'
  assert_stdout_line_prefix
}

# libstdc++ ignores what pthread_cond_wait returns, so to the worker a failed
# wait is a wake-up with the slot unchanged: it checks again and waits again.
# libc++ throws, as for a failed lock. The worker waits whenever it finds the
# slot empty, which is on nearly every pass; a run in which the chosen wait
# did not come is made again.
wait_fails() { # wait_fails K: the worker's k-th wait fails
  local k=$1 attempt
  for attempt in 1 2 3 4 5 6 7 8 9 10; do
    with_fault FAULT_FUNCTION=pthread_cond_wait FAULT_OBJECT=slot_filled FAULT_THREAD=worker \
      FAULT_CALL="$k" FAULT_ERROR=EINVAL FAULT_TRACE=1
    grep -q "^fault: pthread_cond_wait worker $k\$" <<<"$stderr" && break
  done
  echo "the worker's wait $k fails (run $attempt)"
  grep -q "^fault: pthread_cond_wait worker $k\$" <<<"$stderr" ||
    fail "the worker made fewer than $k waits in each of $attempt runs"
  if [ "${HAND_OFF_CXX_LIBRARY:-}" = libc++ ]; then
    assert_terminated 'condition_variable wait failed: Invalid argument'
    assert_stdout_line_prefix
  else
    # No 0 printed, no item lost, nothing said.
    assert_success
    assert_stdout_lines "$items"
    assert_equal "$(grep -v '^fault: ' <<<"$stderr")" ''
  fi
}

@test "a wait that fails: with libstdc++ a spurious wake-up, with libc++ the end" {
  # The first waits and one further on, as far as the run's items go.
  # shellcheck disable=SC2046 # one row a word
  check_each wait_fails $(printf '%s\n' 1 2 3 5 | awk -v items="$items" '$1 <= items / 2')
}

# main must wait for the worker's last line, however late it comes: with the
# worker held back MS ms at its last lock, a main that did not join would
# reach exit, and its flush, first. The run takes at least that long, or the
# worker was never held back as long: a run takes milliseconds, so a delay
# taken in other units, or one that the injector's split into seconds and
# nanoseconds got wrong, would leave it short (a load can only make it
# longer). The delays stand at and across the second.
held_back() { # held_back MS: the worker's last lock held back MS ms
  local began=$EPOCHREALTIME took
  echo "the worker's last lock held back $1 ms"
  with_fault FAULT_FUNCTION=pthread_mutex_lock FAULT_OBJECT=slot_mutex FAULT_THREAD=worker \
    FAULT_CALL="$items" FAULT_SLEEP_MS="$1"
  took=$(awk -v began="$began" -v ended="$EPOCHREALTIME" 'BEGIN { printf "%.3f", ended - began }')
  assert_success
  assert_stdout_lines "$items"
  assert_equal "$stderr" ''
  awk -v took="$took" -v ms="$1" 'BEGIN { exit !(took >= ms / 1000) }' ||
    fail "the run took $took s, less than the worker's delay of $1 ms"
}

@test "main waits for the tenth line, however late the worker is with it" {
  check_each held_back 999 1000 1500
}

misarmed() { # misarmed VAR=VALUE: the injector armed with this one setting wrong
  echo "misuse: $1"
  with_fault FAULT_FUNCTION=pthread_mutex_lock FAULT_ERROR=EINVAL "$1"
  assert_failure 99
  assert_regex "$stderr" '^fault_inject: '
}

@test "an injector that was not armed as meant stops the run, status 99" {
  # pthread_mutex_unlock: a function it does not stand in for, which armed
  # would fail nothing.
  check_each misarmed FAULT_FUNCTION=pthread_once FAULT_FUNCTION=pthread_mutex_unlock \
    FAULT_THREAD=other FAULT_ERROR=ENOTANERROR FAULT_ERROR=EAGAIN FAULT_CALL=0 \
    FAULT_OBJECT=no_such_object
}

# Every refusal that fault_inject.c words (misuse), met by a setting that
# gives it: status 99, before the program does anything, and the refusal in
# its own words, naming the value. Both FAULT_ERROR and FAULT_SLEEP_MS, or
# neither, is one misuse; a count is digits alone, no sign, no unit.
refused_as() { # refused_as "WORDS|VALUE|VAR=VALUE..."
  local words value settings
  IFS='|' read -r words value settings <<<"$1"
  echo "refused as: $words ($settings)"
  # shellcheck disable=SC2086 # the settings are words
  with_fault $settings
  assert_failure 99
  assert_equal "$stderr" "fault_inject: $words: '$value'"
  assert_equal "$(wc -c <"$stdout")" 0
}

@test "each misuse that the injector words is refused so, status 99, with nothing run" {
  local arm='FAULT_FUNCTION=pthread_mutex_lock' rows refusal missing=()
  rows=("FAULT_FUNCTION is none of the functions it can fail|pthread_once|FAULT_FUNCTION=pthread_once FAULT_ERROR=EINVAL"
    "FAULT_THREAD is neither main nor worker|Main|$arm FAULT_THREAD=Main FAULT_ERROR=EINVAL"
    "FAULT_OBJECT names nothing that the program exports|slot|$arm FAULT_OBJECT=slot FAULT_ERROR=EINVAL"
    "FAULT_CALL is not a count from 1|0|$arm FAULT_CALL=0 FAULT_ERROR=EINVAL"
    "FAULT_CALL is not a count from 1|2x|$arm FAULT_CALL=2x FAULT_ERROR=EINVAL"
    "FAULT_CALL is not a count from 1|-3|$arm FAULT_CALL=-3 FAULT_ERROR=EINVAL"
    "give exactly one of FAULT_ERROR and FAULT_SLEEP_MS|EINVAL|$arm FAULT_ERROR=EINVAL FAULT_SLEEP_MS=10"
    "give exactly one of FAULT_ERROR and FAULT_SLEEP_MS||$arm FAULT_CALL=2"
    "FAULT_ERROR is not an error it knows|EPERM|$arm FAULT_ERROR=EPERM"
    "FAULT_SLEEP_MS is not a count of milliseconds|0|$arm FAULT_SLEEP_MS=0"
    "FAULT_SLEEP_MS is not a count of milliseconds|10ms|$arm FAULT_SLEEP_MS=10ms"
    "FAULT_SLEEP_MS is not a count of milliseconds|+10|$arm FAULT_SLEEP_MS=+10")
  check_each refused_as "${rows[@]}"
  # And no refusal of the injector's own without its row.
  while IFS= read -r refusal; do
    printf '%s\n' "${rows[@]}" | grep -qF -e "$refusal|" || missing+=("$refusal")
  done < <(grep -oE 'misuse\("[^"]*"' "$SOURCE_DIR/preload/fault_inject.c" | sed 's/^misuse("//; s/"$//')
  [ ${#missing[@]} -eq 0 ] || fail "$(printf 'no row is refused with: %s\n' "${missing[@]}")"
}
