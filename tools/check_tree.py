#!/usr/bin/env python3
# The tree's conventions, checked: headers private to a subsystem are
# NAME_internal.h beside its code, every exported symbol is declared under
# include/, no include climbs out of its subsystem with "../", every
# in-kernel suite is run by some ctest entry, and every file opens with a
# comment saying what it owns; and, given the build directory, that a
# function declared under include/ is exported or called from outside the
# subsystem that defines it (else its declaration belongs in that
# subsystem's NAME_internal.h); and that a function that takes a lock and
# lets go of it on several paths holds it by a guard. Breaks the tree still
# carries are listed in tools/check_tree_known.txt; a listed break that is
# gone is reported, to be taken off the list.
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


# Lock guards. A function that takes a lock and, read in source order, lets
# go of it more often than it took it has several exits holding it: it holds
# the lock by a guard instead. The calls that take and let go are the
# functions whose attributes say so and the macros that call them; the lock
# a call names is its attribute's expression with the call's arguments put
# in. Functions that are NO_THREAD_SAFETY_ANALYSIS say why themselves, and so
# does one whose comment ends, on the line above its head, with
# "// No guard: REASON" (a lock handed to a callee that lets go of it on some
# paths only, a lock chosen at run time); the tests are not read.
NO_GUARD = re.compile(r"^\s*// No guard: \S")

LOCK_ATTR = re.compile(r"\b(ACQUIRE|ACQUIRE_SHARED|TRY_ACQUIRE|TRY_ACQUIRE_SHARED|RELEASE|"
                       r"RELEASE_SHARED|RELEASE_GENERIC)\s*\(")
# Words before a function's parameters or after them that are not its name.
QUALIFIER = re.compile(r"(?:[A-Z_][A-Z0-9_]*|__attribute__|const|noexcept|override|final|"
                       r"volatile|requires|alignas|decltype|template|operator)$")
TOKEN = re.compile(r"//[^\n]*|/\*.*?\*/|\"(?:\\.|[^\"\\\n])*\"|'(?:\\.|[^'\\\n])*'|"
                   r"^[ \t]*#(?:[^\n]*\\\n)*[^\n]*", re.S | re.M)


def strip_code(text):
    # Comments, string and character literals blanked (newlines kept);
    # preprocessor lines are returned apart, joined over their continuations.
    defines = []

    def blank(m):
        t = m.group(0)
        if t.startswith("#") or t.lstrip().startswith("#"):
            defines.append(re.sub(r"//[^\n]*|/\*.*?\*/", " ", t.replace("\\\n", " "), flags=re.S))
            return "\n" * t.count("\n")
        if t[0] in "\"'":
            return t[0] + " " * (len(t) - 2) + t[0]
        return re.sub(r"[^\n]", " ", t)

    return TOKEN.sub(blank, text), defines


def match_paren(s, i):
    # s[i] is "(": the index of its ")".
    depth = 0
    for j in range(i, len(s)):
        if s[j] == "(":
            depth += 1
        elif s[j] == ")":
            depth -= 1
            if depth == 0:
                return j
    return len(s)


def split_args(s):
    # The comma-separated arguments of a call, outside nested brackets.
    args, depth, cur = [], 0, ""
    for c in s:
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        if c == "," and depth == 0:
            args.append(cur.strip())
            cur = ""
        else:
            cur += c
    if cur.strip():
        args.append(cur.strip())
    return args


def param_names(params):
    # The names of a declaration's parameters ("" for one without a name).
    names = []
    for p in split_args(params):
        p = p.split("=")[0].strip()
        m = re.search(r"(\w+)\s*(?:\[[^\]]*\])?$", p)
        if m and m.group(1) not in ("void", "int", "long", "char", "unsigned", "bool"):
            names.append(m.group(1))
        elif p and p != "void":
            names.append("")
    return names


def normalize(expr):
    # One spelling of a lock: "&x->l", "(&x->l)" and "(*&x)->l" are "x->l",
    # "(&r->perm)->lock" is "r->perm.lock".
    e = re.sub(r"\s+", "", expr)
    while True:
        old = e
        e = re.sub(r"\(\*&([\w.>\-]+)\)", r"\1", e)
        e = re.sub(r"\(&([\w.>\-]+)\)->", r"\1.", e)
        e = re.sub(r"(?<![\w)\]])\((&?[\w.>\-]+)\)", r"\1", e)
        e = re.sub(r"^&", "", e)
        e = e.replace("*&", "").replace("&*", "")
        if e == old:
            return e


def substitute(expr, names, args):
    # An attribute's expression with the parameters replaced by the call's
    # arguments.
    for name, arg in zip(names, args):
        if name:
            expr = re.sub(r"(?<![\w.>])" + name + r"\b", "(" + arg + ")", expr)
    return expr


def header_before(s, end):
    # The declaration or definition head that ends at end: back to the
    # last ";", "{" or "}" outside parentheses.
    depth = 0
    i = end - 1
    while i >= 0:
        c = s[i]
        if c == ")":
            depth += 1
        elif c == "(":
            depth -= 1
        elif c in ";{}" and depth <= 0:
            break
        i -= 1
    return i + 1


def function_head(head):
    # (name, parameters, text after the parameters) of a function head, or
    # None: the first parenthesis after a name that is not an attribute.
    i = 0
    while True:
        m = re.compile(r"(\w+)\s*\(").search(head, i)
        if not m:
            return None
        close = match_paren(head, m.end() - 1)
        word = m.group(1)
        if QUALIFIER.match(word):
            i = close + 1
            continue
        return word, head[m.end():close], head[close + 1:]


def lock_functions(root, paths):
    # name -> (kind, parameter names, expression) for every function and
    # macro whose attributes take or let go of a lock.
    found = {}
    defines = []
    for path in paths:
        code, defs = strip_code(read(root, path))
        defines += defs
        for m in LOCK_ATTR.finditer(code):
            close = match_paren(code, m.end() - 1)
            expr = code[m.end():close].strip()
            kind = "release" if m.group(1).startswith("RELEASE") else "acquire"
            if m.group(1).startswith("TRY"):
                expr = ",".join(split_args(expr)[1:])
            if not expr:
                continue
            start = header_before(code, m.start())
            head = function_head(code[start:m.start()])
            if not head:
                continue
            name, params, _ = head
            found.setdefault(name, (kind, param_names(params), split_args(expr)[0]))
    # Macros that call one: "#define spin_unlock(l) __spin_unlock(l)".
    for _ in range(3):
        for d in defines:
            m = re.match(r"\s*#\s*define\s+(\w+)\(([^)]*)\)(.*)", d, re.S)
            if not m or m.group(1) in found:
                continue
            for c in re.finditer(r"\b(\w+)\s*\(", m.group(3)):
                if c.group(1) in found:
                    kind, names, expr = found[c.group(1)]
                    body = m.group(3)
                    args = split_args(body[c.end():match_paren(body, c.end() - 1)])
                    found[m.group(1)] = (kind, param_names(m.group(2)),
                                         substitute(expr, names, args))
                    break
    return found


def function_bodies(code):
    # (name, head, body start, body end) of every function defined in code.
    out = []
    stack = []  # kinds of the open braces: "scope", "function", "other"
    i, n = 0, len(code)
    while i < n:
        c = code[i]
        if c == "{":
            if stack and stack[-1] != "scope":
                stack.append("other")
            else:
                head = code[header_before(code, i):i]
                flat = re.sub(r"\s+", " ", head).strip()
                fh = function_head(flat)
                if re.search(r"\bextern\s*\"\s*\"\s*$|\bnamespace\b[^()]*$", flat) or \
                        re.search(r"\b(struct|class)\b[^()=]*$", flat):
                    stack.append("scope")
                elif fh and "=" not in re.sub(r"\([^()]*\)", "", flat.split("(")[0]) and \
                        re.fullmatch(r"(\s*(\w+\s*(\([^{}]*?\))?|->[^{}]*|:[^{}]*))*\s*",
                                     fh[2]) and fh[0] not in ("if", "for", "while", "switch"):
                    stack.append("function")
                    end = i
                    depth = 0
                    for j in range(i, n):
                        if code[j] == "{":
                            depth += 1
                        elif code[j] == "}":
                            depth -= 1
                            if depth == 0:
                                end = j
                                break
                    out.append((fh[0], flat, i, end))
                    stack.pop()
                    i = end + 1
                    continue
                else:
                    stack.append("other")
        elif c == "}":
            if stack:
                stack.pop()
        i += 1
    return out


def check_lock_guards(root):
    paths = list(walk(root, KERNEL_DIRS + ["include"], (".cpp", ".h")))
    locks = lock_functions(root, paths)
    call = re.compile(r"(?<![\w.>:])(\w+)\s*\(")
    for path in paths:
        raw = read(root, path)
        code, _ = strip_code(raw)
        lines = raw.split("\n")
        for name, head, start, end in function_bodies(code):
            if "NO_THREAD_SAFETY_ANALYSIS" in head:
                continue
            first = header_before(code, start)
            first += len(code[first:start]) - len(code[first:start].lstrip())
            above = code.count("\n", 0, first) - 1
            if above >= 0 and NO_GUARD.match(lines[above]):
                continue

            body = code[start:end]
            held, taken, several = {}, set(), set()
            for m in call.finditer(body):
                if m.group(1) not in locks:
                    continue
                kind, names, expr = locks[m.group(1)]
                args = split_args(body[m.end():match_paren(body, m.end() - 1)])
                key = normalize(substitute(expr, names, args))
                if kind == "acquire":
                    taken.add(key)
                    held[key] = held.get(key, 0) + 1
                elif key in taken:
                    if held[key] <= 0:
                        several.add(key)
                    held[key] -= 1
            for key in sorted(several):
                yield ("lock-guard", f"{path}:{name}",
                       f"takes {key} and lets go of it at several places: hold it by a guard")


CHECKS = [check_internal_names, check_exports, check_includes, check_suites,
          check_opening_comments, check_public_use, check_lock_guards]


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
