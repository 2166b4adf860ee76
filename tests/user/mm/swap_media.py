#!/usr/bin/env python3
"""A partitioned medium for the swap program, made by the host's own tools.

  swap_media.py make IMAGE LAYOUT    a PC partition table by sfdisk: partition
                                     1 of type 82 holding a mkswap image,
                                     partition 2 an ext3 volume by mke2fs -d
                                     with a full swap file and a sparse one
  swap_media.py check SAVED LAYOUT   the saved medium still holds its table,
                                     both headers and a clean volume, and the
                                     pages swapped out landed inside the areas

LAYOUT gets one line an item: "part N START SIZE" in 512-byte sectors, and
"area PATH KB EXTENTS ACROSS" with what activation must report, worked out
here from the header and, for the swap file, from its blocks as debugfs
lists them.
"""
import os
import re
import struct
import subprocess
import sys
import tempfile

SBIN = os.pathsep.join([os.environ.get("PATH", ""), "/usr/sbin", "/sbin"])
ENV = dict(os.environ, PATH=SBIN, LC_ALL="C", E2FSPROGS_FAKE_TIME="1700000000", MKE2FS_CONFIG="/dev/null")

SECTOR = 512
IMAGE_SIZE = 128 << 20
P1_START, P1_SIZE = 2048, 40 << 11          # 40 MiB of swap
P2_START = P1_START + P1_SIZE               # ext3 over the rest
P2_SIZE = IMAGE_SIZE // SECTOR - P2_START
SWAPFILE_SIZE = 40 << 20
FILL = 0x5A
MNT = "/mnt/swapfs"


def run(*args, stdin=None, text=True):
    return subprocess.run(args, input=stdin, capture_output=True, text=text, check=True, env=ENV).stdout


def mkswap(path, size, fill=None):
    with open(path, "wb") as f:
        if fill is None:
            f.truncate(size)
        else:
            f.write(bytes([fill]) * size)
    os.chmod(path, 0o600)
    run("mkswap", path)
    if fill is not None:
        # mke2fs -d leaves a zero block out as a hole: the parts of the
        # header page activation never reads get the fill too.
        with open(path, "r+b") as f:
            f.write(bytes([fill]) * 1024)
            f.seek(1536)
            f.write(bytes([fill]) * (4086 - 1536))


def page_limit(header):
    limit, = struct.unpack_from("<I", header, 1028)
    return limit


def file_extents(blocks, size, limit, block_size):
    """Activation's walk of a swap file: aligned, contiguous pages only."""
    per_page = 4096 // block_size
    last = size // block_size
    probe = page = 0
    extents = []  # [first slot, run, first device page]
    low = high = None
    while probe + per_page <= last and page < limit:
        first = blocks[probe]
        if not all(blocks[probe:probe + per_page]):
            sys.exit("the swap file has holes")
        if first % per_page or any(blocks[probe + j] != first + j for j in range(1, per_page)):
            probe += 1
            continue
        dpage = first // per_page
        if page:
            low = dpage if low is None else min(low, dpage)
            high = dpage if high is None else max(high, dpage)
        if extents and extents[-1][0] + extents[-1][1] == page and extents[-1][2] + extents[-1][1] == dpage:
            extents[-1][1] += 1
        else:
            extents.append([page, 1, dpage])
        page += 1
        probe += per_page
    return max(page, 1) - 1, len(extents), high - low + 1


def debugfs(image, request):
    return run("debugfs", "-R", request, image)


def data_blocks(image, path):
    """The device block of each file block, from debugfs's extent list
    ("(0-11):1433-1444, (IND):1445, ..."), the mapping blocks left out."""
    text = debugfs(image, "stat " + path)
    blocks = {}
    for m in re.finditer(r"\((\d+)(?:-(\d+))?\):(\d+)(?:-\d+)?", text.split("BLOCKS:")[1]):
        first, last, dev = int(m[1]), int(m[2] or m[1]), int(m[3])
        for i in range(first, last + 1):
            blocks[i] = dev + i - first
    return [blocks.get(i, 0) for i in range(max(blocks) + 1)]


def make(image, layout):
    with tempfile.TemporaryDirectory() as d:
        swap = os.path.join(d, "p1.img")
        mkswap(swap, P1_SIZE * SECTOR)
        tree = os.path.join(d, "tree")
        os.mkdir(tree)
        mkswap(os.path.join(tree, "swapfile"), SWAPFILE_SIZE, FILL)
        mkswap(os.path.join(tree, "holes"), 1 << 20)
        fs = os.path.join(d, "p2.img")
        run("mke2fs", "-q", "-F", "-t", "ext3", "-O", "sparse_super,filetype,resize_inode", "-b", "1024",
            "-U", "5e3a0f5c-1d2b-4c6e-9f80-a1b2c3d4e5f7", "-J", "size=1", "-d", tree, fs,
            "%dk" % (P2_SIZE // 2))
        with open(image, "wb") as f:
            f.truncate(IMAGE_SIZE)
        script = "label: dos\nunit: sectors\nstart=%d, size=%d, type=82\nstart=%d, size=%d, type=83\n" % (
            P1_START, P1_SIZE, P2_START, P2_SIZE)
        run("sfdisk", "-q", "--no-reread", "--no-tell-kernel", image, stdin=script)
        with open(image, "r+b") as out:
            for part, start in ((swap, P1_START), (fs, P2_START)):
                out.seek(start * SECTOR)
                with open(part, "rb") as f:
                    out.write(f.read())
        with open(swap, "rb") as f:
            p1_limit = page_limit(f.read(4096))
        blocks = data_blocks(fs, "/swapfile")
        with open(os.path.join(tree, "swapfile"), "rb") as f:
            file_limit = page_limit(f.read(4096))
        kb, extents, across = file_extents(blocks, SWAPFILE_SIZE, file_limit, 1024)
    with open(layout, "w") as f:
        for n, start, size in mbr_layout(image):
            f.write("part %d %d %d\n" % (n, start, size))
        f.write("area /dev/xts0p1 %d 1 %d\n" % ((p1_limit - 1) * 4, (p1_limit - 1) * 4))
        f.write("area %s/swapfile %d %d %d\n" % (MNT, kb * 4, extents, across * 4))


def mbr_layout(image):
    out = []
    for line in run("sfdisk", "--dump", image).splitlines():
        m = re.match(r"\S*?(\d+) : start=\s*(\d+), size=\s*(\d+), type=(\w+)", line)
        if m:
            out.append((int(m[1]), int(m[2]), int(m[3])))
    return out


def check(saved, layout):
    want = [tuple(int(x) for x in line.split()[1:]) for line in open(layout) if line.startswith("part ")]
    errors = []
    if mbr_layout(saved) != want:
        errors.append("partition table changed: %s" % mbr_layout(saved))
    with open(saved, "rb") as f:
        disk = f.read()
    if disk[SECTOR:P1_START * SECTOR].count(0) != (P1_START - 1) * SECTOR:
        errors.append("the gap before partition 1 was written")
    p1 = disk[P1_START * SECTOR:P2_START * SECTOR]
    if p1[4086:4096] != b"SWAPSPACE2":
        errors.append("partition 1 lost its swap signature")
    if not any(p1[i:i + 4096].count(0) != 4096 for i in range(4096, len(p1), 4096)):
        errors.append("no page was swapped out to partition 1")
    with tempfile.TemporaryDirectory() as d:
        fs = os.path.join(d, "p2.img")
        with open(fs, "wb") as f:
            f.write(disk[P2_START * SECTOR:])
        r = subprocess.run(["e2fsck", "-fn", fs], capture_output=True, text=True, env=ENV)
        if r.returncode:
            errors.append("e2fsck -fn answered %d:\n%s" % (r.returncode, r.stdout + r.stderr))
        out = os.path.join(d, "swapfile")
        debugfs(fs, "dump /swapfile %s" % out)
        data = open(out, "rb").read()
        if data[4086:4096] != b"SWAPSPACE2":
            errors.append("the swap file lost its signature")
        if not any(data[i:i + 4096].count(FILL) != 4096 for i in range(4096, len(data), 4096)):
            errors.append("no page was swapped out to the swap file")
    for e in errors:
        print(e)
    return 1 if errors else 0


def main():
    what, image, layout = sys.argv[1:4]
    if what == "make":
        make(image, layout)
        return 0
    return check(image, layout)


if __name__ == "__main__":
    sys.exit(main())
