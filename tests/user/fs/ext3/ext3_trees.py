#!/usr/bin/env python3
"""ext3 volumes for the board's name, mount and attribute programs: mke2fs
-d fills each from a tree made here, e2fsck -fyD indexes its large
directories.

  ext3_trees.py make OUT        every image of IMAGES into the directory OUT
"""
import os
import subprocess
import sys
import tempfile

E2FS_ENV = dict(os.environ, E2FSPROGS_FAKE_TIME="1700000000", MKE2FS_CONFIG="/dev/null")

BASE = ["-t", "ext3", "-O", "sparse_super,filetype,ext_attr,resize_inode"]
# name: (size, mke2fs options, tree, more extended options)
IMAGES = {
    # 10,000 names in /many, indexed on two levels with 1 KB blocks.
    "names1k.img": ("16M", BASE + ["-O", "dir_index", "-b", "1024", "-I", "256", "-N", "16384", "-J", "size=1"],
                    "names", ""),
    # 4 KB blocks, 128-byte inodes, linear directories; 3 groups of 1024
    # blocks, with descriptor blocks reserved for growth.
    "grow4k.img": ("12M", BASE + ["-O", "^dir_index", "-b", "4096", "-I", "128", "-g", "1024", "-N", "512",
                                 "-J", "size=4"], "files", "resize=65536"),
    # The benchmarks' volume: 4 KB blocks, 128-byte inodes, an indexed
    # root and room for a 64 MiB file and 10,000 names.
    "bench4k.img": ("96M", BASE + ["-O", "dir_index", "-b", "4096", "-I", "128", "-N", "16384", "-j"], "empty", ""),
}


def small_tree(d):
    os.makedirs(os.path.join(d, "sub", "deeper"))
    with open(os.path.join(d, "sub", "text"), "w") as f:
        f.write("hello ext3\n")
    os.symlink("sub/text", os.path.join(d, "link"))
    for i in range(40):
        open(os.path.join(d, "sub", "deeper", "f%02d" % i), "w").close()


def names_tree(d):
    small_tree(d)
    os.makedirs(os.path.join(d, "many"))
    for i in range(10000):
        open(os.path.join(d, "many", "n%05d" % i), "w").close()


def files_tree(d):
    small_tree(d)
    # Three runs of blocks with a hole between the first two.
    with open(os.path.join(d, "runs"), "wb") as f:
        f.write(bytes(i & 0xFF for i in range(3 * 4096)))
        f.seek(10 * 4096)
        f.write(bytes(7 for _ in range(5 * 4096)))


TREES = {"empty": lambda d: None, "small": small_tree, "names": names_tree, "files": files_tree}


def make(out):
    os.makedirs(out, exist_ok=True)
    for name, (size, opts, tree, extended) in IMAGES.items():
        image = os.path.join(out, name)
        if os.path.exists(image):
            os.unlink(image)
        with tempfile.TemporaryDirectory() as d:
            TREES[tree](d)
            subprocess.run(["mke2fs", "-q", "-F", "-U", "5e3a0f5c-1d2b-4c6e-9f80-a1b2c3d4e5f6",
                            "-E", ",".join(["hash_seed=0b7e1d4c-2a3f-4e5d-8c6b-9a0f1e2d3c4b"] + ([extended] if extended else [])), "-L", name[:-4], "-d", d]
                           + opts + [image, size], check=True, env=E2FS_ENV,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Index every directory that has more than one block; 1: mended.
        r = subprocess.run(["e2fsck", "-fyD", image], env=E2FS_ENV,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if r.returncode not in (0, 1):
            sys.exit("e2fsck -fyD %s answered %d" % (image, r.returncode))


if __name__ == "__main__":
    make(sys.argv[2])
