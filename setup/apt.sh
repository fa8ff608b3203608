# shellcheck shell=bash
# The apt-get front-end of setup.sh, which sources this once it has decided
# what to install: apt-get with apt's output shown as it comes, its locks
# waited for, and a package the lists lack fetched anew once.
#
# usage: apt_install PACKAGE...   installs them, or stops the step (exit 1)
# with apt's own message; it takes from setup.sh say, as_root (what goes in
# front of apt-get: sudo, or nothing) and the bounds SETUP_LOCK_WAIT and
# SETUP_LOCK_POLL, already checked.


# waiting LINE: says once for each lock that the step waits for it. LINE is
# apt's "... Could not get lock FILE. It is held by process N (NAME)".
waiting() {
  local rest=${1#*Could not get lock } lock holder="another process"
  lock=${rest%% *}
  lock=${lock%.}
  if [[ $rest == *"It is held by "* ]]; then
    holder=${rest#*It is held by }
    holder=${holder%...}
  fi
  ! grep -qxF -- "$lock" "$announced" || return 0
  echo "$lock" >>"$announced"
  say "$lock: held by $holder; waiting up to SETUP_LOCK_WAIT=$SETUP_LOCK_WAIT s"
}

# show: passes apt-get's output on as it comes, so that a long install shows
# its progress, and keeps it in $log. Changed on the way: apt's wait for
# dpkg's lock, a line a second, becomes one line; the lock messages of a run
# that may be retried are held back; and what the run before a retry printed
# is not printed again.
show() {
  local line
  local -A seen=()
  while IFS= read -r line; do [ -z "$line" ] || seen[$line]=1; done <"$previous"
  while IFS= read -r line || [ -n "$line" ]; do
    printf '%s\n' "$line" >>"$log"
    case $line in
      'Waiting for cache lock: '*) waiting "$line" ;;
      'E: Could not get lock '* | 'E: Unable to lock directory '*) printf '%s\n' "$line" >>"$held" ;;
      *) [ -n "$line" ] && [ -n "${seen[$line]:-}" ] || printf '%s\n' "$line" >&2 ;;
    esac
  done
}

# run_once ARGS...: one apt-get ARGS, told to wait for dpkg's locks; in
# English whatever the locale, so that its messages can be read here.
run_once() {
  : >"$log"
  : >"$held"
  # shellcheck disable=SC2154 # set by setup.sh, which sources this
  "${as_root[@]}" env -u LANGUAGE LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
    apt-get -o DPkg::Lock::Timeout="$SETUP_LOCK_WAIT" "$@" 2>&1 | show >&2
  return "${PIPESTATUS[0]}"
}

# apt ARGS...: apt-get ARGS, run again while it stops at once on a lock that
# DPkg::Lock::Timeout does not cover: the package lists' lock, which the daily
# update holds at boot, and the downloaded packages' lock. Every
# SETUP_LOCK_POLL s, for SETUP_LOCK_WAIT s at most from the first time.
apt() {
  local give_up="" lock
  : >"$previous"
  until run_once "$@"; do
    lock=$(grep -m 1 '^E: Could not get lock ' "$log") || return 1
    : "${give_up:=$((${EPOCHREALTIME/[.,]/} + SETUP_LOCK_WAIT * 1000000))}"
    [ "${EPOCHREALTIME/[.,]/}" -lt "$give_up" ] || return 1
    waiting "$lock"
    cp "$log" "$previous"
    sleep "$SETUP_LOCK_POLL"
  done
}
failed() {
  [ ! -s "$held" ] || cat "$held" >&2
  say "$1 failed; nothing was built"
  exit 1
}

apt_install() {
  local lists=/var/lib/apt/lists/
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  log=$work/log             # what the last apt-get printed, to tell why it failed
  held=$work/held           # its lock messages, shown only if the step stops on them
  previous=$work/previous   # what the run before a retry printed, not shown again
  announced=$work/announced # the locks the step has said it waits for
  : >"$announced"

  # A fresh system has no package lists yet: nothing could be installed.
  eval "$(apt-config shell lists Dir::State::lists/d 2>/dev/null)" || true
  if ! compgen -G "${lists%/}/*_Packages*" >/dev/null; then
    apt update || failed "apt-get update"
  fi
  if ! apt install -y --no-install-recommends "$@"; then
    # Package lists that are missing a package or out of date: fetch them
    # anew, once. Any other failure is apt's to explain.
    grep -qE 'Unable to locate package|has no installation candidate|Failed to fetch' "$log" ||
      failed "apt-get install"
    apt update || failed "apt-get update"
    apt install -y --no-install-recommends "$@" || failed "apt-get install"
  fi
}
