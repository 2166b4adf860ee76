// Page reclaim.
//
// Least form until reclaim exists: the shrinker registry with the slab
// shrinking pass, the reclaimable-page counts, the detaching of clean
// page-cache pages that truncation and invalidation use, and the taking of
// single pages off their LRU list and putting them back that mlock uses.
#include <xumel/atomic.h>
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/kernel.h>
#include <xumel/mm.h>
#include <xumel/mm_types.h>
#include <xumel/pagemap.h>
#include <xumel/pagevec.h>
#include <xumel/printk.h>
#include <xumel/rwsem.h>
#include <xumel/sched.h>
#include <xumel/shrinker.h>
#include <xumel/spinlock.h>
#include <xumel/swap.h>

#include "vmscan_internal.h"

static LIST_HEAD(shrinker_list);
static DECLARE_ANON_RWSEM(shrinker_rwsem);

extern "C" void register_shrinker(shrinker *s) {
    s->nr = 0;
    anon_down_write(&shrinker_rwsem);
    list_add_tail(&s->list, &shrinker_list);
    anon_up_write(&shrinker_rwsem);
}
EXPORT_KSYM(register_shrinker);

extern "C" void unregister_shrinker(shrinker *s) {
    anon_down_write(&shrinker_rwsem);
    list_del(&s->list);
    anon_up_write(&shrinker_rwsem);
}
EXPORT_KSYM(unregister_shrinker);

#define SHRINK_BATCH 128

extern "C" unsigned long shrink_slab(unsigned long scanned, gfp_t gfp_mask,
                                     unsigned long lru_pages) {
    if (scanned == 0)
        scanned = 32;
    if (!anon_down_read_trylock(&shrinker_rwsem))
        return 1;
    unsigned long freed = 0;
    shrinker *s;
    list_for_each_entry(s, &shrinker_list, list) {
        unsigned long max_pass = (unsigned long)s->shrink(0, gfp_mask);
        u64 delta = (4ULL * scanned / (unsigned)s->seeks) * max_pass / (lru_pages + 1);
        s->nr += (long)delta;
        if (s->nr < 0) {
            printk(KERN_ERR "shrink_slab: %pF negative objects to delete nr=%ld\n",
                   (void *)s->shrink, s->nr);
            s->nr = (long)max_pass;
        }
        if ((unsigned long)s->nr > max_pass * 2)
            s->nr = (long)(max_pass * 2);
        unsigned long total = (unsigned long)s->nr;
        s->nr = 0;
        while (total >= SHRINK_BATCH) {
            int before = s->shrink(0, gfp_mask);
            int after = s->shrink(SHRINK_BATCH, gfp_mask);
            if (after == -1)
                break;
            if (after < before)
                freed += (unsigned long)(before - after);
            count_vm_events(vm_slabs_scanned, SHRINK_BATCH);
            total -= SHRINK_BATCH;
            cond_resched();
        }
        s->nr += (long)total;
    }
    anon_up_read(&shrinker_rwsem);
    return freed;
}
EXPORT_KSYM(shrink_slab);

static unsigned long reclaimable_of(long inactive_file, long active_file, long inactive_anon,
                                    long active_anon) {
    unsigned long nr = (unsigned long)(inactive_file + active_file);
    if (swap_pages_free > 0)
        nr += (unsigned long)(inactive_anon + active_anon);
    return nr;
}

extern "C" unsigned long reclaimable_pages_global(void) {
    return reclaimable_of(global_page_state(vm_nr_inactive_file),
                          global_page_state(vm_nr_active_file),
                          global_page_state(vm_nr_inactive_anon),
                          global_page_state(vm_nr_active_anon));
}

extern "C" unsigned long zone_reclaimable_pages_count(zone *z) {
    return reclaimable_of(zone_page_state(z, vm_nr_inactive_file),
                          zone_page_state(z, vm_nr_active_file),
                          zone_page_state(z, vm_nr_inactive_anon),
                          zone_page_state(z, vm_nr_active_anon));
}

extern "C" int mapping_detach_page(address_space *mapping, page *p) {
    BUG_ON(!PageLocked(p));
    BUG_ON(mapping != page_mapping(p));
    unsigned long flags;
    spin_lock_irqsave(&mapping->tree_lock, flags);
    // Only the cache's reference and the caller's: nobody else may find it.
    if (atomic_cmpxchg(&p->_count, 2, 0) != 2)
        goto cannot_free;
    if (unlikely(PageDirty(p))) {
        atomic_set(&p->_count, 2);
        goto cannot_free;
    }
    pagecache_remove_locked(p);
    spin_unlock_irqrestore(&mapping->tree_lock, flags);
    return 1;
cannot_free:
    spin_unlock_irqrestore(&mapping->tree_lock, flags);
    return 0;
}

extern "C" int page_remove_from_mapping(address_space *mapping, page *p) {
    if (mapping_detach_page(mapping, p)) {
        // The caller keeps the one reference it held.
        atomic_set(&p->_count, 1);
        return 1;
    }
    return 0;
}

extern "C" int lru_page_isolate(page *p) {
    if (!PageLRU(p))
        return -EBUSY;
    zone *z = page_zone(p);
    irq_spin_guard g(&z->lru_lock);
    if (!PageLRU(p) || !atomic_inc_not_zero(&p->_count))
        return -EBUSY;
    page_flag_clear(p, pgf_lru);
    list_del(&p->lru);
    zone_page_state_add(z, vm_nr_inactive_anon + page_lru_kind(p), -1);
    return 0;
}
EXPORT_KSYM(lru_page_isolate);

// A page in a locked area, other than a special mapping's, becomes
// mlocked here.
extern "C" int page_is_evictable(page *p, vm_area_struct *vma) {
    BUG_ON(PageSlab(p));
    if (mapping_unevictable(page_mapping(p)) || PageMlocked(p))
        return 0;
    if (!vma)
        return 1;
    BUG_ON(PageLRU(p));
    if ((vma->vm_flags & (MAPF_LOCKED | MAPF_SPECIAL)) != MAPF_LOCKED)
        return 1;
    if (!test_and_set_bit(pgf_mlocked, &p->flags)) {
        zone_page_state_add(page_zone(p), vm_nr_mlock, 1);
        count_vm_event(vm_unevictable_pgs_mlocked);
    }
    return 0;
}

extern "C" void lru_page_putback(page *p) {
    bool was_active = PageActive(p);
    bool was_unevictable = PageUnevictable(p);
    BUG_ON(PageLRU(p));
    page_flag_clear(p, pgf_active);
    int lru;
    for (;;) {
        page_flag_clear(p, pgf_unevictable);
        if (page_is_evictable(p, nullptr)) {
            lru = page_lru_base_type(p) + (was_active ? LRU_ACTIVE : 0);
            lru_queue_page_clean(p, lru);
            break;
        }
        lru = lru_unevictable;
        lru_add_unevictable(p);
        // It may have become evictable while it went on the list.
        if (!page_is_evictable(p, nullptr) || lru_page_isolate(p))
            break;
        put_page(p);
    }
    if (was_unevictable && lru != lru_unevictable)
        count_vm_event(vm_unevictable_pgs_rescued);
    else if (!was_unevictable && lru == lru_unevictable)
        count_vm_event(vm_unevictable_pgs_culled);
    put_page(p);
}
EXPORT_KSYM(lru_page_putback);

// Unevictable rescans.

// lru_lock held, the page on the unevictable list and not active: moves it
// to its inactive list if it can be evicted now.
extern "C" void unevictable_page_recheck(page *p, zone *z) {
    BUG_ON(PageActive(p));
    for (;;) {
        page_flag_clear(p, pgf_unevictable);
        if (page_is_evictable(p, nullptr)) {
            int lru = page_lru_base_type(p);
            list_move(&p->lru, &z->lru[lru].list);
            zone_page_state_add(z, vm_nr_unevictable, -1);
            zone_page_state_add(z, vm_nr_inactive_anon + lru, 1);
            count_vm_event(vm_unevictable_pgs_rescued);
            return;
        }
        page_flag_set(p, pgf_unevictable);
        list_move(&p->lru, &z->lru[lru_unevictable].list);
        if (!page_is_evictable(p, nullptr))
            return;
    }
}

extern "C" void mapping_unevictable_rescan(address_space *mapping) {
    if (!mapping->nrpages)
        return;
    unsigned long next = 0;
    unsigned long end = (unsigned long)((i_size_read(mapping->host) + PAGE_SIZE - 1) >> PAGE_SHIFT);
    pagevec pvec;
    pagevec_init(&pvec, 0);
    while (next < end && pagevec_lookup(&pvec, mapping, next, PAGEVEC_SIZE)) {
        zone *z = nullptr;
        unsigned long flags = 0;
        for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
            page *p = pvec.pages[i];
            zone *pz = page_zone(p);
            if (p->index > next)
                next = p->index;
            next++;
            if (pz != z) {
                if (z)
                    spin_unlock_irqrestore(&z->lru_lock, flags);
                z = pz;
                spin_lock_irqsave(&z->lru_lock, flags);
            }
            if (PageLRU(p) && PageUnevictable(p))
                unevictable_page_recheck(p, z);
        }
        if (z)
            spin_unlock_irqrestore(&z->lru_lock, flags);
        count_vm_events(vm_unevictable_pgs_scanned, pagevec_count(&pvec));
        pagevec_release(&pvec);
        cond_resched();
    }
}
EXPORT_KSYM(mapping_unevictable_rescan);

extern "C" void zone_unevictable_rescan(zone *z) {
    unsigned long left = (unsigned long)zone_page_state(z, vm_nr_unevictable);
    while (left) {
        unsigned long batch = min(left, 16UL);
        left -= batch;
        irq_spin_guard g(&z->lru_lock);
        for (unsigned long i = 0; i < batch; i++) {
            list_head *l = &z->lru[lru_unevictable].list;
            if (list_empty(l))
                return;
            page *p = list_last_entry(l, page, lru);
            if (!trylock_page(p)) {
                // Looked at again last.
                list_move(&p->lru, l);
                continue;
            }
            if (PageLRU(p) && PageUnevictable(p))
                unevictable_page_recheck(p, z);
            unlock_page(p);
        }
    }
}
