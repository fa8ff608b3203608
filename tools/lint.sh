#!/usr/bin/env bash
# lint.sh: make lint's checks, each step named as it starts: the formatting
# of every C and C++ file git tracks (clang-format, against .clang-format),
# every shell file git tracks run through shellcheck (tools/shell_files.sh),
# and clang-tidy on the program (after cmake --preset lint, for its compile
# commands). A step that fails does not stop the others. The last line is
# the verdict: "lint: clean: ..." with what was checked, or
# "lint: FAILED: ..." with the steps that failed (their findings above),
# status 1.
#
# clang-tidy's status is its own, not that of the filter of its counts of
# warnings behind it: the pipe keeps the status of its first failure
# (pipefail). tooling.make stands in for clang-tidy to show it.
set -euo pipefail
[ $# -eq 0 ] || { echo "usage: tools/lint.sh   (no arguments; make lint runs it)" >&2; exit 2; }
cd "$(dirname "$0")/.."
bash setup/need.sh cmake clang-format clang-tidy shellcheck git || exit 1

step() { echo "lint: $*"; }

# Each list read whole first, so that a lister that fails stops the lint.
list=$(git ls-files '*.c' '*.h' '*.cpp' '*.cc' '*.hpp')
mapfile -t sources <<<"$list"
list=$(bash tools/shell_files.sh)
mapfile -t scripts <<<"$list"
program=(src/*.cpp)
failed=()

step "configuring for clang-tidy's compile commands (cmake --preset lint)"
cmake --preset lint >/dev/null || failed+=("the configure")
step "formatting of ${#sources[@]} C and C++ files (clang-format)"
clang-format --dry-run -Werror "${sources[@]}" || failed+=(formatting)
step "shellcheck of ${#scripts[@]} shell files"
shellcheck -x "${scripts[@]}" || failed+=(shellcheck)
if [ ${#failed[@]} -eq 0 ] || [ "${failed[0]}" != "the configure" ]; then
  step "clang-tidy of the program's ${#program[@]} sources"
  # Line-buffered, so that each line comes as clang-tidy writes it.
  if ! clang-tidy -p build/lint --quiet "${program[@]}" 2>&1 |
    { grep --line-buffered -v 'warnings generated\.$' || true; }; then
    failed+=(clang-tidy)
  fi
fi

if [ ${#failed[@]} -gt 0 ]; then
  step "FAILED: $(printf '%s, ' "${failed[@]}" | sed 's/, $//') (above)"
  exit 1
fi
step "clean: formatting of ${#sources[@]} C and C++ files, shellcheck of ${#scripts[@]} shell files," \
  "clang-tidy of ${#program[@]} sources"
