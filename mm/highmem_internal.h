// What the persistent-mapping pool shares with start-up and the reports:
// the window's slots, their counts and waiters, and the address table that
// finds the slot of a page.
#pragma once

#include <xumel/highmem.h>
#include <xumel/list.h>
#include <xumel/spinlock.h>
#include <xumel/wait.h>

// Slot count 0: unmapped and flushed, usable at once; 1: no users but maybe
// still in the TLB; n > 1: n - 1 users. raw: the slot maps a frame that the
// address table does not know.
struct pkmap_slot {
    atomic_t count;
    u32 raw;
};

// The address of a page in a window slot; linked in the page's bucket while
// the slot maps it.
struct kmap_address_rec {
    page *pg;
    void *virt;
    list_head link;
};

#define PA_HASH_BITS 7
#define PA_HASH_SIZE (1u << PA_HASH_BITS)

struct page_address_bucket {
    list_head lh;
    spinlock_t lock; // taken with interrupts off
};

extern "C" {
extern pkmap_slot pkmap_slots[LAST_PKMAP];
extern atomic_t pkmap_cursor;
extern atomic_t pkmap_free_count; // slots without users
extern atomic_t pkmap_user_count; // slots accounted to tasks
extern wait_queue_head_t pkmap_waitq;
extern kmap_address_rec kmap_address_recs[LAST_PKMAP];
extern page_address_bucket page_address_htable[PA_HASH_SIZE];
}

extern "C" {
// Any frame with any protection; a high page with kmap_prot is kmap_high.
void *kmap_pfn_prot(unsigned long pfn, u32 prot);

// Releases one use of the window slot at addr; other addresses are ignored.
void kunmap_by_address(const void *addr);

// Free pages of the high-memory zones.
unsigned long highmem_free_pages(void);

// Slots without users are never flushed on request: this only warns once.
void pkmap_flush_unused(void);
}
