#!/usr/bin/env python3
"""Partitioned media for the partition tests, made by the host's own tools.

  partition_images.py mbr IMAGE LAYOUT   a PC partition table by sfdisk: three
                                         primaries and an extended one with
                                         three logicals
  partition_images.py mac IMAGE LAYOUT   an Apple map by parted
  partition_images.py check-mbr SAVED LAYOUT
                                         the saved medium still holds the
                                         table the layout describes

LAYOUT gets one line a partition, "NUMBER START SIZE" in 512-byte sectors,
as the tools read the image back (sfdisk --dump, parted -m print); an
extended entry's size is the two sectors the system gives it.
"""
import os
import re
import subprocess
import sys

SBIN = os.pathsep.join([os.environ.get("PATH", ""), "/usr/sbin", "/sbin"])
ENV = dict(os.environ, PATH=SBIN, LC_ALL="C")

MBR_SCRIPT = """label: dos
unit: sectors
{img}1 : start=64, size=1000, type=83
{img}2 : start=1100, size=4000, type=5
{img}3 : start=5200, size=1500, type=83
{img}4 : start=6800, size=1392, type=83
{img}5 : start=1164, size=900, type=83
{img}6 : start=2128, size=800, type=82
{img}7 : start=2992, size=1000, type=fd
"""


def run(*args, stdin=None):
    return subprocess.run(args, input=stdin, capture_output=True, text=True, check=True, env=ENV).stdout


def blank(image, size):
    with open(image, "wb") as f:
        f.truncate(size)


def mbr_layout(image):
    out = []
    for line in run("sfdisk", "--dump", image).splitlines():
        m = re.match(r"\S*?(\d+) : start=\s*(\d+), size=\s*(\d+), type=(\w+)", line)
        if m:
            n, start, size, kind = int(m[1]), int(m[2]), int(m[3]), m[4]
            if kind in ("5", "f", "85"):
                size = min(size, 2)
            out.append((n, start, size))
    return out


def mac_layout(image):
    out = []
    for line in run("parted", "-m", "-s", image, "unit", "s", "print").splitlines():
        m = re.match(r"(\d+):(\d+)s:(\d+)s:(\d+)s:", line)
        if m:
            out.append((int(m[1]), int(m[2]), int(m[4])))
    return out


def write_layout(path, layout):
    with open(path, "w") as f:
        for n, start, size in layout:
            f.write("%d %d %d\n" % (n, start, size))


def main():
    what, image, layout = sys.argv[1:4]
    if what == "mbr":
        blank(image, 4 << 20)
        # Named lines: sfdisk numbers them as named, not in order.
        script = MBR_SCRIPT.format(img=os.path.basename(image))
        run("sfdisk", "-q", "--no-reread", "--no-tell-kernel", image, stdin=script)
        write_layout(layout, mbr_layout(image))
    elif what == "mac":
        blank(image, 2 << 20)
        run("parted", "-s", image, "mklabel", "mac", "mkpart", "first", "64s", "1063s",
            "mkpart", "second", "1100s", "1999s", "mkpart", "third", "2048s", "3999s")
        write_layout(layout, mac_layout(image))
    elif what == "check-mbr":
        want = open(layout).read().split("\n")
        got = ["%d %d %d" % e for e in mbr_layout(image)]
        if [w for w in want if w] != got:
            sys.exit("%s: table changed: %s" % (image, got))
    else:
        sys.exit(__doc__)


main()
