# The set-up step that every make target runs first: silent when nothing is
# missing, a clear stop when something is and it may not or cannot install,
# and apt's progress shown and its locks waited for when it installs
# (through a stand-in apt-get: no case installs anything or touches this
# machine's apt).
# shellcheck source=../lib/bats.bash
source "$BATS_TEST_DIRNAME/../lib/bats.bash"

setup() {
  # The step's verdicts may hang on nothing the caller set: each case sets
  # what it needs on top of this.
  unset INSTALL LANG LANGUAGE SETUP_LOCK_WAIT SETUP_LOCK_POLL SETUP_PULSE
  export LC_ALL=C.UTF-8 TMPDIR=$BATS_TEST_TMPDIR STAND_IN_DIR=$BATS_TEST_TMPDIR
  # The step with a list of its own: for "run", a package every Debian has;
  # for "test", that one, a program and a library that no machine has.
  # The presets beside it, as in the tree: the step reads the least CMake
  # they take.
  cp -r "$SOURCE_DIR/setup" "$SOURCE_DIR/tools" "$BATS_TEST_TMPDIR/"
  cp "$SOURCE_DIR/CMakePresets.json" "$BATS_TEST_TMPDIR/"
  step=$BATS_TEST_TMPDIR/setup/setup.sh
  cat >"$BATS_TEST_TMPDIR/setup/packages.txt" <<'LIST'
# package           program           needed by
bash                bash              run test
hand-off-absent     hand_off_absent   test
libhand-off-absent  -                 test
LIST
}

# What the step says before it installs, and what the stand-in apt-get prints.
installing="setup: installing for make test: hand-off-absent libhand-off-absent"
# shellcheck source=stand-ins/apt-get-texts.bash
source "$BATS_TEST_DIRNAME/stand-ins/apt-get-texts.bash"

# stand_in [no-lists]: puts the stand-ins (stand-ins/) for apt-get,
# apt-config, dpkg-query and sudo first on PATH, in $bin: apt-config points at
# package lists of the test's own (none with no-lists), and dpkg-query and
# sudo do nothing of the machine's. Each reads and writes in STAND_IN_DIR.
# apt-get records each call in $calls, and answers with the next answer that
# `answers SUBCOMMAND ANSWER...` queued for its subcommand, the last one again
# once the queue is done: a text of stand-ins/apt-get-texts.bash, by name, or
# one of the few that its header names.
stand_in() {
  local dir=$STAND_IN_DIR tool
  bin=$dir/bin calls=$dir/calls
  mkdir -p "$bin" "$dir/answers" "$dir/lists"
  [ "${1:-}" = no-lists ] || : >"$dir/lists/stand-in_bookworm_main_binary-amd64_Packages"
  for tool in apt-get apt-config dpkg-query sudo; do link_stand_in "$tool" "$bin/$tool"; done
}
answers() {
  local subcommand=$1
  shift
  printf '%s\n' "$@" >"$BATS_TEST_TMPDIR/answers/$subcommand"
}
# The subcommands apt-get was called with, in order.
subcommands() { awk '{ for (i = 5; i <= NF; i++) if ($i !~ /^-/ && $(i - 1) != "-o") { print $i; break } }' "$calls" | tr '\n' ' '; }
# The seconds from each call of apt-get SUBCOMMAND to the next, one a line.
gaps() { awk -v s="$1" '$1 == s { if (n++) printf "%.3f\n", $2 - last; last = $2 }' "$BATS_TEST_TMPDIR/times"; }
# assert_seconds TEXT LOW HIGH: the seconds named by TEXT lie from LOW to HIGH.
assert_seconds() {
  awk -v t="$1" -v low="$2" -v high="$3" 'BEGIN { exit !(t >= low && t <= high) }' ||
    fail "$1 s, not from $2 to $3 s"
}
# The step as a test runs it, with the stand-ins first on PATH.
step_with_stand_in() { run --separate-stderr env PATH="$bin:$PATH" SETUP_LOCK_POLL=0.05 "$@" bash "$step" test; }

# A PATH with the tools the step itself uses but no dpkg, apt-get or sudo, as
# on a system other than Debian.
restricted_path() {
  local bin=$BATS_TEST_TMPDIR/bin tool
  mkdir -p "$bin"
  for tool in bash dirname sed grep cat id env mktemp rm fold; do
    ln -sf "$(command -v "$tool")" "$bin/$tool"
  done
  echo "$bin"
}

@test "with nothing missing it prints nothing and exits 0" {
  run --separate-stderr bash "$step" run
  assert_success
  assert_output ''
  assert_equal "$stderr" ''
}

# install_no "USER|WHAT TO DO|...": INSTALL=no as root, as a user with sudo, or
# with neither (id and sudo stood in for, or sudo not on PATH): the step
# names what is missing, and then what this user can do about it.
install_no() {
  local user=${1%%|*} advice=${1#*|} path
  echo "user: $user"
  path=$(restricted_path)
  stand_in
  case $user in
    root) link_stand_in id-root "$bin/id" ;;
    sudo) link_stand_in id-not-root "$bin/id" ;;
    neither) link_stand_in id-not-root "$bin/id" && rm "$bin/sudo" ;;
  esac
  run --separate-stderr env INSTALL=no PATH="$path" bash "$step" test
  assert_failure 1
  assert_output ''
  assert_equal "$stderr" "setup: make test needs these, which are missing (INSTALL=no, so nothing is installed):
  hand_off_absent  Debian package: hand-off-absent
  (a library)      Debian package: libhand-off-absent
${advice//|/$'\n'}"
}

@test "INSTALL=no: it installs nothing and stops, naming programs and packages, and what this user can do" {
  check_each install_no \
    "root|setup: make test, without INSTALL=no, installs them (you are root);|setup: or install them, then run make test INSTALL=no again" \
    "sudo|setup: make test, without INSTALL=no, installs them through sudo;|setup: or install them, then run make test INSTALL=no again" \
    "neither|setup: you are not root and have no sudo: have someone with root run|setup:   apt-get install --no-install-recommends hand-off-absent libhand-off-absent|setup: then run make test INSTALL=no again"
}

@test "INSTALL set to anything but no, as make's own INSTALL may be, still installs" {
  # With no apt-get on PATH the install is refused, so it must get that far.
  run --separate-stderr env INSTALL=/usr/bin/install PATH="$(restricted_path)" bash "$step" test
  assert_failure 1
  assert_regex "$stderr" 'there is no apt-get here'
}

# bash is on PATH, so it is there, however it got there; a library cannot be
# checked without dpkg, so the build is left to find it.
@test "without apt-get it installs nothing and stops, naming the programs it lacks" {
  run --separate-stderr env PATH="$(restricted_path)" bash "$step" test
  assert_failure 1
  assert_output ''
  assert_equal "$stderr" "setup: make test needs these, which are missing (there is no apt-get here to install them with):
  hand_off_absent  Debian package: hand-off-absent
setup: install them, then run make test again"
}

@test "without apt-get, with every program there, it lets the build go on" {
  run --separate-stderr env PATH="$(restricted_path)" bash "$step" run
  assert_success
  assert_equal "$stderr" ''
}

@test "a target it does not know is refused" {
  run --separate-stderr bash "$step" nonesuch
  assert_failure 2
  assert_regex "$stderr" "no target 'nonesuch'"
}

@test "without a target it prints its usage" {
  run --separate-stderr bash "$step"
  assert_failure 2
  assert_regex "$stderr" '^usage: setup/setup.sh TARGET\.\.\.'
  assert_regex "$stderr" 'SETUP_LOCK_WAIT=600'
}

@test "a bound that is not a number of seconds is refused, even with nothing to install" {
  local setting kind
  for setting in SETUP_LOCK_WAIT=soon SETUP_LOCK_WAIT=1.5 SETUP_LOCK_WAIT=-1 \
    SETUP_LOCK_POLL=0 SETUP_LOCK_POLL=0.0 SETUP_LOCK_POLL=1s; do
    echo "$setting"
    kind="a number of seconds above 0"
    [[ $setting != SETUP_LOCK_WAIT=* ]] || kind="a whole number of seconds"
    run --separate-stderr env "$setting" bash "$step" run
    assert_failure 2
    assert_equal "${stderr%%$'\n'*}" "setup: ${setting%%=*} is '${setting#*=}', not $kind"
    assert_regex "$stderr" $'\nusage: setup/setup.sh TARGET'
  done
}

@test "it installs with apt-get's output shown as it comes; a failure stops it; a package the lists lack, one update and one retry" {
  local lists install update expected_status expected_calls printed stops expected text
  # package lists | install's answers | update's | status | calls | what apt-get printed | what stopped
  while IFS='|' read -r lists install update expected_status expected_calls printed stops; do
    echo "row: $lists|$install|$update"
    rm -rf "${BATS_TEST_TMPDIR:?}"/{bin,answers,lists,calls,times}
    stand_in "$lists"
    # shellcheck disable=SC2086 # the answers are words
    answers install $install
    # shellcheck disable=SC2086
    [ "$update" = - ] || answers update $update
    step_with_stand_in
    expected=$installing
    for text in $printed; do expected+=$'\n'${!text}; done
    [ -z "$stops" ] || expected+=$'\n'"setup: apt-get $stops failed; nothing was built"
    assert_equal "$status" "$expected_status"
    assert_output ''
    assert_equal "$stderr" "$expected"
    assert_equal "$(subcommands)" "$expected_calls"
  done <<'ROWS'
lists|install_ok|-|0|install |install_ok|
lists|install_fails|-|1|install |install_fails|install
lists|unknown install_ok|update_ok|0|install update install |unknown update_ok install_ok|
lists|no_candidate install_ok|update_ok|0|install update install |no_candidate update_ok install_ok|
lists|fetch_failed install_ok|update_ok|0|install update install |fetch_failed update_ok install_ok|
lists|unknown|update_ok|1|install update install |unknown update_ok unknown|install
lists|unknown|update_fails|1|install update |unknown update_fails|update
no-lists|install_ok|update_ok|0|update install |update_ok install_ok|
no-lists|install_ok|update_fails|1|update |update_fails|update
ROWS
}

@test "apt-get runs in English, without questions, told to wait SETUP_LOCK_WAIT s for dpkg's locks" {
  local wait
  for wait in '' 7 007; do
    rm -f "$BATS_TEST_TMPDIR/calls" "$BATS_TEST_TMPDIR/times"
    stand_in
    answers install install_ok
    step_with_stand_in SETUP_LOCK_WAIT="$wait" LANGUAGE=de LANG=de_DE.UTF-8
    assert_success
    assert_equal "$(cat "$calls")" "LC_ALL=C.UTF-8 LANGUAGE=(unset) DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=$((10#${wait:-600})) install -y --no-install-recommends hand-off-absent libhand-off-absent"
  done
}

@test "not root: apt-get through sudo, which asks for the password before apt-get runs" {
  stand_in
  link_stand_in id-not-root "$bin/id"
  answers install install_ok
  step_with_stand_in
  assert_success
  assert_equal "$stderr" "$installing
$install_ok"
  assert_equal "$(cat "$BATS_TEST_TMPDIR/sudo_calls")" "-v
env -u LANGUAGE LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends hand-off-absent libhand-off-absent"
}

@test "not root, and sudo refused: it says how to go on without it, and installs nothing" {
  stand_in
  link_stand_in id-not-root "$bin/id"
  link_stand_in sudo-refused "$bin/sudo"
  answers install install_ok
  step_with_stand_in
  assert_failure 1
  assert_output ''
  assert_equal "$stderr" "$installing
Sorry, user tester may not run sudo on stand-in.
setup: sudo failed; nothing was built. Either have them installed as root:
setup:   apt-get install --no-install-recommends hand-off-absent libhand-off-absent
setup: or, to install nothing and only check that the programs are there: make test INSTALL=no"
  assert_file_not_exists "$calls"
}

# fake_cmake VERSION: a cmake first on PATH that says it is VERSION.
fake_cmake() {
  link_stand_in cmake-version "$bin/cmake"
  echo "$1" >"$STAND_IN_DIR/cmake_version"
}

@test "a cmake older than the presets take stops it in three lines, before anything is installed" {
  local version expected_status
  while read -r version expected_status; do
    echo "cmake $version"
    rm -f "$BATS_TEST_TMPDIR/calls"
    stand_in
    fake_cmake "$version"
    answers install install_ok
    step_with_stand_in
    assert_equal "$status" "$expected_status"
    if [ "$expected_status" -eq 0 ]; then
      assert_equal "$stderr" "$installing
$install_ok"
    else
      assert_equal "$stderr" "setup: CMake 3.25 or newer is needed, and the cmake first on PATH is $version:
setup:   $bin/cmake
setup: put a newer cmake first on PATH, then run make test again"
      assert_file_not_exists "$calls"
    fi
  done <<'ROWS'
3.22.1 1
3.24.4 1
3.3.2 1
3.25.0 0
3.31.6 0
4.0.2 0
ROWS
  # With nothing to install, too.
  fake_cmake 3.22.1
  run --separate-stderr env PATH="$bin:$PATH" bash "$step" run
  assert_failure 1
  assert_equal "$stderr" "setup: CMake 3.25 or newer is needed, and the cmake first on PATH is 3.22.1:
setup:   $bin/cmake
setup: put a newer cmake first on PATH, then run make run again"
}

# One that says no version, or fails when asked, is left to the build to
# judge, which names what is wrong with it.
@test "a cmake that does not say its version, or fails when asked, lets the step go on" {
  local stand_in first=$BATS_TEST_TMPDIR/first
  for stand_in in succeeds fails; do
    echo "cmake: stand-in $stand_in"
    link_stand_in "$stand_in" "$first/cmake"
    run --separate-stderr env PATH="$first:$PATH" bash "$step" run
    assert_success
    assert_equal "$stderr" ''
  done
}

@test "a cmake that the step installs is checked once it is there, as Ubuntu 22.04's 3.22 would be" {
  stand_in
  # No cmake before apt-get runs: the tools the step and the stand-in use, in
  # a PATH of their own.
  restricted_path >/dev/null
  local tool
  for tool in head wc tr sort cp sleep chmod readlink; do ln -sf "$(command -v "$tool")" "$bin/$tool"; done
  # What the install puts on PATH.
  link_stand_in cmake-version "$STAND_IN_DIR/packages/cmake"
  echo 3.22.1 >"$STAND_IN_DIR/cmake_version"
  answers install install_ok
  run --separate-stderr env PATH="$bin" SETUP_LOCK_POLL=0.05 bash "$step" test
  assert_failure 1
  assert_equal "$stderr" "$installing
$install_ok
setup: CMake 3.25 or newer is needed, and the cmake first on PATH is 3.22.1:
setup:   $bin/cmake
setup: put a newer cmake first on PATH, then run make test again"
}

@test "dpkg's lock held: apt-get waits for it, and the step says so in one line, not one a second" {
  local answer expected_status after
  while IFS='|' read -r answer expected_status after; do
    echo "$answer"
    rm -f "$BATS_TEST_TMPDIR/calls" "$BATS_TEST_TMPDIR/times"
    stand_in
    answers install "$answer"
    step_with_stand_in SETUP_LOCK_WAIT=7
    assert_equal "$status" "$expected_status"
    assert_equal "$stderr" "$installing
setup: /var/lib/dpkg/lock-frontend: held by process 5 (perl); waiting up to SETUP_LOCK_WAIT=7 s
$(printf '%b' "${after//\$install_ok/$install_ok}")"
    # apt-get itself gave up at the bound: not tried again.
    assert_equal "$(subcommands)" "install "
  done <<ROWS
dpkg_wait|0|\$install_ok
dpkg_timeout|1|$dpkg_gave_up\nsetup: apt-get install failed; nothing was built
ROWS
}

@test "the package lists' lock held, as by the daily update: it says once that it waits, and goes on once it is free" {
  stand_in no-lists
  answers update lists_lock lists_lock lists_lock update_ok
  answers install install_ok
  # A pause longer than a call of the stand-in takes, even on a loaded machine.
  step_with_stand_in SETUP_LOCK_WAIT=7 SETUP_LOCK_POLL=0.5
  assert_success
  # Each try's "Reading package lists..." is shown once.
  assert_equal "$stderr" "$installing
Reading package lists...
setup: /var/lib/apt/lists/lock: held by process 5 (apt-get); waiting up to SETUP_LOCK_WAIT=7 s
Get:1 stand-in bookworm InRelease [151 kB]
$install_ok"
  assert_equal "$(subcommands)" "update update update update install "
  # Each try after the first comes a pause (SETUP_LOCK_POLL) after the one
  # before, not at once.
  local gap
  for gap in $(gaps update); do assert_seconds "$gap" 0.5 5; done
}

@test "the package lists' lock held past SETUP_LOCK_WAIT: it stops with apt's own message" {
  local wait
  for wait in 1 0; do
    echo "SETUP_LOCK_WAIT=$wait"
    rm -f "$BATS_TEST_TMPDIR/calls" "$BATS_TEST_TMPDIR/times"
    stand_in no-lists
    answers update lists_lock
    step_with_stand_in SETUP_LOCK_WAIT=$wait
    assert_failure 1
    expected="$installing
Reading package lists..."
    [ "$wait" -eq 0 ] ||
      expected+=$'\n'"setup: /var/lib/apt/lists/lock: held by process 5 (apt-get); waiting up to SETUP_LOCK_WAIT=1 s"
    assert_equal "$stderr" "$expected
E: Could not get lock /var/lib/apt/lists/lock. It is held by process 5 (apt-get)
E: Unable to lock directory /var/lib/apt/lists/
setup: apt-get update failed; nothing was built"
    if [ "$wait" -eq 0 ]; then
      assert_equal "$(subcommands)" "update "
    else
      assert_regex "$(subcommands)" '^update update( update)* $'
      # It tried for the bound, and gave up within a pause or two of it.
      assert_seconds "$(gaps update | awk '{ s += $1 } END { print s }')" 0.5 "$((wait + 1))"
    fi
  done
}

@test "the downloaded packages' lock held during the install: it waits for that one too" {
  stand_in
  answers install archives_lock archives_lock install_ok
  step_with_stand_in SETUP_LOCK_WAIT=7
  assert_success
  assert_equal "$stderr" "$installing
Reading package lists...
Building dependency tree...
setup: /var/cache/apt/archives/lock: held by process 7 (apt-get); waiting up to SETUP_LOCK_WAIT=7 s
The following NEW packages will be installed:
  hand-off-absent libhand-off-absent
Get:1 stand-in bookworm/main amd64 hand-off-absent amd64 1.0 [10 kB]
Unpacking hand-off-absent (1.0) ...
Setting up hand-off-absent (1.0) ..."
  assert_equal "$(subcommands)" "install install install "
}

# A package is there where dpkg has it installed, whatever is wanted of it;
# in any other state it is installed again: removed with its configuration
# kept, unpacked, half configured, or marked to be reinstalled.
# hand-off-absent, which dpkg knows nothing of, is installed each time.
installs_again() { # installs_again "STATUS|PACKAGES INSTALLED"
  local state=${1%|*} expected=${1#*|}
  echo "libhand-off-absent: $state"
  rm -f "$BATS_TEST_TMPDIR/calls" "$BATS_TEST_TMPDIR/times"
  stand_in
  echo "libhand-off-absent $state" >"$STAND_IN_DIR/dpkg_status"
  answers install install_ok
  step_with_stand_in
  assert_success
  assert_equal "$(sed -n 's/.* install -y --no-install-recommends //p' "$calls")" "$expected"
}

@test "a package that dpkg has in any state but installed is installed again" {
  check_each installs_again \
    "install ok installed|hand-off-absent" \
    "hold ok installed|hand-off-absent" \
    "deinstall ok installed|hand-off-absent" \
    "deinstall ok config-files|hand-off-absent libhand-off-absent" \
    "purge ok not-installed|hand-off-absent libhand-off-absent" \
    "install ok unpacked|hand-off-absent libhand-off-absent" \
    "install ok half-configured|hand-off-absent libhand-off-absent" \
    "install reinstreq installed|hand-off-absent libhand-off-absent"
}

# bats test_tags=callers
@test "every other case gives the same verdict whatever the caller set" {
  local callers=("-u INSTALL -u LANG -u LANGUAGE LC_ALL=C.UTF-8"
    "INSTALL=no LANG=de_DE.UTF-8 LC_ALL=de_DE.UTF-8 LANGUAGE=de SETUP_LOCK_WAIT=0 SETUP_LOCK_POLL=9 SETUP_PULSE=0.01")
  local cases k pids=() report
  cases=$(($(grep -c '^@test ' "$BATS_TEST_FILENAME") - 1))
  # The two callers side by side: each run takes seconds.
  for k in "${!callers[@]}"; do
    # shellcheck disable=SC2086 # the settings are words
    env ${callers[k]} bats --tap --filter-tags '!callers' "$BATS_TEST_FILENAME" \
      >"$BATS_TEST_TMPDIR/caller_$k" 2>&1 &
    pids+=($!)
  done
  for k in "${!callers[@]}"; do
    report=$BATS_TEST_TMPDIR/caller_$k
    wait "${pids[k]}" || { cat "$report"; fail "a case failed for a caller with: env ${callers[k]}"; }
    assert_equal "$(grep -c '^ok ' "$report")" "$cases"
  done
}

# A long list of packages, as make test-platforms installs on a fresh
# machine: the line that says what it installs is folded at 100 columns.
@test "the step's own lines are 100 columns at most, a long one folded" {
  stand_in
  local package
  for package in $(seq -f 'hand-off-absent-%02g' 12); do
    printf '%s %s test\n' "$package" "${package//-/_}" >>"$BATS_TEST_TMPDIR/setup/packages.txt"
  done
  answers install install_ok
  step_with_stand_in
  assert_success
  assert_equal "$(head -n 1 <<<"$stderr")" \
    'setup: installing for make test: hand-off-absent libhand-off-absent hand-off-absent-01'
  assert_regex "$(sed -n 2p <<<"$stderr")" '^  hand-off-absent-02 .* hand-off-absent-0[0-9]$'
  refute_regex "$stderr" $'(^|\n)[^\n]{101}'
  assert_regex "$stderr" $'\n  hand-off-absent-[0-9]+ .*hand-off-absent-12\n'
}
