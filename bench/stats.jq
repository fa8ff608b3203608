# The statistics of make bench and make trace, each in one place. Scripts
# take them with: jq -L bench 'include "stats"; ...'

# The median of an array of numbers; null for an empty one.
def median: sort | if length == 0 then null elif length % 2 == 1 then .[length / 2 | floor]
  else (.[length / 2 - 1] + .[length / 2]) / 2 end;

# The spread of an array of numbers, the form every figure takes.
def spread: {min: min, median: median, max: max};

# The verdict on a spread against $goal, {relation: "under" or "at most",
# value}: the median decides; a spread with one end on each side of the
# goal is within noise.
def verdict($goal):
  def ok: if $goal.relation == "under" then . < $goal.value else . <= $goal.value end;
  (if .median | ok then "met" else "NOT MET" end)
  + (if (.min | ok) != (.max | ok) then " by the median, within noise" else "" end);

# One figure of figures.json: NAME, UNIT, and the spread of VALUES, judged
# against GOAL ("under 0.85", "at most 0.40", or null for none).
def figure($name; $unit; $values; $goal):
  ($goal | if . == null then null
    # + 0: a number as computed, which every jq prints alike (jq 1.7 would
    # print tonumber's "0.40" as written, where jq 1.6 prints 0.4).
    else capture("^(?<relation>under|at most) (?<value>.*)$") | .value |= tonumber + 0 end) as $g
  | ($values | spread) as $s
  | {name: $name, unit: $unit} + $s
    + {goal: $g, verdict: (if $g == null then null else $s | verdict($g) end)};
