#!/usr/bin/env bash
# make mutants: shows that the tests catch real faults. Each NAME.fault here
# is one fault, written into a copy of the sources; the tests it names must
# then fail. The unchanged code runs the same tests beside the faults, under
# the same load, and must pass them, or no kill would prove anything.
#
# usage: tests/mutants/run.sh [NAME...]   (NAME.fault here; none: every one)
#   MUTANTS_TREES=N   copies of the sources that run faults side by side
#                     (default: one a CPU, 16 at most)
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
# its file is put back after its tests. A job is a fault, or the unchanged
# code's run of the tests that one or more faults name; each is one ctest -R
# in a copy, judged by ctest's junit record. The jobs run slowest first, by
# the last run's times (build/mutants/seconds), as copies come free; those
# with tests labelled exclusive (the stress modes that need the machine to
# themselves) run last, one at a time, on two CPUs.
#
# It prints one line a job: a fault's name, the seconds it took and "killed
# by TEST", "SURVIVED", "equivalent" or "killed elsewhere" (why: its file),
# or an ERROR; the unchanged code's "pass" or "FAIL" for each selection of
# tests; and a line at least every 15 s while jobs run. When something
# failed, its last lines name each failure, then "mutants: FAILED". Exit
# status 1 when a fault survived, no longer applies (its line is not there
# once, or it changes nothing), does not build, names tests that match none
# or had them skipped, or when the unchanged code fails or skips a fault's
# tests; 2 on misuse. A Ctrl-C ends it and its jobs, as it ends ctest; a copy
# left with a fault in it is put right by the next run.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
here=tests/mutants
# Every program it runs itself, each missing one named with its package.
bash setup/need.sh cmake ctest jq git xmllint taskset nproc || exit 1

usage() {
  local faults=("$here"/*.fault)
  faults=("${faults[@]##*/}")
  echo "usage: $0 [NAME...]   (faults: ${faults[*]%.fault})" >&2
  [ $# -eq 0 ] || echo "$0: $*" >&2
  exit 2
}
cpus=$(nproc)
# A job mostly waits on its tests' own bounds and sleeps: one a CPU.
trees=${MUTANTS_TREES:-$((cpus < 16 ? cpus : 16))}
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
failed=0
# What failed, "NAME: WHY" each, for the last lines.
what_failed=()
failing() { # failing NAME WHY
  what_failed+=("$1: $2")
  failed=1
}
# fit: lines of 100 columns at most, broken at spaces, those after the first
# indented.
fit() {
  fold -s -w 96 | sed -E '2,$ s/^/    /; s/ +$//'
}
say() {
  fit <<<"mutants: $*"
  last_line=$SECONDS
}
# line NAME SECONDS VERDICT: a job's line, the names in a column as wide as
# the longest.
name_width=24
for name in "${names[@]}"; do [ ${#name} -le "$name_width" ] || name_width=${#name}; done
line() {
  printf '%-*s %4s s  %s\n' "$name_width" "$1" "$2" "$3" | fit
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

# The faults, each checked against the sources as they are now. Why a fault
# is equivalent or killed elsewhere is in its file, which its line names.
say "${#names[@]} faults, on $trees copies of the sources"
declare -A path_of=() tests_of=() selected=()
selections=()
runnable=()
for name in "${names[@]}"; do
  if ! parse "$here/$name.fault"; then
    line "$name" 0 "ERROR: $why"
    failing "$name" "ERROR: $why"
  elif ! mutate "$name"; then
    line "$name" 0 "ERROR: no longer applies: $why"
    failing "$name" "ERROR: no longer applies: $why"
  elif [ -n "$equivalent" ]; then
    line "$name" 0 "equivalent, not run (why: $here/$name.fault)"
  elif [ -n "$elsewhere" ]; then
    read -r preset killer _ <<<"$elsewhere"
    line "$name" 0 "killed elsewhere: in preset $preset by ${killer%:} (why: $here/$name.fault)"
  else
    path_of[$name]=$path tests_of[$name]=$tests
    runnable+=("$name")
    # One run of the unchanged code for each selection of tests.
    [ -n "${selected[$tests]:-}" ] || selections+=("$tests")
    selected[$tests]=1
  fi
done
# report: the last lines, and the status.
report() {
  if [ "$failed" -eq 0 ]; then
    say "every fault killed or explained, in $((SECONDS - start)) s"
  else
    say "what failed, ${#what_failed[@]} in all:"
    for failure in "${what_failed[@]}"; do fit <<<"  $failure"; done
    say "FAILED (see above), in $((SECONDS - start)) s"
  fi
  exit "$failed"
}
[ ${#runnable[@]} -gt 0 ] || report

# still WHAT...: a line once 15 s have gone by without one.
still() {
  [ $((SECONDS - last_line)) -lt 15 ] || say "still $*"
}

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
declare -A pid_of=()
for ((t = 1; t <= trees; t++)); do
  prepare "$t" >"$logs/tree-$t.build" 2>&1 &
  pid_of[$t]=$!
done
for ((t = 1; t <= trees; t++)); do
  while kill -0 "${pid_of[$t]}" 2>/dev/null; do
    sleep 0.2
    still "building the copies ($((SECONDS - start)) s)"
  done
  wait "${pid_of[$t]}" || {
    tail -n 20 "$logs/tree-$t.build"
    say "FAILED: copy $t did not build (the sources as they are here): see $logs/tree-$t.build"
    exit 1
  }
done

# How many tests each selection holds, and whether any needs the machine
# alone, from ctest's list of them.
declare -A count_of=() alone=()
for tests in "${selections[@]}"; do
  counts=$(cd "$work/tree-1" &&
    ctest --preset dev --show-only=json-v1 -R "$tests" | jq -r '.tests | "\(length) \(map(select(
      any(.properties[]?; .name == "LABELS" and any(.value[]; . == "exclusive")))) | length)"')
  read -r count exclusive <<<"$counts"
  count_of[$tests]=$count
  [ "$exclusive" -eq 0 ] || alone[$tests]=1
done

# The jobs: "unchanged K" runs selections[K] on the unchanged code, "fault
# NAME" the fault's tests with it in; those with a test that needs the
# machine alone apart.
shared=() apart=()
add_job() { # add_job JOB TESTS
  if [ -n "${alone[$2]:-}" ]; then apart+=("$1"); else shared+=("$1"); fi
}
for k in "${!selections[@]}"; do
  [ "${count_of[${selections[k]}]}" -eq 0 ] || add_job "unchanged $k" "${selections[k]}"
done
for name in "${runnable[@]}"; do
  tests=${tests_of[$name]}
  if [ "${count_of[$tests]}" -gt 0 ]; then
    add_job "fault $name" "$tests"
  else
    line "$name" 0 "ERROR: its tests match no test: $tests"
    failing "$name" "ERROR: its tests match no test: $tests"
  fi
done

# label JOB: the job's name in its lines; key JOB: its name in the times.
label() {
  if [[ $1 == fault* ]]; then echo "${1#fault }"; else echo "(unchanged code)"; fi
}
key() {
  if [[ $1 == fault* ]]; then echo "$1"; else echo "unchanged ${selections[${1#* }]}"; fi
}

# run_job TREE JOB: the job in copy TREE, its verdict to results/JOB as
# "good|bad SECONDS VERDICT".
run_job() {
  local copy=$work/tree-$1 kind=${2%% *} id=${2#* } began=$SECONDS good=bad status=0
  local tests log=$logs/${2/ /.} record=$logs/${2/ /.}.xml verdict failures skips shown
  shown=${log#"$root"/}
  if [ "$kind" = fault ]; then
    tests=${tests_of[$id]}
    cp "$work/mutated/$id" "$copy/${path_of[$id]}"
  else
    tests=${selections[id]}
  fi
  if ! cmake --build "$copy/build/dev" --parallel 2 >"$log" 2>&1; then
    verdict="ERROR: does not build, see $shown"
  else
    (cd "$copy" && ctest --preset dev -R "$tests" --parallel 2 --output-on-failure \
      --output-junit "$record") >>"$log" 2>&1 || status=$?
    if ! failures=$(bash tests/junit.sh names failed "$record" 2>>"$log") ||
      ! skips=$(bash tests/junit.sh count skipped "$record" 2>>"$log"); then
      verdict="ERROR: ctest left no record of its tests, see $shown"
    elif [ -n "$failures" ] && [ "$kind" = fault ]; then
      verdict="killed by $(head -n 1 <<<"$failures")" good=good
      [ "$(wc -l <<<"$failures")" -eq 1 ] || verdict+=" and $(($(wc -l <<<"$failures") - 1)) more"
    elif [ -n "$failures" ]; then
      verdict="tests $tests: FAIL ($(paste -sd, <<<"$failures" | sed 's/,/, /g') failed, see $shown)"
    elif [ "$status" -ne 0 ]; then
      verdict="ERROR: ctest failed, but no test did: see $shown"
    elif [ "$skips" -gt 0 ]; then
      verdict="ERROR: tests $tests skipped, so they can kill no fault (see $shown)"
    elif [ "$kind" = fault ]; then
      verdict=SURVIVED
    else
      verdict="tests $tests: pass" good=good
    fi
  fi
  [ "$kind" != fault ] || cp "$root/${path_of[$id]}" "$copy/${path_of[$id]}"
  echo "$good $((SECONDS - began)) $verdict" >"$work/results/${2/ /.}.tmp"
  mv "$work/results/${2/ /.}.tmp" "$work/results/${2/ /.}"
}

# run_all TREES CPUS JOB...: the jobs, slowest first by the last run's
# times, each on the first of copies 1..TREES that is free (on CPUS alone,
# if not empty); a line for each as it ends.
times=$work/seconds
declare -A seconds_of=()
if [ -f "$times" ]; then
  while read -r seconds job; do
    [[ ! $seconds =~ ^[0-9]+$ ]] || seconds_of[$job]=$seconds
  done <"$times"
fi
run_all() {
  local width=$1 cpu_list=$2 queue=() t job good seconds verdict oldest
  local -A job_on=() since=()
  shift 2
  mapfile -t queue < <(for job in "$@"; do echo "${seconds_of[$(key "$job")]:-99999} $job"; done |
    sort -k1,1nr -s | cut -d' ' -f2-)
  while [ ${#queue[@]} -gt 0 ] || [ ${#job_on[@]} -gt 0 ]; do
    for ((t = 1; t <= width && ${#queue[@]} > 0; t++)); do
      [ -z "${job_on[$t]:-}" ] || continue
      job_on[$t]=${queue[0]} since[$t]=$SECONDS
      queue=("${queue[@]:1}")
      # A shell's job ignores SIGINT: this one ends on a Ctrl-C, as its ctest
      # does, and starts no step after it.
      (
        trap 'exit 130' INT
        [ -z "$cpu_list" ] || taskset --cpu-list --pid "$cpu_list" "$BASHPID" >/dev/null
        run_job "$t" "${job_on[$t]}"
      ) &
      pid_of[$t]=$!
    done
    sleep 0.2
    oldest=''
    for t in "${!job_on[@]}"; do
      job=${job_on[$t]}
      if [ ! -f "$work/results/${job/ /.}" ]; then
        [ -n "$oldest" ] && [ "${since[$oldest]}" -le "${since[$t]}" ] || oldest=$t
        continue
      fi
      wait "${pid_of[$t]}" || true
      unset 'job_on[$t]' 'pid_of[$t]'
      read -r good seconds verdict <"$work/results/${job/ /.}"
      line "$(label "$job")" "$seconds" "$verdict"
      seconds_of[$(key "$job")]=$seconds
      [ "$good" = good ] && continue
      [ "$verdict" != SURVIVED ] || verdict="SURVIVED: no test of ${tests_of[${job#* }]} failed"
      failing "$(label "$job")" "$verdict"
    done
    [ -z "$oldest" ] || still "running $(label "${job_on[$oldest]}")" \
      "($((SECONDS - ${since[$oldest]})) s)$([ ${#job_on[@]} -eq 1 ] || echo ", $((${#job_on[@]} - 1)) more")"
  done
}
say "${#shared[@]} jobs side by side, then ${#apart[@]} alone"
[ ${#shared[@]} -eq 0 ] || run_all "$trees" '' "${shared[@]}"
# On two CPUs: a fault that spins at real-time priority starves all else at
# that priority on each CPU it runs on, for seconds, other runs' stress tests
# included, and realtime uses all CPUs it may but one.
if [ ${#apart[@]} -gt 0 ]; then
  allowed=$(bash tools/allowed_cpus.sh)
  mapfile -t allowed <<<"$allowed"
  alone_on=${allowed[-1]}
  [ ${#allowed[@]} -eq 1 ] || alone_on="${allowed[-2]},${allowed[-1]}"
  say "alone, one at a time, on CPUs $alone_on"
  run_all 1 "$alone_on" "${apart[@]}"
fi

# The times, for the order of the next run: this run's, and the last ones
# of the jobs it did not run.
for job in "${!seconds_of[@]}"; do echo "${seconds_of[$job]} $job"; done >"$times"

report
