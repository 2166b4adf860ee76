#!/usr/bin/env python3
# The tree's conventions, checked: headers private to a subsystem are
# NAME_internal.h beside its code, every exported symbol is declared under
# include/, no include climbs out of its subsystem with "../", every
# in-kernel suite is run by some ctest entry, and every file opens with a
# comment saying what it owns; and, given the build directory, that a
# function declared under include/ is exported or called from outside the
# subsystem that defines it (else its declaration belongs in that
# subsystem's NAME_internal.h). Breaks the tree still carries are listed in
# tools/check_tree_known.txt; a listed break that is gone is reported, to be
# taken off the list.
import os
import re
import subprocess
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


def use_subsystem(path):
    # fs/ext3 and the VFS in fs/ are apart here; tests count with the
    # subsystem they test.
    parts = path.split("/")
    if parts[0] == "tests":
        parts = parts[2:]
    depth = {"drivers": 2, "arch": 2, "net": 2, "fs": 2}.get(parts[0], 1)
    return "/".join(parts[:min(depth, len(parts) - 1)])


def object_symbols(root, build, nm):
    # (defined, referenced, marked): symbol -> source of its definition,
    # symbol -> sources of the objects that reference it, and the symbols
    # with an export mark. Objects whose source is
    # gone (left by an earlier build) do not count.
    defined, referenced, marked = {}, {}, set()
    for target in ("xumel_core.dir", "xumel_tests.dir"):
        base = os.path.join(build, "CMakeFiles", target)
        paths = []
        for b, _, files in os.walk(base):
            paths += [os.path.join(b, f) for f in files if f.endswith(".obj") and
                      os.path.exists(os.path.join(root, os.path.relpath(os.path.join(b, f[:-4]), base)))]
        out = subprocess.run([nm, "--print-file-name"] + sorted(paths), capture_output=True,
                             text=True).stdout
        for line in out.splitlines():
            obj, _, rest = line.partition(": ")
            src = os.path.relpath(obj, base)[:-len(".obj")]
            w = rest.split()
            # An export mark leaves a __ksymtab_NAME record, also when a
            # macro pastes the name together.
            m = re.search(r"__ksymtab_(\w+)$", w[-1]) if w else None
            if m and target == "xumel_core.dir":
                marked.add(m.group(1))
            if len(w) == 3 and w[1] in "TD" and target == "xumel_core.dir":
                defined.setdefault(w[2], src)
            elif len(w) == 2 and w[0] == "U":
                referenced.setdefault(w[1], set()).add(src)
    return defined, referenced, marked


def check_public_use(root, build):
    if not build:
        return
    nm = os.environ.get("NM", "llvm-nm")
    defined, referenced, exported = object_symbols(root, build, nm)
    for path in walk(root, KERNEL_DIRS, (".cpp",)):
        exported.update(re.findall(r"\bEXPORT_KSYM(?:_GPL)?\((\w+)\)", read(root, path)))
    declared = {}
    for h in walk(root, PUBLIC_HEADERS, (".h",)):
        for name in re.findall(r"\b(\w+)\s*\(", read(root, h)):
            declared.setdefault(name, h)
    for name, src in sorted(defined.items()):
        if name not in declared or name in exported:
            continue
        home = use_subsystem(src)
        if all(r.startswith("tests/") or use_subsystem(r) == home
               for r in referenced.get(name, ())):
            yield ("public-use", name, f"declared in {declared[name]} but called only inside "
                   f"{home}: exported, or declared in its NAME_internal.h")


CHECKS = [check_internal_names, check_exports, check_includes, check_suites,
          check_opening_comments, check_public_use]


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), ".."))
    build = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else None
    known = set()
    with open(os.path.join(root, "tools", "check_tree_known.txt")) as f:
        for line in f:
            line = line.split("#", 1)[0].split()
            if line:
                known.add((line[0], line[1]))
    found = set()
    failures = []
    for check in CHECKS:
        for rule, what, why in (check(root, build) if check is check_public_use else check(root)):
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
