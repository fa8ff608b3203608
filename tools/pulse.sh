#!/usr/bin/env bash
# pulse.sh PREFIX [SECONDS [STEP]]: copies its input to its output, line by
# line, and whenever nothing has come for SECONDS (15 if not given; a
# fraction will do), says that the run is still at work and how long its
# step has taken so far:
#   PREFIX: still at work, 45 s into: STEP
# STEP is the last line that began "PREFIX: ", less that; before the first,
# the STEP given, or "starting". A STEP too long for a line of 100 columns
# is cut short, ending in "...". The runners of the long make targets
# (tests/run.sh with "tests", bench/run.sh with "bench") send everything they
# print through this: a compile on a machine with few CPUs, a stress shard or
# a benchmark case, whose line comes only as it ends, can take long; and so
# does setup/apt.sh, with "setup" and its apt-get command as the step: a
# large download, a slow trigger.
set -euo pipefail

usage() {
  echo "usage: pulse.sh PREFIX [SECONDS [STEP]]   (PREFIX a word of lower-case letters;" \
    "SECONDS a number of seconds above 0, such as 15 or 0.5, 15 if not given;" \
    "STEP what the run does until a line names its step, starting if not given)" >&2
  exit 2
}
{ [ $# -ge 1 ] && [ $# -le 3 ]; } || usage
prefix=$1 quiet=${2:-15} step=${3-starting}
[[ $prefix =~ ^[a-z]+$ ]] || usage
[ -n "$step" ] || usage
# Under a billion seconds, so that the microseconds fit bash's arithmetic.
[[ $quiet =~ [1-9] && $quiet =~ ^([0-9]{0,9})(\.([0-9]+))?$ ]] || usage
# In microseconds, the clock it is held to; a fraction finer than that is one.
fraction=${BASH_REMATCH[3]}000000
quiet=$((10#${BASH_REMATCH[1]:-0} * 1000000 + 10#${fraction:0:6}))
((quiet > 0)) || quiet=1

# The clock in microseconds; EPOCHREALTIME's decimal point is the locale's.
clock() { now=${EPOCHREALTIME/[.,]/}; }
# The step's time is taken on the same clock, and given in whole seconds
# gone: a start counted in whole seconds would say a second more than has
# gone by, as soon as the step began late in its second.
line='' pending=''
clock
last=$now started=$now
while :; do
  clock
  left=$((last + quiet - now))
  if ((left <= 0)); then
    printf -v pulse '%s: still at work, %d s into: %s' "$prefix" $(((now - started) / 1000000)) "$step"
    ((${#pulse} <= 100)) || pulse=${pulse:0:97}...
    echo "$pulse"
    last=$now
    continue
  fi
  printf -v timeout '%d.%06d' $((left / 1000000)) $((left % 1000000))
  if IFS= read -r -t "$timeout" line; then
    line=$pending$line pending=''
    printf '%s\n' "$line"
    clock
    last=$now
    if [[ $line == "$prefix: "* ]]; then step=${line#"$prefix: "} started=$now; fi
  else
    read_status=$?
    # At the end of the input: a last line with no newline goes out as it is.
    if [ "$read_status" -le 128 ]; then
      printf '%s' "$pending$line"
      exit 0
    fi
    # Past its time, read leaves what it has of a line in line.
    pending+=$line
  fi
done
