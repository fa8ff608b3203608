# shellcheck shell=bash
# How a long runner (tests/run.sh, make mutants, make bench, make trace)
# ends when a Ctrl-C or a timeout cuts it short, sourced by each.
#
# cut_short_on_signals PREFIX RESULT [SPARED_PID]: from now on, SIGINT or
# SIGTERM ends the script with one line (folded at 100 columns),
#   PREFIX: cut short by SIGINT while AT: RESULT
# AT being what the script last put in `at` (what it was doing), once every
# process it started is stopped with SIGTERM and waited for, so that the
# line is the last; then it exits with 128 and the signal's number (130,
# 143), its EXIT trap cleaning up.
# SIGTERM, not the signal itself: what a script starts in the background
# ignores SIGINT, and a signal sent to the script alone reaches nothing
# else. SPARED_PID and what it started are left to end by themselves: the
# line through which the script's output goes, which must ignore both
# signals to carry that last line. That line is written into it (read from
# SPARED_PID's standard input), even if the signal came during a command
# whose output the script sends elsewhere; then every descriptor of the
# script's on it is closed, so that it ends once the script has (bash keeps
# a copy of the script's own output for a redirected command's time, which
# the EXIT trap cannot close by name). Without SPARED_PID, the line goes to
# the script's standard output.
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

cut_short_on_signals() {
  cut_short_prefix=$1 cut_short_result=$2 cut_short_spared=${3:-}
  trap 'cut_short INT' INT
  trap 'cut_short TERM' TERM
}

# shellcheck disable=SC2317 # run by the traps
cut_short() {
  local pid spared=() stopping=() waited out=1 line='' descriptor
  trap '' INT TERM
  if [ -n "$cut_short_spared" ]; then
    line=$(readlink "/proc/$cut_short_spared/fd/0")
    for descriptor in "/proc/$$/fd/"*; do
      [ "$(readlink "$descriptor")" != "$line" ] || { out=${descriptor##*/}; break; }
    done
  fi
  if [ -n "$cut_short_spared" ]; then
    mapfile -t spared < <(echo "$cut_short_spared"; descendants "$cut_short_spared")
  fi
  for pid in $(descendants "$$"); do
    [[ " ${spared[*]} " == *" $pid "* ]] || stopping+=("$pid")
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
