#!/usr/bin/env python3
# The tree's conventions, checked: headers private to a subsystem are
# NAME_internal.h beside its code, every exported symbol is declared under
# include/, no include climbs out of its subsystem with "../", every
# in-kernel suite is run by some ctest entry, and every file opens with a
# comment saying what it owns. Breaks the tree still carries are listed in
# tools/check_tree_known.txt; a listed break that is gone is reported, to be
# taken off the list.
import os
import re
import sys

KERNEL_DIRS = ["arch", "init", "kernel", "mm", "fs", "block", "lib", "drivers", "net", "ipc",
               "security", "crypto"]
SOURCE_DIRS = KERNEL_DIRS + ["include", "tests", "tools"]
PUBLIC_HEADERS = ["include", "arch/powerpc/include"]


def walk(root, dirs, suffixes):
    for d in dirs:
        for base, subdirs, files in os.walk(os.path.join(root, d)):
            subdirs[:] = sorted(s for s in subdirs if not s.startswith("."))
            for f in sorted(files):
                if f.endswith(suffixes):
                    yield os.path.relpath(os.path.join(base, f), root)


def read(root, path):
    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
        return f.read()


def is_public(path):
    return any(path.startswith(p + "/") for p in PUBLIC_HEADERS)


def subsystem(path):
    # drivers/i2c, arch/powerpc, tests/kernel/mm, tests/user/fs: the
    # directories that group subsystems count one level deeper.
    parts = path.split("/")
    depth = {"drivers": 2, "arch": 2, "net": 2, "tests": 3}.get(parts[0], 1)
    return "/".join(parts[:min(depth, len(parts) - 1)])


def check_internal_names(root):
    for path in walk(root, KERNEL_DIRS, (".h",)):
        if not is_public(path) and not path.endswith("_internal.h"):
            yield "internal-name", path, "a subsystem's private header is named NAME_internal.h"


def check_exports(root):
    declared = "".join(read(root, h) for h in walk(root, PUBLIC_HEADERS, (".h",)))
    names = set(re.findall(r"\b\w+\b", declared))
    for path in walk(root, KERNEL_DIRS, (".cpp",)):
        for name in re.findall(r"\bEXPORT_KSYM(?:_GPL)?\((\w+)\)", read(root, path)):
            if name not in names:
                yield "export-declared", name, f"exported in {path} but declared under no include/"


def check_includes(root):
    for path in walk(root, SOURCE_DIRS, (".cpp", ".h", ".c", ".S")):
        for line, target in re.findall(r'^(\s*#\s*include\s*[<"]([^>"]*\.\./[^>"]*)[>"])',
                                       read(root, path), re.M):
            resolved = os.path.normpath(os.path.join(os.path.dirname(path), target))
            if subsystem(resolved) != subsystem(path) and not resolved.startswith(
                    subsystem(path) + "/"):
                yield "include-up", path, f"{line.strip()} leaves {subsystem(path)}"


def check_suites(root):
    run = set()
    for path in walk(root, ["tests"], (".cmake", ".txt")):
        for words in re.findall(r"xtest=([\w,]+)", read(root, path)):
            run.update(words.split(","))
        for words in re.findall(r"\bSUITES\s+\"?([\w, ]+)", read(root, path)):
            run.update(re.split(r"[ ,]+", words))
    # Suites that a program or another suite runs through /proc/xtest.
    quoted = set()
    for path in walk(root, ["tests"], (".c", ".cpp", ".py")):
        quoted.update(re.findall(r'"(\w+)(?:\\n)?"', read(root, path)))
    for path in walk(root, ["tests/kernel"], (".cpp",)):
        for name in re.findall(r"\bXTEST_SUITE(?:_BOOT)?\(\s*(\w+)", read(root, path)):
            if name not in run and name not in quoted:
                yield "suite-run", name, f"the suite in {path} is run by no ctest entry"


def check_opening_comments(root):
    for path in walk(root, SOURCE_DIRS, (".cpp", ".h", ".c", ".S", ".py")):
        lines = read(root, path).split("\n")
        if path.endswith(".py"):
            if lines and lines[0].startswith("#!"):
                lines = lines[1:]
            ok = bool(lines) and lines[0].startswith(("#", '"""'))
        else:
            ok = bool(lines) and lines[0].startswith(("//", "/*"))
        if not ok:
            yield "opening-comment", path, "the file does not open with a comment"


CHECKS = [check_internal_names, check_exports, check_includes, check_suites,
          check_opening_comments]


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), ".."))
    known = set()
    with open(os.path.join(root, "tools", "check_tree_known.txt")) as f:
        for line in f:
            line = line.split("#", 1)[0].split()
            if line:
                known.add((line[0], line[1]))
    found = set()
    failures = []
    for check in CHECKS:
        for rule, what, why in check(root):
            found.add((rule, what))
            if (rule, what) not in known:
                failures.append(f"{rule}: {what}: {why}")
    for rule, what in sorted(known - found):
        print(f"{rule}: {what}: no longer a break; take it off tools/check_tree_known.txt")
    for f in failures:
        print(f)
    print(f"check_tree: {len(failures)} problems, {len(known & found)} known breaks left")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
