#!/usr/bin/env python3
"""ext3 volumes holding files, made by mke2fs and placed by debugfs -w.

  ext3_files.py make IMAGE KIND       a volume of one of the KINDS below
                                      with the files of its recipe
  ext3_files.py check IMAGE [--agree LOG] [CHECK]
                                      e2fsck -fn finds nothing to mend, and
                                      each CHECK "COMMAND|REGEX" finds REGEX
                                      in what debugfs -R COMMAND prints; with
                                      --agree, debugfs's blocks, stat, ea_list,
                                      htree and ls agree with the board's
                                      "ext3 agree:" lines in LOG
                                      (tests/user/fs/ext3/ext3_agree.h)
  ext3_files.py replayed IMAGE SEED FIRST COUNT
                                      IMAGE's blocks FIRST.. equal those of
                                      SEED after e2fsck -fy replayed its log
"""
import os
import re
import subprocess
import sys
import tempfile

E2FS_ENV = dict(os.environ, E2FSPROGS_FAKE_TIME="1700000000", MKE2FS_CONFIG="/dev/null")

BASE = ["-t", "ext3", "-O", "sparse_super,filetype,^resize_inode,^dir_index,^ext_attr"]
# kind: (size, mke2fs options, recipe)
KINDS = {
    # Every file in a fixed order, so that their inode numbers are known
    # (12 on): inode_test.cpp names them.
    "files1k": ("8M", BASE + ["-O", "large_file", "-b", "1024", "-I", "256", "-g", "1024", "-N", "256",
                              "-J", "size=1"], "files"),
    "files4k": ("16M", BASE + ["-O", "large_file", "-b", "4096", "-I", "128", "-g", "1024", "-N", "256",
                               "-J", "size=4"], "files"),
    "small1k": ("8M", BASE + ["-O", "^large_file", "-b", "1024", "-I", "128", "-g", "1024", "-N", "256",
                              "-J", "size=1"], "files"),
    "bad1k": ("8M", BASE + ["-O", "large_file", "-b", "1024", "-I", "256", "-g", "1024", "-N", "256",
                            "-J", "size=1"], "bad"),
    # Logs debugfs wrote and left for replay (JOURNAL below).
    "dirty1k": ("8M", BASE + ["-O", "large_file", "-b", "1024", "-I", "256", "-g", "1024", "-N", "256",
                              "-J", "size=1"], "dirty:3000"),
    "dirty4k": ("16M", BASE + ["-O", "large_file", "-b", "4096", "-I", "128", "-g", "1024", "-N", "256",
                               "-J", "size=4"], "dirty:2900"),
    # 18 "circ": its single-indirect block's first pointer names itself.
    "circ1k": ("8M", BASE + ["-O", "large_file", "-b", "1024", "-I", "256", "-g", "1024", "-N", "256",
                             "-J", "size=1"], "circ"),
    # An orphan list left by a crash: 18 unlinked (next 19), 19 longer
    # than its size.
    "orphans1k": ("8M", BASE + ["-O", "large_file", "-b", "1024", "-I", "256", "-g", "1024", "-N", "256",
                                "-J", "size=1"], "orphans"),
}

FAST59 = "/" + "f" * 58
FAST60 = "/" + "g" * 58


def host_files(d):
    with open(os.path.join(d, "text"), "wb") as f:
        f.write(bytes((i * 7 + 3) & 0xFF for i in range(3000)))
    # One block at each level of the map: direct, single, double, triple
    # (1 KB blocks: P = 256), and a 64-block run behind block 20.
    for name, byte, count in (("jp1", 0x11, 2), ("jp2", 0x22, 1), ("jp3", 0x33, 1)):
        with open(os.path.join(d, name), "wb") as f:
            f.write(bytes([byte]) * 4096 * count)
    with open(os.path.join(d, "thirteen"), "wb") as f:
        f.write(bytes(range(256)) * 4 * 13)
    with open(os.path.join(d, "sparse"), "wb") as f:
        for block, count in ((11, 1), (12, 1), (20, 64), (268, 1), (65804, 1)):
            f.seek(block * 1024)
            f.write(bytes(((block + i // 1024) & 0xFF) | 1 for i in range(count * 1024)))


FILES = [
        "write {d}/text text",          # 12
        "write {d}/sparse sparse",      # 13
        "mknod cdev c 4 5",             # 14
        "mknod big c 300 7",            # 15
        "symlink fast59 " + FAST59,     # 16
        "write {d}/text owned",         # 17
        "sif owned uid_hi 1",
        "sif owned uid_lo 4464",
        "sif owned gid_hi 2",
        "sif owned gid_lo 7",
]

# Four transactions from block B of free space: B and B+1, B revoked, B+2,
# and B+3 left uncommitted. Replay leaves B+1 and B+2 written.
JOURNAL = [
    "jo",
    "jw -b {b0},{b1} {d}/jp1",
    "jw -r {b0}",
    "jw -b {b2} {d}/jp2",
    "jw -b {b3} -c {d}/jp3",
    "jc",
]

RECIPES = {
    "files": FILES,
    "dirty": FILES + JOURNAL,
    "circ": FILES + ["write {d}/thirteen circ"],
    "orphans": FILES + [
        "write {d}/text o1",            # 18
        "write {d}/text o2",            # 19
        "unlink o1",
        "sif <18> links_count 0",
        "sif <18> dtime 19",
        "sif <19> size 1000",
        "ssv last_orphan 18",
    ],
    "bad": [
        "write {d}/text past",          # 12
        "write {d}/text extra3",        # 13
        "write {d}/text extra128",      # 14
        "write {d}/sparse deep",        # 15
        "write {d}/sparse low",         # 16
        "symlink fast60 " + FAST60,     # 17
        "write {d}/text gone",          # 18
        "sif fast60 size 60",
        "sif gone links_count 0",
        "sif past block[2] 8192",
        "sif extra3 extra_isize 3",
        "sif extra128 extra_isize 128",
        "sif low block[IND] 9000",
    ],
}


def debugfs(image, cmds):
    with tempfile.NamedTemporaryFile("w", suffix=".cmds", delete=False) as f:
        f.write("\n".join(cmds) + "\n")
        name = f.name
    try:
        subprocess.run(["debugfs", "-w", "-f", name, image], check=True, env=E2FS_ENV,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    finally:
        os.unlink(name)


def make(image, kind):
    size, opts, recipe = KINDS[kind]
    if os.path.exists(image):
        os.unlink(image)
    subprocess.run(["mke2fs", "-q", "-F", "-U", "5e3a0f5c-1d2b-4c6e-9f80-a1b2c3d4e5f6",
                    "-E", "hash_seed=0b7e1d4c-2a3f-4e5d-8c6b-9a0f1e2d3c4b", "-L", kind]
                   + opts + [image, size], check=True, env=E2FS_ENV,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    recipe, _, base = recipe.partition(":")
    b = dict(("b%d" % i, int(base or 0) + i) for i in range(4))
    with tempfile.TemporaryDirectory() as d:
        host_files(d)
        debugfs(image, [c.format(d=d, **b) for c in RECIPES[recipe]])
    if recipe == "circ":
        # The single-indirect block's first word: its own number.
        stat = subprocess.run(["debugfs", "-R", "stat circ", image], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, env=E2FS_ENV).stdout.decode()
        ind = int(re.search(r"\(IND\):(\d+)", stat).group(1))
        debugfs(image, ["zap_block -o %d -l 1 -p %d %d" % (i, (ind >> (8 * i)) & 0xFF, ind) for i in range(4)])


def fnv(names):
    h = 2166136261
    for n in names:
        for c in n + b"\n":
            h = ((h ^ c) * 16777619) & 0xFFFFFFFF
    return h


def debugfs_outputs(image, cmds):
    """What debugfs prints for each command, run in one debugfs."""
    with tempfile.NamedTemporaryFile("w", suffix=".cmds", delete=False) as f:
        f.write("".join(c + "\n" for c in cmds))
        name = f.name
    try:
        out = subprocess.run(["debugfs", "-f", name, image], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, env=E2FS_ENV).stdout
    finally:
        os.unlink(name)
    parts = re.split(rb"^debugfs: .*\n", out, flags=re.M)[1:]
    if len(parts) != len(cmds):
        return None
    return parts


def set_sum(names):
    return sum(fnv([n]) for n in names) & 0xFFFFFFFF


def block_map(stat):
    """debugfs stat's BLOCKS as {logical: physical}, the map's own blocks
    left out."""
    found = {}
    text = stat.split(b"BLOCKS:", 1)[-1]
    for a, b, p, q in re.findall(rb"\((\d+)(?:-(\d+))?\):(\d+)(?:-(\d+))?", text):
        a, p = int(a), int(p)
        for i in range(int(b or a) - a + 1):
            found[a + i] = p + i
    return found


def ea_values(text):
    """debugfs ea_list's attributes as {name: bytes}."""
    found = {}
    for m in re.finditer(rb'^  (\S+) \((\d+)\)(?: = (?:"(.*)"|((?:[0-9a-f]{2} ?)+)))? *$', text, re.M):
        name, size, quoted, hexed = m.groups()
        if quoted is not None:
            value = quoted
        elif hexed is not None:
            value = bytes.fromhex(hexed.decode())
        else:
            value = b""
        if len(value) != int(size):
            value = None  # escaped or cut short: compare the size only
        found[name.decode()] = (int(size), value)
    return found


def agree(image, log):
    """The board's "ext3 agree:" lines against debugfs on the saved image."""
    files, blocks, xattrs, dirs = {}, {}, {}, {}
    with open(log, "rb") as f:
        for line in f:
            m = re.match(rb"ext3 agree: (\w+) (\S+) ?(.*?)\r?$", line.rstrip(b"\n"))
            if not m:
                continue
            kind, path, rest = m.group(1).decode(), m.group(2).decode("latin-1"), m.group(3)
            if kind == "file":
                files[path] = int(rest)
                blocks.setdefault(path, {})
            elif kind == "blocks":
                for run in rest.split():
                    l, p, n = (int(x) for x in re.match(rb"(\d+):(\d+)\+(\d+)$", run).groups())
                    blocks[path].update((l + i, p + i) for i in range(n))
            elif kind == "xattr":
                name, _, value = rest.partition(b" ")
                xattrs.setdefault(path, {})[name.decode()] = b"" if value == b"-" else bytes.fromhex(value.decode())
            elif kind == "dir":
                how, count, order, unordered = rest.split()
                dirs[path] = (how.decode(), int(count), int(order, 16), int(unordered, 16))
    if not files and not dirs:
        return ["%s has no ext3 agree: lines" % log]
    cmds, what = [], []
    cmds.append("stats")
    what.append(("stats", None))
    for p in files:
        cmds.append("stat %s" % p)
        what.append(("file", p))
    for p in sorted(set(files) | set(dirs) | set(xattrs)):
        cmds.append("ea_list %s" % p)
        what.append(("ea", p))
    for p in dirs:
        cmds += ["htree %s" % p, "ls -p %s" % p]
        what += [("htree", p), ("ls", p)]
    outs = debugfs_outputs(image, cmds)
    if outs is None:
        return ["debugfs did not answer every command"]
    problems = []
    htree = {}
    indexed = False
    for (kind, p), out in zip(what, outs):
        if kind == "stats":
            indexed = re.search(rb"^Filesystem features:.*\bdir_index\b", out, re.M) is not None
        elif kind == "file":
            m = re.search(rb"Size: (\d+)", out)
            if not m or int(m.group(1)) != files[p]:
                problems.append("%s: the board's size %d, debugfs's %s" % (p, files[p], m and m.group(1)))
            have = block_map(out)
            if have != blocks[p]:
                wrong = sorted(set(have.items()) ^ set(blocks[p].items()))[:4]
                problems.append("%s: FIEMAP maps %d blocks, debugfs %d; differing (logical, block): %r"
                                % (p, len(blocks[p]), len(have), wrong))
        elif kind == "ea":
            want = xattrs.get(p, {})
            have = ea_values(out)
            if set(want) != set(have) or any(
                    have[n][0] != len(v) or (have[n][1] is not None and have[n][1] != v) for n, v in want.items()):
                problems.append("%s: the board's attributes %r, debugfs's %r" % (p, want, have))
        elif kind == "htree":
            htree[p] = out
        elif kind == "ls":
            how, count, order, unordered = dirs[p]
            if how == "hash":
                if b"Root node dump" not in htree[p]:
                    problems.append("%s: indexed on the board, not in debugfs's htree" % p)
                    continue
                entries = sorted(set(
                    (int(h, 16), int(mh, 16), n) for ino, h, mh, n in
                    re.findall(rb"(\d+) 0x([0-9a-f]+)-([0-9a-f]+) \(\d+\) (\S+)", htree[p])
                    if int(ino) and n not in (b".", b"..")))
                names = [n for _, _, n in entries]
            else:
                if b"Root node dump" in htree[p]:
                    problems.append("%s: indexed in debugfs's htree, not on the board" % p)
                names = [m.group(2) for m in re.finditer(rb"^/(\d+)/\d+/\d+/\d+/(.*)/\d*/$", out, re.M)
                         if int(m.group(1)) and m.group(2) not in (b".", b"..")]
            # A directory of one block on a volume with indexes is read
            # in hash order though it has no index: compare the names only.
            ordered = how == "hash" or not indexed
            if len(names) != count or set_sum(names) != unordered or (ordered and fnv(names) != order):
                problems.append("%s: the board read %d names (sums %08x %08x), debugfs lists %d (%08x %08x)"
                                % (p, count, order, unordered, len(names), fnv(names), set_sum(names)))
    return problems


def check(image, checks):
    problems = []
    if checks[:1] == ["--agree"]:
        problems += agree(image, checks[1])
        checks = checks[2:]
    fsck = subprocess.run(["e2fsck", "-fn", image], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, universal_newlines=True, env=E2FS_ENV)
    if fsck.returncode != 0:
        problems.append("e2fsck -fn answered %d:\n%s" % (fsck.returncode, fsck.stdout))
    for c in checks:
        cmd, _, regex = c.partition("|")
        out = subprocess.run(["debugfs", "-R", cmd, image], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, env=E2FS_ENV).stdout.decode("latin-1")
        if not re.search(regex, out, re.M):
            problems.append("debugfs -R %r has no %r in:\n%s" % (cmd, regex, out))
    if problems:
        print("%s:\n%s" % (image, "\n".join(problems)))
        return 1
    print("%s: e2fsck and debugfs agree" % image)
    return 0


def replayed(image, seed, first, count):
    """The blocks [first, first + count) of image equal those of a copy of
    seed after e2fsck -fy replayed its log."""
    with tempfile.TemporaryDirectory() as d:
        copy = os.path.join(d, "copy.img")
        with open(seed, "rb") as src, open(copy, "wb") as dst:
            dst.write(src.read())
        subprocess.run(["e2fsck", "-fy", copy], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=E2FS_ENV)
        size = int(re.search(r"Block size: +(\d+)", subprocess.run(
            ["dumpe2fs", "-h", copy], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            env=E2FS_ENV).stdout.decode()).group(1))
        blocks = []
        for name in (image, copy):
            with open(name, "rb") as f:
                f.seek(first * size)
                blocks.append(f.read(count * size))
    if blocks[0] != blocks[1]:
        print("%s: blocks %d-%d differ from e2fsck's replay of %s" % (image, first, first + count - 1, seed))
        return 1
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2], sys.argv[3])
        sys.exit(0)
    if sys.argv[1] == "replayed":
        sys.exit(replayed(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])))
    sys.exit(check(sys.argv[2], sys.argv[3:]))
