# The documents against what they describe: the table of packages is
# setup/packages.txt's, target by target, and every link between the
# documents leads to a file that is there.
load ../cli/common

@test "the table of packages in docs/installing.md is the list's, target by target" {
  local list=$SOURCE_DIR/setup/packages.txt targets target expected shown
  targets=$(awk '!/^#/ && NF { for (i = 3; i <= NF; i++) print $i }' "$list" | sort -u)
  [ -n "$targets" ] || fail "no targets in $list"
  for target in $targets; do
    echo "make $target"
    expected=$(awk -v t="$target" '!/^#/ && NF { for (i = 3; i <= NF; i++) if ($i == t) print $1 }' \
      "$list" | sort | tr '\n' ' ')
    shown=$(sed -n "s/^| \`make $target\` | \\(.*\\) |\$/\\1/p" "$SOURCE_DIR/docs/installing.md" |
      tr ' ' '\n' | sort | tr '\n' ' ')
    assert_equal "$shown" "$expected"
  done
}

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
