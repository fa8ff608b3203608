#!/usr/bin/env bash
# What each test did, read from the record that ctest writes with
# `--output-junit FILE` (.ci/run and tests/mutants/run.sh read it, not
# ctest's console, whose wording follows CMake's versions). A test is
#   passed   status "run"
#   skipped  status "notrun" by its own word (SKIP_RETURN_CODE, or its
#            SKIP_REGULAR_EXPRESSION matched), or status "disabled"
#   failed   anything else: status "fail", and every other "notrun", which
#            ctest counts as failed too (a program it could not find, a
#            fixture that failed)
#   all      any of the three
# A status this does not know counts as failed, so that a later CMake's new
# word for a test not run cannot pass for a pass. ctest takes a
# relative --output-junit path from the build tree, not from where it was
# started: the scripts give it absolute ones.
#
# usage: tests/junit.sh count|names passed|skipped|failed|all FILE
#   count  how many tests had that outcome; names  their names, one a line
# A missing or empty FILE is an error, status 1: ctest ran and wrote no
# record; so is a missing xmllint (setup/need.sh names its package).
set -euo pipefail

usage() {
  echo "usage: $0 count|names passed|skipped|failed|all FILE   (FILE from ctest --output-junit)" >&2
  exit 2
}
[ $# -eq 3 ] || usage
skipped='(@status = "notrun" and (starts-with(skipped/@message, "SKIP_RETURN_CODE=")
           or skipped/@message = "SKIP_REGULAR_EXPRESSION_MATCHED")) or @status = "disabled"'
case $2 in
  passed) outcome='@status = "run"' ;;
  skipped) outcome=$skipped ;;
  failed) outcome="not(@status = \"run\" or $skipped)" ;;
  all) outcome='true()' ;;
  *) usage ;;
esac
[ -s "$3" ] || { echo "$0: no record in $3: ctest wrote none" >&2; exit 1; }
bash "$(dirname "$0")/../setup/need.sh" xmllint || exit 1
# XPath's string values, not xmllint's printing of nodes, whose form has
# changed between libxml2's releases.
count=$(xmllint --xpath "count(/testsuite/testcase[$outcome])" "$3")
case $1 in
  count) echo "$count" ;;
  names)
    for ((k = 1; k <= count; k++)); do
      printf '%s\n' "$(xmllint --xpath "string((/testsuite/testcase[$outcome])[$k]/@name)" "$3")"
    done
    ;;
  *) usage ;;
esac
