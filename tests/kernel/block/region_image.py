#!/usr/bin/env python3
"""The region disk's host side for the block_region_disk boot.

  region_image.py make IMAGE SIZE   writes the seed image: byte i of sector
                                    s is (s * 13 + i) & 0xff
  region_image.py check SAVED       checks the RAM saved after the run: the
                                    test wrote sectors 64-127 and flushed
                                    them (they hold its pattern), and wrote
                                    128-191 without a flush (the cut lost
                                    them: they still hold the seed), the
                                    rest untouched
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from region_disk import run  # noqa: E402


def seed(s, i):
    return (s * 13 + i) & 0xff


def pattern(seed_no, off):
    # td_pattern of tests/kernel/block/test_disk.h
    return (seed_no * 31 + off * 7 + (off >> 9)) & 0xff


def expected(sector):
    if 64 <= sector < 128:
        # Eight 4 KB writes, seeded 1000 + their index.
        n, first = (sector - 64) // 8, (sector - 64) % 8
        return bytes(pattern(1000 + n, first * 512 + i) for i in range(512))
    return bytes(seed(sector, i) for i in range(512))


sys.exit(run(seed, expected))
