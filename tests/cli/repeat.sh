# Many runs in a row, each byte-exact with an empty stderr and exit 0, so that
# a fault that shows only under some interleaving gets its chance to show.
# usage: repeat.sh PROGRAM MODE RUNS
#   MODE pinned: every run on CPU 0 alone, so the two threads interleave only
#                where the scheduler preempts one of them
#   MODE all:    every run free to use all CPUs, the threads truly parallel
# HAND_OFF_RUNS, if set, replaces RUNS, for a longer soak.
source "$(dirname "$0")/lib.sh"
program=$1
mode=$2
runs=${HAND_OFF_RUNS:-$3}

case $mode in
  pinned) launch=(taskset --cpu-list 0) ;;
  all) launch=() ;;
  *)
    echo "unknown mode: $mode" >&2
    exit 2
    ;;
esac

for ((i = 1; i <= runs; i++)); do
  case_name="$mode run $i of $runs"
  run "$work/stdout" "${launch[@]}" "$program"
  expect_status 0
  expect_stdout "$work/ten_lines"
  expect_stderr ''
  # One broken run is proof enough; the rest would only repeat it.
  [ "$failures" -eq 0 ] || break
done
echo "$mode: $((i > runs ? runs : i)) run(s), $failures failure(s)"
finish
