#!/usr/bin/env bash
# make mutants: shows that the tests catch real faults. Each NAME.fault here
# is one fault, written into a copy of the sources; the tests it names must
# then fail. The unchanged code runs the same tests beside the faults, under
# the same load, and must pass them, or no kill would prove anything.
#
# usage: tests/mutants/run.sh [NAME...]   (NAME.fault here; none: every one)
#   MUTANTS_TREES=N   copies of the sources that run faults side by side
#                     (default: a third of the CPUs, from 1 to 5)
#
# A fault file, line by line:
#   what the fault is, and what a user would see if it shipped (line 1)
#   file: PATH       the file it changes, from the top of the sources
#   tests: REGEX     the tests that must catch it (ctest -R, dev preset)
#   replace: LINE    a line that PATH holds exactly once, replaced by the
#   with: LINE       with: lines after it, in order (none: the line goes);
#                    several replace: blocks may follow one another
#   equivalent: WHY  not a fault here, for the reason given: checked to
#                    apply, and not run
#   elsewhere: PRESET TEST: WHY   caught only in that preset's build, by
#                    TEST: checked to apply, and not run here
#   # ...            a note
#
# Each copy (build/mutants/tree-N) has a dev build of its own, without the
# benchmark, made once and kept: a fault rebuilds only what it touches, and
# its file is put back after its tests. The tests labelled exclusive (the
# stress modes that need the machine to themselves) run last, one at a time,
# on two CPUs.
#
# The jobs labelled exclusive run under the machine's lock (tools/lock.bash),
# so that no other run's tests that need the machine alone (make test's,
# another clone's) run beside them; if another holds it, one line says
# which, and this waits.
#
# It prints its heading, then one line a fault: its name, "killed by TEST",
# "SURVIVED", "equivalent" or "killed elsewhere" (why: its file), and the
# seconds it took; and a line at least every 10 s, a job that runs long
# with its own time. A line longer than 100 columns is wrapped. When
# something failed, its last lines name each fault and each run of the
# unchanged code that failed, with why, and then "mutants: FAILED". Exit
# status 1 when a fault survived, no longer applies (its line is not there
# once, or it changes nothing), does not build, names tests that match none
# or had them skipped, or when the unchanged code fails a fault's tests; 2 on
# misuse. Cut short by SIGINT (Ctrl-C) or SIGTERM, it says so in one line,
# stops every job it started and exits with 130 or 143; a copy left with a
# fault in it is put right by the next run.
set -euo pipefail
cd "$(dirname "$0")/../.."
# shellcheck source=../../tools/cut_short.bash
source tools/cut_short.bash
cut_short_on_signals mutants "no verdict"
root=$PWD
here=tests/mutants
# Every program it runs itself, each missing one named with its package.
bash setup/need.sh cmake ctest jq git xmllint taskset flock nproc || exit 1

usage() {
  local faults=("$here"/*.fault)
  faults=("${faults[@]##*/}")
  echo "usage: $0 [NAME...]   (faults: ${faults[*]%.fault})" >&2
  [ $# -eq 0 ] || echo "$0: $*" >&2
  exit 2
}
cpus=$(nproc)
trees=${MUTANTS_TREES:-$((cpus / 3 < 1 ? 1 : cpus / 3 > 5 ? 5 : cpus / 3))}
[[ $trees =~ ^[1-9][0-9]?$ ]] || usage "MUTANTS_TREES must be a number of trees from 1 to 99, not '$trees'"
names=()
if [ $# -eq 0 ]; then
  for file in "$here"/*.fault; do names+=("$(basename "$file" .fault)"); done
else
  for name in "$@"; do
    [ -f "$here/$name.fault" ] || usage "no fault '$name' ($here/$name.fault)"
    names+=("$name")
  done
fi
[ ${#names[@]} -gt 0 ] || usage "no faults in $here"

work=$root/build/mutants
logs=$work/logs
rm -rf "$logs" "$work/mutated" "$work/results"
mkdir -p "$logs" "$work/mutated" "$work/results"
start=$SECONDS
last_line=$SECONDS
failed=0
# What failed, "NAME: WHY" each, for the last lines.
what_failed=()
failing() { # failing NAME WHY
  what_failed+=("$1: $2")
  failed=1
}
# shellcheck source=../../tools/lock.bash
source tools/lock.bash
# wrap INDENT TEXT: TEXT in lines of 100 columns at most, those after the
# first indented by INDENT columns, as the first is by what comes before
# it; broken at the last space that leaves some text past the indent, or
# else in the middle of a word (a long test name); never inside a time,
# "(5 s)".
wrap() {
  local pad='' rest width line cut glue=$'\x1f'
  rest=$(sed -E "s/\(([0-9]+) s\)/(\1${glue}s)/g" <<<"$2")
  while :; do
    width=$((100 - ${#pad}))
    [ ${#rest} -gt "$width" ] || { echo "$pad${rest//$glue/ }"; break; }
    line=${rest:0:width+1} cut=${line% *}
    [ "$cut" != "$line" ] && [ $((${#pad} + ${#cut})) -gt "$1" ] || cut=${rest:0:width}
    cut=${cut%"${cut##*[! ]}"}
    echo "$pad${cut//$glue/ }"
    rest=${rest:${#cut}} rest=${rest#"${rest%%[! ]*}"}
    pad=$(printf '%*s' "$1" '')
  done
}
say() {
  wrap 9 "mutants: $*"
  last_line=$SECONDS
}
# line NAME VERDICT SECONDS: a fault's line, or a run of the unchanged code's,
# the names in a column as wide as the longest.
name_width=24
for name in "${names[@]}"; do [ ${#name} -le "$name_width" ] || name_width=${#name}; done
line() {
  wrap $((name_width + 9)) "$(printf '%-*s %4s s  %s' "$name_width" "$1" "$3" "$2")"
  last_line=$SECONDS
}

# parse FILE: the fault's fields, into title, path, tests, equivalent,
# elsewhere, and olds[k] replaced by news[k] (lines, none when it goes);
# or says why not, in why.
parse() {
  local text field value k=-1
  title='' path='' tests='' equivalent='' elsewhere=''
  olds=() news=()
  { IFS= read -r title || true; } <"$1"
  [[ -n $title && ! $title =~ ^(file|tests|replace|with|equivalent|elsewhere): ]] || {
    why="$1: line 1 must say what the fault is and what a user would see"
    return 1
  }
  while IFS= read -r text; do
    case $text in '' | '#'*) continue ;; esac
    field=${text%%: *} value=${text#*: }
    [ "$field" != "$text" ] || field=${text%:} value=''
    case $field in
      file) path=$value ;;
      tests) tests=$value ;;
      equivalent) equivalent=$value ;;
      elsewhere) elsewhere=$value ;;
      replace) olds[++k]=$value news[k]='' ;;
      with)
        [ "$k" -ge 0 ] || { why="$1: a with: line before any replace: line"; return 1; }
        news[k]+=$value$'\n'
        ;;
      *) why="$1: no field '$field' (in: $text)"; return 1 ;;
    esac
  done < <(tail -n +2 "$1")
  [ -n "$path" ] || { why="$1: no file: line"; return 1; }
  [ -n "$tests" ] || { why="$1: no tests: line"; return 1; }
  [ ${#olds[@]} -gt 0 ] || { why="$1: no replace: line"; return 1; }
}

# mutate NAME: writes the fault's version of its file to mutated/NAME; or
# says why it no longer applies, in why.
mutate() {
  local source=$root/$path out=$work/mutated/$1 k index found lines=()
  [ -f "$source" ] || { why="no file $path"; return 1; }
  mapfile -t lines <"$source"
  for k in "${!olds[@]}"; do
    found=()
    for index in "${!lines[@]}"; do
      [ "${lines[index]}" != "${olds[k]}" ] || found+=("$index")
    done
    [ ${#found[@]} -eq 1 ] || {
      why="its line is in $path ${#found[@]} times, not once: ${olds[k]}"
      return 1
    }
    mapfile -t replacement < <(printf '%s' "${news[k]}")
    lines=("${lines[@]:0:found[0]}" "${replacement[@]}" "${lines[@]:found[0]+1}")
  done
  printf '%s\n' "${lines[@]}" >"$out"
  ! cmp -s "$source" "$out" || { why="it changes nothing in $path"; return 1; }
}

# The faults, each checked against the sources as they are now; their lines
# are printed after the heading, which needs their count. Why a fault is
# equivalent or killed elsewhere is in its file, which its line names.
declare -A path_of=() tests_of=() selection_of=()
selections=()
runnable=()
checked=()
for name in "${names[@]}"; do
  if ! parse "$here/$name.fault"; then
    checked+=("$(line "$name" "ERROR: $why" 0)")
    failing "$name" "ERROR: $why"
    continue
  fi
  if ! mutate "$name"; then
    checked+=("$(line "$name" "ERROR: no longer applies: $why" 0)")
    failing "$name" "ERROR: no longer applies: $why"
    continue
  fi
  if [ -n "$equivalent" ]; then
    checked+=("$(line "$name" "equivalent, not run (why: $here/$name.fault)" 0)")
  elif [ -n "$elsewhere" ]; then
    read -r preset killer _ <<<"$elsewhere"
    checked+=("$(line "$name" "killed elsewhere: in preset $preset by ${killer%:}, not run here (why: $here/$name.fault)" 0)")
  else
    path_of[$name]=$path
    tests_of[$name]=$tests
    runnable+=("$name")
    # One run of the unchanged code for each selection of tests.
    for k in "${!selections[@]}"; do
      [ "${selections[k]}" != "$tests" ] || { selection_of[$name]=$k; break; }
    done
    if [ -z "${selection_of[$name]:-}" ]; then
      selection_of[$name]=${#selections[@]}
      selections+=("$tests")
    fi
  fi
done

# The copies of the sources, as they are here. Files are copied by content:
# one that is unchanged keeps its time stamp, and what was built from it
# stays built.
prepare() { # prepare TREE
  local tree=$work/tree-$1 file
  mkdir -p "$tree"
  while IFS= read -r -d '' file; do
    [ -f "$file" ] || continue
    if ! cmp -s "$file" "$tree/$file"; then
      mkdir -p "$tree/$(dirname "$file")"
      cp "$file" "$tree/$file"
    fi
  done < <(git ls-files -z --cached --others --exclude-standard)
  comm -13 <(git ls-files --cached --others --exclude-standard | sort) \
    <(cd "$tree" && find . -path ./build -prune -o -type f -print | sed 's|^\./||' | sort) |
    (cd "$tree" && xargs -r -d '\n' rm -f)
  cd "$tree"
  [ -f build/dev/CMakeCache.txt ] || cmake --preset dev -DHAND_OFF_BENCH=OFF
  cmake --build build/dev --parallel "$((cpus / trees + 1))"
}

# wait_for WHAT SINCE PID... : waits for them, saying every 5 s what it waits
# for and how long since SECONDS was SINCE.
wait_for() {
  local what=$1 since=$2 pid
  shift 2
  while :; do
    for pid in "$@"; do
      kill -0 "$pid" 2>/dev/null || continue
      sleep 1
      [ $((SECONDS - last_line)) -lt 5 ] || say "still $what, $((SECONDS - since)) s so far"
      continue 2
    done
    break
  done
}

if [ ${#runnable[@]} -eq 0 ]; then
  say "${#names[@]} faults, none to run"
  [ ${#checked[@]} -eq 0 ] || printf '%s\n' "${checked[@]}"
  exit "$failed"
fi
say "${#names[@]} faults, ${#runnable[@]} to run, on $trees copies of the sources; building them"
at="building the copies"
[ ${#checked[@]} -eq 0 ] || printf '%s\n' "${checked[@]}"
pids=()
for ((t = 1; t <= trees; t++)); do
  prepare "$t" >"$logs/tree-$t.build" 2>&1 &
  pids+=($!)
done
wait_for "building the copies" "$start" "${pids[@]}"
for ((t = 1; t <= trees; t++)); do
  wait "${pids[t - 1]}" || {
    tail -n 20 "$logs/tree-$t.build"
    say "FAILED: copy $t did not build (the sources as they are here): see $logs/tree-$t.build"
    exit 1
  }
done
say "built, in $((SECONDS - start)) s"

# ctest in a copy, with the dev preset's settings.
in_tree() { # in_tree TREE ctest ARG...
  local tree=$work/tree-$1
  shift
  (cd "$tree" && "$@")
}
# count_tests TREE REGEX [LABEL]: how many tests the dev preset would run of
# those REGEX matches (with LABEL among their labels), from ctest's list.
count_tests() {
  in_tree "$1" ctest --preset dev --show-only=json-v1 -R "$2" | jq --arg want "${3:-}" \
    '[.tests[] | select($want == "" or any(.properties[]?; .name == "LABELS" and any(.value[]; . == $want)))]
     | length'
}

# How many tests each selection holds, which run apart, and which match no
# test at all. Each count is a command of its own: a signal's trap runs once
# the command it came in has ended, and a test given the count of a ctest
# that the signal cut would first say that it is no number.
at="counting the tests of each fault"
declare -A exclusive=() bad_selection=() count_of=()
for k in "${!selections[@]}"; do
  count_of[$k]=$(count_tests 1 "${selections[k]}")
  exclusive_count=$(count_tests 1 "${selections[k]}" exclusive)
  [ "${count_of[$k]}" -gt 0 ] || bad_selection[$k]=1
  [ "$exclusive_count" -eq 0 ] || exclusive[$k]=1
done

# run_job TREE JOB: one job, "fault NAME" or "unchanged K", its verdict
# written to results/JOB as "good|bad VERDICT".
run_job() {
  local tree=$1 kind=$2 id=$3 regex verdict good=good log=$logs/$2.$3 status failures skips
  local expected ran
  local record=$logs/$2.$3.xml
  local copy=$work/tree-$1 began=$SECONDS
  if [ "$kind" = fault ]; then
    regex=${tests_of[$id]}
    expected=${count_of[${selection_of[$id]}]}
    cp "$work/mutated/$id" "$copy/${path_of[$id]}"
  else
    regex=${selections[id]}
    expected=${count_of[$id]}
  fi
  status=0
  cmake --build "$copy/build/dev" --parallel 2 >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    verdict="ERROR: does not build, see $log"
    good=bad
  else
    status=0
    # The record is this job's own (logs/ is made afresh by each run of this
    # script), written by this ctest or missing.
    rm -f "$record"
    in_tree "$tree" ctest --preset dev -R "$regex" --parallel "$4" --output-on-failure \
      --output-junit "$record" >>"$log" 2>&1 || status=$?
    failures=$(bash "$root/tests/junit.sh" names failed "$record" 2>>"$log") &&
      skips=$(bash "$root/tests/junit.sh" count skipped "$record" 2>>"$log") &&
      ran=$(bash "$root/tests/junit.sh" count all "$record" 2>>"$log") ||
      failures='' skips='' status=record
    if [ "$status" = record ]; then
      verdict="ERROR: ctest left no record of its tests, see $log" good=bad
    elif [ "$ran" -ne "$expected" ]; then
      verdict="ERROR: ctest ran $ran of the $expected tests $regex matches, see $log" good=bad
    elif [ "$kind" = fault ]; then
      if [ "$status" -eq 0 ] && [ "$skips" -gt 0 ]; then
        verdict="ERROR: its tests were skipped, so they could not kill it (see $log)" good=bad
      elif [ "$status" -eq 0 ]; then
        verdict=SURVIVED good=bad
      elif [ -n "$failures" ]; then
        verdict="killed by $(head -n 1 <<<"$failures")"
        [ "$(wc -l <<<"$failures")" -eq 1 ] || verdict+=" and $(($(wc -l <<<"$failures") - 1)) more"
      else
        verdict="ERROR: ctest failed, but no test did: see $log" good=bad
      fi
    elif [ "$status" -ne 0 ]; then
      # Each failed test with ctest's word for why (Failed, Timeout...).
      failures=$(sed -n '/^The following tests FAILED:/,$ s/^[[:space:]]*[0-9]* - //p' "$log" |
        grep . || echo "$failures")
      verdict="FAIL (${failures:-ctest failed}, see $log)" good=bad
      verdict=${verdict//$'\n'/, }
    elif [ "$skips" -gt 0 ]; then
      verdict="ERROR: skipped, so no fault can be killed by them (see $log)" good=bad
    else
      verdict="pass"
    fi
  fi
  [ "$kind" != fault ] || cp "$root/${path_of[$id]}" "$copy/${path_of[$id]}"
  echo "$good $((SECONDS - began)) $verdict" >"$work/results/$kind.$id.tmp"
  mv "$work/results/$kind.$id.tmp" "$work/results/$kind.$id"
}

# finish JOB: prints a finished job's line.
finish() {
  local kind=${1%% *} id=${1#* } good seconds verdict label
  read -r good seconds verdict <"$work/results/$kind.$id"
  label=$id
  [ "$kind" = fault ] || label="(unchanged code)" verdict="tests ${selections[id]}: $verdict"
  line "$label" "$verdict" "$seconds"
  [ "$good" = good ] && return
  [ "$verdict" != SURVIVED ] || verdict="SURVIVED: no test of ${tests_of[$id]} failed"
  failing "$label" "$verdict"
}

# The jobs: each selection on the unchanged code, and each fault, slowest
# first by the last run's times, so that the long ones do not come last.
shared=() apart=()
times=$work/seconds
touch "$times"
for k in "${!selections[@]}"; do
  [ -z "${bad_selection[$k]:-}" ] || continue
  job="unchanged $k"
  if [ -n "${exclusive[$k]:-}" ]; then apart+=("$job"); else shared+=("$job"); fi
done
for name in "${runnable[@]}"; do
  k=${selection_of[$name]}
  if [ -n "${bad_selection[$k]:-}" ]; then
    line "$name" "ERROR: its tests match no test: ${selections[k]}" 0
    failing "$name" "ERROR: its tests match no test: ${selections[k]}"
    continue
  fi
  job="fault $name"
  if [ -n "${exclusive[$k]:-}" ]; then apart+=("$job"); else shared+=("$job"); fi
done
ordered() { # ordered JOB...: slowest first, those not timed yet before all
  local job
  for job in "$@"; do
    echo "$(awk -v j="$job" '$0 ~ "^" j " [0-9]+$" { s = $NF } END { print (s == "" ? 99999 : s) }' \
      "$times") $job"
  done | sort -k1,1nr -s | cut -d' ' -f2-
}
mapfile -t shared < <(ordered "${shared[@]}")
mapfile -t apart < <(ordered "${apart[@]}")

say "${#shared[@]} runs side by side, then ${#apart[@]} alone"
at="running the faults side by side"
declare -A busy=() job_on=() since=()
queue=("${shared[@]}")
while [ ${#queue[@]} -gt 0 ] || [ ${#busy[@]} -gt 0 ]; do
  for ((t = 1; t <= trees; t++)); do
    [ -z "${busy[$t]:-}" ] || continue
    [ ${#queue[@]} -gt 0 ] || continue
    job=${queue[0]}
    queue=("${queue[@]:1}")
    run_job "$t" "${job%% *}" "${job#* }" 2 &
    busy[$t]=$!
    job_on[$t]=$job
    since[$t]=$SECONDS
  done
  sleep 0.5
  for t in "${!busy[@]}"; do
    job=${job_on[$t]}
    [ -f "$work/results/${job/ /.}" ] || continue
    wait "${busy[$t]}" || true
    unset 'busy[$t]'
    finish "$job"
  done
  if [ $((SECONDS - last_line)) -ge 5 ]; then
    running=()
    for t in "${!busy[@]}"; do
      job=${job_on[$t]}
      [[ $job != unchanged* ]] || job="(unchanged code) ${selections[${job#* }]}"
      running+=("${job#fault } ($((SECONDS - since[$t])) s)")
    done
    say "${#queue[@]} waiting; running: $(printf '%s, ' "${running[@]}" | sed 's/, $//')"
  fi
done
# On two CPUs: a fault that spins at real-time priority starves all else at
# that priority on each CPU it runs on, for seconds, other helpers' stress
# runs included, and realtime uses all CPUs it may but one.
if [ ${#apart[@]} -gt 0 ]; then
  allowed=$(bash tools/allowed_cpus.sh)
  mapfile -t allowed <<<"$allowed"
  alone_on=${allowed[-1]}
  [ ${#allowed[@]} -eq 1 ] || alone_on="${allowed[-2]},${allowed[-1]}"
  hold_machine_lock "make mutants in $root (pid $$, since $(date +%H:%M:%S))" mutants
fi
for job in "${apart[@]}"; do
  label=${job#fault }
  [[ $job != unchanged* ]] || label="(unchanged code) ${selections[${job#* }]}"
  say "alone, on CPUs $alone_on: $label"
  at="running $label alone"
  began=$SECONDS
  (
    taskset --cpu-list --pid "$alone_on" "$BASHPID" >/dev/null
    run_job 1 "${job%% *}" "${job#* }" 1
  ) {lock_fd}>&- &
  wait_for "running $label alone" "$began" $!
  wait $! || true
  finish "$job"
done

# The times, for the order of the next run: this run's, and the last ones of
# the jobs it did not run.
declare -A seconds_of=()
while read -r kind id seconds; do seconds_of["$kind $id"]=$seconds; done <"$times"
for file in "$work"/results/*; do
  [ -e "$file" ] || continue
  read -r _ seconds _ <"$file"
  job=$(basename "$file")
  seconds_of["${job/./ }"]=$seconds
done
for job in "${!seconds_of[@]}"; do echo "$job ${seconds_of[$job]}"; done >"$times"

if [ "$failed" -eq 0 ]; then
  say "every fault killed or explained, in $((SECONDS - start)) s"
else
  say "what failed, ${#what_failed[@]} in all:"
  for failure in "${what_failed[@]}"; do wrap 4 "  $failure"; done
  say "FAILED (see above), in $((SECONDS - start)) s"
fi
exit "$failed"
