# The range that a sound run's median of each figure of figures.json falls
# in, on any machine that make bench runs on, loaded or not: wide, so that
# no load leaves it, but not so wide that a figure which is not what its
# name says stays in: a time off by a factor of 1,000 from its unit, a ratio
# to the floor under 1. bench/run.sh checks each median against its range,
# and fails, as a step that fails, on one out of it, and on a figure that no
# range, or several, are for.
# usage: jq -L bench 'include "ranges"; unsound' figures.json

# Each range: the figures it is for (a regular expression on the name),
# their unit, and the bounds, both in it.
def ranges: [
  # A whole run, from start to exit: a process start alone takes tens of
  # microseconds, and none takes a tenth of a second.
  {names: "^(one_cpu|all_cpus)\\.(hand_off|seq|floor)_us$", unit: "us", low: 20, high: 100000},
  # The program over the floor: at least the start and join of a thread.
  {names: "^(one_cpu|all_cpus)\\.hand_off_minus_floor_us$", unit: "us", low: 1, high: 100000},
  # The floor is the least that a run can cost: nothing comes in under it.
  {names: "\\.hand_off_over_floor$", unit: "ratio", low: 1, high: 100},
  {names: "\\.hand_off_over_seq$", unit: "ratio", low: 0.01, high: 100},
  # The floor's static start alone is some 50,000 instructions.
  {names: "^instructions\\.(hand_off|seq|floor)$", unit: "count", low: 10000, high: 1e9},
  # One item handed off, its share of a thread's start included: at least
  # a cache line's trip between two CPUs (tens of nanoseconds); at most a
  # few wake-ups, each under a few milliseconds however loaded the machine.
  {names: "^per_item\\.(program|cond)\\.[0-9]+$", unit: "us", low: 0.01, high: 10000},
  # A spinner that the load preempts holds its item for the rest of a time
  # slice, milliseconds, which a count of 10 items spreads over few (1.4 ms
  # an item under a load of 5 on 15 CPUs).
  {names: "^per_item\\.spin\\.[0-9]+$", unit: "us", low: 0.01, high: 100000},
  {names: "^per_item\\.program_over_cond\\.[0-9]+$", unit: "ratio", low: 0.001, high: 100}
];

# One line for each figure whose median is out of its range, or which no
# one range is for, saying so.
def unsound:
  .figures[] | . as $figure | [ranges[] | select(.names as $names | $figure.name | test($names))] as $for
  | if ($for | length) != 1 then "\(.name): \($for | length) ranges are for it, not one"
    else $for[0] as $range
    | if .unit != $range.unit then "\(.name): in \(.unit), where its range is in \($range.unit)"
      elif (.median | type) != "number" or .median < $range.low or .median > $range.high then
        "\(.name): its median, \(.median) \(.unit), is not from \($range.low) to \($range.high)"
      else empty end
    end;
