// Which addresses are kernel text, and the fix-up for a faulting kernel
// instruction: the kernel's sorted exception table, then the modules'.
#include <xumel/export.h>
#include <xumel/extable.h>
#include <xumel/kernel.h>
#include <xumel/module.h>
#include <xumel/sections.h>
#include "module_internal.h"
#include "kernel_internal.h"

extern "C" const ex_table_entry *exception_fixup_lookup(unsigned long addr) {
    const ex_table_entry *first = __start___ex_table, *end = __stop___ex_table;
    const ex_table_entry *e = first == end ? nullptr : exception_table_search(first, end - 1, addr);
    return e ? e : module_exception_table_search(addr);
}

static bool init_text_contains(unsigned long addr) {
    return addr >= (unsigned long)_sinittext && addr <= (unsigned long)_einittext;
}

// The start-up text counts only while the system starts: it is freed later.
extern "C" int kernel_text_core_contains(unsigned long addr) {
    if (addr >= (unsigned long)_stext && addr <= (unsigned long)_etext)
        return 1;
    return system_state == SYSTEM_BOOTING && init_text_contains(addr);
}

// Saved back traces may name start-up code: it counts whatever the state.
extern "C" int kernel_text_address_check(unsigned long addr) {
    if (kernel_text_core_contains(addr) || init_text_contains(addr))
        return 1;
    return module_text_contains(addr);
}
EXPORT_KSYM_GPL(kernel_text_address_check);
