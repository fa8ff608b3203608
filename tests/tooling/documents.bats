# The documents against what they describe: every link between the
# documents leads to a file that is there. It reads files alone, so it needs
# nothing built, and runs by hand from a fresh clone.
# shellcheck source=../lib/bats.bash
source "$BATS_TEST_DIRNAME/../lib/bats.bash"

@test "every relative link in the README and docs/ leads to a file that is there" {
  local document link target broken=()
  for document in "$SOURCE_DIR"/README.md "$SOURCE_DIR"/docs/*.md; do
    # Markdown links and images, [text](target), less web addresses and anchors.
    while read -r link; do
      target=${link%%#*}
      [ -n "$target" ] || continue
      [ -e "$(dirname "$document")/$target" ] || broken+=("${document#"$SOURCE_DIR"/}: $link")
    done < <(grep -oE '\]\([^)]+\)' "$document" | sed -E 's/^\]\((.*)\)$/\1/' | grep -vE '^[a-z]+:')
  done
  [ ${#broken[@]} -eq 0 ] || fail "$(printf 'broken link: %s\n' "${broken[@]}")"
}
