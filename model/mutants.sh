# shellcheck shell=bash
# The model's mutants, for check.sh and check_trace.sh, which source this:
# the macros that the model's #ifdef, #ifndef and defined() test, so that a
# name mistyped cannot pass as a mutant. All but TRACE_MARKS, which switches
# the model's marks on for check_trace.sh and is no fault.
#
# usage: model_mutants MODEL   (one name a line)
model_mutants() {
  sed -nE 's/^#(ifdef|ifndef) +([A-Z_]+).*/\2/p; s/^#elif +defined\(([A-Z_]+)\).*/\1/p' "$1" |
    grep -vx TRACE_MARKS | sort -u
}
