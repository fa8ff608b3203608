# tests/bats_ctest.sh, which runs each .bats file for CTest: a case skipped
# for what this machine lacks makes the file a skip (77), or under CI=true a
# failure; a skip that depends on the target, and a failure, pass through.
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
