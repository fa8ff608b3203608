# `cmake --install` puts the program in bin/ and its manual page in
# share/man/man1/ of the prefix; the installed program runs as built, and the
# page renders, without a warning, with every section a user looks for.
# usage: install.sh CMAKE BUILD_DIR
source "$(dirname "$0")/lib.sh"
cmake=$1
build=$2
prefix=$work/prefix

"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" ||
  { cat "$work/install.log" >&2; fail "cmake --install failed"; finish; }

case_name="installed program"
run "$work/stdout" "$prefix/bin/hand_off"
expect_status 0
expect_stdout "$work/ten_lines"
expect_stderr ''

case_name="manual page"
page=$prefix/share/man/man1/hand_off.1
[ -f "$page" ] || { fail "no page at $page"; finish; }
groff -man -Tutf8 -ww -z "$page" 2>"$work/groff.log" || fail "groff failed"
[ ! -s "$work/groff.log" ] || fail "groff warns: $(head -c 300 "$work/groff.log")"
MANWIDTH=80 man -l -P cat "$page" >"$work/page" 2>/dev/null || fail "man -l failed"
for section in NAME SYNOPSIS DESCRIPTION 'EXIT STATUS' EXAMPLES; do
  grep -qx "$section" "$work/page" || fail "no $section section"
done
grep -qE '^ *hand_off +- +hand +the +integers' "$work/page" || fail "the NAME line is off"
grep -q 'hand_off: write error' "$work/page" || fail "the write-error diagnostic is not documented"
finish
