// The persistent kernel window for high pages: 512 slots shared per page and
// found again through a hashed address table, a rotating hand with batched
// TLB flushes, and the per-task accounting that keeps nested mappings from
// deadlocking on an exhausted pool. Slot counts and the pool counters
// change only atomically; the bucket locks guard the address table.
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <xumel/bug.h>
#include <xumel/highmem.h>
#include <xumel/kernel.h>
#include <xumel/list.h>
#include <xumel/printk.h>
#include <xumel/sched.h>
#include <xumel/softirq.h>
#include <xumel/spinlock.h>
#include <xumel/wait.h>

#include "highmem_internal.h"

// A task may not push the accounted slots above this: every task holding
// one mapping can then still get its second.
static const int pkmap_user_cap = 497;
// Slots made reusable by one whole-window flush, the one asked for included.
static const unsigned pkmap_flush_batch = 32;

extern "C" {
pte_t *pkmap_table;
pkmap_slot pkmap_slots[LAST_PKMAP];
atomic_t pkmap_cursor;
atomic_t pkmap_free_count;
atomic_t pkmap_user_count;
wait_queue_head_t pkmap_waitq;
kmap_address_rec kmap_address_recs[LAST_PKMAP];
page_address_bucket page_address_htable[PA_HASH_SIZE];
}

static int count_read(const atomic_t *v) { return __atomic_load_n(&v->counter, __ATOMIC_SEQ_CST); }
static void count_set(atomic_t *v, int n) { __atomic_store_n(&v->counter, n, __ATOMIC_SEQ_CST); }
static int count_add(atomic_t *v, int n) { return __atomic_add_fetch(&v->counter, n, __ATOMIC_SEQ_CST); }
static bool count_cas(atomic_t *v, int old, int n) {
    return __atomic_compare_exchange_n(&v->counter, &old, n, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}

extern "C" void highmem_address_tables_init(void) {
    for (unsigned i = 0; i < LAST_PKMAP; i++) {
        count_set(&pkmap_slots[i].count, 1);
        pkmap_slots[i].raw = 0;
        kmap_address_recs[i] = {};
        INIT_LIST_HEAD(&kmap_address_recs[i].link);
    }
    count_set(&pkmap_cursor, 0);
    count_set(&pkmap_free_count, LAST_PKMAP);
    count_set(&pkmap_user_count, 0);
    init_waitqueue_head(&pkmap_waitq);
    for (page_address_bucket &b : page_address_htable) {
        INIT_LIST_HEAD(&b.lh);
        __spin_lock_init(&b.lock, "&(&page_address_htable[i].lock)->rlock");
    }
}

static page_address_bucket *page_bucket(const page *p) {
    u32 h = (u32)(unsigned long)p * 0x9e370001u;
    return &page_address_htable[h >> (32 - PA_HASH_BITS)];
}

extern "C" void *page_address(const page *p) {
    if (!PageHighMem(p))
        return lowmem_page_address(p);
    page_address_bucket *b = page_bucket(p);
    irq_spin_guard g(&b->lock);
    kmap_address_rec *rec;
    list_for_each_entry(rec, &b->lh, link)
        if (rec->pg == p)
            return rec->virt;
    return nullptr;
}

// Adds (virt set) or removes (virt null) the record of a slot. Adding fails
// when the page already has an address; removing when the slot had none.
static int page_address_set(page *p, void *virt, unsigned slot) {
    BUG_ON(!PageHighMem(p));
    BUG_ON(slot >= LAST_PKMAP);
    BUG_ON(count_read(&pkmap_slots[slot].count) != 0);
    kmap_address_rec *rec = &kmap_address_recs[slot];
    page_address_bucket *b = page_bucket(p);
    irq_spin_guard g(&b->lock);
    if (virt) {
        BUG_ON(!list_empty(&rec->link));
        kmap_address_rec *r;
        list_for_each_entry(r, &b->lh, link)
            if (r->pg == p && r->virt)
                return 0;
        rec->pg = p;
        rec->virt = virt;
        list_add_tail(&rec->link, &b->lh);
        return 1;
    }
    if (list_empty(&rec->link))
        return 0;
    list_del_init(&rec->link);
    return 1;
}

static void pkmap_release(unsigned slot) {
    int c = count_add(&pkmap_slots[slot].count, -1);
    BUG_ON(c == 0);
    if (c == 1) {
        count_add(&pkmap_free_count, 1);
        wake_up_all(&pkmap_waitq);
    }
}

// Makes a slot whose count is 0 free for use: one user, released at once.
static void pkmap_slot_make_available(unsigned slot) {
    count_set(&pkmap_slots[slot].count, 2);
    pkmap_release(slot);
}

// Nothing is accounted in interrupt context, bottom halves off included.
// The task counts the mappings it was charged for, so that a release gives
// back only what was taken, in whatever context it runs.
static void kmap_user_account(void) {
    if (in_interrupt())
        return;
    current->kmap_accounted++;
    if (current->flags & task_flag_kmap) {
        current->flags &= ~task_flag_kmap;
        return;
    }
    current->flags |= task_flag_kmap;
    while (count_add(&pkmap_user_count, 2) > pkmap_user_cap) {
        count_add(&pkmap_user_count, -2);
        wait_event(pkmap_waitq, count_read(&pkmap_user_count) + 2 <= pkmap_user_cap);
    }
}

// A hard interrupt never releases for the task it interrupted.
static void kmap_user_release(void) {
    if (!in_irq() && current->kmap_accounted > 0) {
        current->kmap_accounted--;
        if (current->flags & task_flag_kmap) {
            current->flags &= ~task_flag_kmap;
            count_add(&pkmap_user_count, -2);
        } else {
            count_add(&pkmap_user_count, -1);
        }
    }
    wake_up_all(&pkmap_waitq);
}

// -1: the slot is in use or already taken; 0: free without a flush; 1: its
// old entry was cleared and must be flushed before reuse.
static int pkmap_slot_try_free(unsigned slot) {
    if (!count_cas(&pkmap_slots[slot].count, 1, 0))
        return -1;
    count_add(&pkmap_free_count, -1);
    pte_t *ptep = pkmap_table + slot;
    if (pte_none(*ptep))
        return 0;
    if (!pkmap_slots[slot].raw) {
        page *p = pfn_to_page(pte_pfn(*ptep));
        BUG_ON(page_address(p) != (void *)pkmap_addr(slot));
        BUG_ON(!page_address_set(p, nullptr, slot));
    }
    pte_clear(ptep);
    return 1;
}

// One whole-window flush frees the slot found and up to 31 more; slots that
// need none on the way are made available at once.
static void pkmap_flush_batched(unsigned found) {
    unsigned collected[pkmap_flush_batch - 1];
    unsigned n = 0;
    for (unsigned i = 1; i < LAST_PKMAP && n + 1 < pkmap_flush_batch; i++) {
        unsigned slot = (found + i) & (LAST_PKMAP - 1);
        int r = pkmap_slot_try_free(slot);
        if (r == 0)
            pkmap_slot_make_available(slot);
        else if (r == 1)
            collected[n++] = slot;
    }
    flush_tlb_kernel_range(PKMAP_BASE, PKMAP_END);
    for (unsigned i = 0; i < n; i++)
        pkmap_slot_make_available(collected[i]);
}

// A slot with count 0 whose translation is gone from the TLB.
static unsigned pkmap_slot_get(void) {
    for (;;) {
        for (unsigned i = 0; i < LAST_PKMAP; i++) {
            unsigned slot = (unsigned)count_add(&pkmap_cursor, 1) & (LAST_PKMAP - 1);
            int r = pkmap_slot_try_free(slot);
            if (r == 0)
                return slot;
            if (r == 1) {
                pkmap_flush_batched(slot);
                return slot;
            }
        }
        // Every slot has users: wait for a release.
        if (!in_interrupt())
            wait_event(pkmap_waitq, count_read(&pkmap_free_count) > 0);
    }
}

// Maps frame in a new slot. Null when the page got an address from another
// task meanwhile (the caller starts over and finds it).
static void *pkmap_slot_map(unsigned long pfn, u32 prot) {
    unsigned slot = pkmap_slot_get();
    BUG_ON(count_read(&pkmap_slots[slot].count) != 0);
    void *virt = (void *)pkmap_addr(slot);
    pte_store(pkmap_table + slot, pfn_pte(pfn, prot));
    // Only high pages are recorded: a low frame mapped here stays raw, so
    // page_address keeps giving its direct address.
    if (prot == kmap_prot && pfn < max_mapnr && PageHighMem(pfn_to_page(pfn))) {
        pkmap_slots[slot].raw = 0;
        if (!page_address_set(pfn_to_page(pfn), virt, slot)) {
            pte_clear(pkmap_table + slot); // never used: no flush
            pkmap_slot_make_available(slot);
            return nullptr;
        }
    } else {
        pkmap_slots[slot].raw = 1;
    }
    count_set(&pkmap_slots[slot].count, 2);
    return virt;
}

// One more use of a slot unless it is being freed (count 0).
static bool pkmap_slot_get_use(unsigned slot) {
    atomic_t *c = &pkmap_slots[slot].count;
    int old = count_read(c);
    while (old != 0) {
        if (__atomic_compare_exchange_n(&c->counter, &old, old + 1, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST)) {
            // An unused slot taken back leaves the free set.
            if (old == 1)
                count_add(&pkmap_free_count, -1);
            return true;
        }
    }
    return false;
}

extern "C" void *kmap_high(page *p) {
    if (!PageHighMem(p))
        return lowmem_page_address(p);
    kmap_user_account();
    for (;;) {
        void *virt = page_address(p);
        if (virt) {
            unsigned slot = pkmap_slot_of((unsigned long)virt);
            if (!pkmap_slot_get_use(slot))
                continue;
            if (page_address(p) == virt)
                return virt;
            pkmap_release(slot);
            continue;
        }
        virt = pkmap_slot_map(page_to_pfn(p), kmap_prot);
        if (virt)
            return virt;
    }
}

static bool pkmap_window_holds(unsigned long va) { return va >= PKMAP_BASE && va < PKMAP_END; }

extern "C" void kunmap_high(page *p) {
    unsigned long va = (unsigned long)page_address(p);
    BUG_ON(!PageHighMem(p) || !pkmap_window_holds(va));
    pkmap_release(pkmap_slot_of(va));
    kmap_user_release();
}

extern "C" void *kmap_pfn_prot(unsigned long pfn, u32 prot) {
    if (prot == kmap_prot && pfn < max_mapnr && PageHighMem(pfn_to_page(pfn)))
        return kmap_high(pfn_to_page(pfn));
    kmap_user_account();
    // Such frames are never in the address table: nobody can race us.
    void *virt = pkmap_slot_map(pfn, prot);
    BUG_ON(!virt);
    return virt;
}

extern "C" void kunmap_by_address(const void *addr) {
    unsigned long va = (unsigned long)addr;
    if (!pkmap_window_holds(va))
        return;
    pkmap_release(pkmap_slot_of(va));
    kmap_user_release();
}

extern "C" unsigned long highmem_free_pages(void) {
    unsigned long n = 0;
    for (const zone &z : contig_page_data.node_zones)
        if (is_highmem(&z))
            n += (unsigned long)zone_page_state(&z, vm_nr_free_pages);
    return n;
}

extern "C" void pkmap_flush_unused(void) { WARN_ON_ONCE(1); }
