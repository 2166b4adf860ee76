"""The host side of a region disk (tests/kernel/block/test_disk.h): its
seed image made before the boot and the RAM saved after it checked sector
by sector.

  SCRIPT make IMAGE SIZE   writes seed(s, i) as byte i of sector s
  SCRIPT check SAVED       compares each sector with expected(s)
"""
import sys


def run(seed, expected):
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
