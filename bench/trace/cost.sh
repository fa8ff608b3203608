#!/usr/bin/env bash
# What the tracer costs a run: the program linked dynamically, stdout
# line-buffered as the tracer needs it, timed and counted three ways: alone,
# with the fault injector preloaded but nothing armed (the stand-ins alone,
# in front of the pthread calls), and traced.
#
# usage: bench/trace/cost.sh   (after cmake --build --preset dev)
#   RUNS  wall-time runs per command (default 300)
# Needs: hyperfine, valgrind, taskset, jq, and the dev build.
set -euo pipefail
cd "$(dirname "$0")/../.."
[ $# -eq 0 ] || { echo "usage: [RUNS=N] bench/trace/cost.sh   (no arguments)" >&2; exit 2; }
runs=${RUNS:-300}
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "RUNS is not a count: '$runs'" >&2; exit 2; }

program=build/dev/hand_off_dynamic
tracer=build/dev/preload/libtracer.so
injector=build/dev/preload/libfault_inject.so
for tool in hyperfine valgrind taskset jq; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
for file in "$program" "$tracer" "$injector"; do
  [ -e "$file" ] || { echo "$file is missing: build the dev tree (cmake --build --preset dev)" >&2; exit 1; }
done
# stdbuf -oL is this library and this variable; set directly, so that
# valgrind and hyperfine run the program itself, not stdbuf before it.
line_buffered=$(find /usr/lib /usr/libexec -name libstdbuf.so -print -quit 2>/dev/null)
[ -n "$line_buffered" ] || { echo "no libstdbuf.so (coreutils) found" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

names=("alone" "injector, unarmed" "traced")
commands=()
for preloaded in "" ":$injector" ":$tracer TRACE_FILE=$work/trace.json"; do
  commands+=("env _STDBUF_O=L LD_PRELOAD=$line_buffered$preloaded $program")
done
echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"

# The count is exact for one run, but the poll takes as many passes as the
# scheduling gives it: the median of five runs.
echo "Instructions per run (valgrind --tool=callgrind, all threads, median of 5 runs):"
for i in 0 1 2; do
  # "env VAR=VALUE... PROGRAM": valgrind goes between the settings and the program.
  read -ra command <<<"${commands[$i]}"
  for _ in 1 2 3 4 5; do
    "${command[@]:0:${#command[@]}-1}" valgrind --tool=callgrind \
      --callgrind-out-file="$work/callgrind.out" "$program" >/dev/null 2>&1
    sed -n 's/^totals: //p' "$work/callgrind.out"
  done | jq -s -r -L bench --arg name "${names[$i]}" 'include "stats"; "  \($name | .+ " " * (18 - length)) \(median)"'
done

for where in one all; do
  launcher=()
  label="free on all $(nproc) CPUs"
  if [ $where = one ]; then launcher=(taskset --cpu-list 0) label="pinned to CPU 0"; fi
  echo "Wall time per run, $label (hyperfine -N, $runs runs each, median):"
  "${launcher[@]}" hyperfine -N --warmup 20 --runs "$runs" --export-json "$work/times.json" \
    "${commands[@]}" >/dev/null 2>&1
  jq -r '.results | to_entries[] | "  \($ARGS.positional[.key] | .+ " " * (18 - length)) \(.value.median * 1e6 | round) us"' \
    "$work/times.json" --args "${names[@]}"
done
