#!/usr/bin/env python3
"""Images of the board's NOR flash (QEMU's pflash drive, 16 MB raw).

  flash_image.py make OUT [--size BYTES] [--put OFFSET:FILE]... [--pattern OFFSET:LEN:SEED]...
                       [--jffs2 OFFSET:DIR]...
      an erased image (every byte 0xff), with files and patterns placed in it,
      and JFFS2 images of directories (mkfs.jffs2 for the board: big-endian,
      64 KiB blocks, no LZO; owners root and times fixed, so that the image
      is the same on every build)
  flash_image.py check IMAGE CHECKS [--seed SEED_IMAGE]
      checks an image after a run against a table of lines:
        ff OFFSET LEN              every byte 0xff
        bytes OFFSET HEX           these bytes
        pattern OFFSET LEN SEED    the test pattern of that seed
        seed OFFSET LEN            as in the seed image
        file OFFSET FILE           the file's bytes
        jffs2 OFFSET LEN           the JFFS2 partition there has no CRC errors
                                   (jffs2dump -b -c)
        jffs2file OFFSET LEN PATH SIZE SEED
                                   jffs2reader extracts PATH from it, the test
                                   pattern of that seed and size
      ('#' starts a comment). Offsets are bytes of the whole flash.

The test pattern's byte i is (i + (i >> 8) * 13 + seed) & 0xff, as the board's
test programs write it.
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile

# The time every file of a JFFS2 image carries: 2024-01-01 00:00 UTC.
JFFS2_MTIME = 1704067200


def pattern(length, seed):
    return bytes((i + (i >> 8) * 13 + seed) & 0xff for i in range(length))


def num(text):
    return int(text, 0)


def jffs2_image(src):
    with tempfile.TemporaryDirectory() as tmp:
        tree = os.path.join(tmp, "tree")
        shutil.copytree(src, tree, symlinks=True)
        for root, dirs, names in os.walk(tree):
            for n in dirs + names:
                os.utime(os.path.join(root, n), (JFFS2_MTIME, JFFS2_MTIME), follow_symlinks=False)
        os.utime(tree, (JFFS2_MTIME, JFFS2_MTIME))
        out = os.path.join(tmp, "img")
        subprocess.run(["mkfs.jffs2", "-b", "-e", "0x10000", "-x", "lzo", "-U", "-r", tree,
                        "-o", out], check=True)
        return open(out, "rb").read()


def make(a):
    img = bytearray(b"\xff" * a.size)
    for item in a.jffs2:
        ofs, _, src = item.partition(":")
        data = jffs2_image(src)
        img[num(ofs):num(ofs) + len(data)] = data
    for item in a.put:
        ofs, _, path = item.partition(":")
        data = open(path, "rb").read()
        img[num(ofs):num(ofs) + len(data)] = data
    for item in a.pattern:
        ofs, length, seed = (num(x) for x in item.split(":"))
        img[ofs:ofs + length] = pattern(length, seed)
    if len(img) != a.size:
        sys.exit("flash_image: the contents pass the image's end")
    open(a.out, "wb").write(img)


def jffs2_live(part):
    """The partition with its obsolete nodes (valid bit cleared) zeroed, as
    jffs2reader would otherwise mix them into the files."""
    img = bytearray(part)
    at = 0
    while at + 12 <= len(img):
        magic, ntype, totlen = struct.unpack(">HHI", img[at:at + 8])
        if magic != 0x1985 or totlen < 12 or at + totlen > len(img):
            at += 4
            continue
        if not ntype & 0x2000:
            img[at:at + totlen] = bytes(totlen)
        at += (totlen + 3) & ~3
    return bytes(img)


def jffs2_problems(part, path=None, size=0, seed=0):
    """What the host's tools find wrong in a big-endian JFFS2 partition, or
    with one file of it."""
    with tempfile.TemporaryDirectory() as tmp:
        be, le = os.path.join(tmp, "be"), os.path.join(tmp, "le")
        open(be, "wb").write(part if path is None else jffs2_live(part))
        if path is None:
            out = subprocess.run(["jffs2dump", "-b", "-c", be], capture_output=True, text=True)
            return [l for l in (out.stdout + out.stderr).splitlines() if "Wrong" in l][:5]
        subprocess.run(["jffs2dump", "-b", "-e", le, be], capture_output=True, check=True)
        out = subprocess.run(["jffs2reader", le, "-f", path], capture_output=True)
        if out.returncode or out.stdout != pattern(size, seed):
            return ["%s: %d bytes read back (exit %d)" % (path, len(out.stdout), out.returncode)]
        return []


def check(a):
    img = open(a.image, "rb").read()
    seed = open(a.seed, "rb").read() if a.seed else None
    bad = []
    for n, line in enumerate(open(a.checks), 1):
        words = line.split("#")[0].split()
        if not words:
            continue
        kind, ofs = words[0], num(words[1])
        if kind in ("jffs2", "jffs2file"):
            part = img[ofs:ofs + num(words[2])]
            args = (words[3], num(words[4]), num(words[5])) if kind == "jffs2file" else ()
            bad += ["%s:%d: %s" % (a.checks, n, p) for p in jffs2_problems(part, *args)]
            continue
        if kind == "ff":
            want = b"\xff" * num(words[2])
        elif kind == "bytes":
            want = bytes.fromhex(words[2])
        elif kind == "pattern":
            want = pattern(num(words[2]), num(words[3]))
        elif kind == "seed":
            want = seed[ofs:ofs + num(words[2])]
        elif kind == "file":
            want = open(words[2], "rb").read()
        else:
            sys.exit("%s:%d: unknown check %s" % (a.checks, n, kind))
        got = img[ofs:ofs + len(want)]
        if got != want:
            at = next(i for i in range(len(want)) if i >= len(got) or got[i] != want[i])
            bad.append("%s:%d: %s at 0x%x differs from 0x%x: %s, want %s" % (
                a.checks, n, kind, ofs, ofs + at, got[at:at + 8].hex(), want[at:at + 8].hex()))
    for b in bad:
        print("flash image: " + b)
    sys.exit(1 if bad else 0)


p = argparse.ArgumentParser()
sub = p.add_subparsers(dest="cmd", required=True)
m = sub.add_parser("make")
m.add_argument("out")
m.add_argument("--size", type=num, default=16 << 20)
m.add_argument("--put", action="append", default=[])
m.add_argument("--pattern", action="append", default=[])
m.add_argument("--jffs2", action="append", default=[])
c = sub.add_parser("check")
c.add_argument("image")
c.add_argument("checks")
c.add_argument("--seed")
a = p.parse_args()
make(a) if a.cmd == "make" else check(a)
