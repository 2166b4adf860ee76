#!/usr/bin/env python3
"""Boots an image on the emulated board (QEMU ppce500, e500v2), watches the
serial console and decides the outcome.

The run passes when the kernel's closing line "xtest: N passed, 0 failed"
appears (or, with --no-suites, when every --expect pattern was seen) and the
board resets itself. It fails on a failed case, a kernel panic or oops that
was not expected, a missing expected line, or a hang past the time-out; the
console's last lines are shown then.

With --session FILE the runner is the person at the console: it waits for
the shell's first prompt, turns the echo and the prompts off, types each
case of the table and compares what comes back; the cases report as the
suite "shell" in the in-kernel suites' format, and the session ends with
"poweroff". A table holds cases, each opened by "== NAME"; in a case

  $ TEXT    is typed as a line (TEXT ^C alone types the interrupt character)
  < TEXT    waits until TEXT has come back before typing on
  ~ REGEX   is an output line matching REGEX ("~ ^$" an empty one)
  ...       stands for any number of output lines (a kernel report)
  ? N       is the exit status expected (0 by default)

and any other line is an output line expected word for word. After the
typed lines the runner types a line printing the status, and the output is
what came back before it.

With --region-save FILE@ADDR:SIZE the run keeps the board's memory when it
ends: the board pauses at its power-off or reset instead of leaving QEMU,
and the runner saves that range of RAM into FILE over QMP (pmemsave)
before quitting; --load fills such a range from a host image beforehand
(the test image's region disks, tests/kernel/block/test_disk.h); --disk
IMAGE@ADDR:SIZE does both, saving into the image it loaded.

With --power-cut the run ends where a test disk loses power ("test disk:
NAME lost power after write N"): the board is stopped, its regions saved
and QEMU killed; the run passes when that line came with no failure before
it, and what the console shows after it does not count.
"""
import argparse
import codecs
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import json

from board_net import dgram_netdev, free_port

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
p.add_argument("--session", help="a table of shell cases typed on the console")
p.add_argument("--prompt", default=r"# $", help="regex that ends the first prompt")
p.add_argument("--type", nargs=2, action="append", default=[], metavar=("REGEX", "TEXT"),
               help="once REGEX appeared (after the previous one), type TEXT (Python escapes)")
p.add_argument("--region-save", action="append", default=[], metavar="FILE@ADDR:SIZE",
               help="save this RAM range into FILE when the board stops")
p.add_argument("--disk", action="append", default=[], metavar="IMAGE@ADDR:SIZE",
               help="a region disk loaded from IMAGE before the boot and saved back into it")
p.add_argument("--power-cut", action="store_true",
               help="the run ends when a test disk loses power; regions are saved then")
p.add_argument("--pflash", help="raw 16 MB image behind the board's NOR flash (written in place)")
p.add_argument("--pflash-seed", help="copied to the --pflash image before the run")
p.add_argument("--pflash-check", help="a table of flash_image.py checks the image must pass after it")
p.add_argument("--serial1", default="null",
               help="QEMU character device behind the second UART (ttyS1)")
p.add_argument("--append", default=os.environ.get("XUMEL_BOOT_APPEND", ""),
               help="words added to the tree's boot options (by default $XUMEL_BOOT_APPEND), "
                    "to replay a run another way: a seed, a trace")
p.add_argument("--net", action="append", default=[], metavar="KIND",
               help="an eTSEC port on a sealed network: 'user' (QEMU's slirp with restrict=on and "
                    "forwards from 127.0.0.1 to the board's telnet and web ports), 'dgram:L:R' "
                    "(datagrams between 127.0.0.1 ports L and R), 'dgram-free' (a free local port, "
                    "sending to itself), 'dgram-feed' (two free ports, for --feed)")
p.add_argument("--feed", action="append", default=[], metavar="REGEX=COMMAND",
               help="once REGEX appeared, run COMMAND BOARD_PORT OWN_PORT against a dgram-feed "
                    "port (bounded by the time-out); its output joins the console's")
p.add_argument("--tftp", metavar="DIR",
               help="the 'user' network's TFTP server serves DIR (read-only, at 10.0.2.2)")
p.add_argument("--guestfwd", action="append", default=[], metavar="ADDR:PORT-HOSTPORT",
               help="the 'user' network forwards the board's TCP connections to ADDR:PORT to "
                    "127.0.0.1:HOSTPORT")
p.add_argument("--guestfwd-each", action="append", default=[], metavar="ADDR:PORT-HOSTPORT",
               help="as --guestfwd, but each of the board's connections gets a connection of its "
                    "own to 127.0.0.1:HOSTPORT (through tests/tools/tcp_relay_guestfwd.py)")
p.add_argument("--mac", default="52:54:00:12:34:56", help="the first port's address")
p.add_argument("--filter-dump", help="a pcap of every frame the first port sends and receives")
p.add_argument("--set-link", action="append", default=[], metavar="REGEX=on|off",
               help="once REGEX appeared on the console, turn the first port's link on or off over QMP")
p.add_argument("--tshark", action="append", default=[], metavar="FILTER=COUNT",
               help="after the run, the --filter-dump capture must hold COUNT frames (>=N: at "
                    "least N) matching tshark's display FILTER, with checksum validation on")
p.add_argument("--cpu", default="e500v2")
a = p.parse_args()
# A panic that reboots spins out its delay (a second of the time base, some
# 10^9 instructions under -icount) before the reset: the run has said all it
# will once the panic announces the reboot.
if a.expect_panic and not a.stop_on:
    a.stop_on = r"^Rebooting in \d+ seconds\.\."
# A save left by an earlier run must not pass for this run's.
for item in a.region_save:
    f = item.rpartition("@")[0]
    if os.path.exists(f):
        os.remove(f)
for item in a.disk:
    f, _, span = item.rpartition("@")
    a.load.append("%s@%s" % (f, span.split(":")[0]))
    a.region_save.append(item)
POWER_CUT = r"^test disk: \S+ lost power after write \d+"

if a.append:
    # A copy of the tree with the words after its own boot options.
    import atexit
    import shutil
    import tempfile
    fd, dtb = tempfile.mkstemp(suffix=".dtb")
    os.close(fd)
    atexit.register(os.unlink, dtb)
    shutil.copyfile(a.dtb, dtb)
    words = subprocess.run(["fdtget", "-t", "s", dtb, "/chosen", "bootargs"], check=True,
                           capture_output=True, text=True).stdout.strip()
    subprocess.run(["fdtput", "-t", "s", dtb, "/chosen", "bootargs", words + " " + a.append],
                   check=True)
    a.dtb = dtb

cmd = [a.qemu, "-M", "ppce500", "-cpu", a.cpu, "-m", a.memory,
       "-nographic", "-no-reboot", "-nic", "none", "-monitor", "none",
       "-kernel", a.kernel, "-dtb", a.dtb,
       "-device", "loader,file=%s,addr=%s,force-raw=on" % (a.bdinfo, a.bdinfo_addr)]
for item in a.load:
    f, _, addr = item.rpartition("@")
    cmd += ["-device", "loader,file=%s,addr=%s,force-raw=on" % (f, addr)]
if a.icount:
    cmd += ["-icount", a.icount]
if a.pflash:
    if a.pflash_seed:
        shutil.copyfile(a.pflash_seed, a.pflash)
    cmd += ["-drive", "if=pflash,file=%s,format=raw" % a.pflash]



feed_ports = None
# Sealed networks only: slirp with restrict=on, datagram back ends and
# forwards on 127.0.0.1. The emulator reaches nothing else.
for i, kind in enumerate(a.net):
    nid = "n%d" % i
    if kind == "user":
        telnet, web = free_port(), free_port()
        tftp = ""
        if a.tftp:
            if "," in a.tftp:
                raise SystemExit("run_board: --tftp %r: no commas in the path" % a.tftp)
            tftp = ",tftp=%s" % os.path.abspath(a.tftp)
        fwd = ""
        for g in a.guestfwd:
            m = re.match(r"^(10\.0\.2\.\d+):(\d+)-(\d+)$", g)
            if not m:
                raise SystemExit("run_board: --guestfwd %r: ADDR:PORT-HOSTPORT on 10.0.2.0/24" % g)
            fwd += ",guestfwd=tcp:%s:%s-tcp:127.0.0.1:%s" % m.groups()
        relay = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tcp_relay_guestfwd.py")
        for g in a.guestfwd_each:
            m = re.match(r"^(10\.0\.2\.\d+):(\d+)-(\d+)$", g)
            if not m or "," in relay + sys.executable:
                raise SystemExit("run_board: --guestfwd-each %r: ADDR:PORT-HOSTPORT on 10.0.2.0/24" % g)
            fwd += ",guestfwd=tcp:%s:%s-cmd:%s %s %s" % (m.group(1), m.group(2), sys.executable,
                                                        relay, m.group(3))
        cmd += ["-netdev", "user,id=%s,restrict=on,hostfwd=tcp:127.0.0.1:%d-:23,"
                "hostfwd=tcp:127.0.0.1:%d-:80%s%s" % (nid, telnet, web, tftp, fwd)]
        print("telnet 127.0.0.1:%d, web 127.0.0.1:%d" % (telnet, web), flush=True)
    elif kind.startswith("dgram"):
        if kind == "dgram-free":
            local = remote = free_port(socket.SOCK_DGRAM)
        elif kind == "dgram-feed":
            local, remote = free_port(socket.SOCK_DGRAM), free_port(socket.SOCK_DGRAM)
            feed_ports = (local, remote)
        else:
            local, remote = (int(v) for v in kind.split(":")[1:3])
        cmd += dgram_netdev(nid, local, remote)
    else:
        raise SystemExit("run_board: unknown network %r" % kind)
    mac = a.mac if i == 0 else "52:54:00:12:34:%02x" % (0x56 + i)
    cmd += ["-device", "eTSEC,netdev=%s,mac=%s" % (nid, mac)]
if a.filter_dump and a.net:
    cmd += ["-object", "filter-dump,id=dump0,netdev=n0,file=%s" % a.filter_dump]

if a.interactive:
    os.execvp(cmd[0], cmd + ["-serial", "mon:stdio", "-serial", a.serial1])

cmd += ["-serial", "stdio", "-serial", a.serial1]
qmp_dir = None
if a.region_save or a.set_link or a.power_cut or a.feed:
    qmp_dir = tempfile.mkdtemp(prefix="xumel-qmp-")
    qmp_path = os.path.join(qmp_dir, "qmp.sock")
    cmd += ["-qmp", "unix:%s,server=on,wait=off" % qmp_path]
    if a.region_save:
        cmd += ["-action", "shutdown=pause"]
proc = subprocess.Popen(cmd, stdin=subprocess.PIPE if a.session or a.type else subprocess.DEVNULL,
                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
class Qmp:
    """QEMU's machine protocol on its socket: commands and their answers,
    and the shutdown event that ends a run with regions to save."""

    def __init__(self, path):
        self.sock = None
        self.buf = b""
        self.stopped = False
        self.closed = False
        # A loaded host may take QEMU seconds to open the socket: wait for
        # it while QEMU runs, within the run's time.
        while proc.poll() is None and time.monotonic() < deadline:
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(path)
                self.sock = s
                break
            except OSError:
                s.close()
                time.sleep(0.05)
        if self.sock:
            self.message()
            self.command("qmp_capabilities")

    def message(self):
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buf += chunk
        line, _, self.buf = self.buf.partition(b"\n")
        m = json.loads(line)
        if m.get("event") == "SHUTDOWN":
            self.stopped = True
        return m

    def command(self, execute, **args):
        self.sock.sendall(json.dumps({"execute": execute, "arguments": args}).encode() + b"\n")
        while True:
            m = self.message()
            if m is None or "return" in m or "error" in m:
                return m

    def poll(self):
        """Takes what arrived; True once the board stopped."""
        while True:
            r, _, _ = select.select([self.sock], [], [], 0)
            if not r:
                return self.stopped
            if self.message() is None:
                self.closed = True
                return True


regions_saved = False


def save_regions(qmp):
    global regions_saved
    # The board stops first: nothing changes the RAM while it is saved.
    qmp.command("stop")
    for item in a.region_save:
        f, _, span = item.rpartition("@")
        addr, size = (int(v, 0) for v in span.split(":"))
        qmp.command("pmemsave", val=addr, size=size, filename=os.path.abspath(f))
    regions_saved = True
    try:
        qmp.command("quit")
    except OSError:
        pass  # QEMU went before its answer


out = bytearray()
begun = time.monotonic()
deadline = begun + a.timeout
qmp = Qmp(qmp_path) if qmp_dir else None
link_steps = [item.rpartition("=") for item in a.set_link]
link_from = 0
timed_out = False
stopped = False
cut_end = None  # where the power-cut line ends in the output


def read_until(pattern, start=0):
    """Reads the console until PATTERN matches past START; the match, or None
    at the end of the output, a stop line or the time-out."""
    global out, timed_out, stopped, cut_end
    while True:
        if pattern:
            m = re.search(pattern, out.decode("latin-1")[start:], re.M)
            if m:
                return m
        left = deadline - time.monotonic()
        if left <= 0:
            timed_out = True
            proc.kill()
            return None
        watched = [proc.stdout] + ([qmp.sock] if qmp and qmp.sock else [])
        r, _, _ = select.select(watched, [], [], min(left, 0.5))
        if qmp and qmp.sock in r:
            if qmp.poll():
                if a.region_save and not qmp.closed:
                    save_regions(qmp)
                qmp.sock = None
            continue
        if r:
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                return None
            # The stop line is looked for from the line the chunk continues,
            # not in the whole output again: long runs print megabytes.
            line = out.rfind(b"\n") + 1
            out += chunk
            set_links()
            start_feeds()
            cut = a.power_cut and re.search(POWER_CUT + r".*\n", out[line:].decode("latin-1"), re.M)
            if cut:
                cut_end = line + cut.end()
            if cut or a.stop_on and re.search(a.stop_on, out[line:].decode("utf-8", "replace"), re.M):
                stopped = True
                # The run is over: its regions are saved as they are now.
                if qmp and qmp.sock and a.region_save:
                    save_regions(qmp)
                    qmp.sock = None
                proc.kill()
                return None
        elif proc.poll() is not None:
            return None


feed_steps = [item.partition("=")[::2] for item in a.feed]
feed_from = 0
feeds = []


def start_feeds():
    """Starts each --feed command as its pattern appears, in order."""
    global feed_from
    while feed_steps and feed_ports:
        pattern, command = feed_steps[0]
        m = re.search(pattern, out.decode("latin-1")[feed_from:], re.M)
        if not m:
            return
        feed_from += m.end()
        feed_steps.pop(0)
        # The board waits, stopped, until the feed has its port: on a loaded
        # host the feed's start can take seconds the board would spend
        # sending to nobody. The guest's clock stands still meanwhile.
        paused = bool(qmp and qmp.sock) and qmp.command("stop") is not None
        feeds.append(subprocess.Popen(command.split() + [str(v) for v in feed_ports],
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT))
        if paused:
            until = min(deadline, time.monotonic() + 60)
            while (not udp_port_bound(feed_ports[1]) and feeds[-1].poll() is None
                   and time.monotonic() < until):
                time.sleep(0.02)
            qmp.command("cont")


def udp_port_bound(port):
    """Some socket has 127.0.0.1:PORT bound (the host's UDP table)."""
    want = "0100007F:%04X" % port
    try:
        with open("/proc/net/udp") as f:
            return any(line.split()[1] == want for line in list(f)[1:] if len(line.split()) > 1)
    except OSError:
        return True


def set_links():
    """Turns the link as each --set-link pattern appears, in order."""
    global link_from
    while link_steps and qmp and qmp.sock:
        pattern, _, state = link_steps[0]
        m = re.search(pattern, out.decode("latin-1")[link_from:], re.M)
        if not m:
            return
        link_from += m.end()
        link_steps.pop(0)
        qmp.command("set_link", name="n0", up=state == "on")


# Console lines the kernel prints when the host ran a board late.
HOST_TIMING = re.compile(r"hrtimer: interrupt took \d+ ns")


def parse_session(path):
    cases = []
    for line in open(path).read().split("\n"):
        if line.startswith("== "):
            cases.append({"name": line[3:].strip(), "steps": [], "want": [], "status": 0})
        elif not cases or not line or line.startswith("#"):
            continue
        elif line.startswith("$ ") or line.startswith("< "):
            cases[-1]["steps"].append((line[0], line[2:]))
        elif line.startswith("? "):
            cases[-1]["status"] = int(line[2:])
        else:
            cases[-1]["want"].append(line)
    return cases


def type_line(text):
    proc.stdin.write(b"\x03" if text == "^C" else text.encode() + b"\n")
    proc.stdin.flush()


def run_session(path):
    """Types the table's cases; their report lines, for the console text."""
    cases = parse_session(path)
    report = ["xtest: suite shell (%d cases)" % len(cases)]
    none = "xtest: 0 passed, %d failed" % len(cases)
    if not read_until(a.prompt):
        return report + ["xtest: FAIL shell.prompt: no shell prompt", none]
    report.append("shell: first prompt %.1f s after the start" % (time.monotonic() - begun))
    # No echo and no prompts: what comes back is the programs' output. Each
    # case's output starts after the line that ended the one before.
    type_line("stty -echo; PS1=''; PS2=''; echo '@@ready@@'")
    begin = len(out)
    m = read_until(r"^@@ready@@\r?\n", begin)
    if not m:
        return report + ["xtest: FAIL shell.prompt: the shell took no command", none]
    begin += m.end()
    for c in cases:
        problem = None
        for kind, text in c["steps"]:
            if kind == "$":
                type_line(text)
            elif not read_until(re.escape(text), begin):
                problem = "%r never came" % text
                break
        if not problem:
            type_line("echo \"@@$?@@\"")
            m = read_until(r"^@@(\d+)@@\r?\n", begin)
            if not m:
                problem = "no end of the command"
        if not problem:
            text = out.decode("latin-1")[begin:][:m.start()]
            begin += m.end()
            # The kernel's own report of a slow timer interrupt says the host
            # was busy, not that the case went wrong: it is no output line.
            got = [g for g in text.replace("\r\n", "\n").split("\n")[:-1]
                   if not HOST_TIMING.fullmatch(g)]
            want = c["want"]
            pattern = "".join("(?:.*\n)*?" if w == "..." else
                              (w[2:] if w.startswith("~ ") else re.escape(w)) + "\n"
                              for w in want)
            if not re.fullmatch(pattern, "".join(g + "\n" for g in got), re.M):
                problem = "output %r, expected %r" % (got, want)
            elif int(m.group(1)) != c["status"]:
                problem = "status %s, expected %d" % (m.group(1), c["status"])
        if problem:
            report.append("xtest: FAIL shell.%s: %s" % (c["name"], problem))
        else:
            report.append("xtest: ok shell.%s" % c["name"])
        if timed_out or stopped or proc.poll() is not None:
            break
    ok = sum(1 for r in report if r.startswith("xtest: ok "))
    report.append("xtest: %d passed, %d failed" % (ok, len(cases) - ok))
    if proc.poll() is None and not timed_out:
        type_line("poweroff")
    return report


def run_typing(steps):
    """Types each text once its pattern appeared, in order."""
    pos = 0
    for pattern, text in steps:
        m = read_until(pattern, pos)
        if not m:
            return
        pos += m.end()
        proc.stdin.write(codecs.decode(text, "unicode_escape").encode("latin-1"))
        proc.stdin.flush()


run_typing(a.type)
session_report = run_session(a.session) if a.session else []
read_until(None)
rest = proc.stdout.read() if not (timed_out or stopped) else b""
out += rest or b""
proc.wait()
if qmp_dir:
    shutil.rmtree(qmp_dir, ignore_errors=True)
for f in feeds:
    try:
        said, _ = f.communicate(timeout=max(1, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        f.kill()
        said, _ = f.communicate()
    out += said or b""
text = out.decode("utf-8", "replace").replace("\r\n", "\n")
# Lines may carry a time stamp ("printk.time=1"): results are read without it.
text = re.sub(r"^\[ *\d+\.\d+\] ", "", text, flags=re.M)
if session_report:
    text += "".join(line + "\n" for line in session_report)
if a.log:
    open(a.log, "w").write(text)
if a.power_cut and cut_end is not None:
    # The board was off from the cut on.
    text = out[:cut_end].decode("utf-8", "replace").replace("\r\n", "\n")
    text = re.sub(r"^\[ *\d+\.\d+\] ", "", text, flags=re.M)

problems = []
if a.power_cut and cut_end is None:
    problems.append("no power cut: no line '%s'" % POWER_CUT)
if timed_out:
    problems.append("no end within %.0f s (hang?)" % a.timeout)
elif proc.returncode != 0 and not stopped:
    problems.append("qemu exited with status %d" % proc.returncode)
if a.region_save and not regions_saved and not timed_out:
    problems.append("the board's regions were not saved")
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
elif not a.no_suites and not a.power_cut:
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

if a.pflash_check and not problems:
    tool = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "flash_image.py")
    check = subprocess.run([sys.executable, tool, "check", a.pflash, a.pflash_check]
                           + (["--seed", a.pflash_seed] if a.pflash_seed else []),
                           stdout=subprocess.PIPE, universal_newlines=True)
    if check.returncode:
        problems += check.stdout.strip().split("\n")

if a.tshark and a.filter_dump and not problems:
    for item in a.tshark:
        m = re.match(r"^(.*?)=(>=\d+|\d+)$", item, re.S)
        if not m:
            raise SystemExit("run_board: --tshark %r: FILTER=COUNT or FILTER=>=COUNT" % item)
        flt, want = m.group(1), m.group(2)
        r = subprocess.run(["tshark", "-n", "-r", a.filter_dump, "-o", "ip.check_checksum:TRUE",
                            "-o", "udp.check_checksum:TRUE", "-o", "tcp.check_checksum:TRUE",
                            "-Y", flt], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           universal_newlines=True, timeout=60)
        got = len([l for l in r.stdout.split("\n") if l.strip()]) if r.returncode == 0 else -1
        ok = got >= int(want[2:]) if want.startswith(">=") else got == int(want)
        if not ok:
            problems.append("capture: %d frames match %r, expected %s%s" % (
                got, flt, want, "" if r.returncode == 0 else " (" + r.stderr.strip() + ")"))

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
