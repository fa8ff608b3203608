#!/usr/bin/env bash
# Checks the hand-off model exhaustively with spin: a safety run (assertions,
# and no invalid end state, so no deadlock) and a liveness run (ltl completes,
# under weak fairness).
#
# usage: check.sh                          the model must pass both runs
#        check.sh MUTANT RUN REPORT        the model built with -DMUTANT must
#                                          fail RUN (safety or liveness), and
#                                          pan must say REPORT
set -euo pipefail
model=$(cd "$(dirname "$0")" && pwd)/hand_off.pml
usage() {
  echo "usage: $0 [MUTANT safety|liveness REPORT]" >&2
  echo "  MUTANT: one of the model's: $(mutants | tr '\n' ' ')" >&2
  exit 2
}
# The mutants are the macros that the model tests (mutants.sh), so that a
# name mistyped here cannot pass as a mutant that "fails".
# shellcheck source=mutants.sh
. "$(dirname "$model")/mutants.sh"
# shellcheck source=items.sh
. "$(dirname "$model")/items.sh"
mutants() { model_mutants "$model"; }
[ $# -eq 0 ] || [ $# -eq 3 ] || usage
mutant=${1:-}
expect_run=${2:-}
expect_report=${3:-}
if [ -n "$mutant" ]; then
  mutants | grep -qx -e "$mutant" || { echo "$0: no mutant '$mutant' in the model" >&2; usage; }
  case $expect_run in safety | liveness) ;; *) usage ;; esac
  [ -n "$expect_report" ] || usage
fi

# Every program it runs checked at once: spin, and the C compiler for pan.
# The state space is small: a quick compile beats a quick search.
cc=${CC:-cc}
tools=(spin)
[ -n "${CC:-}" ] || tools+=(cc)
bash "$(dirname "$model")/../setup/need.sh" "${tools[@]}" || exit 1
items=$(model_items) || exit 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

spin -DITEMS="$items" ${mutant:+"-D$mutant"} -a "$model" >spin.log || { cat spin.log >&2; exit 1; }
"$cc" -O0 -DSAFETY -DNOCLAIM -o pan_safety pan.c
"$cc" -O0 -o pan_liveness pan.c
# A depth bound far beyond the model's few hundred steps: a search cut short
# would prove nothing, and it is refused below.
./pan_safety -m1000000 >safety.log 2>&1 || true
./pan_liveness -a -f -m1000000 >liveness.log 2>&1 || true

verdict=0
for run in safety liveness; do
  # pan's "depth reached 221, errors: 1" and "233 states, stored", in one line.
  summary=$(awk '/errors:/ { sub(/.*depth reached /, ""); depth = $1 + 0; errors = $NF }
    /states, stored/ { states = $1 } END { printf "errors %s (%s states stored, depth %s)", errors, states, depth }' "$run.log")
  echo "${mutant:-model} $run: $summary"
  if grep -q 'max search depth too small' "$run.log"; then
    echo "  the $run search was cut short" >&2
    verdict=1
  fi
  errors=$(sed -nE 's/.*errors: ([0-9]+).*/\1/p' "$run.log")
  [ -n "$errors" ] || { echo "  pan gave no verdict:" >&2; cat "$run.log" >&2; verdict=1; continue; }
  if [ -z "$mutant" ]; then
    [ "$errors" -eq 0 ] || { grep -E '^pan:[0-9]' "$run.log" >&2; verdict=1; }
  elif [ "$run" = "$expect_run" ]; then
    # pan's own error lines only ("pan:1: invalid end state (at depth 227)"):
    # its summary names every kind of error it looks for, found or not. The
    # report is the error as a whole, so that its first words alone ("assertion
    # violated") cannot pass for the one assertion meant.
    reported=$(sed -nE 's/^pan:[0-9]+: (.*) \(at depth [0-9]+\)$/\1/p' "$run.log")
    if [ "$errors" -eq 0 ] || ! grep -qxF -- "$expect_report" <<<"$reported"; then
      echo "  expected the $run run to report: $expect_report" >&2
      grep -E '^pan:[0-9]' "$run.log" >&2 || true
      verdict=1
    fi
  fi
done
if [ "$verdict" -eq 0 ] && [ -n "$mutant" ]; then
  echo "$mutant: rejected, as it must be"
elif [ "$verdict" -eq 0 ]; then
  echo "model: holds"
fi
exit "$verdict"
