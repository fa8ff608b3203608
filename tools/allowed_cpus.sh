#!/usr/bin/env bash
# allowed_cpus.sh [LIST]: the CPUs this process may run on, one a line, from
# the kernel's list of them (Cpus_allowed_list in /proc/self/status, such as
# "0-3,8"), which taskset, cpusets and a container's limits narrow; or those
# of LIST, a list in that form. The scripts that place work on CPUs one by
# one (tests/cli/stress.sh, tests/mutants/run.sh) read them here: a CPU of
# the machine's that this process may not use would refuse every run put on
# it.
set -euo pipefail

usage() {
  echo "usage: tools/allowed_cpus.sh [LIST]   (LIST as the kernel writes it, such as 0-3,8;" \
    "none: this process's own)" >&2
  [ $# -eq 0 ] || echo "allowed_cpus.sh: $*" >&2
  exit 2
}
[ $# -le 1 ] || usage "one list at most"
if [ $# -eq 1 ]; then
  list=$1
else
  # Read whole, in one read of sed's: the kernel makes the file anew at each
  # read, and the read builtin's, a byte at a time, can see a line whose
  # length (VmRSS, say) changed in between, and so a Cpus_allowed_list cut
  # or missed. sed's /proc/self is sed, which has this process's CPUs.
  list=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)
  [ -n "$list" ] || { echo "allowed_cpus.sh: no Cpus_allowed_list in /proc/self/status" >&2; exit 1; }
fi
[[ $list =~ ^[0-9]+(-[0-9]+)?(,[0-9]+(-[0-9]+)?)*$ ]] || usage "not a list of CPUs: '$list'"

IFS=, read -ra ranges <<<"$list"
for range in "${ranges[@]}"; do
  low=$((10#${range%-*})) high=$((10#${range#*-}))
  ((low <= high)) || usage "a range that runs backwards: $range"
  for ((cpu = low; cpu <= high; cpu++)); do echo "$cpu"; done
done
