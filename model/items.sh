# shellcheck shell=bash
# model_items: ITEMS, how many items the model's main hands over: the
# program's item_count, as the build read it from src/main.cpp, in
# HAND_OFF_ITEM_COUNT (CTest and make trace set it); by hand, from the dev
# tree's cache. Sourced by check.sh and check_trace.sh.
model_items() {
  local items=${HAND_OFF_ITEM_COUNT:-}
  local cache
  cache=$(dirname "${BASH_SOURCE[0]}")/../build/dev/CMakeCache.txt
  [ -n "$items" ] || items=$(sed -n 's/^HAND_OFF_ITEM_COUNT:INTERNAL=//p' "$cache" 2>/dev/null)
  [[ $items =~ ^[1-9][0-9]*$ ]] && echo "$items" && return 0
  echo "$0: no item count: HAND_OFF_ITEM_COUNT is '${HAND_OFF_ITEM_COUNT:-}', and $cache names none:" \
    "configure the dev tree (cmake --preset dev), or set it" >&2
  return 2
}
