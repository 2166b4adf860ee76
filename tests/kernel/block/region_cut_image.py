#!/usr/bin/env python3
"""The region disk's host side for the block_region_cut boots.

  region_cut_image.py make IMAGE SIZE   the seed: byte i of sector s is
                                        (s * 13 + i) & 0xff
  region_cut_image.py check SAVED       the medium after both boots: the
                                        flushed writes before the cut
                                        (sectors 0-15, seeds 1 and 2) and
                                        the second boot's write (40-47,
                                        seed 6) hold their patterns, the
                                        rest the seed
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


WRITES = {0: 1, 8: 2, 40: 6}


def expected(sector):
    first = sector - sector % 8
    if first in WRITES:
        return bytes(pattern(WRITES[first], (sector - first) * 512 + i) for i in range(512))
    return bytes(seed(sector, i) for i in range(512))


sys.exit(run(seed, expected))
