#!/usr/bin/env bash
# in_tree.sh TARGET SHELLFLAG... LINE: make's shell for the targets that
# build into build/. It runs LINE with bash, holding build/.lock
# (tools/lock.bash), so that a second make in the same tree waits for the
# first, after one line that names it, rather than configure or build
# beside it; a target's configure, build and run are one line, held whole.
set -euo pipefail
[ $# -ge 3 ] || {
  echo "usage: tools/in_tree.sh TARGET SHELLFLAG... LINE   (make's SHELL for a target that uses build/)" >&2
  exit 2
}
target=$1
shift
here=$(dirname "${BASH_SOURCE[0]}")
bash "$here/../setup/need.sh" flock || exit 1
# shellcheck source=lock.bash
source "$here/lock.bash"
mkdir -p build
hold_lock build/.lock "make $target (pid $PPID, since $(date +%H:%M:%S))" "make $target" >&2
status=0
bash "$@" {lock_fd}>&- || status=$?
exit "$status"
