#!/usr/bin/env python3
"""Boots an image on the emulated board (QEMU ppce500, e500v2), watches the
serial console and decides the outcome.

The run passes when the kernel's closing line "xtest: N passed, 0 failed"
appears (or, with --no-suites, when every --expect pattern was seen) and the
board resets itself. It fails on a failed case, a kernel panic or oops that
was not expected, a missing expected line, or a hang past the time-out; the
console's last lines are shown then.
"""
import argparse
import os
import re
import select
import subprocess
import sys
import time

p = argparse.ArgumentParser()
p.add_argument("--qemu", default="qemu-system-ppc")
p.add_argument("--kernel", required=True)
p.add_argument("--dtb", required=True)
p.add_argument("--bdinfo", required=True)
p.add_argument("--bdinfo-addr", default="0x03f00000")
p.add_argument("--load", action="append", default=[], help="FILE@ADDR placed in RAM")
p.add_argument("--memory", default="256M")
p.add_argument("--timeout", type=float, default=60)
p.add_argument("--expect", action="append", default=[], help="regex that must appear")
p.add_argument("--reject", action="append", default=[], help="regex that must not appear")
p.add_argument("--once", action="append", default=[], help="regex that must match exactly one line")
p.add_argument("--no-suites", action="store_true", help="no closing xtest line expected")
p.add_argument("--expect-closing", help="the closing line must read 'xtest: TEXT'; failed cases "
               "are then expected, not problems")
p.add_argument("--expect-panic", action="store_true", help="the run ends in a panic on purpose")
p.add_argument("--stop-on", help="regex after which the run counts as ended (a halted board)")
p.add_argument("--log", help="write the whole console here")
p.add_argument("--tail", type=int, default=40)
p.add_argument("--interactive", action="store_true", help="console on the terminal")
p.add_argument("--icount", default="shift=0,sleep=off")
a = p.parse_args()

cmd = [a.qemu, "-M", "ppce500", "-cpu", "e500v2", "-m", a.memory,
       "-nographic", "-no-reboot", "-nic", "none", "-monitor", "none",
       "-kernel", a.kernel, "-dtb", a.dtb,
       "-device", "loader,file=%s,addr=%s,force-raw=on" % (a.bdinfo, a.bdinfo_addr)]
for item in a.load:
    f, _, addr = item.rpartition("@")
    cmd += ["-device", "loader,file=%s,addr=%s,force-raw=on" % (f, addr)]
if a.icount:
    cmd += ["-icount", a.icount]

if a.interactive:
    os.execvp(cmd[0], cmd + ["-serial", "mon:stdio"])

cmd += ["-serial", "stdio"]
proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                        stderr=subprocess.STDOUT)
out = bytearray()
deadline = time.monotonic() + a.timeout
timed_out = False
stopped = False
while True:
    left = deadline - time.monotonic()
    if left <= 0:
        timed_out = True
        proc.kill()
        break
    r, _, _ = select.select([proc.stdout], [], [], min(left, 0.5))
    if r:
        chunk = os.read(proc.stdout.fileno(), 65536)
        if not chunk:
            break
        out += chunk
        if a.stop_on and re.search(a.stop_on, out.decode("utf-8", "replace"), re.M):
            stopped = True
            proc.kill()
            break
    elif proc.poll() is not None:
        break
rest = proc.stdout.read() if not (timed_out or stopped) else b""
out += rest or b""
proc.wait()
text = out.decode("utf-8", "replace").replace("\r\n", "\n")
# Lines may carry a time stamp ("printk.time=1"): results are read without it.
text = re.sub(r"^\[ *\d+\.\d+\] ", "", text, flags=re.M)
if a.log:
    open(a.log, "w").write(text)

problems = []
if timed_out:
    problems.append("no end within %.0f s (hang?)" % a.timeout)
elif proc.returncode != 0 and not stopped:
    problems.append("qemu exited with status %d" % proc.returncode)
panicked = re.search(r"Kernel panic - not syncing|Oops:|---\[ end trace", text)
if panicked and not a.expect_panic:
    problems.append("kernel panic or oops")
if a.expect_panic and not panicked:
    problems.append("the expected panic did not happen")
if not a.expect_closing:
    for line in re.findall(r"^xtest: FAIL .*$", text, re.M):
        problems.append(line)
closing = re.findall(r"^xtest: (\d+) passed, (\d+) failed$", text, re.M)
if a.expect_closing:
    if not closing or "%s passed, %s failed" % closing[-1] != a.expect_closing:
        problems.append("closing line %s, expected 'xtest: %s'" % (
            "'xtest: %s passed, %s failed'" % closing[-1] if closing else "missing",
            a.expect_closing))
elif not a.no_suites:
    if not closing:
        problems.append("no closing 'xtest: N passed, N failed' line")
    elif int(closing[-1][1]) != 0:
        problems.append("%s cases failed" % closing[-1][1])
    elif int(closing[-1][0]) == 0:
        problems.append("no test case ran")
for pat in a.expect:
    if not re.search(pat, text, re.M):
        problems.append("missing expected output: %s" % pat)
for pat in a.reject:
    if re.search(pat, text, re.M):
        problems.append("unexpected output: %s" % pat)
for pat in a.once:
    n = len(re.findall(pat, text, re.M))
    if n != 1:
        problems.append("%d lines match %s, expected one" % (n, pat))

for line in re.findall(r"^xtest: (?:ok|FAIL|suite) .*$", text, re.M):
    print(line)
if problems:
    print("---- last %d console lines ----" % a.tail)
    print("\n".join(text.rstrip("\n").split("\n")[-a.tail:]))
    print("---- problems ----")
    print("\n".join(problems))
    sys.exit(1)
if closing:
    print("xtest: %s passed, %s failed" % closing[-1])
sys.exit(0)
