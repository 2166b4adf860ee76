#!/usr/bin/env python3
"""Instructions per function over a window of a boot under -icount.

Boots the image like run_board.py with QEMU's translation and execution
logs (-d in_asm,exec,nochain) streamed through a pipe, attributes every
executed instruction to the function holding its address, and prints the
functions by instruction count over the window, divided by --per.

The window opens at the Nth entry to one function and closes at the Mth
entry to another (SYM or SYM:N, counting from 1, from the boot or from the
first entry to --after SYM), e.g.

  icount_profile.py --kernel build/xumel-test.elf \\
      --dtb build/dts/test-fs_rw_bench.dtb --bdinfo build/bdinfo.bin \\
      --load build/initramfs/xtest-kernel.cpio.gz@0x04000000 \\
      --start sys_read:200 --stop sys_read:1200 --per 1000

An entry is an executed block starting at the function's first address.
A block cut short by an exception counts whole: the totals are close, not
exact (compare with the benchmark's own number).
"""
import argparse
import bisect
import os
import re
import socket
import subprocess
import sys
import tempfile

from board_net import dgram_netdev, free_port

p = argparse.ArgumentParser()
p.add_argument("--qemu", default="qemu-system-ppc")
p.add_argument("--kernel", required=True)
p.add_argument("--dtb", required=True)
p.add_argument("--bdinfo", required=True)
p.add_argument("--bdinfo-addr", default="0x03f00000")
p.add_argument("--load", action="append", default=[], help="FILE@ADDR placed in RAM")
p.add_argument("--memory", default="256M")
p.add_argument("--pflash", help="raw image behind the board's NOR flash")
p.add_argument("--start", required=True, help="SYM[:N] opening the window")
p.add_argument("--stop", required=True, help="SYM[:N] closing the window")
p.add_argument("--after", help="SYM: count the markers only once it has run (a benchmark's loop)")
p.add_argument("--per", type=float, default=1, help="divide the counts by this")
p.add_argument("--top", type=int, default=40)
p.add_argument("--user-elf", help="a user program whose functions name user addresses, as U:NAME "
               "(programs share their link address: use a window where only it runs)")
p.add_argument("--callers", action="append", default=[],
               help="also count who entered this function (the block run before)")
p.add_argument("--annotate", action="append", default=[],
               help="also print this function's instructions with their counts")
p.add_argument("--trace", action="append", default=[],
               help="also print each entry to this function in the window, with the count so far")
p.add_argument("--console", default="/dev/null", help="serial console output file")
p.add_argument("--dgram-loop", action="store_true",
               help="give the board an eTSEC on a datagram back end of 127.0.0.1 that sends to itself")
a = p.parse_args()

syms = []


def add_syms(elf, prefix, low=0):
    nm = subprocess.run(["llvm-nm", "-n", "--defined-only", elf],
                        capture_output=True, text=True, check=True).stdout
    for line in nm.splitlines():
        f = line.split()
        if len(f) == 3 and f[1] in "tTwW" and int(f[0], 16) >= low:
            syms.append((int(f[0], 16), prefix + f[2]))


# The kernel's symbols below its link address (the physical entry) name no
# code that runs mapped: the addresses under the kernel are user code, named
# by --user-elf or counted as "(user)".
syms.append((0, "(user)"))
add_syms(a.kernel, "", 0xc0000000)
if a.user_elf:
    add_syms(a.user_elf, "U:")
    syms.sort()
addrs = [s[0] for s in syms]
by_name = {}
for addr, name in syms:
    by_name.setdefault(name, addr)


def sym_of(pc):
    i = bisect.bisect_right(addrs, pc) - 1
    return syms[i][1] if i >= 0 else "?"


def marker(text):
    # The count follows the last colon; names such as "U:func" keep theirs.
    name, sep, n = text.rpartition(":")
    if not sep or not n.isdigit():
        name, n = text, ""
    if name not in by_name:
        sys.exit("no function %s in %s" % (name, a.kernel))
    return by_name[name], int(n or 1)


after_pc = marker(a.after)[0] if a.after else None
armed = after_pc is None
start_pc, start_n = marker(a.start)
stop_pc, stop_n = marker(a.stop)

fifo_dir = tempfile.mkdtemp()
fifo = os.path.join(fifo_dir, "log")
os.mkfifo(fifo)
cmd = [a.qemu, "-M", "ppce500", "-cpu", "e500v2", "-m", a.memory,
       "-nographic", "-no-reboot", "-monitor", "none",
       "-kernel", a.kernel, "-dtb", a.dtb,
       "-device", "loader,file=%s,addr=%s,force-raw=on" % (a.bdinfo, a.bdinfo_addr),
       "-icount", "shift=0,sleep=off", "-serial", "file:" + a.console, "-serial", "null",
       "-d", "in_asm,exec,nochain", "-D", fifo]
if a.dgram_loop:
    port = free_port(socket.SOCK_DGRAM)
    cmd += dgram_netdev("n0", port, port) + ["-device", "eTSEC,netdev=n0,mac=52:54:00:12:34:56"]
else:
    cmd += ["-nic", "none"]
if a.pflash:
    cmd += ["-drive", "if=pflash,file=%s,format=raw" % a.pflash]
for item in a.load:
    f, _, addr = item.rpartition("@")
    cmd += ["-device", "loader,file=%s,addr=%s,force-raw=on" % (f, addr)]
proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)

insn = re.compile(r"^0x([0-9a-f]+):")
trace = re.compile(r"^Trace \d+: (0x[0-9a-f]+) \[[0-9a-f]+/([0-9a-f]+)/")
blocks = {}      # host block -> per-function instruction counts
pending = []     # addresses of the block translated last
counts = {}
total = 0
seen_start = seen_stop = 0
inside = False
annotate = set(a.annotate)
per_insn = {}    # address -> count, for the annotated functions
text = {}        # address -> disassembly
caller_pcs = {by_name[c]: c for c in a.callers if c in by_name}
trace_pcs = {by_name[c]: c for c in a.trace if c in by_name}
entries = []
callers = {}
last_pc = 0
with open(fifo) as log:
    for line in log:
        if line.startswith("0x"):
            m = insn.match(line)
            if m:
                x = int(m.group(1), 16)
                pending.append(x)
                if annotate and sym_of(x) in annotate:
                    text[x] = line.rstrip()
            continue
        if line.startswith("IN:"):
            pending = []
            continue
        if not line.startswith("Trace"):
            continue
        m = trace.match(line)
        if not m:
            continue
        host, pc = m.group(1), int(m.group(2), 16)
        if pending and pending[0] == pc:
            per = {}
            for x in pending:
                s = sym_of(x)
                per[s] = per.get(s, 0) + 1
            blocks[host] = (list(per.items()),
                            [x for x in pending if x in text] if annotate else [])
            pending = []
        if pc == after_pc:
            armed = True
        if not armed:
            last_pc = pc
            continue
        if pc == start_pc and not inside:
            seen_start += 1
            if seen_start == start_n:
                inside = True
        if pc == stop_pc:
            seen_stop += 1
            if seen_stop == stop_n and inside:
                break
        if inside:
            per, marked = blocks.get(host, ((), ()))
            for s, n in per:
                counts[s] = counts.get(s, 0) + n
                total += n
            for x in marked:
                per_insn[x] = per_insn.get(x, 0) + 1
            if pc in trace_pcs:
                entries.append((total, trace_pcs[pc], sym_of(last_pc)))
            if pc in caller_pcs:
                key = (caller_pcs[pc], sym_of(last_pc))
                callers[key] = callers.get(key, 0) + 1
        last_pc = pc
proc.kill()
proc.wait()
os.unlink(fifo)
os.rmdir(fifo_dir)
if not inside:
    sys.exit("the window never opened (%s seen %d times)" % (a.start, seen_start))
print("%10.1f  total" % (total / a.per))
for s, n in sorted(counts.items(), key=lambda kv: -kv[1])[:a.top]:
    print("%10.1f  %s" % (n / a.per, s))
for name in a.annotate:
    print("\n%s:" % name)
    for x in sorted(x for x in text if sym_of(x) == name):
        print("%8.1f  %s" % (per_insn.get(x, 0) / a.per, text[x]))
for n, callee, caller in entries:
    print("%10d  %s <- %s" % (n, callee, caller))
for (callee, caller), n in sorted(callers.items(), key=lambda kv: -kv[1]):
    print("%10.1f  %s <- %s" % (n / a.per, callee, caller))
