#!/usr/bin/env python3
# A function that leaves by an inline-asm branch to another function
# (asm volatile("b NAME"), or the slab's SLAB_LEAF_TAKE or an always-inline
# helper such as kmalloc_other_branch, which hold such branches) hands that
# function its own caller's return address and stack: it is sound only
# while the compiler gives it no frame, and never inlines it into a caller,
# whose frame the branch would leave behind. Finds each such function in the sources, checks that it is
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

# The start of the function a position lies in: the last line before it
# that begins a declaration at the left margin.
DECL = re.compile(r'^(?:extern "C" |static |\[\[)[^\n]*', re.M)
BRANCH = r'asm\s+volatile\s*\(\s*"b\s+[\w"]'
MACRO = re.compile(r"#define\s+(\w+)\(")


def enclosing(text, pos):
    found = DECL.findall(text[:pos])
    return found[-1] if found else ""


if not names:
    texts = []
    for d in ("arch", "block", "crypto", "drivers", "fs", "init", "ipc", "kernel", "lib", "mm",
              "net", "security", "include"):
        for root, _, files in os.walk(os.path.join(src, d)):
            texts += [(f, open(os.path.join(root, f), encoding="utf-8").read())
                      for f in files if f.endswith((".cpp", ".h"))]
    def line_of(text, pos):
        return text[text.rfind("\n", 0, pos) + 1:text.find("\n", pos)]

    def in_macro(line):
        return line.rstrip().endswith("\\") or line.lstrip().startswith("#define")

    # An always-inline helper or a macro that branches is found by its
    # users: each call of it is a branch of its caller, and an always-inline
    # caller or a macro using it is a helper in its turn.
    helpers = set()
    for f, text in texts:
        for m in re.finditer(BRANCH, text):
            if in_macro(line_of(text, m.start())):
                defs = MACRO.findall(text[:m.start()])
                if defs:
                    helpers.add(defs[-1])
                continue
            decl = enclosing(text, m.start())
            if "__always_inline" in decl:
                helpers.add(re.findall(r"\b(\w+)\(", decl)[0])
    while helpers:
        pat = re.compile("|".join(r"\b%s\(" % h for h in sorted(helpers)))
        found = set()
        for f, text in texts:
            for m in pat.finditer(text):
                if in_macro(line_of(text, m.start())):
                    # A macro built on a helper macro is a helper in its
                    # turn; a helper's own #define is no use of it.
                    if not re.search(r"#define\s+$", text[:m.start()]):
                        defs = MACRO.findall(text[:m.start()])
                        if defs and defs[-1] not in helpers:
                            found.add(defs[-1])
                    continue
                decl = enclosing(text, m.end())
                names_in = re.findall(r"\b(\w+)\(", decl)
                if "__always_inline" in decl and names_in and names_in[0] not in helpers:
                    found.add(names_in[0])
        if not found:
            break
        helpers |= found
    uses = re.compile(BRANCH + r"|\bSLAB_LEAF_TAKE\(" + "".join(r"|\b%s\(" % h for h in sorted(helpers)))
    for f, text in texts:
        for m in uses.finditer(text):
            line = text[text.rfind("\n", 0, m.start()) + 1:text.find("\n", m.start())]
            if line.rstrip().endswith("\\") or line.lstrip().startswith("#define"):
                continue  # a macro's text: its users are found by its name
            if "__always_inline" in enclosing(text, m.end()):
                continue  # a helper's text or definition: its users are found by its name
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
