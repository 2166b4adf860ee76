#!/usr/bin/env python3
"""Checks the floor arguments beside the benchmarks.

A floor argument is a comment paragraph that opens with "Floor N" and runs
to an empty comment line or the end of the comment. Its items are the
parenthesised counts at its top level: "(12)", "(4 x 60)", "(2 x 150 = 300)", "(-5)", "(1412 / 8 = 176)" (a share, rounded down)
or "(19: the lock 8, the word 5, ...)", a count followed by its breakdown.
Parentheses that open with words are prose and count nothing. The check:
the items of every argument add up to its N, an argument prices nothing at
a measured or traced cost, and every floor a benchmark states as a number
has its argument in the same file.
"""
import argparse
import os
import re
import sys

FLOOR = re.compile(r"\bFloor ([0-9]+)\b")
COUNT = re.compile(r"^\s*(-?[0-9][0-9 x*/+()-]*?)\s*(?:=\s*([0-9]+))?\s*(?:[:;,]|$)")
BENCH = re.compile(r"xtest_bench\s*\((.*?)\)\s*;", re.S)
BANNED = re.compile(r"\b(measured|traced|as built)\b", re.I)


def comment_blocks(text):
    """Yields (first line number, [comment lines]) for each run of // lines."""
    block, start = [], 0
    for no, line in enumerate(text.splitlines(), 1):
        m = re.match(r"^\s*//\s?(.*)$", line)
        if m:
            if not block:
                start = no
            block.append(m.group(1))
        elif block:
            yield start, block
            block = []
    if block:
        yield start, block


def paragraphs(lines):
    """Splits a comment block into floor paragraphs: (offset, text)."""
    out, cur, at = [], None, 0
    for i, line in enumerate(lines):
        if not line.strip():
            if cur is not None:
                out.append((at, " ".join(cur)))
            cur = None
            continue
        if FLOOR.match(line.strip()):
            if cur is not None:
                out.append((at, " ".join(cur)))
            cur, at = [line.strip()], i
        elif cur is not None:
            cur.append(line.strip())
    if cur is not None:
        out.append((at, " ".join(cur)))
    return out


def groups(text):
    """The contents of the top-level parenthesised groups of text."""
    depth, start, out = 0, 0, []
    for i, c in enumerate(text):
        if c == "(":
            if depth == 0:
                start = i + 1
            depth += 1
        elif c == ")" and depth:
            depth -= 1
            if depth == 0:
                out.append(text[start:i])
    return out


def value(expr):
    if not re.fullmatch(r"[0-9 x*/+()-]+", expr):
        return None
    try:
        return eval(expr.replace("x", "*").replace("/", "//"), {"__builtins__": {}})
    except Exception:
        return None


def check_paragraph(text):
    """Returns (floor, [errors])."""
    m = FLOOR.match(text)
    floor = int(m.group(1))
    errors = []
    bad = BANNED.search(text)
    if bad:
        errors.append('prices a step by what was "%s"' % bad.group(1))
    total = 0
    for g in groups(text[m.end():]):
        c = COUNT.match(g)
        if not c:
            continue
        v = value(c.group(1))
        if v is None:
            errors.append("cannot read the count (%s)" % g[:40])
            continue
        if c.group(2) is not None and v != int(c.group(2)):
            errors.append("(%s) does not come to %s" % (c.group(1), c.group(2)))
        total += v
    if total != floor:
        errors.append("items add up to %d, not %d" % (total, floor))
    return floor, errors


def stated_floors(text):
    """The floors the file's benchmark calls state as numbers."""
    out = set()
    for m in BENCH.finditer(text):
        last = m.group(1).rsplit(",", 1)[-1].strip()
        if re.fullmatch(r"[0-9]+", last):
            out.add(int(last))
    return out


def check_file(path, name):
    text = open(path, encoding="utf-8").read()
    errors, argued = [], set()
    for start, block in comment_blocks(text):
        for at, para in paragraphs(block):
            floor, errs = check_paragraph(para)
            argued.add(floor)
            errors += ["%s:%d: floor %d: %s" % (name, start + at, floor, e) for e in errs]
    for floor in sorted(stated_floors(text) - argued):
        errors.append("%s: floor %d has no argument beside it" % (name, floor))
    return errors


# The checker's own cases: a paragraph and the number of errors it has.
SELF_TEST = [
    ("Floor 10: a (4), b (2 x 3 = 6).", 0),
    ("Floor 10: a (4: x 1, y 3), b (6), prose (about 9).", 0),
    ("Floor 12: a (14), b less (-2).", 0),
    ("Floor 10: a (4), b (5).", 1),
    ("Floor 10: a (4), b (2 x 3 = 7).", 1),
    ("Floor 10: a (4), b (6, as measured).", 1),
]


def self_test():
    bad = []
    for text, want in SELF_TEST:
        got = check_paragraph(text)[1]
        if len(got) != want:
            bad.append("self-test: %r: %s" % (text, got or "no errors"))
    return bad


def main():
    p = argparse.ArgumentParser()
    p.add_argument("root", help="the tree's top")
    a = p.parse_args()
    errors, files = self_test(), 0
    for top in ("tests/kernel", "tests/user"):
        for dirpath, _, names in os.walk(os.path.join(a.root, top)):
            for name in sorted(names):
                if not name.endswith((".c", ".cpp", ".h")):
                    continue
                path = os.path.join(dirpath, name)
                if "xtest_bench" not in open(path, encoding="utf-8").read():
                    continue
                if path.endswith(("framework/xtest.cpp", "lib/xtest.h", "lib/xtest.c")):
                    continue
                files += 1
                errors += check_file(path, os.path.relpath(path, a.root))
    for e in errors:
        print(e)
    print("check_floors: %d files, %d errors" % (files, len(errors)))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
