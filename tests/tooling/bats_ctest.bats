# tests/bats_ctest.sh, which runs each .bats file for CTest: a case skipped
# for what this machine lacks makes the file a skip (77), or under CI=true a
# failure; a skip that depends on the target, and a failure, pass through.
# And every .bats file of the sources is run so, by a test of its own; and a
# case that fails leaves nothing it started running (tests/lib/bats.bash).
# shellcheck source=../lib/bats.bash
source "$BATS_TEST_DIRNAME/../lib/bats.bash"

# file NAME BODY: a .bats file whose second case is BODY.
file() {
  printf '@test "one" { true; }\n@test "two" { %s; }\n' "$2" >"$BATS_TEST_TMPDIR/$1.bats"
  echo "$BATS_TEST_TMPDIR/$1.bats"
}

@test "each kind of file gives the status CTest must see, under CI=true and not" {
  local machine_skip='source '"$SOURCE_DIR"'/tests/lib/bats.bash; skip_on_this_machine "needs a thing"'
  # body | status | status under CI=true
  local case body plain ci
  for case in "true|0|0" "skip 'not on this target'|0|0" "$machine_skip|77|1" "false|1|1"; do
    IFS='|' read -r body plain ci <<<"$case"
    echo "case: $body"
    CI='' run bash "$SOURCE_DIR/tests/bats_ctest.sh" bats "$(file case "$body")"
    assert_equal "$status" "$plain"
    CI=true run bash "$SOURCE_DIR/tests/bats_ctest.sh" bats "$(file case "$body")"
    assert_equal "$status" "$ci"
  done
}

# Every .bats file of the sources is one CTest test of the build under test
# (dev, which has them all): a file that no CMakeLists.txt adds would never
# run, and make test would pass without it.
@test "every .bats file of the sources is run by one test of the dev build" {
  local files listing file count wrong=()
  files=$(cd "$SOURCE_DIR" && find . -path ./build -prune -o -path ./.git -prune -o -name '*.bats' -print | sed 's|^\./||' | sort)
  [ "$(wc -l <<<"$files")" -ge 20 ] || fail "too few .bats files found in $SOURCE_DIR: $files"
  listing=$(listed_tests)
  while IFS= read -r file; do
    count=$(jq --arg file "$SOURCE_DIR/$file" '[.tests[] | select(.command[-1] == $file)] | length' <<<"$listing")
    [ "$count" -eq 1 ] || wrong+=("$file: run by $count tests")
  done <<<"$files"
  [ ${#wrong[@]} -eq 0 ] || fail "$(printf '%s\n' "${wrong[@]}")"
}

# A case that starts processes in the background (started), one with a
# child of its own (once that child is there), then fails midway: once bats
# is done, none of them is left, whether the file has a teardown of its own
# or the library's.
@test "a case that fails midway leaves no process that it started" {
  # The sleeps' own length marks them, one no other process has; "@" apart,
  # so that bats does not read the fixture's case as one of this file's.
  local marker=300.$$ teardown leftover at=@ body
  body="started sleep $marker
    started sh -c 'sleep $marker & : >\$0; wait' \$BATS_TEST_TMPDIR/forked
    until [ -e \$BATS_TEST_TMPDIR/forked ]; do sleep 0.01; done
    false"
  for teardown in '' 'teardown() { end_started; }'; do
    echo "the teardown of the file: ${teardown:-none, the library one}"
    printf '%s\n' "source '$SOURCE_DIR/tests/lib/bats.bash'" "$teardown" \
      "${at}test 'fails midway' {" "$body" '}' >"$BATS_TEST_TMPDIR/midway.bats"
    run bats "$BATS_TEST_TMPDIR/midway.bats"
    assert_failure
    assert_line --partial 'not ok 1 fails midway'
    leftover=$(pgrep -afx "(sh -c )?sleep $marker.*" || true)
    [ -z "$leftover" ] || { pkill -KILL -fx "(sh -c )?sleep $marker.*"; fail "left running: $leftover"; }
  done
}

@test "bats_ctest.sh without a file to run is a misuse: status 2, with its usage" {
  run --separate-stderr bash "$SOURCE_DIR/tests/bats_ctest.sh" bats
  assert_failure 2
  assert_regex "$stderr" '^usage: .*bats_ctest\.sh BATS \[BATS_ARG\.\.\.\] FILE$'
}
