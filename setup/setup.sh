#!/usr/bin/env bash
# Makes sure this machine has what the given make targets need before they
# build anything: the Debian packages that setup/packages.txt lists for them.
#
# usage: setup/setup.sh TARGET...   (run, test, clang, test-platforms, mutants, lint, bench, trace)
#   INSTALL=no   install nothing; stop, listing what is missing and what to do
#
# With everything there it prints nothing. Otherwise it says in a line what it
# installs, then installs it with apt-get, through sudo unless run as root:
# apt waits for dpkg's lock (up to 10 minutes) and retries a failed download
# itself, and the package lists are fetched anew only when they lack one of
# the packages (a fresh system has none). A package that cannot be had stops
# it in one line after apt's own message. Without dpkg (not Debian or Ubuntu)
# it installs nothing and stops if a listed program is missing; libraries are
# then left for CMake to find. A cmake older than the presets need stops it.
# It exits non-zero whenever it stops, so that make builds nothing then.
set -euo pipefail
here=$(dirname "$0")
list=$here/packages.txt
label="make $*"
# Its lines in 100 columns: a longer one folded, the rest of it indented.
say() {
  local text="setup: $*"
  if [ ${#text} -le 100 ]; then echo "$text" >&2; else fold -s -w 98 <<<"$text" | sed 's/ *$//; 2,$s/^/  /' >&2; fi
}
[ $# -gt 0 ] || { sed -n '5,6s/^# //p' "$0" >&2; exit 2; }

# The rows that name one of the targets as a whole word (test is not
# test-platforms), each package once, in the list's order.
declare -A wanted=() known=() program_of=()
for target in "$@"; do wanted[$target]=1; done
packages=()
while read -r package program targets; do
  case $package in '' | '#'*) continue ;; esac
  for target in $targets; do
    known[$target]=1
    if [ -n "${wanted[$target]:-}" ] && [ -z "${program_of[$package]:-}" ]; then
      packages+=("$package") program_of[$package]=$program
    fi
  done
done <"$list"
for target in "$@"; do
  [ -n "${known[$target]:-}" ] || { say "no target '$target' in $list"; exit 2; }
done

# There when dpkg has it installed, or when its programs are on PATH (built
# or installed by hand). Without dpkg a library is left for the build to find.
declare -A installed=()
have_dpkg=false
if command -v dpkg-query >/dev/null; then
  have_dpkg=true
  while read -r package state; do
    [ "$state" != installed ] || installed[$package]=1
  done < <(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${packages[@]}" 2>/dev/null)
fi
# on_path PROGRAM,...: whether each of them is on PATH.
on_path() { local each; for each in ${1//,/ }; do command -v "$each" >/dev/null || return 1; done; }
missing=()
for package in "${packages[@]}"; do
  program=${program_of[$package]}
  [ -z "${installed[$package]:-}" ] || continue
  if [ "$program" = - ]; then $have_dpkg || continue; elif on_path "$program"; then continue; fi
  missing+=("$package")
done

# The presets need a CMake as new as CMakePresets.json says; an older one
# stops at their schema without saying so, and apt-get cannot mend that.
cmake_new_enough() {
  local needed have
  command -v cmake >/dev/null || return 0
  needed=$(tr -d ' \n' <"$here/../CMakePresets.json" |
    sed -n 's/.*"cmakeMinimumRequired":{"major":\([0-9]*\),"minor":\([0-9]*\),"patch":\([0-9]*\)}.*/\1.\2.\3/p')
  [ -n "$needed" ] || { say "no cmakeMinimumRequired in CMakePresets.json"; exit 2; }
  # One that fails when asked, or names no version, is left to the presets.
  have=$(cmake --version 2>/dev/null | sed -n '1s/^cmake version \([0-9][0-9.]*\).*/\1/p') || return 0
  [ -n "$have" ] && ! printf '%s\n' "$needed" "$have" | sort -VC || return 0
  say "CMake ${needed%.0} or newer is needed, and the cmake first on PATH is $have:"
  echo "setup:   $(command -v cmake)" >&2 # a path, never folded
  say "put a newer cmake first on PATH, then run $label again"
  exit 1
}
cmake_new_enough
[ ${#missing[@]} -gt 0 ] || exit 0

stop() { # stop WHY [WHAT TO DO]: names what is missing, and exits 1
  say "$label needs these, which are missing ($1):"
  for package in "${missing[@]}"; do
    program=${program_of[$package]//,/, }
    [ "$program" != - ] || program="(a library)"
    printf '  %-16s Debian package: %s\n' "$program" "$package" >&2
  done
  say "${2:-install them, then run $label again}"
  exit 1
}
[ "${INSTALL:-}" != no ] || stop "INSTALL=no, so nothing is installed" \
  "install them, or run $label without INSTALL=no, which installs them"
command -v apt-get >/dev/null || stop "there is no apt-get here to install them with"
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || stop "not root, and there is no sudo to install them with"
  as_root=(sudo)
fi

say "installing for $label: ${missing[*]}"
apt=("${as_root[@]}" env DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 -o Acquire::Retries=3)
# Lists that lack a package are fetched anew; whatever the update says, the
# install then says whether the packages can be had.
if ! apt-get -s install "${missing[@]}" >/dev/null 2>&1; then "${apt[@]}" update || :; fi
"${apt[@]}" install -y --no-install-recommends "${missing[@]}" ||
  { say "they could not be installed (why, above), so $label stops here"; exit 1; }
cmake_new_enough
