// Exception tables: for each instruction that may fault on a user address,
// the address to continue at instead of oopsing (lib/extable.cpp).
#pragma once

#include <xumel/types.h>

struct module;

struct ex_table_entry {
    unsigned long insn;  // the instruction that may fault
    unsigned long fixup; // where execution continues after a fault there
};
static_assert(sizeof(ex_table_entry) == 8);

extern "C" {
// The kernel's own table, collected by the linker script.
extern ex_table_entry __start___ex_table[], __stop___ex_table[];

// Binary search of the sorted table [first, last] (last inclusive).
const ex_table_entry *exception_table_search(const ex_table_entry *first,
                                             const ex_table_entry *last, unsigned long value);
void main_exception_table_sort(void);
// The entry for an instruction address in the kernel's or a module's table, or null.
const ex_table_entry *exception_fixup_lookup(unsigned long addr);
int kernel_text_address_check(unsigned long addr);
}
