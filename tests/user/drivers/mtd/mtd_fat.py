#!/usr/bin/env python3
"""A FAT volume on the flash's second partition (mtd1, 2 MiB).

make IMG: a 2 MiB FAT12 volume by mkfs.fat (2 KiB clusters, so a file
spans several erase blocks) holding HELLO.TXT from mtools.
check FLASH: the partition cut out of the board's flash image by dd,
fsck.fat -n on it, and mtools reads back what mtd_fat_test wrote.
"""
import os
import subprocess
import sys
import tempfile

MTD1_OFFSET = 0xA00000
MTD1_SIZE = 0x200000
HELLO = b"made on the host\n"


def tool(name):
    for d in ("/usr/sbin", "/sbin", "/usr/bin"):
        if os.path.exists(os.path.join(d, name)):
            return os.path.join(d, name)
    return name


def run(*args, data=None):
    r = subprocess.run(args, input=data, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))
    if r.returncode:
        sys.exit("%s: %s" % (" ".join(args), r.stdout.decode(errors="replace")))
    return r.stdout


# The board's pattern (mtd_fat_test.c).
def pattern(n, seed):
    return bytes((i * 7 + (i >> 9) + seed) & 0xFF for i in range(n))


def make(img):
    if os.path.exists(img):
        os.unlink(img)
    run(tool("mkfs.fat"), "-F", "12", "-s", "4", "-n", "FLASH", "-i", "12345678", "-C", img,
        str(MTD1_SIZE // 1024))
    with tempfile.TemporaryDirectory() as d:
        src = os.path.join(d, "hello.txt")
        with open(src, "wb") as f:
            f.write(HELLO)
        run("mcopy", "-i", img, src, "::HELLO.TXT")


def check(flash):
    with tempfile.TemporaryDirectory() as d:
        part = os.path.join(d, "mtd1.img")
        run("dd", "if=" + flash, "of=" + part, "bs=65536", "skip=%d" % (MTD1_OFFSET // 65536),
            "count=%d" % (MTD1_SIZE // 65536), "status=none")
        print(run(tool("fsck.fat"), "-n", part).decode(errors="replace"), end="")
        got = {
            "::HELLO.TXT": HELLO,
            "::Written on flash.bin": pattern(300000, 3),
            "::A directory/small.txt": b"in a directory\n",
        }
        for name, want in got.items():
            have = run("mtype", "-i", part, name)
            if have != want:
                sys.exit("%s: %d bytes read back, %d expected or contents differ"
                         % (name, len(have), len(want)))
        listing = run("mdir", "-i", part, "::").decode(errors="replace")
        if "Written on flash.bin" not in listing or "A directory" not in listing:
            sys.exit("long names missing from the root:\n" + listing)
    print("mtd1's FAT volume checked")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "make":
        make(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == "check":
        check(sys.argv[2])
    else:
        sys.exit(__doc__)
