#!/usr/bin/env python3
"""An ext3 image of the product's tree, for a boot with an ext3 root.

  ext3_root.py ARCHIVE.cpio.gz IMAGE SIZE   unpacks the newc archive into a
                                            directory and mke2fs -t ext3 -d
                                            makes IMAGE of SIZE from it
"""
import gzip
import os
import stat
import subprocess
import sys
import tempfile

E2FS_ENV = dict(os.environ, E2FSPROGS_FAKE_TIME="1700000000", MKE2FS_CONFIG="/dev/null")


def unpack(archive, root):
    data = gzip.open(archive).read()
    at = 0
    while at + 110 <= len(data):
        head = data[at:at + 110]
        if head[:6] != b"070701":
            sys.exit("%s: not a newc archive at byte %d" % (archive, at))
        field = [int(head[6 + 8 * i:14 + 8 * i], 16) for i in range(13)]
        mode, size, namesize, rmajor, rminor = field[1], field[6], field[11], field[9], field[10]
        name_at = at + 110
        name = data[name_at:name_at + namesize - 1].decode()
        body_at = (name_at + namesize + 3) & ~3
        body = data[body_at:body_at + size]
        at = (body_at + size + 3) & ~3
        if name == "TRAILER!!!":
            break
        path = os.path.join(root, name.lstrip("/"))
        if stat.S_ISDIR(mode):
            os.makedirs(path, exist_ok=True)
            os.chmod(path, stat.S_IMODE(mode))
        elif stat.S_ISLNK(mode):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            os.symlink(body.decode(), path)
        elif stat.S_ISREG(mode):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(body)
            os.chmod(path, stat.S_IMODE(mode))
        elif stat.S_ISCHR(mode) or stat.S_ISBLK(mode):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            os.mknod(path, mode, os.makedev(rmajor, rminor))


def main(archive, image, size):
    with tempfile.TemporaryDirectory() as root:
        unpack(archive, root)
        # The console the kernel opens for init; an archive root gets it
        # from the kernel's own rootfs.
        console = os.path.join(root, "dev", "console")
        if not os.path.exists(console):
            os.mknod(console, stat.S_IFCHR | 0o600, os.makedev(5, 1))
        if os.path.exists(image):
            os.unlink(image)
        subprocess.run(["mke2fs", "-q", "-F", "-t", "ext3", "-O", "sparse_super,filetype,dir_index", "-b", "1024",
                        "-U", "5e3a0f5c-1d2b-4c6e-9f80-a1b2c3d4e5f6", "-J", "size=1", "-d", root, image, size],
                       check=True, env=E2FS_ENV, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


if __name__ == "__main__":
    main(*sys.argv[1:4])
