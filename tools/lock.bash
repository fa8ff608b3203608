# shellcheck shell=bash
# The locks that keep runs apart, sourced by the scripts that take them:
#   build/.lock     one make target at a time in a tree (tools/in_tree.sh)
#   $machine_lock   the tests that need the machine to themselves, one run's
#                   at a time, from any tree or target (tests/run.sh, make
#                   mutants; hold_machine_lock); keyed by user, outside
#                   every tree
# Each is an flock (util-linux) on a file into which its holder writes who
# it is, for the line of a run that waits for it.
#
# The machine's lock is in /dev/shm where that can be written: the one
# folder that every process of the machine sees as the same, whatever its
# TMPDIR, a chroot that binds the machine's /dev in too (as a fresh Debian
# for the tests is made). Else it is in ${TMPDIR:-/tmp}. The tooling tests
# name one of their own, HAND_OFF_MACHINE_LOCK, so that their runs neither
# wait for the machine's runs nor hold them up.
if [ -n "${HAND_OFF_MACHINE_LOCK:-}" ]; then
  machine_lock=$HAND_OFF_MACHINE_LOCK
elif [ -d /dev/shm ] && [ -w /dev/shm ]; then
  machine_lock=/dev/shm/hand_off-exclusive-$(id -u).lock
else
  machine_lock=${TMPDIR:-/tmp}/hand_off-exclusive-$(id -u).lock
fi

# hold_lock FILE WHO PREFIX: takes the lock on FILE, on a descriptor of its
# own (lock_fd), held until that is closed or the shell ends; a command that
# must not keep it when it outlives the shell is run with {lock_fd}>&-. If
# another run holds it, first one line, "PREFIX: waiting for HOLDER to end",
# HOLDER as it wrote itself into FILE. Then writes WHO there.
hold_lock() {
  local file=$1 who=$2 prefix=$3 holder
  exec {lock_fd}>>"$file"
  if ! flock --nonblock "$lock_fd"; then
    holder=$(cat "$file" 2>/dev/null) || true
    echo "$prefix: waiting for ${holder:-another run} to end"
    flock "$lock_fd"
  fi
  printf '%s\n' "$who" >"$file"
}

# hold_machine_lock WHO PREFIX: hold_lock on $machine_lock.
hold_machine_lock() { hold_lock "$machine_lock" "$1" "$2"; }
