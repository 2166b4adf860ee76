#!/usr/bin/env python3
"""Gathers the benchmark lines of the boots labelled "bench" into one table.

Each benchmark prints "bench: PATH: N instructions, floor F" (instructions
per operation under -icount; F is the floor argued for beside it). Run after
`ctest -L bench`; the logs are the ones those boots wrote into BUILD/logs.
"""
import argparse
import os
import re
import subprocess
import sys

LINE = re.compile(r"^bench: (.+): ([0-9]+) instructions, floor ([0-9]+)\s*$")

p = argparse.ArgumentParser()
p.add_argument("build", help="build directory")
a = p.parse_args()

listing = subprocess.run(["ctest", "--test-dir", a.build, "-N", "-L", "bench"],
                         capture_output=True, text=True, check=True).stdout
names = re.findall(r"Test +#[0-9]+: (\S+)", listing)
if not names:
    sys.exit("bench_table: no boot is labelled bench")

rows, missing = [], []
for name in names:
    log = os.path.join(a.build, "logs", name + ".log")
    try:
        text = open(log, encoding="utf-8", errors="replace").read()
    except OSError:
        missing.append(name)
        continue
    found = False
    for line in text.splitlines():
        m = LINE.match(line.strip("\r"))
        if m:
            rows.append((m.group(1), int(m.group(2)), int(m.group(3)), name))
            found = True
    if not found:
        missing.append(name)

width = max(len(r[0]) for r in rows) if rows else 4
print("%-*s %12s %6s %6s  %s" % (width, "path", "instructions", "floor", "ratio", "boot"))
for path, n, floor, name in rows:
    ratio = "%.2f" % (n / floor) if floor else "-"
    print("%-*s %12d %6d %6s  %s" % (width, path, n, floor, ratio, name))
for name in missing:
    print("%s: no benchmark lines (see %s/logs/%s.log)" % (name, a.build, name))
sys.exit(1 if missing else 0)
