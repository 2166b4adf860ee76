#!/usr/bin/env python3
"""ext2 volumes for the board's programs: mke2fs -t ext2 -d fills each
from the tree made here, debugfs -w adds device nodes or breaks it.

  ext2_images.py make OUT   every image of IMAGES, BAD and RUNTIME into
                            OUT, bad-images.txt (NAME ERRNO MESSAGE a
                            line) and runtime-images.txt (NAME OPTIONS
                            OPERATION PATH ERRNO MESSAGE a line)
"""
import os
import re
import subprocess
import sys
import tempfile

E2FS_ENV = dict(os.environ, E2FSPROGS_FAKE_TIME="1700000000", MKE2FS_CONFIG="/dev/null")
UUID = "5e3a0f5c-1d2b-4c6e-9f80-a1b2c3d4e5f6"
EXT2 = ["-t", "ext2", "-O", "sparse_super,filetype,^dir_index"]
SLOW = "/" + "s" * 99

# name: (size, mke2fs options, debugfs commands after it)
NODES = ["mknod cdev c 4 5", "mknod big c 300 7"]
IMAGES = {
    "ro1k.img": ("4M", EXT2 + ["-b", "1024", "-I", "128", "-N", "256"], NODES),
    "ro2k.img": ("4M", EXT2 + ["-O", "^filetype", "-b", "2048", "-I", "128", "-N", "256"], NODES),
    "ro4k.img": ("4M", EXT2 + ["-b", "4096", "-I", "256", "-N", "256"], NODES),
    "meta1k.img": ("4M", EXT2 + ["-O", "meta_bg,^resize_inode", "-b", "1024", "-I", "256", "-g", "1024",
                                 "-N", "512"], NODES),
    # 9 MB of 1 KB blocks: a superblock copy at block 8193; the primary's
    # magic is wiped below.
    "backup1k.img": ("9M", EXT2 + ["-b", "1024", "-N", "256"], []),
    "ext3.img": ("4M", ["-t", "ext3", "-O", "sparse_super,filetype,^dir_index", "-b", "1024", "-N", "256",
                        "-J", "size=1"], []),
    "recover.img": ("4M", ["-t", "ext3", "-O", "sparse_super,filetype,^dir_index", "-b", "1024", "-N", "256",
                           "-J", "size=1"], ["feature needs_recovery"]),
    # The volume the writing program changes (a region disk, saved).
    "rw1k.img": ("16M", EXT2 + ["-b", "1024", "-I", "128", "-N", "16384", "-g", "4096"], NODES),
    "rw4k.img": ("16M", EXT2 + ["-b", "4096", "-I", "256", "-N", "1024"], NODES),
    "rev0.img": ("4M", ["-t", "ext2", "-r", "0", "-b", "1024", "-N", "128"], []),
    # Empty: the benchmarks' volume.
    "bench4k.img": ("80M", EXT2 + ["-b", "4096", "-I", "128", "-N", "16384"], None),
}

SMALL = ("256K", EXT2 + ["-O", "^resize_inode", "-b", "1024", "-N", "32"])
# name, debugfs commands, errno the mount fails with, message
BAD = [
    ("shift3.img", ["ssv log_block_size 3"], "EINVAL", "EXT2-fs: blocksize too small for device."),
    ("shift40.img", ["ssv log_block_size 40"], "EINVAL", "EXT2-fs: blocksize too small for device."),
    ("frag.img", [], "EINVAL", "EXT2-fs: fragsize 2048 != blocksize 1024 (not supported yet)"),
    ("isize100.img", ["ssv inode_size 100"], "EINVAL", "EXT2-fs: unsupported inode size: 100"),
    ("bpg8193.img", ["ssv blocks_per_group 8193"], "EINVAL", "EXT2-fs: #blocks per group too big: 8193"),
    ("bpg0.img", ["ssv blocks_per_group 0"], "EINVAL", "VFS: Can't find an ext2 filesystem on dev"),
    ("first.img", ["ssv first_data_block 256"], "EINVAL", "not past the first data block 256"),
    ("past.img", ["ssv blocks_count 4096"], "EINVAL", "block count 4096 past the device"),
    ("feature.img", ["ssv feature_incompat 0x202"], "EINVAL",
     "couldn't mount because of unsupported optional features (200)."),
    ("desc.img", ["set_bg 0 block_bitmap 300"], "EINVAL", "Block bitmap for group 0 not in group (block 300)!"),
    ("table.img", ["set_bg 0 inode_table 254"], "EINVAL", "Inode table for group 0 not in group (block 254)!"),
    ("root.img", ["sif <2> mode 0100644"], "EINVAL", "EXT2-fs: corrupt root inode, run e2fsck"),
]


# Volumes damaged inside, for errors met while mounted: name, debugfs
# commands, mount options, the operation (readdir, read, unlink, then
# mkdir /new), its path (PATH@OFFSET: read from OFFSET), the errno it fails with, the report.
RUNTIME = [
    ("rec0.img", ["zap_block -f /dir -o 4 -l 2 -p 0 0"], "errors=continue", "readdir", "/dir", "EIO",
     "rec_len is smaller than minimal - offset=0,"),
    ("rec8.img", ["zap_block -f /dir -o 4 -l 1 -p 8 0", "zap_block -f /dir -o 5 -l 1 -p 0 0"], "errors=continue",
     "readdir", "/dir", "EIO", "rec_len is smaller than minimal - offset=0,"),
    ("across.img", ["zap_block -f /dir -o 4 -l 2 -p 4 0"], "errors=continue", "readdir", "/dir", "EIO",
     "directory entry across blocks - offset=0,"),
    ("dirsize.img", ["sif /dir size 1000"], "errors=continue", "readdir", "/dir", "EIO",
     "is not a multiple of chunk size"),
    ("pointer.img", ["sif /text block[0] 999999"], "errors=continue", "read", "/text", "EIO",
     "ext2_read_branch: block 999999 outside the volume"),
    ("indirect.img", ["sif /sparse block[IND] 999999"], "errors=continue", "read", "/sparse@12288", "EIO",
     "ext2_read_branch: block 999999 outside the volume"),
    ("freei.img", ["freei /text"], "errors=continue", "unlink", "/text", "OK", "bit already cleared for inode"),
    ("readonly.img", ["zap_block -f /dir -o 4 -l 2 -p 0 0"], "errors=remount-ro", "readdir", "/dir", "EIO",
     "Remounting filesystem read-only"),
]


def tree(d):
    os.makedirs(os.path.join(d, "dir", "sub"))
    with open(os.path.join(d, "text"), "wb") as f:
        f.write(bytes((i * 7 + 3) & 0xFF for i in range(3000)))
    # A 1 KB block at each level of a 1 KB volume's map: direct, single,
    # double and triple indirect, and a 64-block run; holes between.
    with open(os.path.join(d, "sparse"), "wb") as f:
        for block, count in ((11, 1), (12, 1), (20, 64), (268, 1), (65804, 1)):
            f.seek(block * 1024)
            f.write(bytes(((block + i // 1024) & 0xFF) | 1 for i in range(count * 1024)))
    for i in range(40):
        open(os.path.join(d, "dir", "sub", "f%02d" % i), "w").close()
    os.symlink("dir/sub/f00", os.path.join(d, "fast"))
    os.symlink(SLOW, os.path.join(d, "slow"))


def debugfs(image, cmds, check=True):
    if not cmds:
        return
    with tempfile.NamedTemporaryFile("w", suffix=".cmds", delete=False) as f:
        f.write("\n".join(cmds) + "\n")
    try:
        subprocess.run(["debugfs", "-w", "-f", f.name, image], check=check, env=E2FS_ENV,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    finally:
        os.unlink(f.name)


def mke2fs(image, size, opts, d=None):
    if os.path.exists(image):
        os.unlink(image)
    subprocess.run(["mke2fs", "-q", "-F", "-U", UUID] + (["-d", d] if d else []) + opts + [image, size],
                   check=True, env=E2FS_ENV, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def past_end(image):
    """An empty volume whose block count ends four blocks past the first
    free one: the bitmap's bits past the count stay free, so that an
    allocation can claim a run past the volume's end."""
    mke2fs(image, "1M", EXT2 + ["-O", "^resize_inode", "-b", "1024", "-I", "128", "-N", "32", "-m", "0"])
    out = subprocess.run(["dumpe2fs", image], check=True, env=E2FS_ENV, capture_output=True, text=True).stdout
    first = int(re.search(r"^  Free blocks: (\d+)-", out, re.M).group(1))
    debugfs(image, ["ssv blocks_count %d" % (first + 4)])


def table_pointer(image):
    """Four groups of 1024 blocks; the file /f's first block pointer moved
    onto group 1's inode table's last block, so that the file's other
    blocks are sought from there."""
    mke2fs(image, "4M", EXT2 + ["-O", "^resize_inode", "-b", "1024", "-g", "1024", "-I", "128", "-N", "64",
                                "-m", "0"])
    out = subprocess.run(["dumpe2fs", image], check=True, env=E2FS_ENV, capture_output=True, text=True).stdout
    last = int(re.search(r"^Group 1:(?:.|\n)*?Inode table at \d+-(\d+)", out, re.M).group(1))
    with tempfile.NamedTemporaryFile("wb", suffix=".f", delete=False) as f:
        f.write(b"f" * 1024)
    try:
        debugfs(image, ["write %s f" % f.name, "sif /f block[0] %d" % last])
    finally:
        os.unlink(f.name)


def make(out):
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as d:
        tree(d)
        for name, (size, opts, cmds) in IMAGES.items():
            image = os.path.join(out, name)
            mke2fs(image, size, opts, d if cmds is not None else None)
            debugfs(image, cmds)
    past_end(os.path.join(out, "pastend.img"))
    table_pointer(os.path.join(out, "tablegoal.img"))
    with open(os.path.join(out, "backup1k.img"), "r+b") as f:
        f.seek(1024 + 56)
        f.write(b"\0\0")
    lines = []
    for name, cmds, err, msg in BAD:
        image = os.path.join(out, name)
        mke2fs(image, SMALL[0], SMALL[1])
        debugfs(image, ["mkdir d"])
        # debugfs may fail closing a volume it just broke (bpg0).
        debugfs(image, cmds, check=False)
        lines.append("%s %s %s" % (name, err, msg))
    # debugfs calls the fragment shift the cluster shift: written here.
    with open(os.path.join(out, "frag.img"), "r+b") as f:
        f.seek(1024 + 28)
        f.write(b"\1")
    with open(os.path.join(out, "bad-images.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    lines = []
    with tempfile.TemporaryDirectory() as d:
        tree(d)
        for name, cmds, opts, op, path, err, msg in RUNTIME:
            image = os.path.join(out, name)
            mke2fs(image, "1M", EXT2 + ["-b", "1024", "-N", "64"], d)
            debugfs(image, cmds)
            lines.append(" ".join((name, opts, op, path, err, msg)))
    with open(os.path.join(out, "runtime-images.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    make(sys.argv[2])
