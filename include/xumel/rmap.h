// The reverse map: which mappings map a page, and removing or
// write-protecting a page in all of them (mm/rmap.cpp).
#pragma once

#include <xumel/list.h>
#include <xumel/mm_types.h>
#include <xumel/spinlock.h>

// The mappings that may hold the anonymous pages of one origin: the
// mapping that made them and fork's copies of it. Its memory is reused only
// after a grace period, so a walker that found it through a page may
// always take its lock.
struct anon_vma {
    spinlock_t lock;
    list_head head; // of vm_area_struct::anon_link; bit 0 of head.next marks a lock-all
};

// Unmap requests: the action in the low byte, and modifiers.
enum : unsigned int {
    TTU_UNMAP = 0,
    TTU_MIGRATION = 1,
    TTU_MUNLOCK = 2,
    TTU_ACTION_MASK = 0xff,
    TTU_IGNORE_MLOCK = 0x100,
    TTU_IGNORE_ACCESS = 0x200,
};

// Unmap results.
enum : int {
    SWAP_SUCCESS = 0, // no longer mapped
    SWAP_AGAIN = 1,   // some mapping still maps it
    SWAP_FAIL = 2,    // recently referenced, or not unmappable
    SWAP_MLOCK = 3,   // locked in memory
};

extern "C" {
void anon_vma_cache_init(void);
int anon_vma_ensure(vm_area_struct *vma);

void rmap_add_new_anon(page *p, vm_area_struct *vma, unsigned long address);
void rmap_add_file(page *p);

int page_mkclean(page *p);

}

// An anonymous page's mapping word is its anon_vma with bit 0 set.
static inline bool PageAnon(const page *p) { return ((unsigned long)p->mapping & 1) != 0; }
static inline anon_vma *page_anon_vma(const page *p) {
    return (anon_vma *)((unsigned long)p->mapping - 1);
}
