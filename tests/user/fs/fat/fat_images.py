#!/usr/bin/env python3
"""FAT images for the board: made by mkfs.fat and filled by mtools.

make OUT: writes fat12.img, fat16.img, fat32.img (one tree each: long,
8.3 and accented names, a directory, a file of many clusters), bad-*.img
(boot sectors patched at their published offsets) and fat-images.txt,
one line per image: NAME KIND, KIND "good" or the expected errno name.
check IMG...: fsck.fat -n on each.
"""
import os
import shutil
import subprocess
import sys

GOOD = [
    # name, mkfs.fat arguments, size in KiB
    ("fat12.img", ["-F", "12", "-s", "1", "-f", "1"], 1024),
    ("fat16.img", ["-F", "16", "-S", "1024", "-s", "1", "-r", "512"], 8192),
    ("fat32.img", ["-F", "32", "-s", "1", "-f", "2"], 34816),
]

# name, (byte offset, bytes written)...
BAD = [
    ("bad-media.img", (21, b"\xf1")),
    ("bad-reserved.img", (14, b"\x00\x00")),
    ("bad-fats.img", (16, b"\x00")),
    ("bad-cluster.img", (13, b"\x03")),
    ("bad-fatlen.img", (22, b"\x00\x00"), (36, b"\x00" * 4)),
]


def tool(name):
    for d in ("/usr/sbin", "/sbin", "/usr/bin"):
        if os.path.exists(os.path.join(d, name)):
            return os.path.join(d, name)
    return name


def run(*args):
    r = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))
    if r.returncode:
        sys.exit("%s: %s" % (" ".join(args), r.stdout.decode(errors="replace")))
    return r.stdout


def pattern(n):
    return bytes((i * 7 + i // 251) & 0xFF for i in range(n))


def make(out):
    os.makedirs(out, exist_ok=True)
    tree = os.path.join(out, "tree")
    shutil.rmtree(tree, ignore_errors=True)
    os.makedirs(os.path.join(tree, "Sub Dir"))
    files = {
        "README.TXT": b"short name\n",
        "A long file name.text": b"long name\n",
        "caf\u00e9.txt": b"accented\n",
        "Sub Dir/inner.txt": b"inside\n",
        "big.bin": pattern(300000),
    }
    for name, data in files.items():
        with open(os.path.join(tree, name), "wb") as f:
            f.write(data)
    for name, args, kib in GOOD:
        path = os.path.join(out, name)
        if os.path.exists(path):
            os.unlink(path)
        run(tool("mkfs.fat"), "-n", "XUMEL", "-C", *args, path, str(kib))
        run("mcopy", "-s", "-i", path, *[os.path.join(tree, n) for n in sorted(os.listdir(tree))], "::")
        run("mattrib", "-i", path, "+r", "::README.TXT")
        run(tool("fsck.fat"), "-n", path)
    base = os.path.join(out, "fat12.img")
    for name, *patches in BAD:
        path = os.path.join(out, name)
        shutil.copyfile(base, path)
        with open(path, "r+b") as f:
            for off, data in patches:
                f.seek(off)
                f.write(data)
    shutil.copyfile(os.path.join(tree, "big.bin"), os.path.join(out, "big.bin"))
    with open(os.path.join(out, "fat-images.txt"), "w") as f:
        for name, _, _ in GOOD:
            f.write("%s good\n" % name)
        for name, *_ in BAD:
            f.write("%s EINVAL\n" % name)


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2])
    else:
        for p in sys.argv[2:]:
            run(tool("fsck.fat"), "-n", p)
