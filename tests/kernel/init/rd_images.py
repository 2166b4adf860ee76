#!/usr/bin/env python3
"""RAM-disk images for the loader's tests, made by the host's own tools:
ext2 (mke2fs), Minix (mkfs.minix), romfs (genromfs) and squashfs
(mksquashfs), each also gzipped; a cramfs header (no Debian maker); an ext2
volume beyond the test's ramdisk_size=; junk; a corrupt gzip stream; a
bzip2 one; an ext2 super-block whose block size shifts past 32 bits; and a
romfs volume cut short of the size its header gives."""
import gzip
import os
import shutil
import struct
import subprocess
import sys
import tempfile


def run(*cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)


def blank(path, kib):
    with open(path, "wb") as f:
        f.truncate(kib * 1024)


def gz(src, dst):
    with open(src, "rb") as f, open(dst, "wb") as out:
        out.write(gzip.compress(f.read(), 9, mtime=0))


def main(out):
    os.makedirs(out, exist_ok=True)
    tree = tempfile.mkdtemp()
    try:
        with open(os.path.join(tree, "hello"), "w") as f:
            f.write("hello from a RAM disk\n" * 200)
        os.mkdir(os.path.join(tree, "etc"))
        p = lambda n: os.path.join(out, n)
        blank(p("ext2.img"), 1024)
        run("mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-d", tree, p("ext2.img"))
        blank(p("minix.img"), 512)
        run("mkfs.minix", p("minix.img"))
        run("genromfs", "-d", tree, "-f", p("romfs.img"), "-V", "xumel")
        if os.path.exists(p("squashfs.img")):
            os.unlink(p("squashfs.img"))
        run("mksquashfs", tree, p("squashfs.img"), "-noappend", "-quiet", "-no-progress",
            "-all-root", "-mkfs-time", "0", "-all-time", "0")
        for n in ("ext2", "minix", "romfs", "squashfs"):
            gz(p(n + ".img"), p(n + ".img.gz"))
        # cramfs: its magic and a size of 512 bytes, in the board's order.
        hdr = struct.pack(">II", 0x28CD3D45, 512) + b"Compressed ROMFS"
        with open(p("cramfs.img"), "wb") as f:
            f.write(hdr + bytes(range(256)) * 2)
            f.truncate(512)
        blank(p("big.img"), 3072)
        run("mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", p("big.img"))
        with open(p("junk.img"), "wb") as f:
            f.write(bytes((i * 37 + 11) & 0xFF for i in range(4096)))
        with open(p("ext2.img.gz"), "rb") as f:
            data = bytearray(f.read())
        mid = len(data) // 2
        data[mid:mid + 64] = bytes(b ^ 0x5A for b in data[mid:mid + 64])
        with open(p("corrupt.img.gz"), "wb") as f:
            f.write(data)
        with open(p("ext2.img"), "rb") as f, open(p("ext2.img.bz2"), "wb") as o:
            o.write(subprocess.run(["bzip2", "-c"], stdin=f, check=True,
                                   stdout=subprocess.PIPE).stdout)
        with open(p("ext2.img"), "rb") as f:
            data = bytearray(f.read(4096))
        data[1024 + 24:1024 + 28] = struct.pack("<I", 40)
        with open(p("shift.img"), "wb") as f:
            f.write(data)
        with open(p("romfs.img"), "rb") as f:
            data = f.read()
        with open(p("short.img"), "wb") as f:
            f.write(data[:len(data) // 2 + 100])
    finally:
        shutil.rmtree(tree)


if __name__ == "__main__":
    main(sys.argv[1])
