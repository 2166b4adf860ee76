// The export table: marked functions and variables, from C++ (also through a
// macro) and from assembly, are found by name with their addresses; every
// name is there once; what is not marked is not there.
#include <asm/code-patching.h>
#include <asm/processor.h>
#include <xumel/export.h>
#include <xumel/kernel.h>
#include <xumel/moduleparam.h>
#include <xumel/printk.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

static int ksymtab_count(const char *name, const kernel_symbol **found) {
    int n = 0;
    for (const kernel_symbol *s = __start___ksymtab; s < __stop___ksymtab; s++) {
        if (!strcmp(s->name, name)) {
            *found = s;
            n++;
        }
    }
    for (const kernel_symbol *s = __start___ksymtab_gpl; s < __stop___ksymtab_gpl; s++) {
        if (!strcmp(s->name, name)) {
            *found = s;
            n++;
        }
    }
    return n;
}

static void ksymtab_marked_symbols(xtest *t) {
    static const struct {
        const char *name;
        unsigned long value;
    } cases[] = {
        { "printk", (unsigned long)&printk },
        { "param_set_int", (unsigned long)&param_set_int },     // marked inside a macro
        { "param_get_ulong", (unsigned long)&param_get_ulong },
        { "kernel_thread", (unsigned long)&kernel_thread },     // assembly
        { "flush_dcache_range", (unsigned long)&flush_dcache_range },
        { "__flush_icache_range", (unsigned long)&__flush_icache_range },
        { "console_printk", (unsigned long)&console_printk },   // variables
        { "oops_in_progress", (unsigned long)&oops_in_progress },
    };
    for (const auto &c : cases) {
        const kernel_symbol *s = nullptr;
        int n = ksymtab_count(c.name, &s);
        if (n != 1 || s->value != c.value)
            xtest_fail(t, __FILE__, __LINE__, "%s: %d records, value %08lx, want one at %08lx",
                       c.name, n, s ? s->value : 0, c.value);
    }
}

static void ksymtab_unmarked_absent(xtest *t) {
    // A file-local helper and a global that no module may call.
    static const char *const names[] = { "format_number", "delay_calibrate", "ksymtab_count" };
    for (const char *name : names) {
        const kernel_symbol *s = nullptr;
        XT_EXPECT_EQ(t, ksymtab_count(name, &s), 0);
    }
}

// A name marked in two places would give a module two candidates.
static void ksymtab_names_unique(xtest *t) {
    int total = __stop___ksymtab - __start___ksymtab;
    XT_ASSERT(t, total > 100);
    for (const kernel_symbol *s = __start___ksymtab; s < __stop___ksymtab; s++) {
        const kernel_symbol *found = nullptr;
        int n = ksymtab_count(s->name, &found);
        if (n != 1 || !s->value)
            xtest_fail(t, __FILE__, __LINE__, "%s: %d records, value %08lx", s->name, n, s->value);
    }
}

XTEST_SUITE(ksymtab, XTEST_CASE(ksymtab_marked_symbols), XTEST_CASE(ksymtab_unmarked_absent),
            XTEST_CASE(ksymtab_names_unique));
