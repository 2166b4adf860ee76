// The early device-tree scan (prom.cpp) and the machine set-up
// (setup-common.cpp): what they learn about the board and keep.
#pragma once

#include <xumel/ioport.h>
#include <xumel/types.h>

struct boot_param_header;
struct of_node;
struct seq_file;
struct seq_iter_ops;

extern "C" {
// Physical memory limit from mem= or the chosen node; 0 for none.
extern u64 memory_limit;
// The crash-kernel region, start and inclusive end; empty while end <= start.
extern resource crashk_res;

// The initial RAM image, kernel virtual addresses; 0 when there is none.
extern unsigned long initrd_start, initrd_end;
// Set when the image may lie below the kernel's start (the boot loader placed it).
extern int initrd_below_start_ok;
// The area the board-information record describes, kernel virtual; 0 when unset.
extern unsigned long isord_start, isord_end;

// The boot processor's logical number (always 0).
extern int boot_cpuid;

of_node *of_get_cpu_node(int cpu, unsigned int *thread);
int check_legacy_ioport(unsigned long base_port);
}

extern "C" {
// Cache line sizes in bytes; the core has no unified cache (0).
extern u32 dcache_bsize, icache_bsize, ucache_bsize;

// /proc/cpuinfo: item 1 is the processor, item 2 the summary.
extern const seq_iter_ops cpuinfo_op;
}
