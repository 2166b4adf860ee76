#!/usr/bin/env python3
"""FAT images for the board: made by mkfs.fat and filled by mtools.

make OUT: writes fat12.img, fat16.img, fat32.img (one tree each: long,
8.3 and accented names, a directory, a file of many clusters), bad-*.img
(boot sectors patched at their published offsets) and fat-images.txt,
one line per image: NAME KIND, KIND "good" or the expected errno name.
check IMG...: fsck.fat -n on each.
check-written SAVED OUT: the region the write test left (fat_write_test.c's
slots): fsck.fat -n on each image, and mtools reads back what was written.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

GOOD = [
    # name, mkfs.fat arguments, size in KiB
    ("fat12.img", ["-F", "12", "-s", "1", "-f", "1"], 1024),
    ("fat16.img", ["-F", "16", "-S", "1024", "-s", "1", "-r", "512"], 8192),
    ("fat32.img", ["-F", "32", "-s", "1", "-f", "2"], 34816),
]
EMPTY = ("empty12.img", ["-F", "12", "-s", "1"], 1024)
# Other sector and cluster sizes, empty, for the write test's boundaries.
GEOMETRY = [
    ("geo-512x64.img", ["-F", "12", "-s", "64"], 4096),
    ("geo-2048x2.img", ["-F", "12", "-S", "2048", "-s", "2"], 2048),
    ("geo-4096x1.img", ["-F", "12", "-S", "4096", "-s", "1"], 2048),
    # FAT16 with one FAT: its growth has no copy to keep.
    ("geo-16x1fat.img", ["-F", "16", "-s", "1", "-f", "1"], 2560),
]
BENCH = ("bench16.img", ["-F", "16", "-s", "8"], 24576)

# name, (byte offset, bytes written)...
BAD = [
    ("bad-media.img", (21, b"\xf1")),
    ("bad-reserved.img", (14, b"\x00\x00")),
    ("bad-fats.img", (16, b"\x00")),
    ("bad-cluster.img", (13, b"\x03")),
    ("bad-fatlen.img", (22, b"\x00\x00"), (36, b"\x00" * 4)),
]


class Fat12:
    """The FAT12 image mkfs.fat made here: its table and root directory."""

    def __init__(self, img):
        self.img = img
        res, fats, fatlen = img[14] | img[15] << 8, img[16], img[22] | img[23] << 8
        self.fat = res * 512
        self.copies = [(res + i * fatlen) * 512 for i in range(fats)]
        self.root = (res + fats * fatlen) * 512

    def get(self, n):
        o = self.fat + n + n // 2
        v = self.img[o] | self.img[o + 1] << 8
        return v >> 4 if n & 1 else v & 0xFFF

    def set(self, n, v):
        for base in self.copies:
            o = base + n + n // 2
            w = self.img[o] | self.img[o + 1] << 8
            w = (w & 0x000F) | v << 4 if n & 1 else (w & 0xF000) | v
            self.img[o], self.img[o + 1] = w & 0xFF, w >> 8

    def entry(self, name):
        """Offset of the root entry with the 11-byte short name."""
        for o in range(self.root, self.root + 512 * 32, 32):
            if self.img[o:o + 11] == name:
                return o
        raise SystemExit("no %r in the image" % name)

    def chain(self, name):
        o = self.entry(name)
        c = [self.img[o + 26] | self.img[o + 27] << 8]
        while len(c) < 3:
            c.append(self.get(c[-1]))
        return c


def fat32_layout(img):
    res, fats = img[14] | img[15] << 8, img[16]
    fatlen = int.from_bytes(img[36:40], "little")
    spc, root = img[13], int.from_bytes(img[44:48], "little")
    data = res + fats * fatlen
    return [(res + i * fatlen) * 512 for i in range(fats)], data, spc, root


def mark_fat32_chain(path, record):
    """Sets the reserved top nibble of big.bin's entries to 0xA in every
    copy: writes must keep it. The chain goes to record."""
    with open(path, "rb") as f:
        img = bytearray(f.read())
    copies, data, spc, root = fat32_layout(img)
    rootdir = (data + (root - 2) * spc) * 512
    for o in range(rootdir, rootdir + spc * 512, 32):
        if img[o:o + 11] == b"BIG     BIN":
            c = img[o + 26] | img[o + 27] << 8 | (img[o + 20] | img[o + 21] << 8) << 16
            break
    else:
        raise SystemExit("no BIG.BIN in " + path)
    chain = []
    while c < 0x0FFFFFF8:
        chain.append(c)
        nxt = int.from_bytes(img[copies[0] + 4 * c:copies[0] + 4 * c + 4], "little") & 0x0FFFFFFF
        for base in copies:
            v = int.from_bytes(img[base + 4 * c:base + 4 * c + 4], "little")
            img[base + 4 * c:base + 4 * c + 4] = (v | 0xA0000000).to_bytes(4, "little")
        c = nxt
    with open(path, "wb") as f:
        f.write(img)
    with open(record, "w") as f:
        f.write(" ".join(map(str, chain)) + "\n")


def make_full_dir(path):
    """A FAT12 volume of 4 KiB clusters whose directory BIG holds the
    largest directory's 2 MiB, every entry in use but its last two."""
    if os.path.exists(path):
        os.unlink(path)
    run(tool("mkfs.fat"), "-F", "12", "-s", "8", "-C", path, "3072")
    run("mmd", "-i", path, "::BIG")
    with open(path, "rb") as f:
        img = bytearray(f.read())
    fat = Fat12(img)
    data = fat.root + (img[17] | img[18] << 8) * 32
    first = img[fat.entry(b"BIG        ") + 26] | img[fat.entry(b"BIG        ") + 27] << 8
    csize = img[13] * 512
    chain = list(range(first, first + (2 << 20) // csize))
    for c, n in zip(chain, chain[1:] + [0xFFF]):
        if c != first and fat.get(c):
            raise SystemExit("cluster %d taken in %s" % (c, path))
        fat.set(c, n)
    entries = bytearray(2 << 20)
    o = data + (first - 2) * csize
    entries[0:64] = img[o:o + 64]
    for i in range(2, len(entries) // 32 - 2):
        entries[32 * i:32 * i + 12] = b"E%07dTXT\x20" % i
    for k, c in enumerate(chain):
        o = data + (c - 2) * csize
        img[o:o + csize] = entries[k * csize:(k + 1) * csize]
    with open(path, "wb") as f:
        f.write(img)


def loop_chain(fat):
    c = fat.chain(b"BIG     BIN")
    fat.set(c[2], c[0])


def free_in_chain(fat):
    fat.set(fat.chain(b"BIG     BIN")[1], 0)


def chain_outside(fat):
    fat.set(fat.chain(b"BIG     BIN")[1], 0xFF0)


def bad_checksum(fat):
    o = fat.entry(b"ALONGF~1TEX")
    for slot in (o - 32, o - 64):
        fat.img[slot + 13] ^= 0x5A


def bad_order(fat):
    o = fat.entry(b"ALONGF~1TEX")
    a, b = fat.img[o - 64:o - 32], fat.img[o - 32:o]
    fat.img[o - 64:o - 32], fat.img[o - 32:o] = b, a


# Chains and long names damaged in fat12.img, for the error policies.
CHAINS = [("loop.img", loop_chain), ("free-chain.img", free_in_chain),
          ("outside.img", chain_outside), ("bad-sum.img", bad_checksum),
          ("bad-order.img", bad_order)]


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
    mark_fat32_chain(os.path.join(out, "fat32.img"), os.path.join(out, "fat32-chain.txt"))
    for name, args, kib in [EMPTY, BENCH] + GEOMETRY:
        path = os.path.join(out, name)
        if os.path.exists(path):
            os.unlink(path)
        run(tool("mkfs.fat"), "-C", *args, path, str(kib))
    base = os.path.join(out, "fat12.img")
    for name, *patches in BAD:
        path = os.path.join(out, name)
        shutil.copyfile(base, path)
        with open(path, "r+b") as f:
            for off, data in patches:
                f.seek(off)
                f.write(data)
    for name, edit in CHAINS:
        path = os.path.join(out, name)
        with open(base, "rb") as f:
            img = bytearray(f.read())
        edit(Fat12(img))
        with open(path, "wb") as f:
            f.write(img)
    # FAT32 by its FAT-length fields though it has only 4000 clusters, and
    # the same with a damaged FSINFO.
    path = os.path.join(out, "small32.img")
    if os.path.exists(path):
        os.unlink(path)
    run(tool("mkfs.fat"), "-F", "32", "-C", path, "2048")
    shutil.copyfile(path, os.path.join(out, "bad-fsinfo.img"))
    with open(os.path.join(out, "bad-fsinfo.img"), "r+b") as f:
        f.seek(512)
        f.write(b"\0")
    make_full_dir(os.path.join(out, "full-dir.img"))
    shutil.copyfile(os.path.join(tree, "big.bin"), os.path.join(out, "big.bin"))
    with open(os.path.join(out, "fat-images.txt"), "w") as f:
        for name, _, _ in GOOD:
            f.write("%s good\n" % name)
        for name, *_ in BAD:
            f.write("%s EINVAL\n" % name)


MB = 1 << 20
# slot, size, kind: the write test's layout of the region disk.
WRITTEN = [(0, 1 * MB, "tree"), (1 * MB, 8 * MB, "tree"), (9 * MB, 34 * MB, "tree"),
           (43 * MB, 1 * MB, "names"), (44 * MB, 1 * MB, "msdos"), (45 * MB, 8 * MB, "full"),
           (53 * MB, 4 * MB, "boundaries"), (57 * MB, 2 * MB, "boundaries"),
           (59 * MB, 2 * MB, "boundaries"), (61 * MB, 3 * MB, "boundaries")]

# Aliases the board made and the long names beside them ("" = none).
NAMES = {
    "README.TXT": "readme.txt", "README2.TXT": "", "TEST~1": "...test",
    "FOO": "foo", "LONGFI~1.TEX": "longfilename.text", "LONGFI~9.TEX": "longfilenamei.text",
    "THIRTE~1.CHA": "thirteen.char", "FOURTE~1.CHA": "fourteen.chars", "winnt.txt": "",
    "WINNT2.TXT": "Winnt2.txt", "LOWER.TXT": "", "LONGNAME.TXT": "longname1.txt",
    "LONGNA~1.TXT": "longname2.txt", "FOO2": "Foo2", "RENAMED.C": "renamed.c",
    "LONGFI~3.TEX": "longfilenamek.text", "AB~1.TXT": "a b.txt", "AB~2.TXT": "a  b.txt",
    "ABC~1.TXT": "a b c.txt", "ABC~2.TXT": "a bc.txt",
}


def mdir_listing(img, path="::"):
    """{short name: (stamp, long name)} of every entry mdir -a lists in
    path; fails unless every entry its count line counts was read."""
    out = run("mdir", "-a", "-i", img, path).decode("latin-1")
    got = {}
    for line in out.splitlines():
        m = re.search(r"(<DIR>|\d) +(\d{4}-\d\d-\d\d +\d{1,2}:\d\d) *(.*)$", line)
        if not m or line.startswith(" "):
            continue
        base, ext = line[0:8].rstrip(), line[9:12].rstrip()
        got[base + ("." + ext if ext else "")] = (re.sub(" +", " ", m.group(2)), m.group(3))
    count = re.search(r"^ +(\d+) files? ", out, re.M)
    if not count or int(count.group(1)) != len(got):
        sys.exit("%s%s: read %d entries of mdir's listing:\n%s" % (img, path, len(got), out))
    return got


def mdir_entries(img, path="::"):
    """(short name, long name) of every entry mdir -a lists in path."""
    return {short: long for short, (_, long) in mdir_listing(img, path).items()}


# Stamps fat_write_test.c gives two files, as mdir shows them.
STAMPS = {"ALONGN~1.TXT": "2024-03-05 4:06", "RENAME~1.TEX": "2024-11-30 21:58"}


def check_written(saved, made):
    with open(saved, "rb") as f:
        region = f.read()
    # The slots are copied out to be checked, and removed on every way out.
    with tempfile.TemporaryDirectory() as work:
        for n, (slot, size, kind) in enumerate(WRITTEN):
            img = os.path.join(work, "slot%d.img" % n)
            with open(img, "wb") as f:
                f.write(region[slot:slot + size])
            run(tool("fsck.fat"), "-n", img)
            if kind == "tree" and n == 2:
                # big.bin's clusters were freed or reused: their top nibbles stay.
                with open(img, "rb") as f:
                    data = f.read()
                copies = fat32_layout(data)[0]
                for c in map(int, open(os.path.join(made, "fat32-chain.txt")).read().split()):
                    for base in copies:
                        if data[base + 4 * c + 3] >> 4 != 0xA:
                            sys.exit("FAT32 entry %d lost its top nibble" % c)
            if kind == "tree":
                root = mdir_entries(img)
                listed = mdir_listing(img)
                for short, want in STAMPS.items():
                    if short in listed and listed[short][0] != want:
                        sys.exit("slot %d: %s stamped %r, not %r" % (n, short, listed[short][0], want))
                for short, want in (("ALONGN~1.TXT", "A long name.txt"),
                                    ("RENAME~1.TEX", "Renamed long name.text"),
                                    ("SUBDIR~1", "Sub Dir"), ("README.TXT", "")):
                    if root.get(short) != want:
                        sys.exit("slot %d: %s is %r, not %r" % (n, short, root.get(short), want))
                for gone in ("big.bin", "BIG.BIN", "EMPTY"):
                    if gone in root:
                        sys.exit("slot %d: %s still there" % (n, gone))
                sub = mdir_entries(img, "::Sub Dir/Moved Dir")
                if sub.get("INNERF~1.TXT") != "inner file.txt":
                    sys.exit("slot %d: Moved Dir holds %r" % (n, sub))
                if run("mtype", "-i", img, "::A long name.txt") != b"hello\n":
                    sys.exit("slot %d: A long name.txt differs" % n)
                if run("mtype", "-i", img, "::Sub Dir/pattern.bin") != pattern_w(300000, 3):
                    sys.exit("slot %d: pattern.bin differs" % n)
                attrs = run("mattrib", "-i", img, "::README.TXT", "::A long name.txt").decode()
                lines = attrs.splitlines()
                if "R" in lines[0][:10] or "H" not in lines[1][:10]:
                    sys.exit("slot %d: attributes %r" % (n, attrs))
            elif kind == "names":
                got = mdir_entries(img)
                for short, want in NAMES.items():
                    if got.get(short) != want:
                        sys.exit("names: %s is %r, not %r" % (short, got.get(short), want))
            elif kind == "boundaries":
                spc, bps = region[slot + 13], region[slot + 11] | region[slot + 12] << 8
                cs = spc * bps
                for name, seed, tail in (("below.bin", 1, b"Z"), ("exact.bin", 2, b""),
                                         ("above.bin", 3, b"")):
                    want = pattern_w(cs - len(tail), seed) + tail
                    if run("mtype", "-i", img, "::" + name) != want:
                        sys.exit("slot %d: %s differs" % (n, name))
                many = sorted(v for v in mdir_entries(img, "::Many names").values() if v)
                if many != ["entry %02d of many.txt" % i for i in range(1, 80, 2)]:
                    sys.exit("slot %d: Many names holds %r" % (n, many))
            elif kind == "msdos":
                got = mdir_entries(img)
                for short in ("VERYLONG.TEX", "STRICT.TXT", "PROFILE", "FOO", "NEWDIR",
                              "lower.txt"):
                    if short not in got:
                        sys.exit("msdos: no %s in %r" % (short, sorted(got)))
                if "MOVED.C" not in mdir_entries(img, "::NEWDIR"):
                    sys.exit("msdos: NEWDIR has no MOVED.C")
                attrs = run("mattrib", "-i", img, "::PROFILE").decode()
                if "H" not in attrs[:10]:
                    sys.exit("msdos: PROFILE is not hidden: %r" % attrs)


def pattern_w(n, seed):
    return bytes((i * 13 + seed + i // 509) & 0xFF for i in range(n))


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2])
    elif sys.argv[1] == "check-written":
        check_written(sys.argv[2], sys.argv[3])
    else:
        for p in sys.argv[2:]:
            run(tool("fsck.fat"), "-n", p)
