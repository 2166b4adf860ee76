#!/usr/bin/env python3
"""Flash images of JFFS2 media for the board's read tests.

  jffs2_images.py OUTDIR FLASH_TOOL

Makes a small tree under OUTDIR/tree, images of it by mkfs.jffs2 (big-endian,
64 KiB blocks) with several options, flash seeds that place them at
partition offsets (good, bad, odd and fuzz.seed.img), their check tables (the
images must come back unchanged) and the tree's manifest, one line a file:
path, mode (octal), links, uid, gid, size, mtime, device major:minor, link
target, md5 of the content.
"""
import hashlib
import os
import stat
import struct
import subprocess
import sys
import zlib

out, flash_tool = sys.argv[1], sys.argv[2]
tree = os.path.join(out, "tree")
MTIME = 1700000000
PARTS = {"mtd0": 0x0, "mtd1": 0xa00000, "mtd3": 0xc20000, "mtd5": 0xe20000}
DEVICES = [("cdev", "c", 0o644, 1, 3), ("bdev", "b", 0o640, 8, 1), ("ttyX", "c", 0o600, 255, 255)]


def rand_bytes(n, seed):
    b = bytearray()
    x = seed
    for _ in range(n):
        x = (x * 1103515245 + 12345) & 0xffffffff
        b.append((x >> 16) & 0xff)
    return bytes(b)


def make_tree():
    subprocess.run(["rm", "-rf", tree], check=True)
    os.makedirs(os.path.join(tree, "a/b/c"))
    os.makedirs(os.path.join(tree, "empty_dir"))
    files = {
        "README": b"A JFFS2 test tree.\n" * 3,
        "text.txt": b"".join(b"line %06d of a compressible text file\n" % i for i in range(6000)),
        "rand.bin": rand_bytes(70000, 5),
        "zeros": bytes(50000),
        "empty": b"",
        "a/b/c/deep": b"deep\n",
        "a/odd": rand_bytes(4097, 9),
        "crcbad": rand_bytes(8192, 3),
        "n" * 254: b"long name\n",
    }
    for name, data in files.items():
        with open(os.path.join(tree, name), "wb") as f:
            f.write(data)
    os.symlink("README", os.path.join(tree, "link"))
    os.symlink("a/b", os.path.join(tree, "dirlink"))
    os.link(os.path.join(tree, "README"), os.path.join(tree, "a/hard"))
    os.mkfifo(os.path.join(tree, "fifo"))
    os.chmod(os.path.join(tree, "text.txt"), 0o600)
    for root, dirs, names in os.walk(tree):
        for n in names + dirs:
            os.utime(os.path.join(root, n), (MTIME, MTIME), follow_symlinks=False)
    os.utime(tree, (MTIME, MTIME))
    with open(os.path.join(out, "devtable"), "w") as f:
        for name, kind, mode, ma, mi in DEVICES:
            f.write("/%s %s %o 0 0 %d %d - - -\n" % (name, kind, mode, ma, mi))


def manifest():
    lines = []
    inodes = {}
    for root, dirs, names in os.walk(tree):
        for n in sorted(dirs + names):
            p = os.path.join(root, n)
            st = os.lstat(p)
            inodes.setdefault(st.st_ino, []).append(p)
    for root, dirs, names in os.walk(tree):
        dirs.sort()
        for n in sorted(dirs + names):
            p = os.path.join(root, n)
            st = os.lstat(p)
            rel = os.path.relpath(p, tree)
            target = os.readlink(p) if os.path.islink(p) else "-"
            md5 = "-"
            if os.path.isfile(p) and not os.path.islink(p):
                md5 = hashlib.md5(open(p, "rb").read()).hexdigest()
            nlink = st.st_nlink
            lines.append("%s %o %d %d %d %d %d 0:0 %s %s" % (
                rel, st.st_mode, nlink, st.st_uid, st.st_gid,
                0 if stat.S_ISDIR(st.st_mode) else st.st_size, MTIME, target, md5))
    for name, kind, mode, ma, mi in DEVICES:
        ifmt = 0o020000 if kind == "c" else 0o060000
        lines.append("%s %o 1 0 0 0 - %d:%d - -" % (name, ifmt | mode, ma, mi))
    with open(os.path.join(out, "tree.manifest"), "w") as f:
        f.write("\n".join(lines) + "\n")


def mkfs(name, *opts):
    img = os.path.join(out, name + ".jffs2")
    subprocess.run(["mkfs.jffs2", "-b", "-e", "0x10000", "-x", "lzo", "-r", tree,
                    "-D", os.path.join(out, "devtable"), "-o", img] + list(opts), check=True)
    return img


def nodes(data):
    """(offset, type, totlen) of every node with a good header."""
    o = 0
    while o + 12 <= len(data):
        magic, ntype, totlen, hcrc = struct.unpack(">HHII", data[o:o + 12])
        if magic == 0x1985 and jcrc(data[o:o + 8]) == hcrc and totlen >= 12:
            yield o, ntype, totlen
            o += (totlen + 3) & ~3
        else:
            o += 4


def jcrc(b):
    # The format's CRC: seed 0, no final inversion.
    return (zlib.crc32(b, 0xffffffff) ^ 0xffffffff) & 0xffffffff


def header(ntype, totlen):
    h = struct.pack(">HHI", 0x1985, ntype, totlen)
    return h + struct.pack(">I", jcrc(h))


def dirent(pino, ver, ino, name, dtype, nsize=None):
    name = name.encode() if isinstance(name, str) else name
    nsize = len(name) if nsize is None else nsize
    body = header(0xe001, 40 + len(name)) + struct.pack(">IIIIBBH", pino, ver, ino, MTIME, nsize,
                                                          dtype, 0)
    return body + struct.pack(">II", jcrc(body), jcrc(name)) + name


def inode(ino, ver, mode, size, data, dsize=None, ctype=0, user_ctype=0):
    dsize = len(data) if dsize is None else dsize
    body = header(0xe002, 68 + len(data)) + struct.pack(
        ">IIIHHIIIIIIIBBH", ino, ver, mode, 0, 0, size, MTIME, MTIME, MTIME, 0, len(data), dsize,
        ctype, user_ctype, 0)
    return body + struct.pack(">II", jcrc(data), jcrc(body)) + data


def ino_of(data, pino, name):
    for o, t, n in nodes(data):
        if t == 0xe001 and struct.unpack(">I", data[o + 12:o + 16])[0] == pino \
                and bytes(data[o + 40:o + 40 + data[o + 28]]) == name.encode():
            return struct.unpack(">I", data[o + 20:o + 24])[0]


def append_block(img, *pieces):
    """A block behind the image: a clean marker, then the pieces, each at a
    4-byte boundary."""
    data = bytearray(open(img, "rb").read())
    data += b"\xff" * ((-len(data)) % 0x10000)
    blk = bytearray(b"\xff" * 0x10000)
    at = 0
    for p in (header(0x2003, 12),) + pieces:
        blk[at:at + len(p)] = p
        at = (at + len(p) + 3) & ~3
    open(img, "wb").write(bytes(data) + bytes(blk))
    return bytes(data)


def patch_data_crc(img, name):
    """Flips the first data byte of the first data node of the named file."""
    data = bytearray(open(img, "rb").read())
    ino = None
    for o, t, n in nodes(data):
        if t == 0xe001:
            nsize = data[o + 28]
            if bytes(data[o + 40:o + 40 + nsize]) == name.encode():
                ino = struct.unpack(">I", data[o + 20:o + 24])[0]
    for o, t, n in nodes(data):
        if t == 0xe002 and struct.unpack(">I", data[o + 12:o + 16])[0] == ino \
                and struct.unpack(">I", data[o + 44:o + 48])[0] == 0 and n > 68:
            data[o + 68] ^= 0xff
            break
    open(img, "wb").write(data)


def append_junk(img):
    """Behind the image, in a block of its own: a node whose length runs past
    its block and one of length 0, both with good header CRCs."""
    data = bytearray(open(img, "rb").read())
    pad = (-len(data)) % 0x10000
    data += b"\xff" * pad
    blk = bytearray(b"\xff" * 0x10000)
    blk[0:12] = header(0x2003, 12)
    blk[12:24] = header(0xe002, 0x20000)
    blk[0x100:0x10c] = header(0xe001, 0)
    data += blk
    open(img, "wb").write(data)


def seed(name, placed):
    args = [sys.executable, flash_tool, "make", os.path.join(out, name + ".seed.img")]
    checks = []
    for part, img in placed.items():
        args += ["--put", "%#x:%s" % (PARTS[part], img)]
        checks.append("file %#x %s" % (PARTS[part], img))
    subprocess.run(args, check=True)
    with open(os.path.join(out, name + ".flash"), "w") as f:
        f.write("# every image unchanged after the read-only run\n" + "\n".join(checks) + "\n")


make_tree()
manifest()
good = {
    "mtd1": mkfs("default"),
    "mtd0": mkfs("nomarker", "-n", "-p"),
    "mtd3": mkfs("rtime", "-x", "zlib"),
    "mtd5": mkfs("none", "-m", "none"),
}
seed("good", good)
zonly = mkfs("zlib", "-x", "rtime")
bad_crc = mkfs("badcrc", "-n")
patch_data_crc(bad_crc, "crcbad")
append_junk(bad_crc)
rnd = os.path.join(out, "random.img")
open(rnd, "wb").write(rand_bytes(0x60000, 11))
le = os.path.join(out, "little.jffs2")
subprocess.run(["mkfs.jffs2", "-l", "-e", "0x10000", "-x", "lzo", "-r", tree, "-o", le], check=True)
seed("bad", {"mtd0": rnd, "mtd3": le, "mtd5": bad_crc})
# The erased "VEDL Data" of that run is mounted writable: every block gets
# its clean marker.
with open(os.path.join(out, "bad.flash"), "a") as f:
    for b in range(32):
        f.write("bytes %#x %s\n" % (PARTS["mtd1"] + b * 0x10000, header(0x2003, 12).hex()))

# Unknown node classes, an image for 128 KiB blocks, and a zlib-only image
# with odd nodes behind it: an old magic, a header and a body CRC error, a
# name with a NUL, a second name for a directory, a data node of an unknown
# compression.
incompat = mkfs("incompat")
append_block(incompat, header(0xe005, 12))
rocompat = mkfs("rocompat")
append_block(rocompat, header(0xa006, 12))
big = mkfs("big", "-e", "0x20000")
base = open(zonly, "rb").read()
a_ino = ino_of(base, 1, "a")
bad_hdr = bytearray(dirent(1, 1001, a_ino, "x", 4))
bad_hdr[8] ^= 1
bad_body = bytearray(dirent(1, 1002, a_ino, "y", 4))
bad_body[32] ^= 1
append_block(zonly, struct.pack(">I", 0x19840000), bytes(bad_hdr), bytes(bad_body),
             dirent(1, 1003, 1001, b"ab\0cd", 8), inode(1001, 1, 0o100644, 10, b"0123456789"),
             dirent(1, 1004, a_ino, "twice", 4),
             dirent(1, 1005, 1002, "badcomp", 8),
             inode(1002, 1, 0o100644, 4096, b"0123456789", dsize=4096, ctype=7, user_ctype=1))
seed("odd", {"mtd0": big, "mtd1": incompat, "mtd3": rocompat, "mtd5": zonly})

# Fuzzing (a soak run): the default image with bytes flipped at random, a
# different share in each partition.
import random
rng = random.Random(58)
fuzzed = {}
for n, part in enumerate(PARTS):
    data = bytearray(open(good["mtd1"], "rb").read())
    for _ in range(20 * 4 ** n):
        data[rng.randrange(len(data))] ^= 1 << rng.randrange(8)
    img = os.path.join(out, "fuzz%d.jffs2" % n)
    open(img, "wb").write(data)
    fuzzed[part] = img
seed("fuzz", fuzzed)
