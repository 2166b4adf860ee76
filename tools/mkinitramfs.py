#!/usr/bin/env python3
"""Makes an initial RAM file system: stages the tree in a directory beside
the output, then has cpio write it as a newc archive (entries owned by 0:0,
parents before children, every time stamp the same) and gzip compress it.
Device nodes are not staged: the kernel's built-in archive brings /dev/console.

  mkinitramfs.py -o OUT.cpio.gz [--dir PATH:MODE] [--file PATH=SOURCE[:MODE]]
                 [--symlink PATH=TARGET] [--links LIST=TARGET] [--tree PATH=DIR]

--links makes a symbolic link to TARGET at each path LIST names (one a
line), except where a file or link is already staged: a multi-call
program's command names. --tree copies the directory DIR to PATH, links as
links.
"""
import argparse
import os
import shutil
import subprocess
import sys

p = argparse.ArgumentParser()
p.add_argument("-o", "--output", required=True)
p.add_argument("--dir", action="append", default=[], help="PATH:MODE (octal)")
p.add_argument("--file", action="append", default=[], help="PATH=SOURCE[:MODE]")
p.add_argument("--symlink", action="append", default=[], help="PATH=TARGET")
p.add_argument("--links", action="append", default=[], help="LIST=TARGET")
p.add_argument("--tree", action="append", default=[], help="PATH=DIR")
a = p.parse_args()

os.umask(0o022)
stage = a.output + ".d"
shutil.rmtree(stage, ignore_errors=True)
os.makedirs(stage)


def place(path):
    """The staged location of an archive path; a path may not leave the tree."""
    rel = os.path.normpath(path.strip("/"))
    if rel in (".", "") or rel.startswith(".."):
        sys.exit("mkinitramfs: bad path %r" % path)
    full = os.path.join(stage, rel)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    return full


for item in a.dir:
    path, _, mode = item.rpartition(":")
    full = place(path)
    os.makedirs(full, exist_ok=True)
    os.chmod(full, int(mode, 8))
for item in a.file:
    path, _, src = item.partition("=")
    mode = 0o755
    if ":" in os.path.basename(src):
        src, _, m = src.rpartition(":")
        mode = int(m, 8)
    full = place(path)
    shutil.copyfile(src, full)
    os.chmod(full, mode)
for item in a.symlink:
    path, _, target = item.partition("=")
    os.symlink(target, place(path))
for item in a.tree:
    path, _, src = item.partition("=")
    full = place(path)
    shutil.rmtree(full, ignore_errors=True)
    shutil.copytree(src, full, symlinks=True)
for item in a.links:
    listing, _, target = item.partition("=")
    for path in open(listing).read().split():
        full = place(path)
        if not os.path.lexists(full):
            os.symlink(target, full)

# Directories made on the way keep the usual mode; every entry gets the same
# time stamp, so the archive depends on its contents only.
stamp = int(os.environ.get("SOURCE_DATE_EPOCH", "0"))
names = []
for root, dirs, files in os.walk(stage):
    for n in dirs + files:
        names.append(os.path.relpath(os.path.join(root, n), stage))
names.sort()
for n in names:
    os.utime(os.path.join(stage, n), (stamp, stamp), follow_symlinks=False)

listing = "".join(n + "\n" for n in names).encode()
cpio = subprocess.run(["cpio", "--quiet", "-o", "-H", "newc", "-R", "0:0", "--reproducible"],
                      cwd=stage, input=listing, stdout=subprocess.PIPE, check=True)
with open(a.output + ".tmp", "wb") as out:
    subprocess.run(["gzip", "-n", "-9", "-c"], input=cpio.stdout, stdout=out, check=True)
os.replace(a.output + ".tmp", a.output)
