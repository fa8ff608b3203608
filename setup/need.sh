#!/usr/bin/env bash
# need.sh PROGRAM...: whether the programs a script is about to run are on
# PATH; for each one that is not, one line that names the Debian package it
# comes in, read from packages.txt beside this, the one list of them:
#   PROGRAM is not installed (Debian package: PACKAGE)
# A PROGRAM that no row of the list names in its program column is refused:
# every program a script asks for has its package there, for setup.sh to
# install.
#
# Exit status: 0 when every PROGRAM is there, 1 when one is missing, 2 on
# misuse (a PROGRAM the list lacks among them: then none is looked for).
set -euo pipefail
# Beside this script, found without a program of its own: a script that
# lacks its tools still gets its answer.
here=${BASH_SOURCE[0]%/*}
[ "$here" != "${BASH_SOURCE[0]}" ] || here=.
list=$here/packages.txt

usage() {
  echo "usage: setup/need.sh PROGRAM...   (each named in the program column of setup/packages.txt)" >&2
  [ $# -eq 0 ] || echo "need.sh: $*" >&2
  exit 2
}
[ $# -gt 0 ] || usage

declare -A package_of=()
while read -r package programs _; do
  case $package in '' | '#'*) continue ;; esac
  IFS=, read -ra names <<<"$programs"
  for name in "${names[@]}"; do package_of[$name]=$package; done
done <"$list"
for program in "$@"; do
  if [ -z "$program" ] || [ "$program" = - ] || [ -z "${package_of[$program]:-}" ]; then
    usage "no program '$program' in $list: add it to the row of its package"
  fi
done

status=0
for program in "$@"; do
  command -v "$program" >/dev/null && continue
  echo "$program is not installed (Debian package: ${package_of[$program]})" >&2
  status=1
done
exit "$status"
