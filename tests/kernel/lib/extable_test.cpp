// Exception tables: sorting by instruction address (unsigned), binary
// search at the ends and in between, and trimming a module's init entries.
#include <xumel/extable.h>
#include <xumel/kernel.h>
#include <xumel/module.h>
#include <tests/kernel/framework/xtest.h>
#include <lib/lib_internal.h>

static bool sorted(const ex_table_entry *e, size_t n) {
    for (size_t i = 1; i < n; i++)
        if (e[i - 1].insn > e[i].insn)
            return false;
    return true;
}

static void sort_entries(xtest *t) {
    ex_table_entry tab[] = {
        { 0xc0003000, 0x3 }, { 0x10, 0x10 }, { 0xfffffff0, 0xf }, { 0xc0001000, 0x1 },
        { 0x80000000, 0x8 }, { 0xc0002000, 0x2 }, { 0x7ffffffc, 0x7 },
    };
    exception_table_sort(tab, tab + ARRAY_SIZE(tab));
    XT_EXPECT(t, sorted(tab, ARRAY_SIZE(tab)));
    XT_EXPECT_EQ(t, tab[0].insn, 0x10ul);
    XT_EXPECT_EQ(t, tab[ARRAY_SIZE(tab) - 1].insn, 0xfffffff0ul);
    // Each fix-up moved with its instruction.
    static const unsigned long want_fixups[] = { 0x10, 0x7, 0x8, 0x1, 0x2, 0x3, 0xf };
    for (size_t i = 0; i < ARRAY_SIZE(tab); i++)
        XT_EXPECT_EQ(t, tab[i].fixup, want_fixups[i]);

    ex_table_entry one = { 5, 6 };
    exception_table_sort(&one, &one + 1);
    exception_table_sort(&one, &one);
    XT_EXPECT_EQ(t, one.insn, 5ul);
    XT_EXPECT_EQ(t, one.fixup, 6ul);
}

static void search_entries(xtest *t) {
    static const ex_table_entry tab[] = {
        { 0x100, 1 }, { 0x200, 2 }, { 0x300, 3 }, { 0x400, 4 }, { 0x80000000, 5 }, { 0xfffffffc, 6 },
    };
    const ex_table_entry *last = tab + ARRAY_SIZE(tab) - 1;
    static const struct {
        unsigned long addr;
        int fixup; // 0: not found
    } cases[] = {
        { 0x100, 1 }, { 0xfffffffc, 6 }, { 0x300, 3 }, { 0x80000000, 5 }, { 0x400, 4 },
        { 0x0, 0 }, { 0xff, 0 }, { 0x101, 0 }, { 0x7fffffff, 0 }, { 0xffffffff, 0 },
    };
    for (const auto &c : cases) {
        const ex_table_entry *e = exception_table_search(tab, last, c.addr);
        if (!c.fixup) {
            XT_EXPECT(t, e == nullptr);
        } else {
            XT_ASSERT(t, e != nullptr);
            XT_EXPECT_EQ(t, e->insn, c.addr);
            XT_EXPECT_EQ(t, e->fixup, (unsigned long)c.fixup);
        }
    }
    // One entry, and none at all (last before first).
    XT_EXPECT(t, exception_table_search(tab, tab, 0x100) == &tab[0]);
    XT_EXPECT(t, exception_table_search(tab, tab, 0x200) == nullptr);
    XT_EXPECT(t, exception_table_search(tab + 1, tab, 0x100) == nullptr);
}

// After the start-up sort the kernel's own table is ordered and every
// entry can be found.
static void kernel_table(xtest *t) {
    main_exception_table_sort();
    size_t n = __stop___ex_table - __start___ex_table;
    XT_EXPECT(t, sorted(__start___ex_table, n));
    for (size_t i = 0; i < n; i++) {
        const ex_table_entry *e = exception_table_search(
            __start___ex_table, __stop___ex_table - 1, __start___ex_table[i].insn);
        XT_EXPECT(t, e && e->insn == __start___ex_table[i].insn);
    }
}

// Only the runs of init entries at either end of the sorted table go.
static void trim_module_init(xtest *t) {
    enum : unsigned long { INIT = 0xd0000000, INIT_SIZE = 0x1000 };
    static const struct {
        unsigned long insn[6];
        unsigned n;
        unsigned first_kept, kept;
    } cases[] = {
        // init entries between core ones stay: only the ends are trimmed
        { { 0xc8000000, INIT, INIT + 0xffc, 0xe0000000 }, 4, 0, 4 },
        // init start and middle at the front; init + size is outside
        { { INIT, INIT + 0x10, 0xd0001000, 0xe0000000 }, 4, 2, 2 },
        // init at the back
        { { 0xc8000000, 0xc8000004, INIT + 0x20, INIT + 0xffc }, 4, 0, 2 },
        // all init
        { { INIT, INIT + 4, INIT + 8 }, 3, 0, 0 },
        { {}, 0, 0, 0 },
    };
    for (const auto &c : cases) {
        ex_table_entry tab[6];
        for (unsigned i = 0; i < c.n; i++)
            tab[i] = { c.insn[i], i };
        module m = {};
        m.module_init = (void *)INIT;
        m.init_size = INIT_SIZE;
        m.extable = tab;
        m.num_exentries = c.n;
        module_extable_trim_init(&m);
        XT_EXPECT_EQ(t, m.num_exentries, c.kept);
        if (c.kept)
            XT_EXPECT(t, m.extable == tab + c.first_kept);
    }
}

XTEST_SUITE(extable,
    XTEST_CASE(sort_entries),
    XTEST_CASE(search_entries),
    XTEST_CASE(kernel_table),
    XTEST_CASE(trim_module_init));
