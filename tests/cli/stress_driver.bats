# The stress driver, helpers/stress.c, and the script that runs a mode of it,
# stress.sh: that each fails a run that is not exactly what the program must
# do, says which run and why, and passes one that is. The programs here are
# shell one-liners, each wrong in one way.
# shellcheck source=common.bash
source "$BATS_TEST_DIRNAME/common.bash"
need STRESS "$BUILD_DIR/stress"
stress_sh=$SOURCE_DIR/tests/cli/stress.sh
# A soak the caller asked for is not for these tests.
unset HAND_OFF_RUNS

# The driver's own fixture: ten lines, byte-exact, as printf's format, and the
# first nine; each run of it is told to expect ten (-i 10, ITEMS 10).
nine='1\n2\n3\n4\n5\n6\n7\n8\n9\n'
ten="${nine}10\n"

# name | the program's shell script | what the report of run 2 must say
failures=(
  "wrong byte inside|printf '${ten/7/x}'|stdout not the 10 lines.*stdout, 21 bytes: 1.n2.n3.n4.n5.n6.nx.n8"
  "wrong last byte|printf '${nine}10x'|stdout not the 10 lines.*stdout, 21 bytes: 1.n2.*9.n10x"
  "missing newline|printf '${nine}10'|stdout not the 10 lines.*stdout, 20 bytes"
  "extra line|printf '${ten}11\\n'|stdout not the 10 lines.*stdout, 24 bytes"
  "non-empty stderr|printf '$ten'; echo 'a report' >&2|stderr not empty.*a report"
  "non-zero status|printf '$ten'; exit 3|exit status 3"
  "death by signal|printf '$ten'; kill -SEGV \$\$|killed by signal 11"
)

@test "each kind of wrong run fails, with the run's number and the reason" {
  local case name script reason
  for case in "${failures[@]}"; do
    IFS='|' read -r name script reason <<<"$case"
    # The first run passes, so that a report naming run 1 could not hide a
    # driver that numbers every failure 1.
    run "$STRESS" -i 10 -n 4 sh -c "[ -e '$BATS_TEST_TMPDIR/$name' ] || {
      : >'$BATS_TEST_TMPDIR/$name'; printf '$ten'; exit 0; }; $script"
    [ "$status" -eq 1 ] || fail "$name: status $status, not 1: $output"
    [[ $output =~ "run 2 of 4 failed: ".*$reason ]] ||
      fail "$name: no report of run 2 saying /$reason/ in: $output"
    # It stops after three failures and says so; each report gives the room
    # there was.
    [[ $output == *"3 failed runs (see above) in the first 4 of 4 runs"* ]] ||
      fail "$name: no summary in: $output"
    [[ $output =~ "free disk in the temporary directory".*"MemAvailable" ]] ||
      fail "$name: no free disk or memory in: $output"
  done
}

@test "the report shows stdout's bytes and the whole of stderr" {
  run "$STRESS" -i 10 -n 1 sh -c "printf '1\\n2\\r\\n'; printf 'line one\\nline two\\n' >&2"
  assert_failure 1
  assert_output --partial 'stdout, 5 bytes: 1\n2\r\n'
  assert_output --partial $'stderr, 18 bytes:\nline one\nline two\n  (end of stderr)'
}

# Each run notes that it was made, then waits for a second run to have been
# made: under -j 4 the first runs find one at once, one at a time none does.
@test "correct runs pass, several at once, and the last line counts those made" {
  local made=$BATS_TEST_TMPDIR/made
  run "$STRESS" -i 10 -n 50 -j 4 -l check sh -c "echo >>'$made'
    for _ in \$(seq 50); do [ \$(wc -l <'$made') -lt 2 ] || break; sleep 0.1; done
    [ \$(wc -l <'$made') -ge 2 ] || { echo 'no other run beside this one' >&2; exit 1; }
    printf '$ten'"
  assert_success
  assert_line --index -1 '50 runs, each exact'
  assert_line --index -2 --regexp '^check: 50 runs in [0-9]+\.[0-9] s, the longest [0-9]+ ms$'
  assert_equal "$(wc -l <"$made")" 50
}

# A driver that a case runs in the background, left stopped or running if the
# case failed before it was waited for: stopped, with its runs.
teardown() {
  [ -z "${driver:-}" ] || { kill -CONT "$driver" && kill -TERM "$driver"; } 2>/dev/null || true
  end_started
}

# await WHAT COMMAND...: waits for COMMAND to succeed, for 20 s at most, far
# longer than what it waits for takes on a loaded machine.
await() {
  local what=$1 _
  shift
  for _ in $(seq 200); do
    ! "$@" || return 0
    sleep 0.1
  done
  fail "in 20 s, never: $what"
}

# has_lines FILE COUNT: FILE has at least COUNT lines.
has_lines() { [ -e "$1" ] && [ "$(wc -l <"$1")" -ge "$2" ]; }

# exited PID: PID has ended: it is gone, or a zombie (the driver reaps its
# runs only once it has judged them; a container's first process may never
# reap an orphan).
exited() {
  local state
  state=$(sed -n 's/^State:[[:space:]]*//p' "/proc/$1/status" 2>/dev/null) || true
  [ -z "$state" ] || [[ $state == Z* ]]
}

# Each goes on for good, the first after its ten lines, which the report
# shows: a run not ended within the bound hangs, whatever it does meanwhile.
# name | the program's shell script | the bytes it writes
hangs=(
  "sleeps|printf '$ten'; sleep 60|21"
  "spins|printf '$ten'; while :; do :; done|21"
  "writes nothing|exec sleep 60|0"
)

@test "a run not ended within the bound is a hang, killed, with what it wrote" {
  local case name script bytes
  for case in "${hangs[@]}"; do
    IFS='|' read -r name script bytes <<<"$case"
    run "$STRESS" -i 10 -n 3 -t 1 sh -c "$script"
    [ "$status" -eq 1 ] || fail "$name: status $status, not 1: $output"
    [[ $output == *"stress: run 1 of 3 failed: hang, not ended in 1 s, killed"* ]] ||
      fail "$name: no report of a hang in: $output"
    [[ $output == *"  stdout, $bytes bytes: "* ]] || fail "$name: not its $bytes bytes in: $output"
    # The first hang stops the driver: a second would cost the bound again.
    [[ $output == *"1 failed runs (see above) in the first 1 of 3 runs"* ]] ||
      fail "$name: no summary of one run in: $output"
  done
}

# The driver stopped while its run ends, as a busy machine can keep it from
# the CPU past the bound: the run's lines and exit are taken in first, and
# it passes.
@test "a run that ended while the driver was kept from the CPU is no hang" {
  local go=$BATS_TEST_TMPDIR/go pid_file=$BATS_TEST_TMPDIR/pids driver_status=0
  started "$STRESS" -i 10 -n 1 -t 1 sh -c "echo \$\$ >'$pid_file'
    while [ ! -e '$go' ]; do sleep 0.05; done; printf '$ten'" >"$BATS_TEST_TMPDIR/out"
  driver=$!
  await "the run started" has_lines "$pid_file" 1
  kill -STOP "$driver"
  # Past the bound of 1 s before the run ends; then the driver goes on.
  sleep 1.2
  : >"$go"
  await "the run ended" exited "$(cat "$pid_file")"
  kill -CONT "$driver"
  wait "$driver" || driver_status=$?
  cat "$BATS_TEST_TMPDIR/out"
  assert_equal "$driver_status" 0
  assert_equal "$(tail -n 1 "$BATS_TEST_TMPDIR/out")" '1 runs, each exact'
}

# The run's child outlives the shell that started it, in its group; it would
# go on for a minute if the kill missed it.
@test "a hang is killed with all it started" {
  local child=$BATS_TEST_TMPDIR/child pid
  run "$STRESS" -i 10 -n 1 -t 2 sh -c "sh -c 'echo \$\$ >\"$child.new\"; mv \"$child.new\" \"$child\"
      exec sleep 60' & while [ ! -e '$child' ]; do sleep 0.01; done; sleep 60"
  assert_failure 1
  assert_output --partial 'hang'
  assert_file_exists "$child"
  pid=$(cat "$child")
  await "the run's child killed" exited "$pid" || { kill "$pid"; false; }
}

# The driver, once ended, has reaped its runs: none may be left.
@test "a driver stopped by a signal stops its runs first" {
  local pid_file=$BATS_TEST_TMPDIR/pids driver_status=0 pid runs
  # A bound that plays no part here.
  started "$STRESS" -i 10 -n 5 -j 2 -t 600 sh -c "echo \$\$ >>'$pid_file'; exec sleep 60" \
    >"$BATS_TEST_TMPDIR/out"
  driver=$!
  await "a run started" has_lines "$pid_file" 1
  kill -TERM "$driver"
  await "the driver stopped" exited "$driver"
  wait "$driver" || driver_status=$?
  [ "$driver_status" -eq 143 ] || fail "status $driver_status, not 143: $(cat "$BATS_TEST_TMPDIR/out")"
  grep -q 'stopped by signal 15' "$BATS_TEST_TMPDIR/out"
  mapfile -t runs <"$pid_file"
  for pid in "${runs[@]}"; do
    exited "$pid" || { kill "$pid"; fail "run $pid left running"; }
  done
}

# arguments | what the complaint says
misuse=(
  "-i 10|-n RUNS is missing"
  "-n 3 true|-i ITEMS is missing"
  "-n 3 -i 10|COMMAND is missing"
  "-n 3 -i 10 -j 0 true|JOBS must be an integer"
  "-n 3 -i 10 -j many true|JOBS must be an integer"
  "-n 0 -i 10 true|RUNS must be an integer"
  "-n 3 -i 0 true|ITEMS must be an integer from 1 to 1000000"
  "-n 3 -i 1000001 true|ITEMS must be an integer from 1 to 1000000"
  "-n 3 -i 10 -t 1.5 true|HANG_SECONDS must be an integer"
  "-x -n 3 -i 10 true|invalid option"
)

# assert_misused COMMAND... -- CASE...: for each CASE, "ARGUMENTS|COMPLAINT",
# COMMAND ARGUMENTS exits 2 with the complaint and a usage line.
assert_misused() {
  local command=() case arguments complaint
  while [ "$1" != -- ]; do
    command+=("$1")
    shift
  done
  shift
  for case in "$@"; do
    IFS='|' read -r arguments complaint <<<"$case"
    echo "arguments: '$arguments'"
    # shellcheck disable=SC2086 # the arguments are words on purpose
    run "${command[@]}" $arguments
    assert_failure 2
    assert_output --regexp "$complaint"
    assert_output --partial 'usage: '
  done
}

@test "misuse of the driver gives a usage line and status 2" {
  assert_misused "$STRESS" -- "${misuse[@]}"
}

stress_misuse=(
  "|too few arguments"
  "sometimes 1 1 10 10 $STRESS true|unknown MODE 'sometimes'"
  "all 0 1 10 10 $STRESS true|SHARD must be an integer from 1 to 1"
  "all 3 2 10 10 $STRESS true|SHARD must be an integer from 1 to 2"
  "all 1 x 10 10 $STRESS true|SHARDS must be a positive integer"
  "all 1 2 -5 10 $STRESS true|RUNS must be a positive integer"
  "all 1 2 5 ten $STRESS true|ITEMS must be a positive integer"
  "all 1 4 3 10 $STRESS true|3 runs cannot be shared out over 4 shards"
  "all 1 1 10 10 /nonexistent true|DRIVER /nonexistent is not an executable file"
)

@test "misuse of stress.sh gives a usage line and status 2" {
  assert_misused bash "$stress_sh" -- "${stress_misuse[@]}"
  HAND_OFF_RUNS=many run bash "$stress_sh" all 1 1 10 10 "$STRESS" true
  assert_failure 2
  assert_output --partial "HAND_OFF_RUNS must be a positive integer, not 'many'"
}

@test "stress.sh shares the runs out over the shards, HAND_OFF_RUNS first" {
  local ten_lines=(sh -c "printf '$ten'")
  # shard | count it runs of 10 over 3 shards, and of HAND_OFF_RUNS=7
  local case shard plain soak
  for case in 1:4:3 2:3:2 3:3:2; do
    IFS=: read -r shard plain soak <<<"$case"
    run bash "$stress_sh" all "$shard" 3 10 10 "$STRESS" "${ten_lines[@]}"
    assert_success
    assert_line --index -1 "$plain runs, each exact"
    HAND_OFF_RUNS=7 run bash "$stress_sh" all "$shard" 3 10 10 "$STRESS" "${ten_lines[@]}"
    assert_success
    assert_line --index -1 "$soak runs, each exact"
  done
}

@test "stress.sh fails a shard whose runs fail, in every mode it spreads over the CPUs or not" {
  local mode
  for mode in all pinned; do
    echo "mode: $mode"
    run bash "$stress_sh" "$mode" 1 1 5 10 "$STRESS" sh -c "printf '1\\n'"
    assert_failure 1
    # Several runs at once in all: whichever ends first is reported first.
    assert_regex "$output" "$mode 1/1( cpu [0-9]+)?: run [1-5] of [1-5] failed"
  done
}

# Each CPU's driver makes its runs one at a time, and all of them together
# make the shard's share, each run on the CPU its driver was given. The fake
# program says on stderr where it runs, which fails the run, so that the
# report shows it.
@test "pinned spreads its runs over the CPUs it may use, one driver a CPU" {
  local cpus
  cpus=$(taskset --cpu-list 0,1 nproc)
  [ "$cpus" -eq 2 ] || skip_on_this_machine "needs CPUs 0 and 1, this machine has $(nproc)"
  run taskset --cpu-list 0,1 bash "$stress_sh" pinned 1 1 7 10 "$STRESS" \
    sh -c "taskset --cpu-list --pid \$\$ >&2; printf '$ten'"
  assert_failure 1
  assert_regex "$output" "pinned 1/1 cpu 0: run 1 of 4 failed"
  assert_regex "$output" "pinned 1/1 cpu 1: run 1 of 3 failed"
  assert_regex "$output" "current affinity list: 0"
  assert_regex "$output" "current affinity list: 1"
}

# A chrt that refuses, as where real-time scheduling is not permitted, and a
# stress-ng that gives up at once, first on PATH (stand-ins/).
fake_tools() {
  link_stand_in chrt "$BATS_TEST_TMPDIR/bin/chrt"
  link_stand_in stress-ng "$BATS_TEST_TMPDIR/bin/stress-ng"
}

@test "realtime is skipped where chrt is refused, saying why, and fails under CI=true" {
  fake_tools
  PATH=$BATS_TEST_TMPDIR/bin:$PATH CI='' run bash "$stress_sh" realtime 1 1 5 10 "$STRESS" true
  assert_failure 77
  assert_output --partial 'real-time scheduling is not permitted here'
  assert_output --partial 'Operation not permitted'
  PATH=$BATS_TEST_TMPDIR/bin:$PATH CI=true run bash "$stress_sh" realtime 1 1 5 10 "$STRESS" true
  assert_failure 1
  assert_output --partial 'real-time scheduling is not permitted here'
}

@test "a hog that ends before the runs fails the shard" {
  fake_tools
  PATH=$BATS_TEST_TMPDIR/bin:$PATH run bash "$stress_sh" hog 1 1 20 10 "$STRESS" \
    sh -c "sleep 0.05; printf '$ten'"
  assert_failure 1
  assert_output --partial 'the CPU hog (stress-ng) ended before the runs did'
  assert_output --partial 'no CPU stressors today'
}

# Every mode that stress.sh takes, as its usage names them, has its shards in
# the build under test, on Linux without an emulator: shards 1 to SHARDS,
# each once, all of one count of runs; and each mode but all needs the
# machine to itself (label exclusive), as stress.sh's header says.
@test "each mode of stress.sh has its shards, each once, the modes but all exclusive" {
  local modes mode listing shards wrong=()
  run -2 bash "$stress_sh"
  modes=$(sed -nE 's/^usage: stress\.sh ([a-z|]+) .*/\1/p' <<<"$output" | tr '|' ' ')
  [ -n "$modes" ] || fail "stress.sh's usage names no modes: $output"
  listing=$(listed_tests | jq -c '[.tests[] | select(.command[1] | endswith("/tests/cli/stress.sh"))
    | {name, mode: .command[2], shard: .command[3], shards: .command[4], runs: .command[5],
       exclusive: any(.properties[]?; .name == "LABELS" and any(.value[]; . == "exclusive"))}]')
  for mode in $modes; do
    shards=$(jq -r --arg mode "$mode" '[.[] | select(.mode == $mode)] as $tests
      | if ($tests | length) == 0 then "no shards"
        elif ($tests | map([.shards, .runs]) | unique | length) != 1 then "shards of several counts"
        elif ($tests | map(.shard | tonumber) | sort) != [range(1; ($tests[0].shards | tonumber) + 1)]
          then "shards \($tests | map(.shard) | join(" ")) of \($tests[0].shards)"
        elif any($tests[]; .exclusive != ($mode != "all")) then "exclusive \($mode != "all"), not on each shard"
        else "" end' <<<"$listing")
    [ -z "$shards" ] || wrong+=("$mode: $shards")
  done
  [ ${#wrong[@]} -eq 0 ] || fail "$(printf '%s\n' "${wrong[@]}")"
  # And no shard of a mode that stress.sh does not take.
  assert_equal "$(jq -r 'map(.mode) | unique | join(" ")' <<<"$listing")" "$(tr ' ' '\n' <<<"$modes" | sort | paste -sd ' ')"
}
