# Many runs in a row, each byte-exact with an empty stderr and exit 0, so that
# a fault that shows only under some interleaving gets its chance to show.
# Each mode is a test of its own (CTest picks one with --filter):
#   pinned:   every run on CPU 0 alone, so the two threads interleave only
#             where the scheduler preempts one of them
#   all:      every run free to use all CPUs, the threads truly parallel
#   hog:      as all, beside a CPU hog on every CPU (stress-ng), so the
#             threads are preempted at arbitrary points
#   realtime: on CPU 0 alone at real-time priority (SCHED_FIFO), where a
#             thread runs until it blocks or yields: a producer that polled
#             without yielding would starve the worker there for good
# HAND_OFF_RUNS, if set, replaces each mode's count, for a longer soak.
load common

# A failed run keeps all there is to explain it: its status, its stderr with
# the shell's own messages and any sanitizer's report (run_bounded prints
# them), its stdout, and the room left for them, since a run whose stdout
# and stderr are both on a full disk exits 1 with nothing in either.
repeat_runs() { # repeat_runs RUNS [LAUNCHER...]
  local runs=${HAND_OFF_RUNS:-$1} done_runs
  shift
  # An emulated run takes fifty times as long: half as many will do.
  [ ${#emulator[@]} -eq 0 ] || [ -n "${HAND_OFF_RUNS:-}" ] || runs=$((runs / 2))
  for ((done_runs = 1; done_runs <= runs; done_runs++)); do
    run_bounded "$stdout" "$@" "${hand_off[@]}"
    if [ "$status" -ne 0 ] || [ -n "$stderr" ] || ! cmp -s "$stdout" "$(lines 10)"; then
      echo "run $done_runs of $runs failed"
      df -h "$BATS_TEST_TMPDIR"
      head -n 3 /proc/meminfo
      assert_success
      assert_equal "$stderr" ''
      assert_stdout_lines 10
    fi
  done
  echo "$runs runs, each exact"
}

teardown() {
  if [ -n "${hog:-}" ]; then
    kill "$hog" 2>/dev/null || true
    wait "$hog" 2>/dev/null || true
  fi
}

@test "pinned: runs on one CPU are each exact" {
  repeat_runs 800 taskset --cpu-list 0
}

@test "all: runs on all CPUs are each exact" {
  repeat_runs 800
}

@test "hog: runs beside a CPU hog on every CPU are each exact" {
  command -v stress-ng >/dev/null || fail "stress-ng is not installed (Debian package: stress-ng)"
  # Its own timeout bounds the hog even if this test is killed outright; it
  # must not hold bats' descriptor 3, or bats would wait for it.
  stress-ng --cpu "$(nproc)" --timeout 600 --quiet 3>&- &
  hog=$!
  repeat_runs 800
}

@test "realtime: runs on one CPU at real-time priority are each exact" {
  chrt --fifo 1 true 2>/dev/null ||
    skip "real-time scheduling is not permitted here (chrt --fifo needs CAP_SYS_NICE or RLIMIT_RTPRIO)"
  # A run takes a millisecond; a starved worker shows as a hang in seconds.
  hang_bound=5
  repeat_runs 300 chrt --fifo 1 taskset --cpu-list 0
}
