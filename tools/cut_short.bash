# shellcheck shell=bash
# How a long runner (tests/run.sh, make mutants, make bench, make trace)
# ends when a Ctrl-C or a timeout cuts it short, sourced by each.
#
# cut_short_on_signals PREFIX RESULT: from now on, SIGINT or SIGTERM ends
# the script with one line (folded at 100 columns),
#   PREFIX: cut short by SIGINT while AT: RESULT
# AT being what the script last put in `at` (what it was doing), once every
# process it started is stopped with SIGTERM and waited for, so that the
# line is the last; then it exits with 128 and the signal's number (130,
# 143), its EXIT trap cleaning up. A runner calls it first, before it makes
# anything that a signal could leave behind. Every process the script then
# starts carries the run's mark, HAND_OFF_RUN, in its environment, so that
# one whose parent the signal has already ended is found all the same: a
# Ctrl-C reaches every process of the run at once, and ctest ends at it,
# leaving its tests running, before the script's trap has looked. A run
# inside the run (a test's copy of a runner) adds its own mark to the one
# it was given, so that what it started is found too.
# SIGTERM, not the signal itself: what a script starts in the background
# ignores SIGINT, and a signal sent to the script alone reaches nothing
# else.
#
# cut_short_through PID: from now on the line goes through PID, the process
# through which the script's output goes (its pulse), which must ignore both
# signals to carry it: PID and what it started are left to end by
# themselves. The line is written into PID's standard input, even if the
# signal came during a command whose output the script sends elsewhere;
# then every descriptor of the script's on it is closed, so that it ends
# once the script has (bash keeps a copy of the script's own output for a
# redirected command's time, which the EXIT trap cannot close by name).
# A process started with >(...) comes to ignore them only once it runs its
# trap: a signal that comes first ends it, and then the line goes to the
# script's standard error. Until this is called, the line goes to the
# script's standard output. Called with "next" just before the command
# that starts PID, and with PID right after it: a signal that comes while
# that command runs finds PID as $!, the process started last.
at=starting

# descendants PID: every process below PID, one a line, parents first.
descendants() {
  local stat fields pid ppid queue=("$1") k=0
  local -A children=()
  for stat in /proc/[0-9]*/stat; do
    { read -r fields <"$stat"; } 2>/dev/null || continue
    pid=${fields%% *}
    fields=${fields##*) }
    read -r _ ppid _ <<<"$fields"
    children[$ppid]+=" $pid"
  done
  while [ "$k" -lt ${#queue[@]} ]; do
    for pid in ${children[${queue[k]}]:-}; do
      queue+=("$pid")
      echo "$pid"
    done
    k=$((k + 1))
  done
}

# running PID: whether PID is there and not a zombie (which a container's
# first process may never reap).
running() {
  local fields
  { read -r fields <"/proc/$1/stat"; } 2>/dev/null || return 1
  fields=${fields##*) }
  [ "${fields:0:1}" != Z ]
}

# ignores PID SIGNAL: whether PID is there and ignores SIGNAL (INT, TERM).
# The file is read whole, by sed: bash's read takes a file such as this a
# piece at a time, and the kernel writes it anew for each.
ignores() {
  local mask
  mask=$(sed -n 's/^SigIgn:[[:space:]]*//p' "/proc/$1/status" 2>/dev/null)
  [[ $mask =~ ^[0-9a-f]{8,}$ ]] && (((16#${mask: -8} >> ($(kill -l "$2") - 1)) & 1))
}

# marked: the processes that carry this run's mark, or a run's inside it,
# one a line (this script, and grep's own, among them).
marked() {
  grep -lzF "HAND_OFF_RUN=$HAND_OFF_RUN" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3
}

cut_short_on_signals() {
  cut_short_prefix=$1 cut_short_result=$2 cut_short_spared=''
  export HAND_OFF_RUN="${HAND_OFF_RUN:-}$$@$EPOCHREALTIME;"
  trap 'cut_short INT' INT
  trap 'cut_short TERM' TERM
}

cut_short_through() { cut_short_spared=$1; }

# shellcheck disable=SC2317 # run by the traps
cut_short() {
  local pid spared=() stopping=() waited out=1 line='' descriptor through=$cut_short_spared
  trap '' INT TERM
  # Nothing here may end the script before its exit: set -e is off.
  set +e
  [ "$through" != next ] || through=$!
  if [ -n "$through" ] && ignores "$through" "$1"; then
    line=$(readlink "/proc/$through/fd/0")
    for descriptor in "/proc/$$/fd/"*; do
      [ "$(readlink "$descriptor")" != "$line" ] || { out=${descriptor##*/}; break; }
    done
    mapfile -t spared < <(echo "$through"; descendants "$through")
  elif [ -n "$through" ]; then
    out=2
  fi
  for pid in $(descendants "$$") $(marked); do
    [[ " $$ ${spared[*]} ${stopping[*]} " == *" $pid "* ]] || ! running "$pid" || stopping+=("$pid")
  done
  for pid in "${stopping[@]}"; do kill -s TERM "$pid" 2>/dev/null || true; done
  # Each waited for, ten seconds in all at most, and reaped if it is this
  # script's own; one that ignores SIGTERM is named, not left unsaid.
  for ((waited = 0; waited < 100; waited++)); do
    for pid in "${stopping[@]}"; do
      ! running "$pid" || { sleep 0.1; continue 2; }
    done
    break
  done
  for pid in "${stopping[@]}"; do
    if running "$pid"; then
      echo "$cut_short_prefix: process $pid ($(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)) did not stop" >&2
    else
      wait "$pid" 2>/dev/null || true
    fi
  done
  # Last, once nothing else of the run can write: a line that a process
  # stopped only now had on its way would come after it.
  echo "$cut_short_prefix: cut short by SIG$1 while $at: $cut_short_result" | fold -s -w 100 >&"$out"
  if [ -n "$line" ]; then
    for descriptor in "/proc/$$/fd/"*; do
      [ "$(readlink "$descriptor")" != "$line" ] || eval "exec ${descriptor##*/}>&-"
    done
  fi
  exit $((128 + $(kill -l "$1")))
}
