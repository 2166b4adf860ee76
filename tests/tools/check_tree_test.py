#!/usr/bin/env python3
# The tree check against small trees that each hold one break of a rule (or
# its allowed neighbour): the check must name the break and fail, or pass.
# The build's objects are empty files; a stand-in nm lists their symbols.
import json
import os
import subprocess
import sys
import tempfile

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                       os.path.join(os.path.dirname(__file__), "..", ".."))
CHECK = os.path.join(ROOT, "tools", "check_tree.py")

FAKE_NM = """#!/usr/bin/env python3
# nm --print-file-name over the test's objects, from SYMS.
import json, os, sys
syms = json.load(open(os.environ["FAKE_NM_SYMS"]))
for obj in sys.argv[2:]:
    for line in syms.get(obj.split("CMakeFiles/", 1)[1], []):
        kind, name = line.split()
        print(f"{obj}: " + (f"00000000 {kind} {name}" if kind != "U" else f"         U {name}"))
"""

HEADER = "// A.\n#pragma once\nvoid a_only(void);\n"
BASE = {
    "include/xumel/a.h": HEADER,
    "kernel/a.cpp": "// A.\nextern \"C\" void a_only(void) {}\n",
    "kernel/b.cpp": "// B.\nvoid b(void) { a_only(); }\n",
    "mm/c.cpp": "// C.\nvoid c(void) { a_only(); }\n",
    "tests/kernel/kernel/a_test.cpp": "// A test.\nXTEST_SUITE(a_suite)\n",
    "tests/kernel/tests.cmake": "# Entries.\nadd_test(x xtest=a_suite)\n",
}
# The objects of the build and their symbols.
CORE = "xumel_core.dir/"
DEFINED = {CORE + "kernel/a.cpp.obj": ["T a_only"]}
CALLED_INSIDE = {CORE + "kernel/b.cpp.obj": ["U a_only"]}
CALLED_OUTSIDE = {CORE + "mm/c.cpp.obj": ["U a_only"]}
CALLED_BY_TEST = {"xumel_tests.dir/tests/kernel/kernel/a_test.cpp.obj": ["U a_only"]}
MARKED = {CORE + "kernel/a.cpp.obj": ["T a_only", "D __ksymtab_a_only"]}
# What passes the rule on calls, for the cases of the other rules.
OK = {**DEFINED, **CALLED_OUTSIDE}

# Lock calls for the guard rule: a lock pair, a macro over the release, and a
# record look-up that answers 0 with the record's lock taken.
LOCKS = """// Locks.
#pragma once
struct CAPABILITY("spinlock") spinlock_t {};
void spin_lock(spinlock_t *l) ACQUIRE(l);
void spin_unlock(spinlock_t *l) RELEASE(l);
#define spin_unlock_irqrestore(l, flags) spin_unlock(l)
struct rec { spinlock_t lock; };
int rec_lock(int id, rec **out) TRY_ACQUIRE(0, (*out)->lock);
void rec_unlock(rec *r) RELEASE(r->lock);
"""
TWO_EXITS = """// L.
void early(spinlock_t *l, int x) {
    spin_lock(l);
    if (x) {
        spin_unlock(l);
        return;
    }
    spin_unlock(l);
}
"""
RECORD_TWO_EXITS = """// L.
extern "C" int look(int id) {
    rec *r;
    if (rec_lock(id, &r))
        return -1;
    if (id == 2) {
        rec_unlock(r);
        return 2;
    }
    spin_unlock_irqrestore(&r->lock, 0);
    return 0;
}
"""
# One exit each: pairs in turn, a loop that lets go around its work, a
# release of the caller's lock, a guard, an exempt function, and unlocks
# in a comment and a string.
ONE_EXIT = """// L.
void pairs(spinlock_t *l) {
    spin_lock(l);
    spin_unlock(l);
    spin_lock(l);
    spin_unlock(l);
}
void loop(spinlock_t *l, int n) {
    spin_lock(l);
    while (n--) {
        spin_unlock(l);
        spin_lock(l);
    }
    spin_unlock(l);
}
void handed(spinlock_t *l, int x) RELEASE(l) {
    if (x) {
        spin_unlock(l);
        return;
    }
    spin_unlock(l);
}
void guarded(spinlock_t *l, int x) {
    spin_guard g(l);
    if (x) {
        g.unlock();
        return;
    }
}
void exempt(spinlock_t *l, int x) NO_THREAD_SAFETY_ANALYSIS {
    spin_lock(l);
    if (x) {
        spin_unlock(l);
        return;
    }
    spin_unlock(l);
}
void text(spinlock_t *l) {
    spin_lock(l); // spin_unlock(l);
    const char *s = "spin_unlock(l);";
    spin_unlock(l);
}
"""
# A function that says why it holds no guard on the line above its head,
# and one whose reason is not next to it.
REASONED = """// L.
// Takes l and lets go of it where x says.
// No guard: the callee lets go of l when x is set.
void passed(spinlock_t *l, int x) {
    spin_lock(l);
    if (x) {
        spin_unlock(l);
        return;
    }
    spin_unlock(l);
}
// No guard: a reason too far from its function.

void far(spinlock_t *l, int x) {
    spin_lock(l);
    if (x) {
        spin_unlock(l);
        return;
    }
    spin_unlock(l);
}
"""

# name, files changed from BASE (None drops one), symbols, known list,
# expected exit status, texts the output must hold, texts it must not.
CASES = [
    ("clean", {}, OK, "", 0, ["0 problems"], []),
    ("private header", {"kernel/private.h": "// P.\n"}, OK, "", 1,
     ["internal-name: kernel/private.h"], []),
    ("internal header", {"kernel/a_internal.h": "// P.\n"}, OK, "", 0, ["0 problems"], []),
    ("export undeclared", {"kernel/a.cpp": "// A.\nvoid z(void) {}\nEXPORT_KSYM(z);\n"}, {}, "",
     1, ["export-declared: z:"], []),
    ("include out of the subsystem", {"kernel/b.cpp": "// B.\n#include \"../mm/c_internal.h\"\n"},
     OK, "", 1, ["include-up: kernel/b.cpp"], []),
    ("include within the subsystem",
     {"kernel/sched/d.cpp": "// D.\n#include \"../locking/e_internal.h\"\n"}, OK, "", 0,
     ["0 problems"], []),
    ("test include climbing out", {"tests/kernel/kernel/b_test.cpp": "// B.\n#include \"../../mm/x.h\"\n"},
     OK, "", 1, ["include-up: tests/kernel/kernel/b_test.cpp"], []),
    ("suite nobody runs", {"tests/kernel/tests.cmake": "# Entries.\n"}, OK, "", 1,
     ["suite-run: a_suite"], []),
    ("suite a program names", {"tests/kernel/tests.cmake": "# Entries.\n",
                               "tests/user/run.c": "// Runs.\nconst char *s = \"a_suite\\n\";\n"},
     OK, "", 0, ["0 problems"], []),
    ("no opening comment", {"mm/c.cpp": "void c(void) {}\n"}, OK, "", 1,
     ["opening-comment: mm/c.cpp"], []),
    ("script without its comment", {"tools/x.py": "#!/usr/bin/env python3\nimport os\n"}, OK,
     "", 1, ["opening-comment: tools/x.py"], []),
    ("public but called inside only", {}, {**DEFINED, **CALLED_INSIDE}, "", 1,
     ["public-use: a_only: declared in include/xumel/a.h but called only inside kernel"], []),
    ("public and called only by tests", {}, {**DEFINED, **CALLED_BY_TEST}, "", 1,
     ["public-use: a_only"], []),
    ("public and called from mm", {}, {**DEFINED, **CALLED_INSIDE, **CALLED_OUTSIDE}, "", 0,
     ["0 problems"], ["public-use"]),
    ("public and exported", {}, {**MARKED, **CALLED_INSIDE}, "", 0, ["0 problems"], ["public-use"]),
    ("exported by its mark in the source", {"kernel/a.cpp": BASE["kernel/a.cpp"] + "EXPORT_KSYM(a_only);\n"},
     {**DEFINED, **CALLED_INSIDE}, "", 0, ["0 problems"], ["public-use"]),
    ("declared in the internal header", {"include/xumel/a.h": "// A.\n#pragma once\n",
                                         "kernel/a_internal.h": "// A.\nvoid a_only(void);\n"},
     {**DEFINED, **CALLED_INSIDE}, "", 0, ["0 problems"], ["public-use"]),
    ("call left by a removed source", {"mm/c.cpp": None}, {**DEFINED, **CALLED_OUTSIDE}, "", 1,
     ["public-use: a_only"], []),
    ("lock with two exits", {"include/xumel/l.h": LOCKS, "kernel/l.cpp": TWO_EXITS}, OK, "", 1,
     ["lock-guard: kernel/l.cpp:early: takes l "], []),
    ("record lock with two exits", {"include/xumel/l.h": LOCKS, "kernel/l.cpp": RECORD_TWO_EXITS},
     OK, "", 1, ["lock-guard: kernel/l.cpp:look: takes r->lock "], []),
    ("locks with one exit", {"include/xumel/l.h": LOCKS, "kernel/l.cpp": ONE_EXIT}, OK, "", 0,
     ["0 problems"], ["lock-guard"]),
    ("lock without a guard, with and without its reason",
     {"include/xumel/l.h": LOCKS, "kernel/l.cpp": REASONED}, OK, "", 1,
     ["lock-guard: kernel/l.cpp:far: takes l "], ["kernel/l.cpp:passed"]),
    ("lock with two exits in a test", {"include/xumel/l.h": LOCKS,

                                       "tests/kernel/kernel/l_test.cpp": TWO_EXITS}, OK, "", 0,
     ["0 problems"], ["lock-guard"]),
    ("known lock break", {"include/xumel/l.h": LOCKS, "kernel/l.cpp": TWO_EXITS}, OK,
     "lock-guard kernel/l.cpp:early\n", 0, ["0 problems, 1 known breaks left"], []),
    ("known break", {}, {**DEFINED, **CALLED_INSIDE}, "public-use a_only\n", 0,
     ["0 problems, 1 known breaks left"], []),
    ("known break gone", {}, {**DEFINED, **CALLED_OUTSIDE}, "public-use a_only\n", 0,
     ["public-use: a_only: no longer a break; take it off"], []),
]


def run_case(tmp, files, syms, known):
    tree = os.path.join(tmp, "tree")
    build = os.path.join(tmp, "build")
    merged = {**BASE, **files}
    for path, text in merged.items():
        if text is None:
            continue
        p = os.path.join(tree, path)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "w") as f:
            f.write(text)
    os.makedirs(os.path.join(tree, "tools"), exist_ok=True)
    with open(os.path.join(tree, "tools", "check_tree_known.txt"), "w") as f:
        f.write("# Known.\n" + known)
    for obj in syms:
        p = os.path.join(build, "CMakeFiles", obj)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        open(p, "w").close()
    with open(os.path.join(tmp, "syms.json"), "w") as f:
        json.dump(syms, f)
    nm = os.path.join(tmp, "nm")
    with open(nm, "w") as f:
        f.write(FAKE_NM)
    os.chmod(nm, 0o755)
    env = dict(os.environ, NM=nm, FAKE_NM_SYMS=os.path.join(tmp, "syms.json"))
    r = subprocess.run([sys.executable, CHECK, tree, build], capture_output=True, text=True,
                       env=env, timeout=60)
    return r.returncode, r.stdout + r.stderr


def main():
    failed = 0
    for name, files, syms, known, rc, want, unwanted in CASES:
        with tempfile.TemporaryDirectory() as tmp:
            got_rc, out = run_case(tmp, files, syms, known)
        # A tree with one break reports that one alone.
        want = want + (["check_tree: 1 problems"] if rc else [])
        bad = [w for w in want if w not in out] + [u for u in unwanted if u in out]
        if got_rc != rc or bad:
            failed += 1
            print(f"FAIL {name}: status {got_rc} (want {rc}), missing or unwanted {bad}\n{out}")
        else:
            print(f"ok   {name}")
    print(f"check_tree_test: {len(CASES) - failed} of {len(CASES)} cases")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
