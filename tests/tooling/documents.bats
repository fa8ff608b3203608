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

# The commands of the README and docs/ as typed: each line of their ```sh
# blocks (a line ending in \ joined to the next), cut at its comment, and
# each command in backticks that runs ctest; for each simple command in
# them (between &&, | and ;), its program, less the VAR=value before it.
documented_commands() {
  local document
  for document in "$SOURCE_DIR"/README.md "$SOURCE_DIR"/docs/*.md; do
    awk -v doc="${document#"$SOURCE_DIR"/}" '
      /^```/ { block = ($0 == "```sh"); next }
      block { line = line $0; if (sub(/\\$/, "", line)) next
              sub(/  +# .*$/, "", line); print doc "\t" line; line = "" }' "$document"
    # shellcheck disable=SC2016 # Markdown's backticks, not the shell's
    grep -o '`ctest [^`]*`' "$document" | tr -d '`' | sed "s|^|${document#"$SOURCE_DIR"/}\t|"
  done
}

# The programs a command may run without saying how to install them: those
# setup/packages.txt lists, which a target installs, and the few every
# Debian system has or the README's own install line brings.
installed_by_a_target() {
  local programs
  programs=$(awk '!/^#/ && NF { print $2 }' "$SOURCE_DIR/setup/packages.txt" | tr ',' '\n')
  grep -qxF -e "$1" <<<"$programs"$'\n'"$(printf '%s\n' make bash cd cp mkdir export tar grep sudo apt-get hand_off)"
}

@test "every command in the docs runs a program that a target installs, or its block says how to install it" {
  local document line command program targets wrong=()
  targets=$(make --no-print-directory -C "$SOURCE_DIR" help | awk 'NR > 1 { print $1 }')
  while IFS=$'\t' read -r document line; do
    # Markdown's escape of a pipe, \|, typed into a shell, is no pipe.
    [[ $line != *'\|'* ]] || wrong+=("$document: a \\| in: $line")
    while read -r command; do
      command=$(sed -E 's/^([A-Z_]+=("[^"]*"|[^ ]*) +)*//' <<<"$command")
      program=${command%% *}
      case $program in
        '' | '"'* | \'*) ;;
        make)
          read -r _ target _ <<<"$command"
          grep -qxF -e "${target:-run}" <<<"$targets" || wrong+=("$document: no make target in: $line")
          ;;
        bash | bats)
          read -r _ script _ <<<"$command"
          [ -f "$SOURCE_DIR/$script" ] || wrong+=("$document: no file $script in: $line")
          ;;
        build/* | ./build/*) ;;
        */*) [ -e "$SOURCE_DIR/$program" ] || wrong+=("$document: no program $program in: $line") ;;
        *)
          installed_by_a_target "$program" ||
            awk -v doc="$document" -v p="$program" '/^```sh/ { b = 1; s = "" } b { s = s $0 "\n" }
              /^```$/ && b { b = 0; if (index(s, p) && s ~ /apt-get install/) found = 1 }
              END { exit !found }' "$SOURCE_DIR/$document" ||
            wrong+=("$document: $program, which no target installs, without its install line: $line")
          ;;
      esac
    done < <(sed -E 's/ *(&&|\||;) */\n/g' <<<"$line")
  done < <(documented_commands)
  [ ${#wrong[@]} -eq 0 ] || fail "$(printf '%s\n' "${wrong[@]}")"
}

# Each ctest command of the docs selects tests of the build it names, as
# typed: a -R or -L that matches none would run nothing and pass.
@test "every ctest command in the docs selects at least one test" {
  local document line arguments count wrong=()
  [ -f "$SOURCE_DIR/build/dev/CTestTestfile.cmake" ] ||
    skip "needs the dev tree configured: cmake --preset dev"
  while IFS=$'\t' read -r document line; do
    [[ $line == *ctest\ --preset\ dev* ]] || continue
    # The arguments as the shell would read them, quotes and all; the docs'
    # ctest commands hold no expansion.
    ! [[ $line =~ \$[\({A-Za-z_] || $line == *'`'* ]] || { wrong+=("$document: an expansion in: $line"); continue; }
    eval "arguments=(${line#*ctest })"
    count=$(cd "$SOURCE_DIR" && ctest "${arguments[@]}" --show-only=json-v1 2>&1 | jq '.tests | length') ||
      count=0
    [ "$count" -gt 0 ] || wrong+=("$document: no test: $line")
  done < <(documented_commands | sed -E 's/^([^\t]*\t)[A-Z_]+=[^ ]* /\1/')
  [ ${#wrong[@]} -eq 0 ] || fail "$(printf '%s\n' "${wrong[@]}")"
}
