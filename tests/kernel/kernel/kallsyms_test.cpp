// Kernel symbol lookup: the text for addresses inside functions, at both
// ends of the table and outside any symbol, aliases, names to addresses,
// the walk over every symbol, a loaded module's symbols, /proc/kallsyms, and
// the cost of a lookup.
#include <asm/reg.h>
#include <kernel/kallsyms_internal.h>
#include <kernel/module_internal.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/irqflags.h>
#include <xumel/kallsyms.h>
#include <xumel/kernel.h>
#include <xumel/module.h>
#include <xumel/printk.h>
#include <xumel/sections.h>
#include <xumel/seq_file.h>
#include <xumel/string.h>
#include <xumel/vmalloc.h>
#include <tests/kernel/framework/xtest.h>

#include "kallsyms_fixture.h"

static char text[KSYM_SYMBOL_LEN];

static const char *sym_text(unsigned long addr) {
    int n = sprint_symbol(text, addr);
    if (n != (int)strlen(text))
        return "(wrong length)";
    return text;
}

// The first of the fixture's two names in table order.
static int first_alias_of(void *data, const char *name, module *mod, unsigned long addr) {
    if (!strcmp(name, "ksym_fixture_alias_a") || !strcmp(name, "ksym_fixture_alias_b")) {
        strcpy((char *)data, name);
        return 1;
    }
    return 0;
}

static void kallsyms_kernel_text(xtest *t) {
    unsigned long small = (unsigned long)ksym_fixture_small;
    char alias[KSYM_NAME_LEN] = "";
    XT_EXPECT_EQ(t, kallsyms_on_each_symbol(first_alias_of, alias), 1);
    char alias_want[KSYM_SYMBOL_LEN];
    snprintf(alias_want, sizeof(alias_want), "%s+0x1c/0x20", alias);
    char below[16], past[16];
    snprintf(below, sizeof(below), "0x%lx", (unsigned long)KERNELBASE - 4);
    snprintf(past, sizeof(past), "0x%lx", (unsigned long)_end + 4);

    const struct {
        unsigned long addr;
        const char *want;
    } cases[] = {
        { small, "ksym_fixture_small+0x0/0x40" },
        { small + 0x10, "ksym_fixture_small+0x10/0x40" },
        { small + 0x3f, "ksym_fixture_small+0x3f/0x40" },
        { (unsigned long)ksym_fixture_alias_b + 0x1c, alias_want },
        // The last symbol ends with the image; past it there is none.
        { (unsigned long)_end, "__bss_stop+0x0/0x0" },
        { (unsigned long)_end + 4, past },
        { (unsigned long)KERNELBASE - 4, below },
        { 0x1234, "0x1234" },
    };
    for (const auto &c : cases)
        XT_EXPECT_STREQ(t, sym_text(c.addr), c.want);

    // The first symbol of the table starts the image.
    unsigned long start = KERNELBASE, size = 0, offset = 0;
    char name[KSYM_NAME_LEN];
    char *modname = (char *)"?";
    XT_EXPECT_STREQ(t, symbol_lookup_address(start + 4, &size, &offset, &modname, name), "_stext");
    XT_EXPECT_EQ(t, offset, 4ul);
    XT_EXPECT(t, size > 4 && !modname);
    XT_EXPECT(t, !strncmp(sym_text(start + 4), "_stext+0x4/0x", 13));
}

// The lookups that report a part of the result, and the miss.
static void kallsyms_kernel_parts(xtest *t) {
    unsigned long addr = (unsigned long)ksym_fixture_small + 8;
    char name[KSYM_NAME_LEN], modname[MODULE_NAME_LEN] = "x";
    unsigned long size = 0, offset = 0;
    XT_EXPECT_EQ(t, symbol_name_of_address(addr, name), 0);
    XT_EXPECT_STREQ(t, name, "ksym_fixture_small");
    XT_EXPECT_EQ(t, symbol_attrs_of_address(addr, &size, &offset, modname, name), 0);
    XT_EXPECT_STREQ(t, modname, "");
    XT_EXPECT_EQ(t, size, 0x40ul);
    XT_EXPECT_EQ(t, offset, 8ul);
    XT_EXPECT_EQ(t, symbol_size_offset(addr, &size, &offset), 1);

    XT_EXPECT_EQ(t, symbol_name_of_address(0x1234, name), -ERANGE);
    XT_EXPECT_EQ(t, symbol_attrs_of_address(0x1234, &size, &offset, modname, name), -ERANGE);
    XT_EXPECT_EQ(t, symbol_size_offset(0x1234, &size, &offset), 0);
    XT_EXPECT(t, symbol_lookup_address(0x1234, &size, &offset, nullptr, name) == nullptr);
    XT_EXPECT_STREQ(t, name, "");
}

// A file-local C++ function: the table holds it under its source name.
static __noinline int ksym_local_helper(int v) { return v + 1; }

static void kallsyms_names_to_addresses(xtest *t) {
    int (*helper)(int) = ksym_local_helper;
    XT_EXPECT_EQ(t, helper(1), 2);
    XT_EXPECT_EQ(t, kallsyms_lookup_name("printk"), (unsigned long)&printk);
    XT_EXPECT_EQ(t, kallsyms_lookup_name("ksym_local_helper"), (unsigned long)helper);
    XT_EXPECT_EQ(t, kallsyms_lookup_name("ksym_fixture_end"), (unsigned long)ksym_fixture_end);
    XT_EXPECT_EQ(t, kallsyms_lookup_name("no_such_symbol_anywhere"), 0ul);
    XT_EXPECT_EQ(t, kallsyms_lookup_name("printk:printk"), 0ul);
    char name[KSYM_NAME_LEN];
    XT_EXPECT_EQ(t, symbol_name_of_address((unsigned long)helper, name), 0);
    XT_EXPECT_STREQ(t, name, "ksym_local_helper");
}

struct walk_count {
    unsigned int calls, stop_at;
};

static int count_symbols(void *data, const char *name, module *mod, unsigned long addr) {
    walk_count *w = (walk_count *)data;
    return ++w->calls == w->stop_at ? -7 : 0;
}

struct name_check {
    xtest *t;
    unsigned int wrong;
};

// The lookup by name gives the first symbol of that name in table order:
// never a later one (the table is sorted by address) and never none; the
// lookup by address of a symbol in the image finds one starting there.
static int check_name_lookup(void *data, const char *name, module *mod, unsigned long addr) {
    name_check *c = (name_check *)data;
    unsigned long found = kallsyms_lookup_name(name);
    if (!found || found > addr) {
        if (!c->wrong++)
            xtest_fail(c->t, __FILE__, __LINE__, "%s at %#lx: the lookup gives %#lx", name, addr,
                       found);
    }
    unsigned long size, offset = ~0ul;
    if (kernel_image_contains(addr) && (!symbol_size_offset(addr, &size, &offset) || offset)) {
        if (!c->wrong++)
            xtest_fail(c->t, __FILE__, __LINE__, "%s at %#lx: its address gives offset %#lx",
                       name, addr, offset);
    }
    return 0;
}

static void kallsyms_walk(xtest *t) {
    name_check check = { t, 0 };
    kallsyms_on_each_symbol(check_name_lookup, &check);
    XT_EXPECT_EQ(t, check.wrong, 0u);
    XT_EXPECT_EQ(t, kallsyms_lookup_name(""), 0ul);

    walk_count all = { 0, 0 };
    XT_EXPECT_EQ(t, kallsyms_on_each_symbol(count_symbols, &all), 0);
    XT_EXPECT_EQ(t, all.calls, kallsyms_num_syms);
    walk_count some = { 0, 3 };
    XT_EXPECT_EQ(t, kallsyms_on_each_symbol(count_symbols, &some), -7);
    XT_EXPECT_EQ(t, some.calls, 3u);
}

// A module as the loader leaves it after init, in module space: kept
// symbols with their type letters (the first is the null entry), one export.
static char module_strtab[] = "\0xt_func\0xt_exported\0$a\0xt_undef\0xt_data\0xt_init";
enum { S_FUNC = 1, S_EXPORTED = 9, S_MAP = 21, S_UNDEF = 24, S_DATA = 33, S_INIT = 41 };

struct module_fixture {
    module mod = {};
    Elf32_Sym syms[7] = {};
    kernel_symbol export_entry = {};
    char *region = nullptr;
    unsigned long core = 0, init = 0;

    bool load() {
        region = (char *)vmalloc(2 * PAGE_SIZE);
        if (!region)
            return false;
        core = (unsigned long)region;
        init = core + PAGE_SIZE;
        struct {
            u32 name, value;
            char type;
            u16 shndx;
        } const rows[] = {
            { S_FUNC, core + 0x100, 't', 1 },   { S_EXPORTED, core + 0x200, 't', 1 },
            { S_MAP, core + 0x150, 't', 1 },    { S_UNDEF, core + 0x180, 'U', 0 },
            { S_DATA, core + 0x800, 'd', 2 },   { S_INIT, init + 0x20, 't', 3 },
        };
        for (unsigned int i = 0; i < ARRAY_SIZE(rows); i++) {
            syms[i + 1].st_name = rows[i].name;
            syms[i + 1].st_value = rows[i].value;
            syms[i + 1].st_info = (unsigned char)rows[i].type;
            syms[i + 1].st_shndx = rows[i].shndx;
        }
        strcpy(mod.name, "xtmod");
        mod.module_core = region;
        mod.core_size = 0x1000;
        mod.core_text_size = 0x400;
        mod.module_init = region + PAGE_SIZE;
        mod.init_size = 0x200;
        mod.init_text_size = 0x100;
        mod.symtab = syms;
        mod.num_symtab = ARRAY_SIZE(syms);
        mod.strtab = module_strtab;
        export_entry = { core + 0x200, "xt_exported" };
        mod.syms = &export_entry;
        mod.num_syms = 1;
        irq_off_guard g;
        list_add_tail(&mod.list, &loaded_modules);
        return true;
    }

    ~module_fixture() {
        if (!region)
            return;
        {
            irq_off_guard g;
            list_del(&mod.list);
        }
        vfree(region);
    }
};

static void kallsyms_module_symbols(xtest *t) {
    module_fixture f;
    XT_ASSERT(t, f.load());
    char unnamed[24], beyond[24];
    snprintf(unnamed, sizeof(unnamed), "0x%lx", f.core + 0x10);
    snprintf(beyond, sizeof(beyond), "0x%lx", f.init + 0x200);
    const struct {
        unsigned long addr;
        const char *want;
    } cases[] = {
        // The mapping symbol and the undefined one do not end xt_func.
        { f.core + 0x110, "xt_func+0x10/0x100 [xtmod]" },
        { f.core + 0x160, "xt_func+0x60/0x100 [xtmod]" },
        // The last text symbol ends with the core text.
        { f.core + 0x210, "xt_exported+0x10/0x200 [xtmod]" },
        // Data past the core text ends with the core region.
        { f.core + 0x810, "xt_data+0x10/0x800 [xtmod]" },
        { f.init + 0x30, "xt_init+0x10/0xe0 [xtmod]" },
        // In the region, before any symbol; and outside every region.
        { f.core + 0x10, unnamed },
        { f.init + 0x200, beyond },
    };
    for (const auto &c : cases)
        XT_EXPECT_STREQ(t, sym_text(c.addr), c.want);

    char name[KSYM_NAME_LEN], modname[MODULE_NAME_LEN];
    unsigned long size = 0, offset = 0;
    XT_EXPECT_EQ(t, symbol_attrs_of_address(f.core + 0x104, &size, &offset, modname, name), 0);
    XT_EXPECT_STREQ(t, name, "xt_func");
    XT_EXPECT_STREQ(t, modname, "xtmod");
    XT_EXPECT_EQ(t, size, 0x100ul);
    XT_EXPECT_EQ(t, offset, 4ul);
    XT_EXPECT_EQ(t, symbol_size_offset(f.core + 0x10, &size, &offset), 0);
    snprintf(text, sizeof(text), "%ps|%pS", (void *)(f.core + 0x104), (void *)(f.core + 0x104));
    XT_EXPECT_STREQ(t, text, "xt_func|xt_func+0x4/0x100 [xtmod]");

    const struct {
        const char *name;
        unsigned long want;
    } names[] = {
        { "xt_func", f.core + 0x100 },
        { "xtmod:xt_func", f.core + 0x100 },
        { "xtmod:xt_exported", f.core + 0x200 },
        { "xtmo:xt_func", 0 },          // the module name must match whole
        { "other:xt_func", 0 },
        { "xtmod:printk", 0 },          // only that module is searched
        { "xt_undef", 0 },              // undefined symbols are not found
        { "printk", (unsigned long)&printk },
    };
    for (const auto &c : names)
        if (kallsyms_lookup_name(c.name) != c.want)
            xtest_fail(t, __FILE__, __LINE__, "%s: got %lx, want %lx", c.name,
                       kallsyms_lookup_name(c.name), c.want);

    // The walk visits the kernel's symbols and then every kept one of the
    // module, its null entry included.
    walk_count all = { 0, 0 };
    XT_EXPECT_EQ(t, kallsyms_on_each_symbol(count_symbols, &all), 0);
    XT_EXPECT_EQ(t, all.calls, kallsyms_num_syms + 7);
}

// /proc/kallsyms read record by record, as the sequential file would.
struct listing {
    unsigned int kernel_lines = 0, module_lines = 0, records = 0;
    bool ascending = true;
    char first[64] = "", at_1000[160] = "", exported[64] = "", local[64] = "";
};

static void read_listing(seq_file *m, listing *l) {
    char line[KSYM_SYMBOL_LEN + 32];
    loff_t pos = 0;
    unsigned long last = 0;
    for (void *v = kallsyms_op.start(m, &pos); v; v = kallsyms_op.next(m, v, &pos)) {
        seq_file out;
        seq_buffer_init(&out, line, sizeof(line) - 1);
        kallsyms_op.show(&out, v);
        line[out.count] = '\0';
        const ksym_iter *iter = (const ksym_iter *)v;
        if (l->records == 0)
            strlcpy(l->first, line, sizeof(l->first));
        if (l->records == 1000)
            strlcpy(l->at_1000, line, sizeof(l->at_1000));
        l->records++;
        if (!out.count)
            continue;
        if (iter->module_name[0]) {
            l->module_lines++;
            if (strstr(line, " xt_exported\t"))
                strlcpy(l->exported, line, sizeof(l->exported));
            if (strstr(line, " xt_func\t"))
                strlcpy(l->local, line, sizeof(l->local));
        } else {
            l->kernel_lines++;
            l->ascending &= iter->value >= last;
            last = iter->value;
        }
    }
    kallsyms_op.stop(m, nullptr);
}

static void kallsyms_proc_listing(xtest *t) {
    module_fixture f;
    XT_ASSERT(t, f.load());
    seq_file m = {};
    XT_ASSERT(t, ksym_iter_open(&m) == 0);
    static listing result;
    listing *l = &result;
    *l = listing();
    read_listing(&m, l);

    XT_EXPECT_STREQ(t, l->first, "c0000000 T _stext\n");
    XT_EXPECT_EQ(t, l->kernel_lines, kallsyms_num_syms);
    XT_EXPECT(t, l->ascending);
    // Seven kept symbols; the null entry is not listed.
    XT_EXPECT_EQ(t, l->records, kallsyms_num_syms + 7);
    XT_EXPECT_EQ(t, l->module_lines, 6u);
    char want[64];
    snprintf(want, sizeof(want), "%08lx T xt_exported\t[xtmod]\n", f.core + 0x200);
    XT_EXPECT_STREQ(t, l->exported, want);
    snprintf(want, sizeof(want), "%08lx t xt_func\t[xtmod]\n", f.core + 0x100);
    XT_EXPECT_STREQ(t, l->local, want);

    // A read that starts at another position sees the same record.
    char line[160];
    loff_t pos = 1000;
    void *v = kallsyms_op.start(&m, &pos);
    XT_ASSERT(t, v);
    seq_file out;
    seq_buffer_init(&out, line, sizeof(line) - 1);
    kallsyms_op.show(&out, v);
    line[out.count] = '\0';
    XT_EXPECT_STREQ(t, line, l->at_1000);
    // Past the last module symbol the listing ends.
    pos = kallsyms_num_syms + 7;
    XT_EXPECT(t, kallsyms_op.start(&m, &pos) == nullptr);

    ksym_iter_release(&m);
    XT_EXPECT(t, m.private_data == nullptr);
}

// The report path: one address to "name+0xoff/0xsize", over addresses in
// the fixture, a C function and both ends of the table; and the lookup of
// a name that no symbol has.
//
// Floor 317 for sprint_symbol, over the test image's 30,786 symbols: the
// binary search takes 15 halvings of a load, a compare, a select, the
// halving and the loop (15 x 6 = 90); the aliases and the next address
// (10); the entry found from its marker, 7.5 entries skipped on average at
// a load and an add (30); the expansion of the average entry, 10.5 tokens
// of 2 characters, at 6 a token and 4 a character (147); the two
// hexadecimal numbers (2 x 20 = 40). Its steps are called directly, so
// their calls and returns price nothing.
//
// Floor 140 for a name that is missing: its hash, 5 a character for the
// 23 characters (115); the bucket and its bounds (10); the tags of its
// candidates, about two (10); the module list looked at (5). The lookup
// is called directly, so its call prices nothing.
static void kallsyms_bench_paths(xtest *t) {
    const int rounds = 200;
    const unsigned long addrs[] = { (unsigned long)ksym_fixture_small + 8, (unsigned long)&printk,
                                    (unsigned long)KERNELBASE + 4, (unsigned long)_end - 4 };
    u64 start = get_tb();
    for (int i = 0; i < rounds; i++)
        sprint_symbol(text, addrs[i % ARRAY_SIZE(addrs)]);
    xtest_bench("sprint_symbol", get_tb() - start, rounds, 317);
    start = get_tb();
    unsigned long v = kallsyms_lookup_name("no_such_symbol_anywhere");
    xtest_bench("kallsyms_lookup_name, a name not in the table", get_tb() - start, 1, 140);
    XT_EXPECT_EQ(t, v, 0ul);
}

XTEST_SUITE(kallsyms, XTEST_CASE(kallsyms_kernel_text), XTEST_CASE(kallsyms_kernel_parts),
            XTEST_CASE(kallsyms_names_to_addresses), XTEST_CASE(kallsyms_walk),
            XTEST_CASE(kallsyms_module_symbols), XTEST_CASE(kallsyms_proc_listing));

XTEST_SUITE(kallsyms_bench, XTEST_CASE(kallsyms_bench_paths));
