// The LRU lists of the zones and the batches that feed them: pages queued
// for a list in pagevecs of eight, activation on the second access, the
// rotation of pages whose write-back ended, and the release of page
// references, which takes a page off its list before it is freed.
#include <asm/leaf_branch.h>
#include <xumel/atomic.h>
#include <xumel/bug.h>
#include <xumel/export.h>
#include <xumel/irqflags.h>
#include <xumel/mm.h>
#include <xumel/pagemap.h>
#include <xumel/pagevec.h>
#include <xumel/swap.h>
#include "mm_internal.h"
#include "swap_internal.h"

// One processor: one set of batches.
pagevec lru_add_pvecs[NR_LRU_LISTS];
static pagevec lru_rotate_pvec;

// Takes a page whose last reference went off its list; the zone's
// lru_lock is held with interrupts off, as everywhere here, so the zone's
// counts change by plain updates.
static void del_page_from_lru(zone *z, page *p) {
    int lru;
    list_del(&p->lru);
    if (PageUnevictable(p)) {
        page_flag_clear(p, pgf_unevictable);
        lru = lru_unevictable;
    } else {
        lru = page_lru_base_type(p);
        if (PageActive(p)) {
            page_flag_clear(p, pgf_active);
            lru += LRU_ACTIVE;
        }
    }
    zone_page_state_add_irqs_off(z, vm_nr_inactive_anon + lru, -1);
}

static void pages_free_batch(pagevec *pvec) {
    pages_free_to_pcp(pvec->pages, pagevec_count(pvec), pvec->cold);
    pagevec_reinit(pvec);
}

extern "C" void compound_page_put(page *p) {
    page *head = compound_head(p);
    BUG_ON(page_count(head) == 0);
    // The destructor drops the last reference itself.
    if (atomic_add_unless(&head->_count, -1, 1))
        return;
    compound_page_dtor *dtor = (compound_page_dtor *)head[1].lru.next;
    dtor(head);
}

// The last reference of a page on an LRU list: the page off its list,
// then freed.
static __attribute__((noinline, used)) void put_page_lru_free(page *p) asm("put_page_lru_free");
static void put_page_lru_free(page *p) {
    zone *z = page_zone(p);
    {
        irq_spin_guard g(&z->lru_lock);
        BUG_ON(!PageLRU(p));
        page_flag_clear(p, pgf_lru);
        del_page_from_lru(z, p);
    }
    page_free_hot(p);
}

// A frameless leaf: a compound page goes on to compound_page_put, and the
// last reference to page_free_hot, or to put_page_lru_free for a page on
// an LRU list, by branches. The count the drop found: above 1, not the
// last reference; 0, a broken invariant, tested after the update as
// __free_pages does.
extern "C" __noinline void put_page(page *p) {
    if (unlikely(READ_ONCE(p->flags) & (1UL << pgf_head | 1UL << pgf_tail)))
        LEAF_BRANCH1(compound_page_put, p);
    const int old = __atomic_fetch_add(&p->_count.counter, -1, __ATOMIC_RELAXED);
    barrier();
    if (likely(old > 1))
        return;
    BUG_ON(old < 1);
    if (unlikely(PageLRU(p)))
        LEAF_BRANCH1(put_page_lru_free, p);
    LEAF_BRANCH1(page_free_hot, p);
}
EXPORT_KSYM(put_page);

extern "C" void pages_release(page **pages, int nr, int cold) {
    pagevec to_free;
    pagevec_init(&to_free, cold);
    irq_spin_hand hand; // the LRU lock of the zone last met
    const unsigned long compound = 1UL << pgf_head | 1UL << pgf_tail;
    for (int i = 0; i < nr; i++) {
        page *p = pages[i];
        if (unlikely(READ_ONCE(p->flags) & compound)) {
            hand.drop();
            compound_page_put(p);
            continue;
        }
        // A reference above the last dropped in the update that tests it;
        // the last by put_page_testzero, as another may be taken meanwhile.
        const int old = atomic_dec_above<1>(&p->_count);
        if (likely(old > 1))
            continue;
        BUG_ON(old <= 0);
        if (!put_page_testzero(p))
            continue;
        if (PageLRU(p)) {
            zone *z = page_zone(p);
            hand.take(&z->lru_lock);
            page_flag_clear(p, pgf_lru);
            del_page_from_lru(z, p);
        }
        if (!pagevec_add(&to_free, p)) {
            hand.drop();
            pages_free_batch(&to_free);
        }
    }
    hand.drop();
    pages_free_batch(&to_free);
}
EXPORT_KSYM(pages_release);

// The counters of one zone's run of the batch: one addition each when the
// run ends, while the lock still covers them. Of its n pages, gone were
// freed from the batch: counted as added, not as listed.
static void lru_add_run_count(zone *z, int lru, unsigned n, unsigned gone = 0) {
    int file = lru_is_file(lru);
    z->recent_scanned[file] += n;
    if (lru_is_active(lru))
        z->recent_rotated[file] += n;
    if (n != gone)
        zone_page_state_add_irqs_off(z, vm_nr_inactive_anon + lru, n - gone);
}

// The last reference to p went with its batch of one: off the list, the
// lock let go, the page freed.
static __attribute__((noinline)) void lru_add_one_free(zone *z, page *p, unsigned long flags,
                                                       int cold) RELEASE(z->lru_lock) {
    page_flag_clear(p, pgf_lru);
    del_page_from_lru(z, p);
    spin_unlock_irqrestore(&z->lru_lock, flags);
    page_free_to_pcp(p, cold);
}

// A page whose other holders let go while it was batched (an anonymous
// page unmapped at a teardown): the batch's reference is the last, and the
// page goes back to the allocator without joining the list, counted as
// added and taken off again would be. The count moves from 1 to 0 only
// when nobody took a reference meanwhile.
// flags: the page's flags, read once by the caller. count_off: the count's
// offset in the record, which a caller's loop keeps in a register for the
// exchange's indexed form.
static __always_inline bool
lru_batch_ref_last_flags(page *p, unsigned long flags,
                         unsigned long count_off = offsetof(page, _count.counter)) {
    if (page_count(p) != 1 || (flags & (BIT_MASK(pgf_head) | BIT_MASK(pgf_tail))))
        return false;
    asm goto("1:\tlwarx %%r0, %0, %1\n"
             "\tcmpwi %%r0, 1\n"
             "\tbne- %l[held]\n"
             "\tstwcx. %2, %0, %1\n"
             "\tbne- 1b"
             :
             : "b"(p), "r"(count_off), "r"(0)
             : "r0", "cr0", "memory"
             : held);
    return true;
held:
    return false;
}

static inline bool lru_batch_ref_last(page *p) {
    return lru_batch_ref_last_flags(p, READ_ONCE(p->flags));
}

// The batch's reference to a listed page dropped, under the LRU lock;
// true when it was the last. The count is tested for 0 after the drop, by
// the value it had. No barrier: one processor sees its own accesses in
// program order, and the reservation loop keeps the compiler's.
static inline bool lru_batch_ref_put(page *p) {
    asm volatile("" ::: "memory");
    int old = __atomic_fetch_sub(&p->_count.counter, 1, __ATOMIC_RELAXED);
    asm volatile("" ::: "memory");
    if (likely(old > 1))
        return false;
    BUG_ON(old == 0);
    return true;
}

// The batch of one's page was its last reference: counted, the lock let
// go, the page freed.
static __attribute__((noinline)) void lru_add_one_gone(zone *z, page *p, int lru,
                                                       unsigned long flags, int cold)
    RELEASE(z->lru_lock) {
    lru_add_run_count(z, lru, 1, 1);
    spin_unlock_irqrestore(&z->lru_lock, flags);
    page_free_to_pcp(p, cold);
}

// A batch of one page that is not compound (the drain at every swap-in
// fault): the same steps with none of the runs' bookkeeping.
static __attribute__((noinline)) void lru_add_one(page *p, int lru, int cold) {
    const unsigned long set = BIT_MASK(pgf_lru) | (lru_is_active(lru) ? BIT_MASK(pgf_active) : 0);
    zone *z = page_zone(p);
    irq_spin_guard g(&z->lru_lock);
    if (lru_batch_ref_last(p)) {
        g.hand_over();
        lru_add_one_gone(z, p, lru, g.state, cold);
        return;
    }
    unsigned long f = p->flags;
    BUG_ON(f & (BIT_MASK(pgf_active) | BIT_MASK(pgf_unevictable) | BIT_MASK(pgf_lru)));
    p->flags = f | set;
    list_add(&p->lru, &z->lru[lru].list);
    lru_add_run_count(z, lru, 1);
    BUG_ON(page_count(p) == 0);
    if (likely(!put_page_testzero(p)))
        return;
    g.hand_over();
    lru_add_one_free(z, p, g.state, cold);
}

template <int Lru> static __attribute__((noinline)) void pagevec_lru_add_runs(pagevec *pvec);

extern "C" void ____pagevec_lru_add(pagevec *pvec, int lru) {
    BUG_ON(lru == lru_unevictable);
    if (pagevec_count(pvec) == 1 && !(pvec->pages[0]->flags & (BIT_MASK(pgf_head) | BIT_MASK(pgf_tail)))) {
        lru_add_one(pvec->pages[0], lru, pvec->cold);
        pagevec_reinit(pvec);
        return;
    }
    // Each list kind its own pass, its flags and counters' places known.
    switch (lru) {
    case lru_inactive_anon:
        pagevec_lru_add_runs<lru_inactive_anon>(pvec);
        break;
    case lru_active_anon:
        pagevec_lru_add_runs<lru_active_anon>(pvec);
        break;
    case lru_inactive_file:
        pagevec_lru_add_runs<lru_inactive_file>(pvec);
        break;
    default:
        pagevec_lru_add_runs<lru_active_file>(pvec);
        break;
    }
}
EXPORT_KSYM(____pagevec_lru_add);

// A pass's move to the zone of its next page when that is not the zone
// whose LRU lock it holds: the run so far counted, the zone's list head
// and its lock taken.
static inline void lru_pass_zone(zone *pz, int lru, zone *&z, unsigned &run, unsigned &gone,
                                 list_head *&head, irq_spin_hand &hand) {
    if (pz == z)
        return;
    if (z)
        lru_add_run_count(z, lru, run, gone);
    z = pz;
    run = 0;
    gone = 0;
    head = &z->lru[lru].list;
    hand.take(&z->lru_lock);
}

// The batch's references go back in the same pass, under the lock already
// held: a page the batch alone holds is freed without being listed, and
// one whose count drops to 0 once listed (a holder let go meanwhile) comes
// off the list again; both are freed once the lock is let go, as a release
// of the batch afterwards would.
// Compound pages go back after the lock, through their head.
// Each run of pages of one zone (the usual batch is one) takes that zone's
// lock once and counts once; a page's zone number in its flags never
// changes, so the first page's, read before the lock, tells the run.
template <int Lru> static void pagevec_lru_add_runs(pagevec *pvec) {
    constexpr int lru = Lru;
    const unsigned long set = BIT_MASK(pgf_lru) | (lru_is_active(lru) ? BIT_MASK(pgf_active) : 0);
    pagevec to_free, compound;
    pagevec_init(&to_free, pvec->cold);
    pagevec_init(&compound, 0);
    const unsigned n = pagevec_count(pvec);
    for (unsigned i = 0; i < n;) {
        const int zn = page_zonenum(pvec->pages[i]);
        zone *z = page_zone(pvec->pages[i]);
        list_head *head = &z->lru[lru].list;
        unsigned run = 0, gone = 0; // gone: of the run, pages freed from the batch
        irq_spin_guard g(&z->lru_lock);
        do {
            page *p = pvec->pages[i];
            if (page_zonenum(p) != zn)
                break;
            run++;
            if (lru_batch_ref_last(p)) {
                gone++;
                pagevec_add(&to_free, p);
                continue;
            }
            // The flags read and written once, as the bit updates would.
            unsigned long f = p->flags;
            BUG_ON(f & (BIT_MASK(pgf_active) | BIT_MASK(pgf_unevictable) | BIT_MASK(pgf_lru)));
            p->flags = f | set;
            list_add(&p->lru, head);
            if (f & (BIT_MASK(pgf_head) | BIT_MASK(pgf_tail))) {
                pagevec_add(&compound, p);
                continue;
            }
            if (unlikely(lru_batch_ref_put(p))) {
                page_flag_clear(p, pgf_lru);
                del_page_from_lru(z, p);
                pagevec_add(&to_free, p);
            }
        } while (++i < n);
        lru_add_run_count(z, lru, run, gone);
    }
    for (unsigned i = 0; i < pagevec_count(&compound); i++)
        compound_page_put(compound.pages[i]);
    // The usual batch frees nothing: no call for it.
    if (unlikely(pagevec_count(&to_free)))
        pages_free_batch(&to_free);
    pagevec_reinit(pvec);
}

static inline void lru_queue(page *p, int lru) {
    page *head = compound_head(p);
    // The batch's reference taken and the count it had tested: one load.
    int had = __atomic_fetch_add(&head->_count.counter, 1, __ATOMIC_RELAXED);
    BUG_ON(had == 0);
    pagevec *pvec = &lru_add_pvecs[lru];
    if (!pagevec_add(pvec, p))
        ____pagevec_lru_add(pvec, lru);
}

extern "C" void lru_queue_page(page *p, int lru) { lru_queue(p, lru); }

// New pages that are not compound, their slots null or each held by its
// caller and on no list, put on the lru list of their zones in one pass,
// without the batch's reference.
extern "C" void lru_add_new_pages(page **pages, unsigned n, int lru) {
    const unsigned long set = BIT_MASK(pgf_lru) | (lru_is_active(lru) ? BIT_MASK(pgf_active) : 0);
    zone *z = nullptr;
    irq_spin_hand hand; // z's LRU lock
    unsigned run = 0;
    unsigned gone = 0; // none: every page is held
    list_head *head = nullptr;
    for (unsigned i = 0; i < n; i++) {
        page *p = pages[i];
        if (!p)
            continue;
        lru_pass_zone(page_zone(p), lru, z, run, gone, head, hand);
        unsigned long f = p->flags;
        BUG_ON(f & (BIT_MASK(pgf_active) | BIT_MASK(pgf_unevictable) | BIT_MASK(pgf_lru) |
                    BIT_MASK(pgf_head) | BIT_MASK(pgf_tail)));
        BUG_ON(page_count(p) == 0);
        p->flags = f | set;
        list_add(&p->lru, head);
        run++;
    }
    if (z)
        lru_add_run_count(z, lru, run);
    hand.drop();
}

// An isolated page, perhaps under write-back: atomic updates.
extern "C" void lru_queue_page_clean(page *p, int lru) {
    if (PageActive(p)) {
        BUG_ON(PageUnevictable(p));
        clear_bit(pgf_active, &p->flags);
    } else if (PageUnevictable(p)) {
        clear_bit(pgf_unevictable, &p->flags);
    }
    BUG_ON(PageLRU(p) || PageActive(p) || PageUnevictable(p));
    lru_queue_page(p, lru);
}

extern "C" void lru_add_unevictable(page *p) {
    zone *z = page_zone(p);
    irq_spin_guard g(&z->lru_lock);
    page_flag_set(p, pgf_unevictable);
    page_flag_set(p, pgf_lru);
    lru_list_add(z, p, lru_unevictable);
}

// The flags are read once for the tests and the list kind.
// page_activate; ClearReferenced: the referenced bit goes in the update
// that sets the active one, or alone when the page is not activated, under
// the lock with interrupts off as the active bit's.
// An inactive page of list lru moved to its active list, its flags f.
template <bool ClearReferenced, int lru>
static __always_inline void page_activate_move(zone *z, page *p, unsigned long f) {
    const int file = lru_is_file(lru);
    // Moved to the active list's head, the counts by plain updates
    // with interrupts off.
    list_move(&p->lru, &z->lru[lru + LRU_ACTIVE].list);
    zone_page_state_add_irqs_off(z, vm_nr_inactive_anon + lru, -1);
    zone_page_state_add_irqs_off(z, vm_nr_inactive_anon + lru + LRU_ACTIVE, 1);
    // Plain updates: interrupts are off and nothing else runs.
    if (ClearReferenced)
        WRITE_ONCE(p->flags, (f | BIT_MASK(pgf_active)) & ~BIT_MASK(pgf_referenced));
    else
        page_flag_set(p, pgf_active);
    count_vm_event(vm_pgactivate);
    z->recent_scanned[file]++;
    z->recent_rotated[file]++;
}

template <bool ClearReferenced> static __always_inline void page_activate_inline(page *p) {
    zone *z = page_zone(p);
    irq_spin_guard g(&z->lru_lock);
    const unsigned long f = READ_ONCE(p->flags);
    const unsigned long tested = BIT_MASK(pgf_lru) | BIT_MASK(pgf_active) | BIT_MASK(pgf_unevictable);
    if ((f & tested) == BIT_MASK(pgf_lru)) {
        // One copy for each kind: the lists' and counts' places are constants.
        if (f & BIT_MASK(pgf_swapbacked))
            page_activate_move<ClearReferenced, lru_inactive_anon>(z, p, f);
        else
            page_activate_move<ClearReferenced, lru_inactive_file>(z, p, f);
    } else if (ClearReferenced) {
        page_flag_clear(p, pgf_referenced);
    }
}

extern "C" void page_activate(page *p) { page_activate_inline<false>(p); }

// Promotes an inactive page on its second access.
// The flags are read once for the tests: an active or referenced page,
// as a re-read finds it, costs one load.
extern "C" void mark_page_accessed(page *p) {
    unsigned long flags = READ_ONCE(p->flags);
    const unsigned long tested = 1UL << pgf_active | 1UL << pgf_unevictable |
                                 1UL << pgf_referenced | 1UL << pgf_lru;
    if ((flags & tested) == (1UL << pgf_referenced | 1UL << pgf_lru)) {
        page_activate_inline<true>(p);
    } else if (!(flags & 1UL << pgf_referenced)) {
        set_bit(pgf_referenced, &p->flags);
    }
}
EXPORT_KSYM(mark_page_accessed);

// Interrupts off.
static void lru_rotate_flush_locked(pagevec *pvec) {
    int moved = 0;
    {
        spin_hand hand; // the LRU lock of the zone last met
        for (unsigned i = 0; i < pagevec_count(pvec); i++) {
            page *p = pvec->pages[i];
            zone *z = page_zone(p);
            hand.take(&z->lru_lock);
            if (PageLRU(p) && !PageActive(p) && !PageUnevictable(p)) {
                list_move_tail(&p->lru, &z->lru[page_lru_base_type(p)].list);
                moved++;
            }
        }
    }
    count_vm_events(vm_pgrotated, moved);
    pages_release(pvec->pages, (int)pvec->nr, pvec->cold);
    pagevec_reinit(pvec);
}

extern "C" void lru_rotate_flush(void) {
    irq_off_guard g;
    lru_rotate_flush_locked(&lru_rotate_pvec);
}

extern "C" void lru_rotate_page(page *p) {
    if (PageLocked(p) || PageDirty(p) || PageActive(p) || PageUnevictable(p) || !PageLRU(p))
        return;
    page_cache_get(p);
    irq_off_guard g;
    if (!pagevec_add(&lru_rotate_pvec, p))
        lru_rotate_flush_locked(&lru_rotate_pvec);
}

static __noinline void lru_drain_batches(void) {
    for (int lru = 0; lru < NR_LRU_LISTS; lru++)
        if (pagevec_count(&lru_add_pvecs[lru]))
            ____pagevec_lru_add(&lru_add_pvecs[lru], lru);
    if (pagevec_count(&lru_rotate_pvec))
        lru_rotate_flush();
}

// The common cases without the loop: nothing pending, or one page in one
// add batch (the previous fault's, at a swap-in fault), added at once.
extern "C" void lru_drain_this_cpu(void) {
    unsigned counts[NR_LRU_LISTS], sum = 0;
    for (int lru = 0; lru < NR_LRU_LISTS; lru++)
        sum += counts[lru] = pagevec_count(&lru_add_pvecs[lru]);
    if (unlikely(pagevec_count(&lru_rotate_pvec)) || sum != 1) {
        if (sum)
            lru_drain_batches();
        else if (pagevec_count(&lru_rotate_pvec))
            lru_rotate_flush();
        return;
    }
    int lru = 0;
    while (!counts[lru])
        lru++;
    pagevec *pvec = &lru_add_pvecs[lru];
    page *p = pvec->pages[0];
    if (unlikely(p->flags & (BIT_MASK(pgf_head) | BIT_MASK(pgf_tail))))
        return lru_drain_batches();
    BUG_ON(lru == lru_unevictable);
    lru_add_one(p, lru, pvec->cold);
    pagevec_reinit(pvec);
}

// The slots from first up to last filled, last a slot before first when
// none is: by numbers, as last was made.
static inline unsigned slots_filled(page *const *first, page *const *last) {
    return (unsigned)(((uintptr_t)last + sizeof(page *) - (uintptr_t)first) / sizeof(page *));
}

// The teardown's pass over one of the processor's add batches, lru's, not
// empty: the pages whose other holders let go (the anonymous pages the
// space faulted in since the last drain) freed from the batch and counted
// as added, as a drain would; the others stay batched in their order. The
// number freed.
// One instance a list, so that the list's kind, which the run's counts
// choose by, is a constant.
template <int Lru> static __noinline unsigned lru_free_unheld_pass(pagevec *pvec) {
    constexpr int lru = Lru;
    const unsigned n = pagevec_count(pvec);
    page *to_free[PAGEVEC_SIZE]; // counted by its last slot, not in a pagevec
    // Each at the last slot filled, starting a slot before its array (made
    // as a number: no pointer may point there), for the store-with-update
    // form.
    page **kept_last = (page **)((uintptr_t)pvec->pages - sizeof(page *));
    page **freed_last = (page **)((uintptr_t)to_free - sizeof(page *));
    // The count's offset in a register, for the exchange's indexed form.
    const unsigned long count_off = offsetof(page, _count.counter);
    // The freed pages' flags and-ed and or-ed together: the same zone
    // number in both when the pages are all of one zone, the usual case,
    // whose lock is then taken and its run counted without a look at each.
    unsigned long all = ~0UL, any = 0;
    for (unsigned i = 0; i < n; i++) {
        page *p = pvec->pages[i];
        unsigned long flags = READ_ONCE(p->flags);
        if (lru_batch_ref_last_flags(p, flags, count_off)) {
            *++freed_last = p;
            all &= flags;
            any |= flags;
            continue;
        }
        *++kept_last = p;
    }
    pvec->nr = slots_filled(pvec->pages, kept_last);
    const unsigned freed = slots_filled(to_free, freed_last);
    if (!freed)
        return 0;
    if (!((all ^ any) >> PAGE_ZONE_SHIFT)) {
        // The frees take over the lock's interrupt-off section.
        zone *z = page_zone(to_free[0]);
        unsigned long irq = arch_local_irq_save();
        {
            spin_guard g(&z->lru_lock);
            lru_add_run_count(z, lru, freed, freed);
        }
        pages_free_to_pcp_irqs_off(to_free, freed, pvec->cold, irq);
        return freed;
    } else {
        zone *z = nullptr;
        irq_spin_hand hand; // z's LRU lock
        unsigned run = 0, gone = 0;
        list_head *head = nullptr;
        for (unsigned i = 0; i < freed; i++) {
            lru_pass_zone(page_zone(to_free[i]), lru, z, run, gone, head, hand);
            run++;
            gone++;
        }
        lru_add_run_count(z, lru, run, gone);
        hand.drop();
    }
    pages_free_to_pcp(to_free, freed, pvec->cold);
    return freed;
}

// At a teardown, after its unmapping: the passes over the batches that
// hold pages, the empty ones passed by. Pages the passes keep batched are
// a new space's (at exec, the new stack's page), which the next teardown
// frees in turn; passes that free none found only pages held elsewhere,
// which would be looked at again at every teardown: those are listed, as a
// drain lists them.
// A batch's count loaded from the batches' base by an asm at the batch's
// distance, so that the batch's own address is made only for the pass it
// is handed to (the compiler would otherwise make it for every test, by a
// copy of the base and a load with update). Ordered as a memory access by
// its clobber: the passes before it change the counts.
template <int Lru> static __always_inline unsigned lru_batch_count(pagevec *pvecs) {
    unsigned n;
    asm volatile("lwz %0, %2(%1)"
                 : "=r"(n)
                 : "b"(pvecs), "i"(Lru * sizeof(pagevec) + offsetof(pagevec, nr))
                 : "memory");
    return n;
}

template <int Lru>
static __always_inline void lru_free_unheld_from(pagevec *pvecs, unsigned &held, unsigned &freed) {
    if (unsigned n = lru_batch_count<Lru>(pvecs)) {
        held += n;
        freed += lru_free_unheld_pass<Lru>(&pvecs[Lru]);
    }
    if constexpr (Lru + 1 < NR_LRU_LISTS)
        lru_free_unheld_from<Lru + 1>(pvecs, held, freed);
}

extern "C" void lru_free_unheld_batched(void) {
    pagevec *pvecs = lru_add_pvecs;
    asm("" : "+r"(pvecs)); // made once, kept across the calls
    unsigned held = 0, freed = 0;
    lru_free_unheld_from<0>(pvecs, held, freed);
    if (held && !freed)
        return lru_drain_batches();
    if (unlikely(pagevec_count(&lru_rotate_pvec)))
        lru_rotate_flush();
}

// One processor: its own batches are all there are.
extern "C" void lru_drain_all_cpus(void) { lru_drain_this_cpu(); }

extern "C" void __pagevec_release(pagevec *pvec) {
    lru_drain_this_cpu();
    pages_release(pvec->pages, (int)pagevec_count(pvec), pvec->cold);
    pagevec_reinit(pvec);
}
EXPORT_KSYM(__pagevec_release);

extern "C" void put_pages_list(list_head *pages) {
    while (!list_empty(pages)) {
        page *victim = list_last_entry(pages, page, lru);
        list_del(&victim->lru);
        put_page(victim);
    }
}
EXPORT_KSYM(put_pages_list);

extern "C" void pagevec_strip_private(pagevec *pvec) {
    for (unsigned i = 0; i < pagevec_count(pvec); i++) {
        page *p = pvec->pages[i];
        if (page_has_private(p) && trylock_page(p)) {
            if (page_has_private(p))
                try_to_release_page(p, 0);
            unlock_page(p);
        }
    }
}

extern "C" unsigned pagevec_lookup(pagevec *pvec, address_space *mapping, unsigned long start,
                                   unsigned nr_pages) {
    pvec->nr = pagecache_gather_pages(mapping, start, nr_pages, pvec->pages);
    return pagevec_count(pvec);
}
EXPORT_KSYM(pagevec_lookup);

extern "C" unsigned pagevec_lookup_tag(pagevec *pvec, address_space *mapping,
                                       unsigned long *index, int tag, unsigned nr_pages) {
    pvec->nr = find_get_pages_tag(mapping, index, tag, nr_pages, pvec->pages);
    return pagevec_count(pvec);
}
EXPORT_KSYM(pagevec_lookup_tag);
