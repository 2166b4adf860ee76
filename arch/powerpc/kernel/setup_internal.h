// What the processor's start-up files share: the identified processor,
// the chosen machine, the boot processor's id, the command line as the
// device tree gave it, the exception-level stacks, and the debugger's
// record of the kernel page directory.
#pragma once

#include <asm/setup.h>

#include <asm/prom.h>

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

extern "C" {
void machine_probe(void);
}

extern "C" {
// Item 1 for a processor with this version register.
void show_cpuinfo_cpu(seq_file *m, u32 pvr);
}

extern "C" {
unsigned long image_relocation_offset(void);

unsigned long image_relocate_address(unsigned long addr);

unsigned long boot_early_setup(void);

void boot_machine_setup(unsigned long dt_phys, unsigned long a1, unsigned long a2,
                        unsigned long a3, unsigned long a4);
}

extern "C" {
int show_cpuinfo(seq_file *m, void *v);
}
