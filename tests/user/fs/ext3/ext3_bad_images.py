#!/usr/bin/env python3
"""Broken ext3 volumes for the board's mount checks: mke2fs makes each,
debugfs -w breaks it (ssv, set_bg, sif), or a directory's blocks are
written here (full.img and the broken indexes of BAD_INDEX).

  ext3_bad_images.py make OUT   the images of BAD, BAD_INDEX and full.img
                                into OUT, bad-images.txt: NAME ERRNO
                                MESSAGE a line, and bad-index.txt: NAME
                                ERRNO MESSAGE a line, the errno of a mkdir
                                in /d and a lookup's report; the broken
                                leaves of BAD_LEAF and bad-leaf.txt, the
                                same for a mkdir in /d alone
"""
import os
import struct
import subprocess
import sys
import tempfile

E2FS_ENV = dict(os.environ, E2FSPROGS_FAKE_TIME="1700000000", MKE2FS_CONFIG="/dev/null")

# Superblock checks come before the journal: small volumes without one.
SMALL = ("256K", ["-O", "sparse_super,filetype,^resize_inode", "-b", "1024", "-N", "32"])
# Checks after the journal's load: a journalled volume with a directory.
JOURNALLED = ("3M", ["-t", "ext3", "-O", "sparse_super,filetype,dir_index,^resize_inode", "-b", "1024",
                     "-N", "64", "-J", "size=1"])

# name, volume, debugfs commands, errno the mount fails with, message
BAD = [
    ("shift7.img", SMALL, ["ssv log_block_size 7"], "EINVAL", "EXT3-fs: Unsupported filesystem blocksize 0 on"),
    ("shift40.img", SMALL, ["ssv log_block_size 40"], "EINVAL", "EXT3-fs: Unsupported filesystem blocksize 0 on"),
    ("isize100.img", SMALL, ["ssv inode_size 100"], "EINVAL", "EXT3-fs: unsupported inode size: 100"),
    ("bpg0.img", SMALL, ["ssv blocks_per_group 0"], "EINVAL", "VFS: Can't find ext3 filesystem on dev"),
    ("bpg8193.img", SMALL, ["ssv blocks_per_group 8193"], "EINVAL", "EXT3-fs: #blocks per group too big: 8193"),
    ("first.img", SMALL, ["ssv first_data_block 256"], "EINVAL", "VFS: Can't find ext3 filesystem on dev"),
    ("past.img", SMALL, ["ssv blocks_count 4096"], "EINVAL", "exceeds size of device"),
    ("feature.img", SMALL, ["ssv feature_incompat 0x202"], "EINVAL", "couldn't mount because of unsupported optional features"),
    ("bitmap.img", SMALL, ["set_bg 0 block_bitmap 300"], "EINVAL",
     "Block bitmap for group 0 not in group (block 300)!"),
    ("root.img", JOURNALLED, ["sif <2> mode 0100644"], "EINVAL", "EXT3-fs: corrupt root inode, run e2fsck"),
]


# Indexed directories /d (inode 12, three blocks) whose root block is
# written here: name, indirect levels, the limit's distance from the
# root's, the count, whether block 1 is punched out; the errno a mkdir in
# /d fails with (0: it succeeds, the index given up) and the kernel's line
# for a lookup there, which finds nothing.
BAD_INDEX = [
    ("dxhole.img", 0, 0, 1, True, "EIO", "ext3_dx_find_entry: directory #12 contains a hole at block 1"),
    ("dxlimit.img", 0, -1, 1, False, "0", "dx_probe: dx entry: limit != root limit"),
    ("dxdepth.img", 2, 0, 1, False, "0", "dx_probe: Unimplemented inode hash depth: 0x0002"),
    ("dxcount.img", 0, 0, 0, False, "0", "dx_probe: dx entry: no count or count > limit"),
]

# name, whether /d is indexed, the entries of its leaf (inode, rec_len,
# name) after "." and ".." in its one block, or alone in the index's one
# leaf, errno of a mkdir in /d, a report of the lookup or the mkdir: the
# last entry runs past the block's end, with no room for the name, or with
# room.
ACROSS = "bad entry in directory #12: directory entry across blocks"
BAD_LEAF = [
    ("leaftail.img", False, [(11, 264, b"a" * 255), (11, 264, b"b" * 255), (11, 264, b"c" * 255),
                             (11, 152, b"d" * 144), (11, 60, b"e" * 48)], "EIO", "ext3_add_entry: " + ACROSS),
    ("leafroom.img", False, [(0, 1004, b"")], "EIO", "ext3_add_entry: " + ACROSS),
    ("dxtail.img", True, [(11, 264, b"a" * 255), (11, 264, b"b" * 255), (11, 264, b"c" * 255),
                          (11, 176, b"d" * 168), (11, 60, b"e" * 48)], "EIO", "ext3_dx_find_entry: " + ACROSS),
]


def debugfs(image, cmds):
    with tempfile.NamedTemporaryFile("w", suffix=".cmds", delete=False) as f:
        f.write("\n".join(cmds) + "\n")
    try:
        subprocess.run(["debugfs", "-w", "-f", f.name, image], check=True, env=E2FS_ENV,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    finally:
        os.unlink(f.name)


def full_index(out):
    """full.img: /full indexed on two levels, root and node arrays at their
    limits, every entry leading to one leaf with no room left."""
    size, opts = JOURNALLED
    image = os.path.join(out, "full.img")
    subprocess.run(["mke2fs", "-q", "-F", "-U", "5e3a0f5c-1d2b-4c6e-9f80-a1b2c3d4e5f6"] + opts + [image, size],
                   check=True, env=E2FS_ENV, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    debugfs(image, ["mkdir full", "expand_dir full", "expand_dir full", "sif full flags 0x1000"])
    out_b = subprocess.run(["debugfs", "-R", "blocks /full", image], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, env=E2FS_ENV).stdout.split()
    ino = int(subprocess.run(["debugfs", "-R", "stat /full", image], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, env=E2FS_ENV).stdout.split()[1])
    blocks = [int(b) for b in out_b][:3]
    bs = 1024

    def entry(inode, rec_len, name, ftype=2):
        return (struct.pack("<IHBB", inode, rec_len, len(name), ftype) + name).ljust(rec_len, b"\0")

    def index(limit, count, child):
        arr = struct.pack("<HHI", limit, count, child)
        for i in range(1, count):
            arr += struct.pack("<II", i * 0x200000, child)
        return arr

    root = entry(ino, 12, b".") + entry(2, bs - 12, b"..")[:12]
    root += struct.pack("<IBBBB", 0, 1, 8, 1, 0) + index((bs - 32) // 8, (bs - 32) // 8, 1)
    node = struct.pack("<IHBB", 0, bs, 0, 0) + index((bs - 8) // 8, (bs - 8) // 8, 2)
    leaf = b"".join(entry(11, 264, bytes([0x61 + i]) * 255, 1) for i in range(3))
    leaf += entry(11, 232, b"d" * 224, 1)
    with open(image, "r+b") as f:
        for blk, data in zip(blocks, (root, node, leaf)):
            f.seek(blk * bs)
            f.write(data.ljust(bs, b"\0"))


def dirent(inode, rec_len, name, ftype=2):
    return (struct.pack("<IHBB", inode, rec_len, len(name), ftype) + name).ljust(rec_len, b"\0")


def bad_index(out, name, levels, limit_off, count, punch):
    size, opts = JOURNALLED
    image = os.path.join(out, name)
    subprocess.run(["mke2fs", "-q", "-F", "-U", "5e3a0f5c-1d2b-4c6e-9f80-a1b2c3d4e5f6"] + opts + [image, size],
                   check=True, env=E2FS_ENV, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    debugfs(image, ["mkdir d", "expand_dir d", "expand_dir d", "sif d flags 0x1000"])
    root_block = int(subprocess.run(["debugfs", "-R", "blocks /d", image], stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, env=E2FS_ENV).stdout.split()[0])
    if punch:
        debugfs(image, ["punch d 1 1"])
    bs = 1024
    root = dirent(12, 12, b".") + dirent(2, bs - 12, b"..")[:12]
    root += struct.pack("<IBBBB", 0, 1, 8, levels, 0)
    root += struct.pack("<HHI", (bs - 32) // 8 + limit_off, count, 1)
    with open(image, "r+b") as f:
        f.seek(root_block * bs)
        f.write(root.ljust(bs, b"\0"))


def bad_leaf(out, name, indexed, entries):
    size, opts = JOURNALLED
    image = os.path.join(out, name)
    subprocess.run(["mke2fs", "-q", "-F", "-U", "5e3a0f5c-1d2b-4c6e-9f80-a1b2c3d4e5f6"] + opts + [image, size],
                   check=True, env=E2FS_ENV, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    debugfs(image, ["mkdir d"] + (["expand_dir d", "sif d flags 0x1000"] if indexed else []))
    blocks = [int(b) for b in subprocess.run(["debugfs", "-R", "blocks /d", image], stdout=subprocess.PIPE,
                                             stderr=subprocess.DEVNULL, env=E2FS_ENV).stdout.split()]
    bs = 1024
    data = b"" if indexed else dirent(12, 12, b".") + dirent(2, 12, b"..")
    for ino, rec_len, nm in entries:
        data += dirent(ino, rec_len, nm, 1 if ino else 0)[:bs - len(data)]
    with open(image, "r+b") as f:
        if indexed:
            root = dirent(12, 12, b".") + dirent(2, bs - 12, b"..")[:12]
            root += struct.pack("<IBBBB", 0, 1, 8, 0, 0) + struct.pack("<HHI", (bs - 32) // 8, 1, 1)
            f.seek(blocks[0] * bs)
            f.write(root.ljust(bs, b"\0"))
        f.seek(blocks[1 if indexed else 0] * bs)
        f.write(data[:bs].ljust(bs, b"\0"))


def make(out):
    os.makedirs(out, exist_ok=True)
    lines = []
    for name, (size, opts), cmds, err, msg in BAD:
        image = os.path.join(out, name)
        if os.path.exists(image):
            os.unlink(image)
        subprocess.run(["mke2fs", "-q", "-F", "-U", "5e3a0f5c-1d2b-4c6e-9f80-a1b2c3d4e5f6"] + opts + [image, size],
                       check=True, env=E2FS_ENV, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        debugfs(image, cmds)
        lines.append("%s %s %s" % (name, err, msg))
    full_index(out)
    with open(os.path.join(out, "bad-images.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    lines = []
    for name, levels, limit_off, count, punch, err, msg in BAD_INDEX:
        bad_index(out, name, levels, limit_off, count, punch)
        lines.append("%s %s %s" % (name, err, msg))
    with open(os.path.join(out, "bad-index.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    lines = []
    for name, indexed, entries, err, msg in BAD_LEAF:
        bad_leaf(out, name, indexed, entries)
        lines.append("%s %s %s" % (name, err, msg))
    with open(os.path.join(out, "bad-leaf.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    make(sys.argv[2])
