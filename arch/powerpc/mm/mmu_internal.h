// What the MMU files share: the CAM entries that map low memory, the
// low-memory size they cover, the fixed slots' table entry and count, the
// protection table of the mapping rights, and the context-number maps.
#pragma once

#include <asm/fixmap.h>
#include <asm/mmu.h>
#include <asm/mmu_context.h>
#include <asm/pgtable.h>
#include <asm/pte_install.h>

extern "C" {
extern cam_entry_regs cam_regs[64];
extern cam_range_rec cam_range[64];
extern unsigned long cam_size[CAM_LOWMEM_ENTRIES];
extern u64 lowmem_size;

// The entry of slot 1; the entry of slot 1 + t lies t entries below it.
extern pte_t *kmap_pte;
extern unsigned long fixmap_count;

}

// The context-number record's fields by their own names.
inline constexpr unsigned int &ctx_first = ctx_rec.first;
inline constexpr unsigned int &ctx_last = ctx_rec.last;
inline constexpr unsigned long *&ctx_map = ctx_rec.map;
inline constexpr mm_struct **&ctx_owner = ctx_rec.owner;
inline constexpr unsigned int &ctx_next = ctx_rec.next;
inline constexpr unsigned int &ctx_free_count = ctx_rec.free_count;

extern "C" {
void mmu_context_maps_init(void);
}
