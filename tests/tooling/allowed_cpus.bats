# tools/allowed_cpus.sh, which tells the stress runs and make mutants the
# CPUs they may place work on: every one the kernel allows this process, and
# no other, one a line.
# shellcheck source=../lib/bats.bash
source "$BATS_TEST_DIRNAME/../lib/bats.bash"

allowed_cpus=$SOURCE_DIR/tools/allowed_cpus.sh

expands() { # expands "LIST|CPU...": the list gives those CPUs, one a line
  run bash "$allowed_cpus" "${1%|*}"
  assert_success
  assert_output "$(tr ' ' '\n' <<<"${1#*|}")"
}

@test "a list in the kernel's form gives each of its CPUs, one a line, in its order" {
  check_each expands '0|0' '5|5' '0-3|0 1 2 3' '0-3,8|0 1 2 3 8' '1,3-4,10-12|1 3 4 10 11 12' \
    '6-6,9|6 9' '08-010|8 9 10' '0-1,128|0 1 128'
}

# taskset narrows what the caller may use, and the script is the caller's
# child: it must give the caller's CPUs, not the machine's.
@test "without a list it gives the CPUs this process may run on, as taskset left them" {
  [ "$(taskset --cpu-list 0,2 nproc 2>/dev/null)" = 2 ] ||
    skip_on_this_machine "needs CPUs 0 and 2, this machine lets it use $(nproc)"
  run taskset --cpu-list 0,2 bash "$allowed_cpus"
  assert_success
  assert_output $'0\n2'
  run taskset --cpu-list 2 bash "$allowed_cpus"
  assert_output 2
  # Unnarrowed, as many as nproc counts.
  run bash "$allowed_cpus"
  assert_success
  assert_equal "${#lines[@]}" "$(nproc)"
}

misuse() { # misuse "ARGUMENT...": stops with its usage and status 2
  # shellcheck disable=SC2086 # the arguments are words
  run bash "$allowed_cpus" $1
  assert_failure 2
  assert_line --index 0 --partial 'usage: tools/allowed_cpus.sh [LIST]'
}

@test "a list not in the kernel's form, an empty one or two lists stop it, status 2" {
  check_each misuse 'a' '1-' '-1' '3-1' '1,,2' ',1' '1,' '0-3;8' '1.5' '0-3 8' '0x1'
  run bash "$allowed_cpus" ''
  assert_failure 2
  assert_line --index 1 "allowed_cpus.sh: not a list of CPUs: ''"
}
