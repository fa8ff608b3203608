# A case skipped for want of something this machine lacks (CPUs, a
# permission) must not pass unseen, as bats counts every skip: its reason
# begins with the marker below, by which tests/bats_ctest.sh, which reads this
# file too, makes the file a skip for CTest, and a failure under CI=true. A
# skip that depends on the target built for is bats' plain skip.
#
# bats_ctest.sh finds the marker in bats' TAP line with grep, as a basic
# regular expression: no character of it may be special there (. * [ \ ^ $).
machine_skip_marker='(this machine)'

# skip_on_this_machine REASON: skips the case for want of something this
# machine lacks.
skip_on_this_machine() { skip "$machine_skip_marker $*"; }
