#!/usr/bin/env bash
# stress.sh MODE SHARD SHARDS RUNS ITEMS DRIVER PROGRAM [ARG...]
#
# One shard of a mode of the stress runs: its share of RUNS (the mode's
# count, or HAND_OFF_RUNS if that is set, for a soak) of PROGRAM, run by
# DRIVER (the stress helper, helpers/stress.c) under the mode's scheduling,
# each run to be exact (the lines 1 to ITEMS, the program's item_count;
# nothing on stderr; status 0) within the driver's hang bound. The modes, described here only:
#   pinned:   each run on one CPU alone, so the two threads interleave only
#             where the scheduler preempts one of them
#   all:      each run free to use all CPUs, the threads truly parallel,
#             several runs at once
#   hog:      as all, beside a CPU hog on every CPU (stress-ng), so that the
#             threads are preempted at arbitrary points
#   realtime: on one CPU alone at real-time priority (SCHED_FIFO), where a
#             thread runs until it blocks or yields: a producer that polled
#             without yielding would starve the worker there for good
# Each mode but all (pinned, hog, realtime) needs the machine to itself: the
# hog would slow every test beside it and load the CPUs the others count on,
# and a pinned or real-time run shows what it is for only on a CPU of its
# own. Their tests carry the label exclusive and RUN_SERIAL
# (tests/cli/CMakeLists.txt), so that a ctest run runs each alone; another
# tree's may meet them, a load that the driver's bound, far above what a run
# takes, allows for. Under an emulator only all runs: the others need Linux's
# own tools around the program.
# In pinned and realtime a CPU runs one run at a time, with nothing beside
# it, and every CPU the shard may use has a driver of its own making runs
# there: the runs are spread over the CPUs, one CPU each. At real time one
# CPU is left without runs, where there are two or more, so that nothing at
# real-time priority can take every CPU from the drivers.
# PROGRAM is the program with its emulator in front of it, if it has one.
# Each run's command carries the placement (taskset, chrt); the driver runs
# as this script does, at normal priority on every CPU, so that it can
# always bound a run that spins at real-time priority on its CPU.
#
# Exit status: the driver's, or 1 if any of the drivers failed; 77 where
# real-time scheduling is refused, which CTest reports as a skip
# (SKIP_RETURN_CODE), or 1 there under CI=true; 1 where a program the mode
# runs is missing (setup/need.sh names its package); 2 on misuse.
set -euo pipefail

usage() {
  echo "usage: stress.sh pinned|all|hog|realtime SHARD SHARDS RUNS ITEMS DRIVER PROGRAM [ARG...]" >&2
  [ $# -eq 0 ] || echo "stress.sh: $*" >&2
  exit 2
}
positive='^[1-9][0-9]*$'
[ $# -ge 7 ] || usage "too few arguments"
mode=$1 shard=$2 shards=$3 runs=$4 items=$5 driver=$6
shift 6
[[ $shards =~ $positive ]] || usage "SHARDS must be a positive integer, not '$shards'"
if ! [[ $shard =~ $positive ]] || [ "$shard" -gt "$shards" ]; then
  usage "SHARD must be an integer from 1 to $shards, not '$shard'"
fi
[[ $runs =~ $positive ]] || usage "RUNS must be a positive integer, not '$runs'"
[[ $items =~ $positive ]] || usage "ITEMS must be a positive integer, not '$items'"
[ -x "$driver" ] || usage "DRIVER $driver is not an executable file"
if [ -n "${HAND_OFF_RUNS:-}" ]; then
  [[ $HAND_OFF_RUNS =~ $positive ]] ||
    usage "HAND_OFF_RUNS must be a positive integer, not '$HAND_OFF_RUNS'"
  runs=$HAND_OFF_RUNS
fi
[ "$runs" -ge "$shards" ] ||
  usage "$runs runs cannot be shared out over $shards shards: ask for at least $shards"
# The first (runs % shards) shards take one run more than the others.
share=$((runs / shards + (shard <= runs % shards ? 1 : 0)))

tools=$(dirname "$0")/../../tools
setup=$(dirname "$0")/../../setup
# allowed_cpus: puts the CPUs this shard may use in cpus.
allowed_cpus() {
  local list
  list=$(bash "$tools/allowed_cpus.sh")
  mapfile -t cpus <<<"$list"
}

jobs=1
cpus=()
case $mode in
  pinned)
    bash "$setup/need.sh" taskset || exit 1
    allowed_cpus
    launcher=(taskset --cpu-list)
    ;;
  all)
    launcher=()
    # Beside other tests: a few at once, not the whole machine.
    jobs=4
    ;;
  hog)
    launcher=()
    jobs=$(nproc)
    ;;
  realtime)
    # Without chrt, the probe below would pass its absence for a refusal.
    bash "$setup/need.sh" chrt taskset || exit 1
    if ! refusal=$(chrt --fifo 1 true 2>&1); then
      echo "skipped: real-time scheduling is not permitted here (chrt --fifo 1 true: $refusal);" \
        "it needs CAP_SYS_NICE or an RLIMIT_RTPRIO of at least 1"
      # CI's machine is meant to have it: a skip there would hide the mode.
      [ "${CI:-}" != true ] || { echo "stress.sh: CI=true, so that fails"; exit 1; }
      exit 77
    fi
    allowed_cpus
    [ ${#cpus[@]} -eq 1 ] || unset 'cpus[-1]'
    launcher=(chrt --fifo 1 taskset --cpu-list)
    ;;
  *) usage "unknown MODE '$mode'" ;;
esac
label="$mode $shard/$shards"

hog=''
hog_log=''
# shellcheck disable=SC2317 # run by the EXIT trap
stop_hog() {
  if [ -n "$hog" ]; then
    kill "$hog" 2>/dev/null || true
    wait "$hog" 2>/dev/null || true
  fi
  [ -z "$hog_log" ] || rm -f "$hog_log"
}
if [ "$mode" = hog ]; then
  bash "$setup/need.sh" stress-ng || exit 1
  trap stop_hog EXIT
  hog_log=$(mktemp)
  # Its own timeout bounds the hog even if this script is killed outright,
  # as CTest does at a test's TIMEOUT; it holds none of CTest's pipes, which
  # CTest would wait for.
  stress-ng --cpu "$(nproc)" --timeout 1800 </dev/null >"$hog_log" 2>&1 &
  hog=$!
fi

status=0
if [ ${#cpus[@]} -eq 0 ]; then
  "$driver" -n "$share" -i "$items" -j "$jobs" -l "$label" "${launcher[@]}" "$@" || status=$?
else
  # One driver a CPU, each with its part of the share, one run at a time.
  [ ${#cpus[@]} -le "$share" ] || cpus=("${cpus[@]:0:share}")
  drivers=()
  for ((i = 0; i < ${#cpus[@]}; i++)); do
    part=$((share / ${#cpus[@]} + (i < share % ${#cpus[@]} ? 1 : 0)))
    "$driver" -n "$part" -i "$items" -j 1 -l "$label cpu ${cpus[i]}" "${launcher[@]}" "${cpus[i]}" "$@" &
    drivers+=($!)
  done
  for pid in "${drivers[@]}"; do
    wait "$pid" || status=1
  done
fi
# A hog that was gone before the runs ended leaves runs that had no hog
# beside them: then this shard has not shown what it is for.
if [ -n "$hog" ] && ! kill -0 "$hog" 2>/dev/null; then
  echo "$label: the CPU hog (stress-ng) ended before the runs did:"
  cat "$hog_log"
  status=1
fi
exit "$status"
