#!/usr/bin/env python3
"""Volumes for the ext3 suites, made and checked by e2fsprogs.

  ext3_image.py make IMAGE KIND     a volume of one of the KINDS below,
                                    the same bytes every time (fixed UUID,
                                    hash seed and clock)
  ext3_image.py check IMAGE [TEXT]  e2fsck -fn finds nothing to mend and
                                    each TEXT ("Field: value") is a line
                                    of dumpe2fs -h
"""
import os
import subprocess
import sys

# kind: (size, mke2fs options)
KINDS = {
    "ext3-1k": ("8M", ["-t", "ext3", "-b", "1024", "-g", "1024", "-N", "256", "-J", "size=1"]),
    "ext3-2k": ("8M", ["-t", "ext3", "-b", "2048", "-g", "512", "-N", "256", "-J", "size=2"]),
    "ext3-4k": ("16M", ["-t", "ext3", "-b", "4096", "-g", "512", "-N", "256", "-J", "size=4"]),
    "ext2-meta": ("16M", ["-t", "ext2", "-b", "1024", "-g", "256", "-N", "512",
                          "-O", "meta_bg,^resize_inode"]),
    "ext2-nosparse": ("8M", ["-t", "ext2", "-b", "1024", "-g", "1024", "-N", "256",
                             "-O", "^sparse_super,^resize_inode"]),
    "ext2-rev0": ("2M", ["-t", "ext2", "-b", "1024", "-r", "0", "-N", "64"]),
    "jdev": ("4M", ["-O", "journal_dev", "-b", "1024"]),
}
E2FS_ENV = dict(os.environ, E2FSPROGS_FAKE_TIME="1700000000", MKE2FS_CONFIG="/dev/null")


def mke2fs(image, kind):
    size, opts = KINDS[kind]
    if os.path.exists(image):
        os.unlink(image)
    subprocess.run(["mke2fs", "-q", "-F", "-U", "5e3a0f5c-1d2b-4c6e-9f80-a1b2c3d4e5f6",
                    "-E", "hash_seed=0b7e1d4c-2a3f-4e5d-8c6b-9a0f1e2d3c4b", "-L", kind]
                   + opts + [image, size], check=True, env=E2FS_ENV,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def check(image, lines):
    fsck = subprocess.run(["e2fsck", "-fn", image], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, universal_newlines=True, env=E2FS_ENV)
    problems = []
    if fsck.returncode != 0:
        problems.append("e2fsck -fn answered %d:\n%s" % (fsck.returncode, fsck.stdout))
    head = subprocess.run(["dumpe2fs", "-h", image], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, universal_newlines=True).stdout
    fields = {}
    for line in head.split("\n"):
        key, sep, value = line.partition(":")
        if sep:
            fields[key.strip()] = value.strip()
    for want in lines:
        key, _, value = want.partition(":")
        if fields.get(key.strip()) != value.strip():
            problems.append("dumpe2fs: %s is %r, expected %r" % (key, fields.get(key.strip()), value.strip()))
    if problems:
        print("%s:\n%s" % (image, "\n".join(problems)))
        return 1
    print("%s: e2fsck and dumpe2fs agree" % image)
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "make":
        mke2fs(sys.argv[2], sys.argv[3])
        sys.exit(0)
    sys.exit(check(sys.argv[2], sys.argv[3:]))
