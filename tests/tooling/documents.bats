# The documents against what they describe: the table of packages is
# setup/packages.txt's, target by target, and every link between the
# documents leads to a file that is there.
load ../cli/common

list=$SOURCE_DIR/setup/packages.txt

shown_as_listed() { # shown_as_listed TARGET: its row of the table has its packages
  local expected shown
  echo "make $1"
  expected=$(awk -v t="$1" '!/^#/ && NF { for (i = 3; i <= NF; i++) if ($i == t) print $1 }' \
    "$list" | sort | tr '\n' ' ')
  shown=$(sed -n "s/^| \`make $1\` | \\(.*\\) |\$/\\1/p" "$SOURCE_DIR/docs/installing.md" |
    tr ' ' '\n' | sort | tr '\n' ' ')
  assert_equal "$shown" "$expected"
}

@test "the table of packages in docs/installing.md is the list's, target by target" {
  # shellcheck disable=SC2046 # one target a word
  check_each shown_as_listed $(awk '!/^#/ && NF { for (i = 3; i <= NF; i++) print $i }' "$list" | sort -u)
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
