#!/usr/bin/env python3
# The save-multiple rewrite (tools/save_multiple.py) on small functions in
# the compiler's assembly: the ones of the plain shape get one stmw and one
# lmw per epilogue, and each that breaks a condition is left as it came; an
# epilogue's condition-field restores become one.
import importlib.util
import os
import sys

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                       os.path.join(os.path.dirname(__file__), "..", ".."))
spec = importlib.util.spec_from_file_location("save_multiple",
                                              os.path.join(ROOT, "tools", "save_multiple.py"))
sm = importlib.util.module_from_spec(spec)
spec.loader.exec_module(sm)


def func(body, size=32):
    return ("f:\n\tmflr r0\n\tstw r0, 4(r1)\n\tstwu r1, -%d(r1)\n" % size + body +
            "\tlwz r0, %d(r1)\n\taddi r1, r1, %d\n\tmtlr r0\n\tblr\n.Lfunc_end0:\n" % (size + 4, size))


PLAIN = ("\tstw r29, 20(r1)\n\tstw r30, 24(r1)\n\tmr r30, r3\n\tbl g\n\tmr r3, r30\n"
         "\tlwz r30, 24(r1)\n\tlwz r29, 20(r1)\n")
WANT_PLAIN = ("\tstmw r29, 20(r1)\n\tmr r30, r3\n\tbl g\n\tmr r3, r30\n\tlmw r29, 20(r1)\n")

CASES = [
    # name, body, frame size, the body it must become (None: unchanged)
    ("r29-r30, r31 not saved", PLAIN, 32, WANT_PLAIN),
    ("r30-r31", "\tstw r30, 24(r1)\n\tstw r31, 28(r1)\n\tbl g\n\tlwz r31, 28(r1)\n"
     "\tlwz r30, 24(r1)\n", 32, "\tstmw r30, 24(r1)\n\tbl g\n\tlmw r30, 24(r1)\n"),
    ("a save between others' moves",
     "\tstw r28, 16(r1)\n\tmr r28, r3\n\tstw r29, 20(r1)\n\tstw r30, 24(r1)\n\tbl g\n"
     "\tlwz r28, 16(r1)\n\tlwz r29, 20(r1)\n\tlwz r30, 24(r1)\n", 32,
     "\tstmw r28, 16(r1)\n\tmr r28, r3\n\tbl g\n\tlmw r28, 16(r1)\n"),
    ("two epilogues",
     "\tstw r29, 20(r1)\n\tstw r30, 24(r1)\n\tbl g\n\tcmpwi r3, 0\n\tbeq .LBB0_2\n"
     "\tlwz r29, 20(r1)\n\tlwz r30, 24(r1)\n\tblr\n.LBB0_2:\n"
     "\tlwz r29, 20(r1)\n\tlwz r30, 24(r1)\n", 32,
     "\tstmw r29, 20(r1)\n\tbl g\n\tcmpwi r3, 0\n\tbeq .LBB0_2\n\tlmw r29, 20(r1)\n\tblr\n"
     ".LBB0_2:\n\tlmw r29, 20(r1)\n"),
    ("a gap in the set", "\tstw r28, 16(r1)\n\tstw r30, 24(r1)\n\tbl g\n\tlwz r28, 16(r1)\n"
     "\tlwz r30, 24(r1)\n", 32, None),
    ("r31's slot in use", PLAIN.replace("\tbl g\n", "\tstw r3, 28(r1)\n\tbl g\n"), 32, None),
    ("the save area's address taken", PLAIN.replace("\tbl g\n", "\taddi r3, r1, 24\n\tbl g\n"),
     32, None),
    ("a reloaded register named before the last reload",
     PLAIN.replace("\tlwz r30, 24(r1)\n\tlwz r29, 20(r1)\n",
                   "\tlwz r30, 24(r1)\n\tmr r4, r30\n\tlwz r29, 20(r1)\n"), 32, None),
    ("a register named before its own save",
     "\tstw r29, 20(r1)\n\tmr r30, r3\n\tstw r30, 24(r1)\n\tbl g\n\tlwz r30, 24(r1)\n"
     "\tlwz r29, 20(r1)\n", 32, None),
    ("a branch target inside the reloads",
     PLAIN.replace("\tlwz r29, 20(r1)\n", ".LBB0_3:\n\tlwz r29, 20(r1)\n"), 32, None),
    ("an epilogue without the whole set",
     PLAIN.replace("\tlwz r30, 24(r1)\n\tlwz r29, 20(r1)\n", "\tlwz r30, 24(r1)\n"), 32, None),
    ("inline assembly naming no saved register inside the saves",
     "\tstw r29, 20(r1)\n\t#APP\n\tmr\tr4, r2\n\t#NO_APP\n\tstw r30, 24(r1)\n\tbl g\n"
     "\tlwz r30, 24(r1)\n\tlwz r29, 20(r1)\n", 32,
     "\tstmw r29, 20(r1)\n\t#APP\n\tmr\tr4, r2\n\t#NO_APP\n\tbl g\n\tlmw r29, 20(r1)\n"),
    ("inline assembly naming a register saved after it",
     "\tstw r29, 20(r1)\n\t#APP\n\tmtspr 272, r30\n\t#NO_APP\n\tstw r30, 24(r1)\n\tbl g\n"
     "\tlwz r30, 24(r1)\n\tlwz r29, 20(r1)\n", 32, None),
    ("inline assembly naming it by number",
     "\tstw r29, 20(r1)\n\t#APP\n\txor 3,4,30\n\t#NO_APP\n\tstw r30, 24(r1)\n\tbl g\n"
     "\tlwz r30, 24(r1)\n\tlwz r29, 20(r1)\n", 32, None),
    ("r1 changed inside the function", PLAIN.replace("\tbl g\n", "\tstwux r1, r1, r0\n\tbl g\n"),
     32, None),
]

errors = []
# A function that never returns: no epilogue, its saves made one.
NORETURN = ("f:\n\tmflr r0\n\tstw r0, 4(r1)\n\tstwu r1, -32(r1)\n\tstw r29, 20(r1)\n"
            "\tstw r30, 24(r1)\n\tmr r30, r3\n\tbl g\n\tmr r3, r30\n\tbl h\n.Lfunc_end0:\n")
got = sm.rewrite(NORETURN)
want = NORETURN.replace("\tstw r29, 20(r1)\n\tstw r30, 24(r1)\n", "\tstmw r29, 20(r1)\n")
if got != want:
    errors.append("no epilogue:\n%s\nwanted:\n%s" % (got, want))
for name, body, size, want in CASES:
    text = func(body, size)
    got = sm.rewrite(text)
    expect = text if want is None else func(want, size)
    if got != expect:
        errors.append("%s:\n%s\nwanted:\n%s" % (name, got, expect))
# An epilogue's condition fields restored by one mtcrf where only loads stand
# between, and left as they are past a compare or a write of the source.
FIELDS = [
    ("\tmtcrf 32, r12\n\tlwz r25, 36(r1)\n\tmtcrf 16, r12\n\tlwz r24, 32(r1)\n\tmtcrf 8, r12\n",
     "\tlwz r25, 36(r1)\n\tlwz r24, 32(r1)\n\tmtcrf 56, r12\n"),
    ("\tmtcrf 32, r12\n\tcmpwi r3, 0\n\tmtcrf 16, r12\n", None),
    ("\tmtcrf 32, r12\n\tlwz r12, 8(r1)\n\tmtcrf 16, r12\n", None),
]
for body, want in FIELDS:
    text = "f:\n" + body + "\tblr\n.Lfunc_end0:\n"
    got = sm.rewrite(text)
    expect = text if want is None else "f:\n" + want + "\tblr\n.Lfunc_end0:\n"
    if got != expect:
        errors.append("condition fields:\n%s\nwanted:\n%s" % (got, expect))
# The assembler's register names, in instructions only.
conv = sm.for_assembler('\t.file\t"r8.cpp"\n\tstmw r29, 20(r1)\n\tbl r3_fn\n')
if conv != '\t.file\t"r8.cpp"\n\tstmw %r29, 20(%r1)\n\tbl r3_fn\n':
    errors.append("register names for the assembler: %r" % conv)
# A file without a checksum among files with one: the unit's own source
# named by another split takes its checksum; another takes the checksum of
# no contents when nothing names it, and is kept as it is when a line or a
# declaration does.
HEAD = '\t.file\t0 "/b" "k/a.cpp" md5 0x01\n\t.file\t1 "inc" "a.h" md5 0x02\n'
STDIN = '\t.file\t2 "<stdin>"\n'
DECL = '\t.section\t.debug_info,"",@progbits\n\t.byte\t2   # DW_AT_decl_file\n'
ABBREV = '\t.section\t.debug_abbrev,"",@progbits\n\t.byte\t2   # DW_AT_decl_file\n'
EMPTY = STDIN[:-1] + " md5 0xd41d8cd98f00b204e9800998ecf8427e\n"
FILES = [
    ("unnamed", HEAD + "\t.loc\t1 3 0\n" + STDIN + DECL.replace("2", "1"),
     HEAD + "\t.loc\t1 3 0\n" + EMPTY + DECL.replace("2", "1")),
    ("named by a line", HEAD + "\t.loc\t2 3 0\n" + STDIN, None),
    ("named by a declaration", HEAD + STDIN + DECL, None),
    ("an abbreviation's code of that number", HEAD + STDIN + ABBREV, HEAD + EMPTY + ABBREV),
    ("the source by another split", HEAD + '\t.file\t2 "k" "a.cpp"\n' + DECL,
     HEAD + '\t.file\t2 "k" "a.cpp" md5 0x01\n' + DECL),
    ("another file of that name", HEAD + '\t.file\t2 "j" "a.cpp"\n' + DECL, None),
    ("no checksums", '\t.file\t0 "/b" "a.cpp"\n' + STDIN, None),
]
for name, text, want in FILES:
    got = sm.file_checksums(text)
    if got != (text if want is None else want):
        errors.append("files, %s:\n%s" % (name, got))
for e in errors:
    print(e)
print("save_multiple: %d cases, %d errors" % (len(CASES) + len(FIELDS) + len(FILES) + 1,
                                             len(errors)))
sys.exit(1 if errors else 0)
