// Start-up entry points of the architecture.
#pragma once

#include <asm/traps.h>
#include <xumel/types.h>

extern "C" {
// The command line as the device tree gave it, for the board's own options.
extern char cmd_line[];
unsigned long image_relocation_offset(void);
unsigned long image_relocate_address(unsigned long addr);
unsigned long boot_early_setup(void);
void boot_machine_setup(unsigned long dt_phys, unsigned long a1, unsigned long a2,
                        unsigned long a3, unsigned long a4);
void early_init_devtree(void *tree);
void mmu_bringup(void);
void start_kernel(void);
// The idle loop (arch/powerpc/kernel/idle.cpp): the power-save wait, one
// pass of the loop, and the write-back before a nap; "powersave-nap"
// (kernel sysctl) asks for it.
void e500_idle_wait(void);
struct stack_thread_info;
void idle_loop_pass(stack_thread_info *ti);
void idle_caches_write_back(void);
__noreturn void idle_loop_run(void);
extern int powersave_nap;
void feature_sections_patch(unsigned long value, void *start, void *end);
void lwsync_sites_patch(unsigned long value, void *start, void *end);
void tlb1_entry_load(int index);
void mmu_pid_set(unsigned int pid);
extern u32 tlb1_entry_count;
// Boot memory before the slab allocator serves requests, slab memory after.
void *alloc_maybe_early(unsigned long size, gfp_t flags);
void *zalloc_maybe_early(unsigned long size, gfp_t flags);
}

extern "C" void setup_arch(char **cmdline_p);
