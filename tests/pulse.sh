#!/usr/bin/env bash
# pulse.sh [SECONDS]: copies its input to its output, line by line, and
# whenever nothing has come for SECONDS (15 if not given), says that the run
# is still at work and how long its step has taken so far:
#   tests: still at work, 45 s into: STEP
# STEP is the last line that began "tests: ", less that. tests/run.sh sends
# everything it prints through this: a compile on a machine with few CPUs,
# or a stress shard, whose line ctest prints only as it ends, can take long.
set -euo pipefail

usage() {
  echo "usage: pulse.sh [SECONDS]   (a positive whole number; 15 if not given)" >&2
  exit 2
}
[ $# -le 1 ] || usage
quiet=${1:-15}
[[ $quiet =~ ^[1-9][0-9]*$ ]] || usage

line='' pending='' step=starting started=$EPOCHSECONDS last=$EPOCHSECONDS
while :; do
  if IFS= read -r -t 1 line; then
    line=$pending$line pending=''
    printf '%s\n' "$line"
    last=$EPOCHSECONDS
    if [[ $line == 'tests: '* ]]; then step=${line#tests: } started=$EPOCHSECONDS; fi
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
      echo "tests: still at work, $((EPOCHSECONDS - started)) s into: $step"
      last=$EPOCHSECONDS
    fi
  fi
done
