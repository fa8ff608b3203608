#!/usr/bin/env bash
# pulse.sh PREFIX [SECONDS]: copies its input to its output, line by line,
# and whenever nothing has come for SECONDS (15 if not given), says that the
# run is still at work and how long its step has taken so far:
#   PREFIX: still at work, 45 s into: STEP
# STEP is the last line that began "PREFIX: ", less that. The runners of the
# long make targets (tests/run.sh with "tests", bench/run.sh with "bench")
# send everything they print through this: a compile on a machine with few
# CPUs, a stress shard or a benchmark case, whose line comes only as it ends,
# can take long.
set -euo pipefail

usage() {
  echo "usage: pulse.sh PREFIX [SECONDS]   (PREFIX a word of lower-case letters;" \
    "SECONDS a positive whole number, 15 if not given)" >&2
  exit 2
}
{ [ $# -ge 1 ] && [ $# -le 2 ]; } || usage
prefix=$1
quiet=${2:-15}
[[ $prefix =~ ^[a-z]+$ ]] || usage
[[ $quiet =~ ^[1-9][0-9]*$ ]] || usage

line='' pending='' step=starting started=$EPOCHSECONDS last=$EPOCHSECONDS
while :; do
  if IFS= read -r -t 1 line; then
    line=$pending$line pending=''
    printf '%s\n' "$line"
    last=$EPOCHSECONDS
    if [[ $line == "$prefix: "* ]]; then step=${line#"$prefix: "} started=$EPOCHSECONDS; fi
  else
    read_status=$?
    # At the end of the input: a last line with no newline goes out as it is.
    if [ "$read_status" -le 128 ]; then
      printf '%s' "$pending$line"
      exit 0
    fi
    # Past its time, read leaves what it has of a line in line.
    pending+=$line
    if ((EPOCHSECONDS - last >= quiet)); then
      echo "$prefix: still at work, $((EPOCHSECONDS - started)) s into: $step"
      last=$EPOCHSECONDS
    fi
  fi
done
