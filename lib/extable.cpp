// Exception tables: sorting them once, searching them on every fault, and
// dropping a module's entries for its start-up code once that is freed.
#include <xumel/extable.h>
#include <xumel/init.h>
#include <xumel/module.h>
#include <xumel/sort.h>
#include "lib_internal.h"

static int cmp_ex(const void *a, const void *b) {
    const ex_table_entry *x = (const ex_table_entry *)a, *y = (const ex_table_entry *)b;
    if (x->insn > y->insn)
        return 1;
    if (x->insn < y->insn)
        return -1;
    return 0;
}

extern "C" void exception_table_sort(ex_table_entry *start, ex_table_entry *finish) {
    sort(start, finish - start, sizeof(ex_table_entry), cmp_ex, nullptr);
}

extern "C" const ex_table_entry *exception_table_search(const ex_table_entry *first,
                                                        const ex_table_entry *last,
                                                        unsigned long value) {
    ptrdiff_t lo = 0, hi = last - first; // inclusive; hi < 0 for an empty table
    while (lo <= hi) {
        ptrdiff_t mid = lo + (hi - lo) / 2;
        if (first[mid].insn < value)
            lo = mid + 1;
        else if (first[mid].insn > value)
            hi = mid - 1;
        else
            return &first[mid];
    }
    return nullptr;
}

extern "C" void __init main_exception_table_sort(void) {
    exception_table_sort(__start___ex_table, __stop___ex_table);
}

// The table is sorted, so entries in the init section sit at its ends.
extern "C" void module_extable_trim_init(module *mod) {
    unsigned long start = (unsigned long)mod->module_init;
    unsigned long end = start + mod->init_size;
    auto in_init = [=](const ex_table_entry &e) { return e.insn >= start && e.insn < end; };
    while (mod->num_exentries && in_init(mod->extable[0])) {
        mod->extable++;
        mod->num_exentries--;
    }
    while (mod->num_exentries && in_init(mod->extable[mod->num_exentries - 1]))
        mod->num_exentries--;
}
