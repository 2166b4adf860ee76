#!/usr/bin/env python3
# A function that leaves by an inline-asm branch to another function
# (asm volatile("b NAME"), or the slab's SLAB_LEAF_TAKE, which holds
# such branches) hands that function its own caller's return
# address and stack: it is sound only while the compiler gives it no frame,
# and never inlines it into a caller, whose frame the branch would leave
# behind. Finds each such function in the sources, checks that it is
# declared __noinline, and checks its compiled code in the kernel image: no
# stack-pointer update, no save of the link register and no save of a
# nonvolatile register.
#   frameless_branch_test.py SOURCE_DIR KERNEL_ELF OBJDUMP [FUNCTION...]
# With FUNCTION names, checks those instead (for the test of the check).
import os
import re
import subprocess
import sys

src, elf, objdump = sys.argv[1:4]
names = sys.argv[4:]

if not names:
    for d in ("arch", "block", "crypto", "drivers", "fs", "init", "ipc", "kernel", "lib", "mm",
              "net", "security", "include"):
        for root, _, files in os.walk(os.path.join(src, d)):
            for f in files:
                if not f.endswith((".cpp", ".h")):
                    continue
                text = open(os.path.join(root, f), encoding="utf-8").read()
                for m in re.finditer(r'asm\s+volatile\s*\(\s*"b\s+\w+|\bSLAB_LEAF_TAKE\(', text):
                    line = text[text.rfind("\n", 0, m.start()) + 1:text.find("\n", m.start())]
                    if line.rstrip().endswith("\\") or line.lstrip().startswith("#define"):
                        continue  # a macro's text: its users are found by its name
                    fn = re.findall(r'^extern "C" ([^\n(]*?)\b(\w+)\(', text[:m.start()], re.M)
                    if not fn:
                        sys.exit(f"{f}: an asm branch outside an extern \"C\" function")
                    if "__noinline" not in fn[-1][0]:
                        sys.exit(f"{f}: {fn[-1][1]} leaves by an asm branch but is not __noinline")
                    names.append(fn[-1][1])
    names = sorted(set(names))
    if not names:
        sys.exit("no asm branches found: the search no longer matches the sources")

FRAME = re.compile(r"\b(stwu\s+1,|stw\s+0,\s*4\(1\)|stmw\s|addi\s+1,\s*1,|stw\s+(1[4-9]|2\d|3[01]),\s*-?\d+\(1\))")
bad = []
for n in names:
    out = subprocess.run([objdump, "-d", "--no-show-raw-insn", f"--disassemble-symbols={n}", elf],
                         capture_output=True, text=True, check=True).stdout
    body = [l for l in out.splitlines() if re.match(r"\s*[0-9a-f]+:\s", l)]
    if not body:
        bad.append(f"{n}: not in {elf}")
        continue
    frame = [l.strip() for l in body if FRAME.search(l)]
    if frame:
        bad.append(f"{n}: keeps a frame: {frame[0]}")
    print(f"{n}: {len(body)} instructions, {'frame' if frame else 'no frame'}")
if bad:
    sys.exit("\n".join(bad))
