#!/usr/bin/env python3
"""Turns the '->NAME value' markers of the compiled offsets file into a header."""
import re
import sys

src, dst = sys.argv[1], sys.argv[2]
lines = ["// Generated from arch/powerpc/kernel/asm-offsets.cpp; do not edit.",
         "#pragma once", ""]
for m in re.finditer(r'->(\w+) (-?\d+)', open(src).read()):
    lines.append("#define %s %s" % (m.group(1), m.group(2)))
open(dst, "w").write("\n".join(lines) + "\n")
