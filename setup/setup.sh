#!/usr/bin/env bash
# Makes sure this machine has what the given make targets need before they
# build anything: the Debian packages that setup/packages.txt lists for them.
#
# usage: setup/setup.sh TARGET...   (run, test, clang, test-platforms, mutants, lint, bench, trace)
#   INSTALL=no          install nothing; stop, listing what is missing
#   SETUP_LOCK_WAIT=600 seconds to wait, at most, for each lock of apt's that
#                       another package manager holds (the daily update, say)
#   SETUP_LOCK_POLL=5   seconds between looks at a lock that apt-get does not
#                       wait for itself
#
# With everything there it prints nothing and is done in milliseconds. On
# Debian or Ubuntu (tested on Debian 12 and 13) it installs what is missing
# with apt-get, through sudo unless run as root, after one line that says
# what, and shows apt's progress as it goes (setup/apt.sh); where sudo is
# refused it says what to do instead. When another package manager holds one
# of apt's locks it says so in one line and waits for it; past
# SETUP_LOCK_WAIT it stops with apt's own message. Anywhere else it installs
# nothing and stops if a listed program is missing; libraries are then left
# for CMake to look for. A cmake older than the presets need (Ubuntu 22.04's
# 3.22) stops it in three lines. Its lines fit in 100 columns, but a path. It exits non-zero whenever it stops, so that
# make builds nothing on a machine that cannot build.
set -euo pipefail
list=$(dirname "$0")/packages.txt
# shellcheck source=apt.sh
. "$(dirname "$0")/apt.sh"
label="make $*"
# Its lines in 100 columns: a longer one folded, the rest of it indented.
say() {
  local text="setup: $*"
  if [ ${#text} -le 100 ]; then echo "$text" >&2; else fold -s -w 98 <<<"$text" | sed 's/ *$//; 2,$s/^/  /' >&2; fi
}

usage() { sed -n '5,11s/^# //p' "$0" >&2; exit 2; }
[ $# -gt 0 ] || usage

# The bounds, each checked before anything is done, so that a wrong one stops
# the step even when it is not needed.
bad() { say "$1 is '${!1}', not $2"; usage; }
: "${SETUP_LOCK_WAIT:=600}" "${SETUP_LOCK_POLL:=5}"
# apt-get takes its lock timeout in whole seconds.
[[ $SETUP_LOCK_WAIT =~ ^[0-9]+$ ]] || bad SETUP_LOCK_WAIT "a whole number of seconds"
SETUP_LOCK_WAIT=$((10#$SETUP_LOCK_WAIT)) # 010 is ten seconds, not octal
[[ $SETUP_LOCK_POLL =~ ^[0-9]*\.?[0-9]+$ && $SETUP_LOCK_POLL =~ [1-9] ]] ||
  bad SETUP_LOCK_POLL "a number of seconds above 0"

# The packages the targets need, each once, with the programs that show each.
packages=()
declare -A program_of
known=" "
while read -r package program targets; do
  case $package in '' | '#'*) continue ;; esac
  known+="$targets "
  for target in "$@"; do
    if [[ " $targets " == *" $target "* && -z ${program_of[$package]:-} ]]; then
      packages+=("$package")
      program_of[$package]=$program
    fi
  done
done <"$list"
for target in "$@"; do
  [[ $known == *" $target "* ]] || { say "no target '$target' in $list"; exit 2; }
done

# One dpkg-query for them all keeps the common case, nothing to do, quick.
declare -A installed
have_dpkg=false
command -v dpkg-query >/dev/null && have_dpkg=true
if $have_dpkg; then
  # Installed is "ok installed", whatever is wanted of it (install, hold,
  # deinstall); in any other state (config-files, unpacked, half-installed,
  # reinstreq) it is installed again.
  while read -r package _ flag state; do
    [ "$flag $state" = "ok installed" ] && installed[$package]=1
  done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
fi
# on_path PROGRAMS: whether each of PROGRAMS, separated by commas, is on PATH.
on_path() {
  local programs each
  IFS=, read -ra programs <<<"$1"
  for each in "${programs[@]}"; do command -v "$each" >/dev/null || return 1; done
}
missing=()
for package in "${packages[@]}"; do
  program=${program_of[$package]}
  [ -n "${installed[$package]:-}" ] && continue
  # Built or installed by hand, outside dpkg: there all the same.
  [ "$program" != - ] && on_path "$program" && continue
  # Without dpkg a library cannot be checked from here; the build will say.
  [ "$program" = - ] && ! $have_dpkg && continue
  missing+=("$package")
done

# The presets need a CMake at least as new as CMakePresets.json says; an
# older one would stop at the presets' schema without saying so. A release
# that is too old cannot be mended by apt-get, so this stops before anything
# is installed; a CMake that the step installs is checked once it is there.
cmake_checked=false
# at_least HAVE NEEDED: whether version HAVE is NEEDED or later, each X.Y.Z.
at_least() {
  local have needed part
  IFS=. read -ra have <<<"$1"
  IFS=. read -ra needed <<<"$2"
  for part in 0 1 2; do
    ((10#${have[part]} == 10#${needed[part]})) || return $((10#${have[part]} < 10#${needed[part]}))
  done
}
cmake_new_enough() {
  local presets needed have
  command -v cmake >/dev/null || return 0
  cmake_checked=true
  presets=$(dirname "$0")/../CMakePresets.json
  needed=$(tr -d ' \n' <"$presets" | sed -n 's/.*"cmakeMinimumRequired":{"major":\([0-9]*\),"minor":\([0-9]*\),"patch":\([0-9]*\)}.*/\1.\2.\3/p')
  [ -n "$needed" ] || { say "no cmakeMinimumRequired in $presets"; exit 2; }
  # A cmake that does not say which it is, or fails when asked, is left to
  # the presets to judge: under pipefail its status would end the step.
  have=$(cmake --version 2>/dev/null | sed -n '1s/^cmake version \([0-9]*\.[0-9]*\.[0-9]*\).*/\1/p') || true
  [ -n "$have" ] || return 0
  at_least "$have" "$needed" && return 0
  say "CMake ${needed%.0} or newer is needed, and the cmake first on PATH is $have:"
  # A path, never folded.
  echo "setup:   $(command -v cmake)" >&2
  say "put a newer cmake first on PATH, then run $label again"
  exit 1
}
cmake_new_enough
[ ${#missing[@]} -gt 0 ] || exit 0

stop() { # stop WHY [WHAT TO DO, a line each]
  say "$label needs these, which are missing ($1):"
  for package in "${missing[@]}"; do
    program=${program_of[$package]}
    program=${program//,/, }
    [ "$program" != - ] || program="(a library)"
    printf '  %-16s Debian package: %s\n' "$program" "$package" >&2
  done
  shift
  [ $# -gt 0 ] || set -- "install them, then run $label again"
  for line in "$@"; do say "$line"; done
  exit 1
}
# What to do instead, true for this user: the target installs them as root
# or through sudo; with neither, someone with root must.
if [ "${INSTALL:-}" = no ]; then
  again="then run $label INSTALL=no again"
  if [ "$(id -u)" -eq 0 ]; then
    stop "INSTALL=no, so nothing is installed" "$label, without INSTALL=no, installs them (you are root);" \
      "or install them, $again"
  elif command -v sudo >/dev/null; then
    stop "INSTALL=no, so nothing is installed" "$label, without INSTALL=no, installs them through sudo;" \
      "or install them, $again"
  fi
  stop "INSTALL=no, so nothing is installed" "you are not root and have no sudo: have someone with root run" \
    "  apt-get install --no-install-recommends ${missing[*]}" "$again"
fi
command -v apt-get >/dev/null || stop "there is no apt-get here to install them with"
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || stop "not root, and there is no sudo to install them with"
  as_root=(sudo)
fi

say "installing for $label: ${missing[*]}"
# sudo asks for its password now, before apt-get's output runs into its prompt.
if [ ${#as_root[@]} -gt 0 ] && ! sudo -v; then
  say "sudo failed; nothing was built. Either have them installed as root:"
  say "  apt-get install --no-install-recommends ${missing[*]}"
  say "or, to install nothing and only check that the programs are there: $label INSTALL=no"
  exit 1
fi

apt_install "${missing[@]}"
$cmake_checked || cmake_new_enough
