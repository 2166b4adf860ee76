// Kernel mappings of pages above low memory: the persistent window that a
// holder may sleep in (mm/highmem.cpp) and the per-CPU atomic slots of the
// fixed-address area (arch/powerpc/mm/highmem.cpp). Low-memory pages pass
// through every operation with their direct address.
#pragma once

#include <asm/fixmap.h>
#include <asm/pgtable.h>
#include <xumel/mm.h>
#include <xumel/spinlock.h>
#include <xumel/types.h>
#include <xumel/uaccess.h>
#include <xumel/wait.h>

// Atomic mapping types: type t uses fixed slot 1 + t. The numbers not
// named here are free for other short, non-nesting users.
enum km_type : unsigned {
    km_bounce_read = 0, // copying a bounced read back, interrupts off
    km_user0 = 3, // copying (source) and clearing user pages
    km_user1 = 4, // copying user pages (destination)
    km_bio_src_irq = 5, // the scatter-list cursor, interrupts off
    km_pte0 = 7,  // page-table pages
    km_aio_ring = 9, // asynchronous I/O completions, interrupts off
    km_skb_data = 10, // socket-buffer page fragments, softirqs off
    km_pte1 = 8,  // the second page table of a copy at fork
    km_softirq0 = 11, // a softirq's walk of a list (source)
    km_softirq1 = 12, // a softirq's walk of a list (destination)
    km_icache = 14, // instruction-cache sync of a user page
    km_type_nr = 15,
};

// Task flag: the task holds one accounted persistent mapping, which paid
// for its second.
static constexpr unsigned task_flag_kmap = 0x20;

// The persistent window: slot i maps at PKMAP_BASE + i pages.
static constexpr unsigned long pkmap_addr(unsigned slot) { return PKMAP_BASE + slot * 4096UL; }
static constexpr unsigned pkmap_slot_of(unsigned long va) { return (unsigned)((va - PKMAP_BASE) >> 12); }

extern "C" {
// The page table covering the persistent window (set up with the fixed
// tables at boot).
extern pte_t *pkmap_table;

// Boot: every slot count 1, hand and user count 0, free count 512, every
// address record unlinked, every bucket empty with its lock ready.
void highmem_address_tables_init(void);

// Low memory: the direct address; high memory: the persistent mapping the
// page has now, or null.
void *page_address(const page *p);

// Persistent mappings; may sleep, never from interrupt context.
void *kmap_high(page *p);
void kunmap_high(page *p);

// Atomic mappings: faults are off from map to unmap, and the holder must
// not sleep in between.
void *kmap_atomic_prot(page *p, unsigned type, u32 prot);

}

static inline void *kmap(page *p) {
    return PageHighMem(p) ? kmap_high(p) : lowmem_page_address(p);
}
static inline void kunmap(page *p) {
    if (PageHighMem(p))
        kunmap_high(p);
}
// A low page inline (faults off, its direct address); high pages through
// their slot.
static inline void *kmap_atomic(page *p, unsigned type) {
    if (likely(!PageHighMem(p))) {
        pagefault_disable();
        return lowmem_page_address(p);
    }
    return kmap_atomic_prot(p, type, kmap_prot);
}
// Faults on again; a high page's slot entry stays until its next use.
static inline void kunmap_atomic(void *addr, unsigned type) {
    (void)addr;
    (void)type;
    pagefault_enable();
}
