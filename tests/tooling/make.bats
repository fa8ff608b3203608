# The Makefile's own promises: `make help` names every target, one line
# each, and a plain `make` is `make run`.
load ../cli/common

@test "make help lists every target of the Makefile, once each" {
  local targets target
  targets=$(sed -n 's/^\.PHONY: //p' "$SOURCE_DIR/Makefile")
  [ -n "$targets" ] || fail "the Makefile declares no .PHONY targets"
  run make --no-print-directory -C "$SOURCE_DIR" help
  assert_success
  for target in $targets; do
    echo "target: $target"
    assert_equal "$(grep -cE "^  $target +[a-z]" <<<"$output")" 1
  done
}

@test "a plain make does what make run does" {
  run make --no-print-directory -n -C "$SOURCE_DIR"
  assert_success
  local plain=$output
  run make --no-print-directory -n -C "$SOURCE_DIR" run
  assert_equal "$plain" "$output"
}
