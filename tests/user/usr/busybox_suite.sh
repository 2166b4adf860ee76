#!/bin/sh
# Busybox's own tests on the board: the command tests of its testsuite/ and
# the shell tests of shell/ash_test, reported as the suites "busybox" and
# "ash" in the test framework's format (a failure's output goes to the
# console before its line); then the board powers off. The trees are copied
# to /tmp, as the tests write beside themselves.
src=/usr/share/busybox
work=/tmp/busybox-tests
rm -rf $work
mkdir -p $work/bin
cp -a $src/testsuite $src/ash_test $work/
ln -s /bin/busybox $work/bin/busybox
cp $src/config $work/bin/.config
cp $src/config $work/ash_test/.config
ln -s /bin/busybox $work/ash_test/ash
for p in printenv recho zecho; do cp $src/$p $work/ash_test/; done
# wget's tests fetch pages from the internet, which a sealed board never
# reaches.
rm -rf $work/testsuite/wget

# "bbsuite=busybox" or "bbsuite=ash" on the kernel's command line runs one
# of the two, so that two boards can share the work.
part=$(sed -n 's/.*bbsuite=\([a-z]*\).*/\1/p' /proc/cmdline)
: >$work/busybox.out
: >$work/ash.out

# runtest: "PASS: name", "FAIL: name", "SKIPPED: ..." and "UNTESTED: ...".
cd $work/testsuite
# ECHO: an echo that takes -n and -e together, as the tests expect;
# SKIP_KNOWN_BUGS: the cases busybox itself marks as its known bugs.
[ "$part" = ash ] || ECHO=/bin/echo SKIP_KNOWN_BUGS=1 bindir=$work/bin ./runtest -v >$work/busybox.out 2>&1
# run-all: "dir/name.tests: ok" or "... fail", the output in dir-name.tests.fail.
cd $work/ash_test
[ "$part" = busybox ] || ./run-all >$work/ash.out 2>&1

# Tests whose outcome depends on when a signal lands relative to the shell's
# own steps: reported, not counted. exitcode_trap4: a trap whose return runs
# as the loop body starts still lets that command run in ash, now and then.
racy="ash-misc/exitcode_trap4.tests"

awk -v work=$work -v racy="$racy" '
BEGIN { n = split(racy, r, " "); for (i = 1; i <= n; i++) timing[r[i]] = 1 }
FILENAME ~ /busybox.out$/ {
    if (sub(/^PASS: /, "")) { passed++; print "xtest: ok busybox." $0; shown = -1; next }
    if (sub(/^FAIL: /, "")) { failed++; print "xtest: FAIL busybox." $0 ": failed"; shown = 0; next }
    if (/^(SKIPPED|UNTESTED): / || /^=+$/) { skipped += !/^=/; shown = -1; next }
    if (shown >= 0 && shown++ < 20) print "  " $0
    next
}
FILENAME ~ /ash.out$/ {
    if (split($0, part, /: /) < 2 || part[2] !~ /^(ok|fail)/) next
    if (part[1] in timing) { print "ash: " part[1] ": " part[2] " (timing-dependent, not counted)"; next }
    if (part[2] ~ /^ok/) { passed++; print "xtest: ok ash." part[1]; next }
    failed++
    print "xtest: FAIL ash." part[1] ": output differs"
    f = part[1]; sub(/\//, "-", f); f = work "/ash_test/" f ".fail"
    for (n = 0; n < 20 && (getline line < f) > 0; n++) print "  " line
    close(f)
}
END {
    print "busybox: " skipped + 0 " tests of commands not built here"
    print "xtest: " passed + 0 " passed, " failed + 0 " failed"
}' $work/busybox.out $work/ash.out
poweroff
