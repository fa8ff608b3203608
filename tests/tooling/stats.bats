# bench/stats.jq, the one home of every statistic that make bench and make
# trace print: each case is a jq expression over its functions and the JSON
# it must give, compared as JSON values: jq 1.7 (Debian 13) prints a number
# parsed from "0.80" as 0.80, where jq 1.6 prints 0.8.
# shellcheck source=../lib/bats.bash
source "$BATS_TEST_DIRNAME/../lib/bats.bash"

# gives "EXPRESSION|JSON": the expression, with stats.jq included, prints JSON
gives() {
  echo "jq: ${1%|*}"
  run jq -nc -L "$SOURCE_DIR/bench" "include \"stats\"; ${1%|*}"
  assert_success
  jq -ne --argjson got "$output" --argjson want "${1##*|}" '$got == $want' >/dev/null ||
    fail "$(printf 'expected: %s\nactual:   %s' "${1##*|}" "$output")"
}

@test "the median is the middle value, or the mean of the two middle ones" {
  check_each gives \
    '[1,2,3,4] | median|2.5' \
    '[3,1,2] | median|2' \
    '[4,1] | median|2.5' \
    '[7] | median|7' \
    '[] | median|null' \
    '[5,1,3,2] | spread|{"min":1,"median":2.5,"max":5}'
}

# The median decides; a spread with its ends on both sides of the goal is
# within noise, and "under" is strict where "at most" is not.
@test "a verdict is met or NOT MET by the median, and says when the spread is within noise" {
  check_each gives \
    '{min:1,median:2,max:3} | verdict({relation:"under",value:4})|"met"' \
    '{min:1,median:2,max:3} | verdict({relation:"under",value:2.5})|"met by the median, within noise"' \
    '{min:1,median:2,max:3} | verdict({relation:"under",value:1.5})|"NOT MET by the median, within noise"' \
    '{min:1,median:2,max:3} | verdict({relation:"under",value:1})|"NOT MET"' \
    '{min:1,median:2,max:3} | verdict({relation:"at most",value:3})|"met"' \
    '{min:1,median:2,max:3} | verdict({relation:"under",value:3})|"met by the median, within noise"'
}

@test "a figure carries its spread, its goal parsed, and its verdict; no goal, no verdict" {
  check_each gives \
    'figure("start"; "ms"; [0.9,0.7,0.8]; "at most 0.80")|{"name":"start","unit":"ms","min":0.7,"median":0.8,"max":0.9,"goal":{"relation":"at most","value":0.8},"verdict":"met by the median, within noise"}' \
    'figure("item"; "ns"; [3,1]; null)|{"name":"item","unit":"ns","min":1,"median":2,"max":3,"goal":null,"verdict":null}'
}
