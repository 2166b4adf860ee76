// The records of memory management: the page descriptor, the address space,
// its mappings and an unmapping pass.
//
// Each holds the fields that the code built so far uses, in their final
// order; the memory-management code adds the rest as it arrives.
#pragma once

#include <asm/pgtable.h>
#include <xumel/spinlock.h>
#include <xumel/types.h>

// Page flag bits (bit numbers in page::flags).
enum page_flag_bits : unsigned {
    pgf_locked = 0,
    pgf_error = 1,
    pgf_referenced = 2,
    pgf_uptodate = 3,
    pgf_dirty = 4,
    pgf_lru = 5,
    pgf_active = 6,
    pgf_slab = 7,
    pgf_fs_private = 8,
    pgf_arch = 9, // instruction cache known clean
    pgf_reserved = 10,
    pgf_private = 11,
    pgf_private2 = 12,
    pgf_writeback = 13,
    pgf_head = 14,
    pgf_tail = 15,
    pgf_swapcache = 16,
    pgf_mapped_to_disk = 17,
    pgf_reclaim = 18,
    pgf_buddy = 19,
    pgf_swapbacked = 20,
    pgf_unevictable = 21,
    pgf_mlocked = 22,
};

struct address_space;

// One per page frame, in mem_map (frame n is mem_map[n]).
struct page {
    unsigned long flags; // page_flag_bits; bits 30-31: zone index
    atomic_t _count;
    atomic_t _mapcount;
    unsigned long private_data;
    address_space *mapping;
    unsigned long index;
    list_head lru;
};
static_assert(sizeof(page) == 32);

// The zone index lives in the top two bits of page::flags.
#define PAGE_ZONE_SHIFT 30
#define PAGE_FLAG_BITS_MASK 0x7fffffUL // the 23 flag bits

extern "C" {
extern page *mem_map;
extern unsigned long max_mapnr;
}

static inline unsigned long page_to_pfn(const page *p) { return (unsigned long)(p - mem_map); }
static inline page *pfn_to_page(unsigned long pfn) { return mem_map + pfn; }

// The hardware context of an address space: its PID, or -1 while it has none.
struct mm_context {
    int id;
    int active; // kept 0 on this single processor
};

// An address space.
struct mm_struct {
    pgd_t *pgd;
    spinlock_t page_table_lock;
    unsigned long cpu_vm_mask; // processors that have run it
    mm_context context;
};

extern "C" mm_struct kernel_mm;

// Mapping flags.
enum : unsigned long {
    vma_read = 0x1,
    vma_write = 0x2,
    vma_exec = 0x4,
    vma_shared = 0x8,
    vma_huge = 0x400000,
};

// A mapping of an address space.
struct vm_area_struct {
    mm_struct *vm_mm;
    unsigned long vm_start, vm_end;
    vm_area_struct *vm_next, *vm_prev;
    unsigned long vm_page_prot; // low word of the entries made for it
    unsigned long vm_flags;
};

// One unmapping pass over an address space.
struct unmap_batch {
    mm_struct *mm;
};
