#!/usr/bin/env python3
"""Reads the journal device saved at the power cut with debugfs's logdump:
the board's two transactions must be there with their tags, flags, UUID
and revoke. The device saved after the next boot's replay and unmount must
hold an empty log."""
import subprocess
import sys

BLOCK = 1024
UUID = bytes([0x75, 0x75, 0x69, 0x64] + list(range(1, 13)))

CUT_LINES = [
    "Journal starts at block 3, transaction 2",
    "Found expected sequence 2, type 1 (descriptor block) at block 3",
    "  FS block 10 logged at journal block 4 (flags 0x1)",
    "  FS block 11 logged at journal block 5 (flags 0x2)",
    "  FS block 12 logged at journal block 6 (flags 0xa)",
    "Found expected sequence 2, type 2 (commit block) at block 7",
    "Found expected sequence 3, type 5 (revoke table) at block 8",
    "  Revoke FS block 11",
    "Found expected sequence 3, type 1 (descriptor block) at block 9",
    "  FS block 13 logged at journal block 10 (flags 0x8)",
    "Found expected sequence 3, type 2 (commit block) at block 11",
    "No magic number at block 12: end of journal.",
]


def logdump(image):
    out = subprocess.run(["debugfs", "-R", "logdump -a -f " + image, image],
                         capture_output=True, text=True, timeout=60)
    return [l for l in out.stdout.splitlines() if not l.startswith("    ")]


def expect_in_order(lines, wanted, image):
    at = 0
    for w in wanted:
        try:
            at = lines.index(w, at) + 1
        except ValueError:
            sys.exit("%s: logdump lacks %r\n%s" % (image, w, "\n".join(lines)))


def main():
    cut, final = sys.argv[1], sys.argv[2]
    expect_in_order(logdump(cut), CUT_LINES, cut)
    data = open(cut, "rb").read()
    for desc in (3, 9):
        # The first tag of a descriptor carries the volume's UUID.
        uuid = data[desc * BLOCK + 20:desc * BLOCK + 36]
        if uuid != UUID:
            sys.exit("%s: descriptor at %d has UUID %s" % (cut, desc, uuid.hex()))
    lines = logdump(final)
    expect_in_order(lines, ["Journal starts at block 0, transaction 6"], final)
    if any(l.startswith("Found expected sequence") for l in lines):
        sys.exit("%s: the log is not empty after the replay\n%s" % (final, "\n".join(lines)))
    print("journal logdump: cut and replayed images as expected")


main()
