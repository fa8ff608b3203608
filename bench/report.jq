# What bench/run.sh makes of its tools' JSON: the figures of figures.json,
# the plot's data and settings, and the count of goals met.
# usage: jq -L bench 'include "report"; ...'
include "stats";

# A case's cost of an item in us, from its record in Google Benchmark's JSON:
# the time of a whole hand-off over its items.
def per_item: .real_time * {ns: 1e-3, us: 1, ms: 1e3, s: 1e6}[.time_unit] / (.run_name | split("/")[2] | tonumber);

# A whole run's figures at $at, from rows [hand_off, seq, floor] (a round's
# medians, or a run's counts); the wall time's with the hand-off, the
# program less the floor.
def whole_run($at; $unit; $suffix; $goal):
  figure("\($at).hand_off\($suffix)"; $unit; map(.[0]); null),
  figure("\($at).seq\($suffix)"; $unit; map(.[1]); null),
  figure("\($at).floor\($suffix)"; $unit; map(.[2]); null),
  figure("\($at).hand_off_over_seq"; "ratio"; map(.[0] / .[1]); $goal),
  figure("\($at).hand_off_over_floor"; "ratio"; map(.[0] / .[2]); null);
def wall($at; $goal):
  whole_run($at; "us"; "_us"; $goal), figure("\($at).hand_off_minus_floor_us"; "us"; map(.[0] - .[2]); null);

# Every figure, with its goal: the wall time's rows in us and the counts,
# each [hand_off, seq, floor], and the benchmark's JSON, whose repetitions
# give each case's cost per item, and the ratio program / cond within one.
def figures($one_cpu; $all_cpus; $instructions; $bench):
  [$bench.benchmarks[] | select(.run_type == "iteration") | (.name | split("/")) as $name
   | {slot: $name[1], items: ($name[2] | tonumber), repetition: .repetition_index, us: per_item}] as $runs
  | [($one_cpu | wall("one_cpu"; "under 0.85")), ($all_cpus | wall("all_cpus"; null)),
     ($instructions | whole_run("instructions"; "count"; ""; "at most 0.40")),
     ($runs | group_by([.slot, .items])[] | figure("per_item.\(.[0].slot).\(.[0].items)"; "us"; map(.us); null)),
     ($runs | group_by(.items)[] | figure("per_item.program_over_cond.\(.[0].items)"; "ratio";
        [group_by(.repetition)[] | map({key: .slot, value: .us}) | from_entries | .program / .cond];
        if .[0].items == 100000 then "at most 0.25" else null end))];

# per_item.gp's data from figures.json, tab-separated: items, then median,
# min and max for program, cond and spin.
def per_item_rows:
  [.figures[] | (.name | split(".")) as $n | select($n[0] == "per_item" and $n[1] != "program_over_cond")
   | {slot: $n[1], items: ($n[2] | tonumber)} + .] | group_by(.items)[] | map({key: .slot, value: .})
  | from_entries | [.program.items, (.program, .cond, .spin | .median, .min, .max)] | @tsv;

# per_item.gp's settings from figures.json: the date, machine, repetitions
# and load, and the goal of program / cond with its count of items, median
# and verdict.
def plot_settings:
  "subtitle = \"\(.date[:10]), \(.machine.cpus) CPUs (\(.machine.cpu)); the median of",
  "\(.per_item.repetitions) repetitions, bars from min to max\";",
  "load = \"\(.machine.load_average_at_end)\";", (.figures[]
    | select(.goal and (.name | startswith("per_item.program_over_cond.")))
    | "goal_items = \(.name | split(".")[2]); goal_ratio = \(.goal.value); goal_text = \"\(.goal.relation)\";",
      "ratio = \(.median); verdict = \"\(.verdict)\";");

# The count of goals met, of those within noise, and the names of those
# not met, from figures.json.
def goals_met:
  [.figures[] | select(.goal)] | map(select(.verdict | startswith("met"))) as $met
  | ($met | map(select(.verdict | endswith("within noise"))) | length) as $noisy
  | "bench: \($met | length) of \(length) goals met" + if $noisy > 0 then " (\($noisy) within noise)" else "" end
    + if ($met | length) < length
      then "; NOT MET: " + (map(select(.verdict | startswith("NOT MET")) | .name) | join(", ")) else "" end;
