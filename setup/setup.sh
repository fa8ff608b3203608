#!/usr/bin/env bash
# Makes sure this machine has what the given make targets need before they
# build anything: the Debian packages that setup/packages.txt lists for them.
#
# usage: setup/setup.sh TARGET...   (run, test, clang, test-platforms, lint, bench, trace)
#   INSTALL=no  install nothing; stop, listing what is missing
#
# With everything there it prints nothing and is done in milliseconds. On
# Debian or Ubuntu it installs what is missing with apt-get, through sudo
# unless run as root, after one line that says what. Anywhere else it installs
# nothing and stops if a listed program is missing; libraries are then left
# for CMake to look for. It exits non-zero whenever it stops, so that make
# builds nothing on a machine that cannot build.
set -euo pipefail
list=$(dirname "$0")/packages.txt
label="make $*"
say() { echo "setup: $*" >&2; }

[ $# -gt 0 ] || { sed -n '5,6s/^# //p' "$0" >&2; exit 2; }

# The packages the targets need, each once, with the program that shows each.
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
  while read -r package status; do
    [ "$status" = "install ok installed" ] && installed[$package]=1
  done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
fi
missing=()
for package in "${packages[@]}"; do
  program=${program_of[$package]}
  [ -n "${installed[$package]:-}" ] && continue
  # Built or installed by hand, outside dpkg: there all the same.
  [ "$program" != - ] && command -v "$program" >/dev/null && continue
  # Without dpkg a library cannot be checked from here; the build will say.
  [ "$program" = - ] && ! $have_dpkg && continue
  missing+=("$package")
done
[ ${#missing[@]} -gt 0 ] || exit 0

stop() {
  say "$label needs these, which are missing ($1):"
  for package in "${missing[@]}"; do
    program=${program_of[$package]}
    [ "$program" != - ] || program="(a library)"
    printf '  %-16s Debian package: %s\n' "$program" "$package" >&2
  done
  say "install them, then run $label again"
  exit 1
}
[ "${INSTALL:-}" != no ] || stop "INSTALL=no, so nothing is installed"
command -v apt-get >/dev/null || stop "there is no apt-get here to install them with"
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || stop "not root, and there is no sudo to install them with"
  as_root=(sudo)
fi

say "installing for $label: ${missing[*]}"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
apt() { "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -qq "$@" >"$log" 2>&1; }
failed() { cat "$log" >&2; say "$1 failed; nothing was built"; exit 1; }
install() { apt install -y --no-install-recommends "${missing[@]}"; }

if ! compgen -G '/var/lib/apt/lists/*_Packages*' >/dev/null; then
  apt update || failed "apt-get update"
fi
if ! install; then
  # Package lists that are missing a package or out of date: fetch them anew,
  # once. Any other failure is apt's to explain.
  grep -qE 'Unable to locate package|has no installation candidate|Failed to fetch' "$log" ||
    failed "apt-get install"
  apt update || failed "apt-get update"
  install || failed "apt-get install"
fi
