#!/usr/bin/env python3
"""The disk an ext2 volume lost power on (ext2_cut_test.c): it is left
not clean, and a copy mended by e2fsck -fy is clean and holds every file
synced before the cut whole.

  ext2_cut_check.py IMAGE COUNT SIZE
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

E2FS_ENV = dict(os.environ, E2FSPROGS_FAKE_TIME="1700000000", MKE2FS_CONFIG="/dev/null")


def debugfs(image, cmd):
    return subprocess.run(["debugfs", "-R", cmd, image], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          env=E2FS_ENV).stdout


def main(image, count, size):
    problems = []
    state = debugfs(image, "stats").decode("latin-1")
    if not re.search(r"^Filesystem state: +not clean", state, re.M):
        problems.append("the cut volume is marked clean")
    with tempfile.TemporaryDirectory() as d:
        copy = os.path.join(d, "copy.img")
        shutil.copyfile(image, copy)
        r = subprocess.run(["e2fsck", "-fy", copy], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=E2FS_ENV)
        if r.returncode not in (0, 1):
            problems.append("e2fsck -fy answered %d:\n%s" % (r.returncode, r.stdout.decode("latin-1")))
        r = subprocess.run(["e2fsck", "-fn", copy], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=E2FS_ENV)
        if r.returncode != 0:
            problems.append("e2fsck -fn after -fy answered %d" % r.returncode)
        for i in range(count):
            want = bytes(ord("a") + (i + k) % 26 for k in range(size))
            got = debugfs(copy, "cat /keep/f%05d" % i)
            if got != want:
                problems.append("/keep/f%05d differs (%d bytes read)" % (i, len(got)))
    if problems:
        print("%s:\n%s" % (image, "\n".join(problems)))
        return 1
    print("%s: %d synced files whole after e2fsck -fy" % (image, count))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3])))
