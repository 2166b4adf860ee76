#!/usr/bin/env python3
"""Random power cuts under ext3: rounds of ext3_cut_test's two boots, each
round in a data mode and with a cut after a write picked at random.

  ext3_cut_soak.py ROUNDS WORK RUNNER CHECK SEED KERNEL BDINFO
                   CUT_DTB CUT_INITRD BOOT_DTB BOOT_INITRD

The first boot runs from CUT_DTB (the region disk's cut and the data mode
rewritten) until the disk loses power; the second from BOOT_DTB replays
the journal and checks the names and data (ext3_cut_test.c); then e2fsck
and debugfs must agree with the board (CHECK is ext3_files.py), and every
name the first boot said was synced must be there. The seed is printed;
XUMEL_SOAK_SEED replays one.
"""
import os
import random
import re
import shutil
import subprocess
import sys

DISK = "0x0a000000"
SIZE = "0x1000000"
INITRD_AT = "0x04000000"
STOP = r"^(Power down|System halted)\.?\r?$"
CUT_LINE = r"^test disk: \S+ lost power after write"
REJECT = ["^BUG", "Unable to handle kernel", "cut here", "EXT3-fs error"]


def tree(dtb, out, mode, cut):
    """dtb with the data mode set and the region disk cut after write cut
    (none: no cut)."""
    dts = subprocess.run(["dtc", "-q", "-I", "dtb", "-O", "dts", dtb], check=True,
                         stdout=subprocess.PIPE, universal_newlines=True).stdout
    dts = re.sub(r"ext3_cut_mode=\w+", "ext3_cut_mode=" + mode, dts)
    dts = re.sub(r"\s*cut-after-writes = <[^>]*>;", "", dts)
    if cut:
        dts, n = re.subn(r'(compatible = "xumel,test-region-disk";)',
                         r"\1\n\t\tcut-after-writes = <%d>;" % cut, dts)
        if n != 1:
            sys.exit("%s: no region disk node" % dtb)
    subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", out, "-"], input=dts, check=True,
                   universal_newlines=True)


def boot(a, dtb, initrd, log, image_in, image_out, more):
    cmd = [sys.executable, a["runner"], "--kernel", a["kernel"], "--dtb", dtb, "--bdinfo", a["bdinfo"],
           "--memory", "256M", "--timeout", "240", "--log", log, "--load", initrd + "@" + INITRD_AT,
           "--stop-on", STOP, "--load", image_in + "@" + DISK,
           "--region-save", image_out + "@" + DISK + ":" + SIZE] + more
    for r in REJECT:
        cmd += ["--reject", r]
    return subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT).returncode


def last_number(log, regex, before=None):
    """The number of regex's last match in log; with before, only in the
    text ahead of before's first match."""
    with open(log, errors="replace") as f:
        text = f.read()
    if before:
        m = re.search(before, text, re.M)
        if m:
            text = text[:m.start()]
    found = re.findall(regex, text)
    return int(found[-1]) if found else None


def main():
    names = ["rounds", "work", "runner", "check", "seed", "kernel", "bdinfo",
             "cut_dtb", "cut_initrd", "boot_dtb", "boot_initrd"]
    if len(sys.argv) != len(names) + 1:
        sys.exit(__doc__)
    a = dict(zip(names, sys.argv[1:]))
    seed = int(os.environ.get("XUMEL_SOAK_SEED") or random.SystemRandom().randrange(1 << 32))
    print("ext3 cut soak: seed %d" % seed, flush=True)
    rng = random.Random(seed)
    work = a["work"]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    failed = 0
    for r in range(int(a["rounds"])):
        mode = ("writeback", "ordered", "journal")[r % 3]
        # A third of the cuts fall among the first writes: the mount and
        # the synced names of /keep.
        cut = rng.randrange(1, 120) if rng.random() < 0.33 else rng.randrange(120, 1500)
        base = os.path.join(work, "round%02d" % r)
        tree(a["cut_dtb"], base + ".cut.dtb", mode, cut)
        tree(a["boot_dtb"], base + ".boot.dtb", mode, 0)
        problems = []
        if boot(a, base + ".cut.dtb", a["cut_initrd"], base + ".cut.log", a["seed"], base + ".cut.img",
                ["--power-cut", "--no-suites", "--expect", "lost power after write %d" % cut]):
            problems.append("the first boot did not end at its cut (%s.cut.log)" % base)
        elif boot(a, base + ".boot.dtb", a["boot_initrd"], base + ".log", base + ".cut.img", base + ".img",
                  ["--expect", "ext3 cut: found"]):
            problems.append("the boot after the cut failed (%s.log)" % base)
        elif subprocess.run([sys.executable, a["check"], "check", base + ".img", "--agree", base + ".log"],
                            stdout=subprocess.DEVNULL).returncode:
            problems.append("e2fsck or debugfs disagree with %s.img" % base)
        else:
            # The log goes on past the cut: the board ran until the runner
            # stopped it, and a sync that ended after the cut kept nothing.
            synced = last_number(base + ".cut.log", r"ext3 cut: (\d+) loop names synced", CUT_LINE) or 0
            kept = last_number(base + ".cut.log", r"ext3 cut: (\d+) names synced", CUT_LINE)
            keep = last_number(base + ".log", r"ext3 cut: found (-?\d+) keep names")
            loop = last_number(base + ".log", r"ext3 cut: found -?\d+ keep names, (-?\d+) loop names")
            if loop is None or loop < synced:
                problems.append("%d loop names synced, %s found" % (synced, loop))
            if kept is not None and keep != kept:
                problems.append("%d keep names synced, %s found" % (kept, keep))
        print("ext3 cut soak: round %d, data=%s, cut after write %d: %s"
              % (r, mode, cut, "; ".join(problems) or "ok"), flush=True)
        failed += bool(problems)
    print("ext3 cut soak: seed %d, %d of %s rounds failed" % (seed, failed, a["rounds"]))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
