// State of the module loader that the symbol lookup shares (kernel/module.cpp).
#pragma once

#include <xumel/list.h>
#include <xumel/module.h>

// Calls this directory's files make of each other, beside those of <xumel/module.h>.
extern "C" {
// Whether addr is in a loaded module's text; the module table entry for a
// faulting instruction, or null.
int module_text_contains(unsigned long addr);
const ex_table_entry *module_exception_table_search(unsigned long addr);
}


// Loaded modules in load order. Changed only with interrupts disabled, so
// the symbol lookup walks it without a lock, from any context.
extern "C" list_head loaded_modules;
