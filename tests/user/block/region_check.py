#!/usr/bin/env python3
"""The region disk's host side for the user_block_bdev_region boot.

  region_check.py make IMAGE SIZE   writes the seed image: byte i of sector
                                    s is (s * 17 + i) & 0xff
  region_check.py check SAVED       checks the RAM saved after the run: the
                                    program's four writes hold their
                                    patterns, every other sector the seed
"""
import sys

# The writes of tests/user/block/bdev_region.c: first sector, sectors, seed.
WRITES = [(1024, 128, 11), (1280, 128, 12), (1536, 128, 13), (64, 16, 14)]


def seed(s, i):
    return (s * 17 + i) & 0xff


def pattern(seed_no, off):
    return (seed_no * 29 + off * 11 + (off >> 9)) & 0xff


def expected(sector):
    for first, count, seed_no in WRITES:
        if first <= sector < first + count:
            base = (sector - first) * 512
            return bytes(pattern(seed_no, base + i) for i in range(512))
    return bytes(seed(sector, i) for i in range(512))


def main():
    if sys.argv[1] == "make":
        size = int(sys.argv[3], 0)
        with open(sys.argv[2], "wb") as f:
            for s in range(size // 512):
                f.write(bytes(seed(s, i) for i in range(512)))
        return 0
    data = open(sys.argv[2], "rb").read()
    bad = [s for s in range(len(data) // 512) if data[s * 512:(s + 1) * 512] != expected(s)]
    if bad:
        print("region image: %d sectors differ, the first %d" % (len(bad), bad[0]))
        return 1
    print("region image: %d sectors as expected" % (len(data) // 512))
    return 0


sys.exit(main())
