// What the processor's start-up files share: the identified processor,
// the chosen machine, the boot processor's id, the command line as the
// device tree gave it, the exception-level stacks, and the debugger's
// record of the kernel page directory.
#pragma once

#include <asm/cputable.h>
#include <asm/machdep.h>

struct dentry;

extern "C" {
// The matched table entry, copied; the platform name of the first match.
extern cpu_description cpu_description_current;
extern const cpu_description cpu_description_table[4];

extern u32 boot_cpu_hwid;

// Stacks of the critical, debug and machine-check levels (8 KB each).
extern void *exc_stack_critical, *exc_stack_debug, *exc_stack_mcheck;

extern u32 debugger_pgdir_record[2];

// The debugfs directory "powerpc" (null when it could not be made).
extern dentry *powerpc_debugfs_root;

// Walks the table between empty_table_start and empty_table_end (empty here).
void empty_table_walk(void);
extern const u32 empty_table_start[];
extern const u32 empty_table_end[];
}
