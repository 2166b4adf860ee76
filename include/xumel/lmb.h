// Logical memory blocks (lib/lmb.cpp): the physical memory map at boot, a
// sorted list of memory ranges and one of reserved ranges, and the early
// allocator that carves reservations from the top of memory.
#pragma once

#include <xumel/types.h>

#define MAX_LMB_REGIONS 128

struct lmb_property {
    u64 base;
    u64 size;
};

// Sorted by base; an empty list holds one zero-size entry at 0 (cnt 1).
struct lmb_region {
    u32 cnt;
    u64 size; // total, valid after lmb_sum_memory
    lmb_property region[MAX_LMB_REGIONS + 1];
};

struct lmb_state {
    unsigned long debug;
    u64 rmo_size; // size of the memory range at physical 0
    lmb_region memory;
    lmb_region reserved;
};

extern "C" {
extern lmb_state lmb;

void lmb_setup(void);
long lmb_add_memory(u64 base, u64 size);
long lmb_reserve_range(u64 base, u64 size);
u64 lmb_sum_memory(void);
u64 lmb_memory_end(void);
void lmb_apply_memory_limit(u64 limit);
int lmb_address_is_reserved(u64 addr);
u64 lmb_alloc_below(u64 size, u64 align, u64 max_addr);
u64 lmb_alloc_below_or_panic(u64 size, u64 align, u64 max_addr);
u64 lmb_alloc_anywhere(u64 size, u64 align);
void lmb_dump_config(void);
}
