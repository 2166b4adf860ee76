#!/usr/bin/env python3
"""The host side of the user_block_loop_images boot: file-system images
made by their own makers, and the copies the board left on its region disk
checked by their own checkers.

  loop_images.py make DIR     makes DIR/loop-images.txt ("NAME SIZE" lines)
                              and the images it names: ext2 with 1024- and
                              4096-byte blocks (mke2fs), FAT (mkfs.fat) and
                              ISO 9660 with MD5 sums (xorriso -md5 on)
  loop_images.py check SAVED DIR
                              image i sits at i MiB of SAVED: each must
                              equal its original and pass e2fsck -fn,
                              fsck.fat -n or xorriso -check_md5
"""
import os
import shutil
import subprocess
import sys
import tempfile

SLOT = 1 << 20
IMAGES = ["loop-e2-1k.img", "loop-e2-4k.img", "loop-fat.img", "loop-iso.img"]


def tool(name):
    found = shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin")
    if not found:
        sys.exit("loop_images.py: %s is missing (tools/setup-host.sh installs it)" % name)
    return found


def run(*cmd):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def make(out):
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        tree = os.path.join(tmp, "tree")
        os.makedirs(os.path.join(tree, "sub"))
        with open(os.path.join(tree, "hello.txt"), "w") as f:
            f.write("hello from the host\n")
        with open(os.path.join(tree, "sub", "numbers.txt"), "w") as f:
            f.write("".join("%d\n" % i for i in range(20000)))
        for name, block in (("loop-e2-1k.img", 1024), ("loop-e2-4k.img", 4096)):
            path = os.path.join(out, name)
            with open(path, "wb") as f:
                f.truncate(SLOT)
            r = run(tool("mke2fs"), "-q", "-F", "-t", "ext2", "-b", str(block), "-d", tree, path)
            if r.returncode:
                sys.exit(r.stdout)
        path = os.path.join(out, "loop-fat.img")
        if os.path.exists(path):
            os.unlink(path)
        r = run(tool("mkfs.fat"), "-n", "XUMEL", "-C", path, str(SLOT // 1024))
        if r.returncode:
            sys.exit(r.stdout)
        path = os.path.join(out, "loop-iso.img")
        if os.path.exists(path):
            os.unlink(path)
        r = run(tool("xorriso"), "-md5", "on", "-outdev", path, "-map", tree, "/", "-commit")
        if r.returncode:
            sys.exit(r.stdout)
    with open(os.path.join(out, "loop-images.txt"), "w") as f:
        for name in IMAGES:
            size = os.path.getsize(os.path.join(out, name))
            assert size <= SLOT and size % 4096 == 0, name
            f.write("%s %d\n" % (name, size))


def checker(name, path):
    if "-e2-" in name:
        return run(tool("e2fsck"), "-fn", path)
    if "-fat" in name:
        return run(tool("fsck.fat"), "-n", path)
    return run(tool("xorriso"), "-md5", "on", "-indev", path, "-check_md5", "FAILURE", "--")


def check(saved, out):
    data = open(saved, "rb").read()
    failed = 0
    with tempfile.TemporaryDirectory() as tmp:
        for i, line in enumerate(open(os.path.join(out, "loop-images.txt"))):
            name, size = line.split()
            size = int(size)
            copy = data[i * SLOT:i * SLOT + size]
            if copy != open(os.path.join(out, name), "rb").read():
                print("%s: the copy differs from the image" % name)
                failed += 1
                continue
            path = os.path.join(tmp, name)
            with open(path, "wb") as f:
                f.write(copy)
            r = checker(name, path)
            print("%s: %s" % (name, "checked" if r.returncode == 0 else "checker failed"))
            if r.returncode:
                print(r.stdout)
                failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "make":
        make(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "check":
        sys.exit(check(sys.argv[2], sys.argv[3]))
    else:
        sys.exit(__doc__)
