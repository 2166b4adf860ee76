#!/usr/bin/env python3
"""Compiles a kernel C++ file with its non-volatile register saves made by
one store-multiple and their reloads by one load-multiple.

The kernel objects' compiler launcher (CMakeLists.txt), called as
"save_multiple.py COMPILER ARGS...". A compile (-c) becomes a compile to
assembly (-S, the dependency options as given), the rewrite below, and the
assembly of the result into the object -o names; any other call runs the
compiler as it is.

The compiler keeps r14-r31 at the top of the frame (rN at the frame size
less 4 x (32 - N)) with one stw each and reloads them with one lwz each.
Where a function saves rN up to r30 or r31 with no gap, its saves become
one stmw rN where the first save was, and each epilogue's reloads one lmw
rN where the last reload was; a function that never returns, with no
epilogue, has its saves made one. With r31 not saved the pair stores and
reloads r31 in its own slot too, which nothing else may use: the function
leaves r31 as it came, so the reload gives back what the store took. A
function is left as it is unless it has the plain shape: one frame made by
stwu with a constant, each save once, every epilogue reloading the whole
set, no register of the set named between the first save and its own save
or between its reload and the last, and no branch, branch target or
change of r1 inside either run; with r31 not saved, also no
use of r1 but as the base of a load or store at another slot, and the pop
of the frame. Inline assembly inside a run may name neither r1 nor a
register of the set, a bare number counting as a register there.

An epilogue's restores of the condition fields, one mtcrf each, become one
mtcrf of them all (merge_field_restores).

The assembler warns when some of a unit's numbered files have a checksum
and others none. The compiler's file table has two kinds without one: the
unit's own source named a second time by another directory's split (for
declarations), and "<stdin>" in a unit with a lambda turned into a function
pointer, which nothing names. The first takes the checksum of the file it
names; a file without a checksum that no line and no declaration or call
names takes the checksum of no contents (file_checksums: dropping it would
leave a gap in the numbers, and a copy of file 0 is not numbered).
"""
import os
import re
import subprocess
import sys

INSN = re.compile(r"^\t([a-z][a-z0-9.+-]*)(?:[ \t]+([^#]*?))?[ \t]*(?:#.*)?$")
MEM = re.compile(r"^(-?\d+)\(r1\)$")
BRANCH_TARGET = re.compile(r"^\.LBB[0-9_]+:")
FUNC_END = re.compile(r"^\.Lfunc_end\d+:")
REG = re.compile(r"\br(\d+)\b")
GPR = re.compile(r"\br(\d+)\b")
INSN_LINE = re.compile(r"^\t[a-z][^\n]*$", re.M)


def parse(line):
    m = INSN.match(line)
    if not m:
        return None
    ops = [o.strip() for o in m.group(2).split(",")] if m.group(2) else []
    return m.group(1), ops


def rewrite_function(lines):
    """The function's lines rewritten, or as they came."""
    insns = {}
    for i, l in enumerate(lines):
        p = parse(l)
        if p:
            insns[i] = p
    # Inline assembly's lines: instructions as the source wrote them, where
    # a bare number may name a register.
    asm_lines, in_asm = set(), False
    for i, l in enumerate(lines):
        if l.lstrip().startswith("#APP"):
            in_asm = True
        elif l.lstrip().startswith("#NO_APP"):
            in_asm = False
        elif in_asm:
            asm_lines.add(i)

    frames = [i for i, (mn, ops) in insns.items() if mn == "stwu" and ops[:1] == ["r1"]]
    if len(frames) != 1:
        return lines
    frame = frames[0]
    m = MEM.match(insns[frame][1][1]) if len(insns[frame][1]) == 2 else None
    if not m or int(m.group(1)) >= 0:
        return lines
    size = -int(m.group(1))

    def slot(r):
        return size - 4 * (32 - r)

    saves, loads = {}, []
    for i, (mn, ops) in sorted(insns.items()):
        if mn not in ("stw", "lwz") or len(ops) != 2:
            continue
        rm, mm = re.fullmatch(r"r(\d+)", ops[0]), MEM.match(ops[1])
        if not rm or not mm:
            continue
        r = int(rm.group(1))
        if 14 <= r <= 31 and int(mm.group(1)) == slot(r):
            if mn == "stw":
                if r in saves:
                    return lines
                saves[r] = i
            else:
                loads.append((i, r))
    if len(saves) < 2:
        return lines
    low = min(saves)
    regs = set(saves)
    if regs != set(range(low, 32)) and regs != set(range(low, 31)):
        return lines

    # r1 changes only by the frame's stwu and its pop.
    for i, (mn, ops) in insns.items():
        if i == frame or (mn == "addi" and ops == ["r1", "r1", str(size)]):
            continue
        if (ops[:1] == ["r1"] and not mn.startswith("st") and not mn.startswith("cmp")) or (
                re.search(r"ux?$", mn) and any(o == "r1" or o.endswith("(r1)") for o in ops[1:])):
            return lines

    def r1_use_ok(mn, ops, k):
        """r1 named as a value: the frame's pop, the stack's base found by
        masking, or the address of an object below the saves or in the
        caller's frame."""
        if mn == "addi" and ops == ["r1", "r1", str(size)]:
            return True
        if mn == "rlwinm" and k == 1 and len(ops) == 5 and ops[2] == "0" and ops[3] == "0":
            return True
        if mn == "addi" and k == 1 and len(ops) == 3 and re.fullmatch(r"-?\d+", ops[2]):
            off = int(ops[2])
            return off < slot(low) or off >= size
        return False

    if 31 not in regs:
        for i, (mn, ops) in insns.items():
            if i == frame:
                continue
            if i in asm_lines and any(o.endswith("(1)") for o in ops):
                return lines
            for k, op in enumerate(ops):
                mm = MEM.match(op)
                if mm:
                    if int(mm.group(1)) == slot(31):
                        return lines
                elif op == "r1" and not r1_use_ok(mn, ops, k):
                    return lines

    def names(i, r):
        ops = insns[i][1]
        found = {int(x) for x in REG.findall(",".join(ops))}
        if i in asm_lines:
            found |= {int(x) for o in ops for x in re.findall(r"\b(\d+)\b", o)}
        return r in found

    def clean(a, b):
        """No branch, branch target, label, directive of inline assembly or
        r1 change in (a, b)."""
        for j in range(a + 1, b):
            l = lines[j]
            if BRANCH_TARGET.match(l):
                return False
            if j in asm_lines and l.strip() and not l.lstrip().startswith("#") and (
                    j not in insns or names(j, 1)):
                return False
            if j in insns:
                mn, ops = insns[j]
                if mn.startswith("b") or ops[:1] == ["r1"] or (
                        re.search(r"u x?$|ux$|u$", mn) and any("(r1)" in o or o == "r1" for o in ops)):
                    return False
        return True

    first, last = min(saves.values()), max(saves.values())
    if not clean(first, last):
        return lines
    for r, i in saves.items():
        if any(j in insns and names(j, r) for j in range(first + 1, i)):
            return lines
    groups, cur = [], {}
    for i, r in loads:
        if r in cur:
            return lines
        cur[r] = i
        if len(cur) == len(regs):
            groups.append(cur)
            cur = {}
    if cur:
        return lines
    for g in groups:
        a, b = min(g.values()), max(g.values())
        if not clean(a, b):
            return lines
        for r, i in g.items():
            if any(j in insns and names(j, r) for j in range(i + 1, b)):
                return lines
    out = list(lines)
    drop = set(saves.values()) - {first}
    out[first] = "\tstmw r%d, %d(r1)\n" % (low, slot(low))
    for g in groups:
        b = max(g.values())
        drop |= set(g.values()) - {b}
        out[b] = "\tlmw r%d, %d(r1)\n" % (low, slot(low))
    return [l for k, l in enumerate(out) if k not in drop]


# What may stand between two condition-field restores that become one:
# loads and moves that touch no condition field.
QUIET = {"lwz", "lmw", "lbz", "lhz", "addi", "mtlr", "mr", "li", "lis"}


def merge_field_restores(lines):
    """Runs of mtcrf from one register (an epilogue's condition fields)
    become one mtcrf of all their fields where the last one was, when only
    loads and moves that write neither that register nor a condition
    field stand between them."""
    out = list(lines)
    run, mask, src = [], 0, None
    drop = set()

    def close():
        if len(run) > 1:
            drop.update(run[:-1])
            out[run[-1]] = "\tmtcrf %d, %s\n" % (mask, src)

    for i, l in enumerate(lines):
        p = parse(l)
        if not p:
            if l.strip() and not l.lstrip().startswith(("#", ".loc", ".Ltmp")):
                close()
                run, mask, src = [], 0, None
            continue
        mn, ops = p
        if mn == "mtcrf" and len(ops) == 2 and re.fullmatch(r"\d+", ops[0]):
            if src not in (None, ops[1]):
                close()
                run, mask = [], 0
            src = ops[1]
            run.append(i)
            mask |= int(ops[0])
            continue
        if run and mn in QUIET and ops[:1] != [src] and not (mn == "lmw" and
                int(src[1:]) >= int(ops[0][1:])):
            continue
        close()
        run, mask, src = [], 0, None
    close()
    return [l for k, l in enumerate(out) if k not in drop]


def rewrite(text):
    out, func = [], []
    for l in text.splitlines(keepends=True):
        func.append(l)
        if FUNC_END.match(l):
            out += merge_field_restores(rewrite_function(func))
            func = []
    return "".join(out + func)


FILE_DIRECTIVE = re.compile(r"^\t\.file\t(\d+) \"([^\"\n]*)\" \"([^\"\n]*)\"(?: md5 (0x[0-9a-f]+))?\n"
                            r"|^\t\.file\t(\d+) \"([^\"\n]*)\"\n", re.M)


EMPTY_MD5 = "0xd41d8cd98f00b204e9800998ecf8427e"


def file_checksums(text):
    """The assembly with each numbered file without a checksum, where others
    have one, given the checksum of the same file named another way, or
    given the checksum of no contents when no .loc and no declaration's or
    call's file attribute names it."""
    if " md5 " not in text:
        return text
    sums = {}
    for m in FILE_DIRECTIVE.finditer(text):
        if m.group(4):
            d, name = m.group(2), m.group(3)
            sums[os.path.normpath(os.path.join(d, name))] = m.group(4)
            sums.setdefault(os.path.normpath(name), m.group(4))

    # The attributes' values are in the information section (the
    # abbreviations name the attributes by codes of their own).
    info = re.search(r"^\t\.section\t\.debug_info,.*?(?=^\t\.section|\Z)", text, re.M | re.S)
    info = info.group(0) if info else ""

    def used(n):
        return re.search(r"^\t\.loc\t%s\s" % n, text, re.M) or re.search(
            r"^\t\.(?:byte|short|long)\t%s\s+# DW_AT_(?:decl|call)_file$" % n, info, re.M)

    def fix(m):
        if m.group(4):
            return m.group(0)
        if m.group(1):
            n, d, name = m.group(1), m.group(2), m.group(3)
            md5 = sums.get(os.path.normpath(os.path.join(d, name)))
            if md5:
                return '\t.file\t%s "%s" "%s" md5 %s\n' % (n, d, name, md5)
        else:
            n = m.group(5)
        if used(n):
            return m.group(0)
        return m.group(0)[:-1] + " md5 " + EMPTY_MD5 + "\n"

    return FILE_DIRECTIVE.sub(fix, text)


def for_assembler(text):
    """The assembler takes general registers as %rN in instructions (the
    compiler printed them as rN for the rewrite)."""
    return INSN_LINE.sub(lambda m: GPR.sub(r"%r\1", m.group(0)), text)


def main(argv):
    cmd = argv[1:]
    if "-c" not in cmd or "-o" not in cmd:
        return subprocess.call(cmd)
    o = cmd.index("-o")
    obj = cmd[o + 1]
    asm = obj + ".s"
    to_asm = list(cmd)
    to_asm[to_asm.index("-c")] = "-S"
    to_asm[o + 1] = asm
    rc = subprocess.call(to_asm + ["-mllvm", "--ppc-asm-full-reg-names"])
    if rc:
        return rc
    with open(asm) as f:
        text = f.read()
    with open(asm, "w") as f:
        f.write(for_assembler(file_checksums(rewrite(text))))
    keep = [a for a in cmd[1:] if a.startswith(("--target", "-mcpu", "-mbig-endian"))]
    rc = subprocess.call([cmd[0]] + keep + ["-c", "-x", "assembler", asm, "-o", obj])
    if rc == 0:
        os.unlink(asm)
    return rc


if __name__ == "__main__":
    sys.exit(main(sys.argv))
