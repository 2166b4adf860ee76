#!/usr/bin/env python3
"""The region disk's host side for the user_block_bdev_region boot.

  region_check.py make IMAGE SIZE   writes the seed image: byte i of sector
                                    s is (s * 17 + i) & 0xff
  region_check.py check SAVED       checks the RAM saved after the run: the
                                    program's four writes hold their
                                    patterns, every other sector the seed
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from region_disk import run  # noqa: E402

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


sys.exit(run(seed, expected))
