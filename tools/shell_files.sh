#!/usr/bin/env bash
# shell_files.sh: prints every shell file that git tracks here, one a line,
# for make lint's shellcheck: each .sh, .bash and .bats file, and each other
# file whose first line runs a shell (.ci/run, the tests' stand-ins), so that
# a new script is linted without being listed anywhere.
set -euo pipefail
[ $# -eq 0 ] || { echo "usage: tools/shell_files.sh   (no arguments; run inside the checkout)" >&2; exit 2; }
cd "$(dirname "$0")/.."
git ls-files -z | while IFS= read -r -d '' file; do
  case $file in
    *.sh | *.bash | *.bats) echo "$file" ;;
    *) if [ -f "$file" ] && head -n 1 -- "$file" | grep -qE '^#! *(/usr)?/bin/(env +)?(ba)?sh( |$)'; then
      echo "$file"
    fi ;;
  esac
done
