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
#
# The branch ends the leaf's way as the compiler sees it, so a caller that
# sees the leaf's body (one in the same file) may take what the other ways
# imply: that the leaf never returns, when every way branches, or that it
# returns the one value its other ways return. Each call of a leaf in the
# image is checked for both: the call is not followed by a trap or by the
# end of its function, and where the source uses a leaf's value, r3 is read
# after the call before it is written.
#   frameless_branch_test.py SOURCE_DIR KERNEL_ELF OBJDUMP [FUNCTION...]
#   frameless_branch_test.py SOURCE_DIR ELF OBJDUMP --tree DIR
# With FUNCTION names, checks those frames only (for the test of the
# check); with --tree, the leaves of the sources under DIR, which ELF is
# built from.
import os
import re
import subprocess
import sys

src, elf, objdump = sys.argv[1:4]
names = sys.argv[4:]
tree = None
if names[:1] == ["--tree"]:
    tree, names = names[1], []

# The start of the function a position lies in: the last line before it
# that begins a declaration at the left margin.
DECL = re.compile(r'^(?:extern "C" |static |\[\[)[^\n]*', re.M)
BRANCH = r'asm\s+volatile\s*\(\s*"b\s+[\w"]'
MACRO = re.compile(r"#define\s+(\w+)\(")


def enclosing(text, pos):
    found = DECL.findall(text[:pos])
    return found[-1] if found else ""


returns = {}  # leaf -> whether it returns a value
if not names:
    texts = []
    dirs = [os.path.join(src, d) for d in ("arch", "block", "crypto", "drivers", "fs", "init", "ipc",
                                           "kernel", "lib", "mm", "net", "security", "include")]
    for d in dirs + ([tree] if tree else []):
        for root, _, files in os.walk(d):
            texts += [(os.path.join(root, f), open(os.path.join(root, f), encoding="utf-8").read())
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
        if tree and not f.startswith(tree):
            continue
        for m in uses.finditer(text):
            line = text[text.rfind("\n", 0, m.start()) + 1:text.find("\n", m.start())]
            if line.rstrip().endswith("\\") or line.lstrip().startswith("#define"):
                continue  # a macro's text: its users are found by its name
            if "__always_inline" in enclosing(text, m.end()):
                continue  # a helper's text or definition: its users are found by its name
            # The declaration's words before the name, attributes among them.
            fn = re.findall(r'^extern "C" ((?:[^\n(]|__attribute__\(\([^)\n]*\)\))*?)\b(?!__attribute__\b)(\w+)\(',
                            text[:m.start()], re.M)
            if not fn:
                sys.exit(f"{f}: an asm branch outside an extern \"C\" function")
            if "__noinline" not in fn[-1][0]:
                sys.exit(f"{f}: {fn[-1][1]} leaves by an asm branch but is not __noinline")
            names.append(fn[-1][1])
            returns[fn[-1][1]] = not re.match(r"(.*\s)?void\s*$", fn[-1][0].replace("__noinline", ""))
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

# A call's instructions after it: does the first one that names r3 read it?
STORE = re.compile(r"(st\w*|cmp\w*|mt\w+|tw\w*)$")


def reads_r3(insns):
    for mn, ops in insns:
        if mn.startswith("b"):
            return True  # a return, a call taking it, or a way not followed: taken as read
        regs = [o.strip() for o in ops.split(",")] if ops else []
        if not any(o == "3" or o.endswith("(3)") for o in regs):
            continue
        if STORE.match(mn) or regs[0] != "3" or any(o == "3" or o.endswith("(3)") for o in regs[1:]):
            return True
        return False
    return True


def source_line(path, n):
    parts = path.split("/")
    for i in range(len(parts)):
        cand = path if i == 0 and os.path.isabs(path) else os.path.join(src, *parts[i:])
        if os.path.isfile(cand):
            with open(cand, encoding="utf-8") as fh:
                lines = fh.read().split("\n")
            return lines[n - 1] if 0 < n <= len(lines) else ""
    return ""


if not sys.argv[4:] or tree:
    dis = subprocess.run([objdump, "-d", "-l", "--no-show-raw-insn", elf],
                         capture_output=True, text=True, check=True).stdout.splitlines()
    INSN = re.compile(r"\s*[0-9a-f]+:\s+(\S+)\s*(.*)$")
    CALL = re.compile(r"bl 0x[0-9a-f]+ <(\w+)>$")
    sym, where = "", ("", 0)
    for i, line in enumerate(dis):
        if re.match(r"[0-9a-f]+ <", line):
            sym = line.split("<")[1].rstrip(">:")
            continue
        m = re.match(r"; (\S+):(\d+)", line)
        if m:
            where = (m.group(1), int(m.group(2)))
            continue
        m = INSN.match(line)
        if not m:
            continue
        c = CALL.match(m.group(1) + " " + m.group(2))
        if not c or c.group(1) not in names:
            continue
        leaf = c.group(1)
        after = []
        for nxt in dis[i + 1:i + 40]:
            if re.match(r"[0-9a-f]+ <", nxt) or not nxt.strip():
                break
            n = INSN.match(nxt)
            if n:
                after.append((n.group(1), n.group(2)))
        at = f"{sym} ({where[0].split('build/')[-1]}:{where[1]})"
        if not after or after[0][0] == "trap" or (after[0][0] == "twui" and after[0][1] == "0, 0"):
            bad.append(f"{leaf}: its call in {at} is taken as never returning: "
                       f"a caller that sees the leaf's body calls it")
            continue
        if returns.get(leaf):
            text = source_line(*where)
            k = re.search(r"\b%s\(" % leaf, text)
            used = k and text[:k.start()].strip() not in ("", "(void)")
            if used and not reads_r3(after[:12]):
                bad.append(f"{leaf}: its value in {at} is not read after the call: "
                           f"a caller that sees the leaf's body took it as known")
if bad:
    sys.exit("\n".join(bad))
