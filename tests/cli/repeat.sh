# Many runs in a row, each byte-exact with an empty stderr and exit 0, so that
# a fault that shows only under some interleaving gets its chance to show.
# usage: repeat.sh PROGRAM MODE RUNS
#   MODE pinned: every run on CPU 0 alone, so the two threads interleave only
#                where the scheduler preempts one of them
#   MODE all:    every run free to use all CPUs, the threads truly parallel
#   MODE hog:    as all, beside a CPU hog on every CPU (stress-ng), so the
#                threads are preempted at arbitrary points
# HAND_OFF_RUNS, if set, replaces RUNS, for a longer soak.
source "$(dirname "$0")/lib.sh"
program=$1
mode=$2
runs=${HAND_OFF_RUNS:-$3}

launch=()
case $mode in
  pinned) launch=(taskset --cpu-list 0) ;;
  all) ;;
  hog)
    command -v stress-ng >/dev/null || {
      echo "stress-ng is not installed (Debian package: stress-ng)" >&2
      exit 1
    }
    # Its own timeout bounds the hog even if this script is killed outright.
    stress-ng --cpu "$(nproc)" --timeout 600 --quiet &
    hog=$!
    cleanup() {
      kill "$hog" 2>/dev/null || true
      wait "$hog" 2>/dev/null || true
      rm -rf "$work"
    }
    ;;
  *)
    echo "unknown mode: $mode" >&2
    exit 2
    ;;
esac

done_runs=0
while [ "$done_runs" -lt "$runs" ]; do
  done_runs=$((done_runs + 1))
  case_name="$mode run $done_runs of $runs"
  run "$work/stdout" "${launch[@]}" "$program"
  expect_status 0
  expect_stdout "$work/ten_lines"
  expect_stderr ''
  # One broken run is proof enough; the rest would only repeat it.
  [ "$failures" -eq 0 ] || break
done
echo "$mode: $done_runs run(s), $failures failure(s)"
finish
