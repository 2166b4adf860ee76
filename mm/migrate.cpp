// Page migration: a page's contents, cache slot, page-table entries and
// state move to a new frame while faults on it wait. Nothing in the system
// starts one; the engine is there for the address spaces' operations.
#include <xumel/buffer_head.h>
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/highmem.h>
#include <xumel/irqflags.h>
#include <xumel/migrate.h>
#include <xumel/mm.h>
#include <xumel/pagemap.h>
#include <xumel/rmap.h>
#include <xumel/sched.h>
#include <xumel/swap.h>
#include <xumel/writeback.h>

#include "mm_internal.h"

// Moves a list of isolated pages to new frames in at most ten passes. For each page,
// migrate_one_page gets a frame, locks the old page, has its table entries replaced by migration
// entries and leaves the move to migrate_install_new, which picks the mapping's own operation or a
// generic one. The cache slot moves first, then contents and flags, and last the entries are
// pointed at the new page, or back at the old one on failure. Faults that meet a migration entry
// sleep on the old page's lock, so it is held until the entries are back.
static void isolated_add(page *p, int n) {
    zone_page_state_add(page_zone(p), PageSwapBacked(p) ? vm_nr_isolated_anon : vm_nr_isolated_file, n);
}

extern "C" int migrate_prepare(void) {
    lru_drain_all_cpus();
    return 0;
}

// Off the migration list, out of the isolated count, back on the LRU.
static void putback_one(page *p) {
    list_del(&p->lru);
    unsigned long flags;
    local_irq_save(flags);
    isolated_add(p, -1);
    local_irq_restore(flags);
    lru_page_putback(p);
}

// Empties the list and returns how many pages were put back. The walk must be the safe form
// because putback_one unlinks the page it stands on.
extern "C" int migrate_putback_list(list_head *l) {
    int n = 0;
    page *p, *next;
    list_for_each_entry_safe(p, next, l, lru) {
        putback_one(p);
        n++;
    }
    return n;
}

// Restoring the entries.

static void migration_entry_restore_one(page *old, page *newp, vm_area_struct *vma) {
    unsigned long address = rmap_address_in_vma(newp, vma);
    if (address == (unsigned long)-EFAULT)
        return;
    mm_struct *mm = vma->mm;
    pgd_t *dir = &mm->page_dir[pgd_index(address)];
    if (!pgd_present(*dir))
        return;
    pte_t *ptep = pgd_table(*dir) + pte_index(address);
    // This first look is taken without the lock, so the entry is read and tested again under
    // page_table_lock before it is replaced.
    pte_t pte = *ptep;
    if (pte_none(pte) || pte_present(pte) || pte_file(pte))
        return;
    spin_guard g(&mm->page_table_lock);
    pte = *ptep;
    if (pte_none(pte) || pte_present(pte) || pte_file(pte))
        return;
    swp_entry_t entry = pte_to_swp_entry(pte);
    // The entry carries the old page's frame number, so one left by another migration is passed
    // over. A failed move passes the same page as old and newp, which points the entry back where
    // it came from.
    if (!swp_is_migration(entry) || swp_offset(entry) != page_to_pfn(old))
        return;
    page_cache_get(newp);
    // Write access comes from the kind of entry, not from the mapping being writable: a page that
    // was mapped read-only, as for copy-on-write, gets no write bit added here.
    u32 prot = vma->page_prot & ~_PAGE_ACCESSED;
    if (swp_type(entry) == SWP_MIGRATION_WRITE)
        prot |= _PAGE_RW | _PAGE_DIRTY;
    pte_install_filtered(mm, address, ptep, pfn_pte(page_to_pfn(newp), prot));
    if (PageAnon(newp))
        rmap_add_anon(newp, vma, address);
    else
        rmap_add_file(newp);
}

// Looks for the mappings through newp, since a finished move has already cleared the old page's
// mapping. A page with neither an anon_vma nor a mapping has nothing to restore.
extern "C" void migration_entries_restore(page *old, page *newp) {
    if (PageAnon(newp)) {
        // Not mapped yet: its anon_vma is locked as the page points to it.
        anon_vma *av = page_anon_vma(newp);
        spin_lock(&av->lock);
        vm_area_struct *vma;
        list_for_each_entry(vma, &av->head, anon_link)
            migration_entry_restore_one(old, newp, vma);
        spin_unlock(&av->lock);
        return;
    }
    address_space *mapping = newp->mapping;
    if (!mapping)
        return;
    prio_tree_iter iter;
    vm_area_struct *vma;
    spin_guard g(&mapping->i_mmap_lock);
    vma_file_tree_foreach(vma, &iter, &mapping->i_mmap, newp->index, newp->index)
        migration_entry_restore_one(old, newp, vma);
}

// Sleeps until the page behind a migration entry is unlocked, or returns at once if the entry has
// changed. It installs nothing itself, so the access has to be tried again afterwards.
extern "C" void migration_entry_wait_page(mm_struct *mm, pgd_t *dir, unsigned long address) {
    pte_t *ptep = pgd_table(*dir) + pte_index(address);
    spin_guard g(&mm->page_table_lock);
    pte_t pte = *ptep;
    if (pte_none(pte) || pte_present(pte) || pte_file(pte))
        return;
    swp_entry_t entry = pte_to_swp_entry(pte);
    if (!swp_is_migration(entry))
        return;
    // The count can be 0 while migrate_move_cache_slot has it frozen; then no reference is taken
    // and there is no wait.
    page *p = pfn_to_page(swp_offset(entry));
    // A page no migration holds locked has nothing to wait for.
    if (!PageLocked(p) || !atomic_inc_not_zero(&p->_count))
        return;
    g.unlock();
    wait_on_page_bit(p, pgf_locked);
    put_page(p);
}


// Moving the cache slot and the state.

static int migrate_move_cache_slot(address_space *mapping, page *newp, page *p) {
    if (!mapping)
        return page_count(p) == 1 ? 0 : -EAGAIN;
    irq_spin_guard g(&mapping->tree_lock);
    void **slot = radix_tree_lookup_slot(&mapping->page_tree, page_index(p));
    // Two references are expected, the migration's and the cache's, and one more for private data
    // such as buffers. Exchanging exactly that count for 0 proves there are no other users and
    // keeps new ones out until the slot is replaced. With buffers the count goes from 3 to 0, back
    // to 3, and to 2 when the cache's reference is dropped.
    int expected = 2 + (page_has_private(p) ? 1 : 0);
    if (page_count(p) != expected || !slot || radix_tree_deref_slot(slot) != p ||
        atomic_cmpxchg(&p->_count, expected, 0) != expected)
        return -EAGAIN;
    page_cache_get(newp);
    if (PageSwapCache(p)) {
        set_bit(pgf_swapcache, &newp->flags);
        newp->private_data = p->private_data;
    }
    radix_tree_replace_slot(slot, newp);
    set_page_count(p, expected);
    page_cache_release(p); // the cache's reference
    zone_page_state_add(page_zone(p), vm_nr_file_pages, -1);
    zone_page_state_add(page_zone(newp), vm_nr_file_pages, 1);
    if (PageSwapBacked(p) && !PageSwapCache(p)) {
        zone_page_state_add(page_zone(p), vm_nr_shmem, -1);
        zone_page_state_add(page_zone(newp), vm_nr_shmem, 1);
    }
    return 0;
}

static void migrate_copy_page_state(page *newp, page *p) {
    void *to = kmap_atomic_prot(newp, km_user1, kmap_prot);
    void *from = kmap_atomic_prot(p, km_user0, kmap_prot);
    copy_page(to, from);
    kunmap_atomic(from, km_user0);
    kunmap_atomic(to, km_user1);

    static const unsigned copied[] = { pgf_error, pgf_referenced, pgf_uptodate };
    for (unsigned bit : copied)
        if (test_bit(bit, &p->flags))
            set_bit(bit, &newp->flags);
    if (test_and_clear_bit(pgf_active, &p->flags)) {
        BUG_ON(PageUnevictable(p));
        set_bit(pgf_active, &newp->flags);
    } else if (test_and_clear_bit(pgf_unevictable, &p->flags)) {
        set_bit(pgf_unevictable, &newp->flags);
    }
    if (test_bit(pgf_fs_private, &p->flags))
        set_bit(pgf_fs_private, &newp->flags);
    if (test_bit(pgf_mapped_to_disk, &p->flags))
        set_bit(pgf_mapped_to_disk, &newp->flags);
    // The dirty state goes through the helpers instead of a plain copy of the bit, and before
    // p->mapping is cleared below, because they work on the mapping too.
    if (PageDirty(p)) {
        clear_page_dirty_for_io(p);
        __set_page_dirty_nobuffers(newp);
    }
    if (test_and_clear_bit(pgf_mlocked, &p->flags)) {
        unsigned long flags;
        local_irq_save(flags);
        zone_page_state_add(page_zone(p), vm_nr_mlock, -1);
        zone_page_state_add(page_zone(newp), vm_nr_mlock, 1);
        local_irq_restore(flags);
        set_bit(pgf_mlocked, &newp->flags);
    }
    clear_bit(pgf_swapcache, &p->flags);
    clear_bit(pgf_private, &p->flags);
    p->private_data = 0;
    p->mapping = nullptr;
    if (PageWriteback(newp))
        end_page_writeback(newp);
}

extern "C" int migrate_page(address_space *mapping, page *newp, page *p) {
    BUG_ON(PageWriteback(p));
    int rc = migrate_move_cache_slot(mapping, newp, p);
    if (rc)
        return rc;
    migrate_copy_page_state(newp, p);
    return 0;
}
EXPORT_KSYM(migrate_page);

extern "C" int buffer_migrate_page(address_space *mapping, page *newp, page *p) {
    if (!page_has_private(p))
        return migrate_page(mapping, newp, p);
    int rc = migrate_move_cache_slot(mapping, newp, p);
    if (rc)
        return rc;
    buffer_head *head = (buffer_head *)p->private_data;
    buffer_head *bh = head;
    // All buffers are locked before the first is repointed, so no I/O on them can start while the
    // data is being copied. The slot has moved by now, so nothing after this can fail.
    do {
        get_bh(bh);
        lock_buffer(bh);
        bh = bh->b_next_in_page;
    } while (bh != head);
    clear_bit(pgf_private, &p->flags);
    newp->private_data = p->private_data;
    p->private_data = 0;
    // The buffers' reference passes from p to newp. The slot move left p with 2 references; this
    // leaves 1, the migration's own.
    put_page(p);
    page_cache_get(newp);
    bh = head;
    do {
        set_bh_page(bh, newp, (unsigned long)bh->b_addr & ~PAGE_MASK);
        bh = bh->b_next_in_page;
    } while (bh != head);
    set_bit(pgf_private, &newp->flags);
    migrate_copy_page_state(newp, p);
    bh = head;
    do {
        unlock_buffer(bh);
        put_bh(bh);
        bh = bh->b_next_in_page;
    } while (bh != head);
    return 0;
}
EXPORT_KSYM(buffer_migrate_page);

extern "C" int fail_migrate_page(address_space *mapping, page *newp, page *p) { return -EIO; }
EXPORT_KSYM(fail_migrate_page);

// A dirty page with no migration operation is written out instead; the
// move is tried again later.
static int migrate_writeout(address_space *mapping, page *p) {
    if (!mapping->a_ops->writepage)
        return -EINVAL;
    if (!clear_page_dirty_for_io(p))
        return -EAGAIN;
    // writepage can release the page lock, which is what waiting faults sleep on, so the entries
    // go back to p first.
    migration_entries_restore(p, p);
    writeback_request wbc = {};
    wbc.sync_mode = WB_SYNC_NONE;
    wbc.nr_to_write = 1;
    wbc.range_start = 0;
    wbc.range_end = LLONG_MAX;
    wbc.flags = WB_NONBLOCKING | WB_FOR_RECLAIM;
    int rc = mapping->a_ops->writepage(p, &wbc);
    // writepage returns with the page unlocked unless it says AOP_WRITEPAGE_ACTIVATE;
    // migrate_one_page will unlock p later, so the lock is taken again here.
    if (rc != AOP_WRITEPAGE_ACTIVATE)
        lock_page(p);
    return rc < 0 ? -EIO : -EAGAIN;
}

static int migrate_install_new(page *newp, page *p) {
    // Nobody else knows the new page yet.
    BUG_ON(!trylock_page(newp));
    newp->index = p->index;
    newp->mapping = p->mapping;
    if (PageSwapBacked(p))
        set_bit(pgf_swapbacked, &newp->flags);
    BUG_ON(PageSlab(p));
    // The swap cache is tested first because a page in it can be anonymous as well. An anonymous
    // page outside it has no cache slot, hence the null mapping.
    address_space *mapping = PageSwapCache(p) ? &swap_cache_space : PageAnon(p) ? nullptr : p->mapping;
    int rc;
    if (!mapping)
        rc = migrate_page(nullptr, newp, p);
    else if (mapping->a_ops->migratepage)
        rc = mapping->a_ops->migratepage(mapping, newp, p);
    else if (PageDirty(p))
        rc = migrate_writeout(mapping, p);
    else if (page_has_private(p) && !try_to_release_page(p, GFP_KERNEL))
        rc = -EAGAIN;
    else
        rc = migrate_page(mapping, newp, p);
    if (!rc)
        migration_entries_restore(p, newp);
    else
        newp->mapping = nullptr;
    unlock_page(newp);
    return rc;
}

// Tries one page. Without force it gives up with -EAGAIN rather than sleep on the page lock or on
// writeback. Once p has been locked, -EAGAIN leaves it on the list for another pass and other
// results take it off.
static int migrate_one_page(new_page_t *get_new_page, unsigned long priv, page *p, bool force) {
    int *result = nullptr;
    page *newp = get_new_page(p, priv, &result);
    if (!newp)
        return -ENOMEM;
    int rc = 0;
    // A single reference is the migration's own, so there is nothing to move; p stays on the list
    // until the final putback.
    if (page_count(p) == 1)
        goto move_new; // freed meanwhile
    rc = -EAGAIN;
    if (!trylock_page(p)) {
        if (!force)
            goto move_new;
        lock_page(p);
    }
    if (PageWriteback(p)) {
        if (!force)
            goto unlock;
        wait_on_page_writeback(p);
    }
    if (!p->mapping) {
        if (!PageAnon(p) && page_has_private(p)) {
            try_to_free_buffers(p);
            goto unlock;
        }
    } else {
        rmap_try_unmap(p, TTU_MIGRATION | TTU_IGNORE_MLOCK | TTU_IGNORE_ACCESS);
    }
    // If p is still mapped, rc remains -EAGAIN and the entries already replaced are pointed back
    // at p.
    if (!page_mapped(p))
        rc = migrate_install_new(newp, p);
    if (rc)
        migration_entries_restore(p, p);
unlock:
    unlock_page(p);
    if (rc != -EAGAIN)
        putback_one(p);
move_new:
    lru_page_putback(newp);
    if (result)
        *result = rc ? rc : 0;
    return rc;
}

// Returns the number of pages not moved, or -ENOMEM if no new frame was to be had; the list is
// empty afterwards in both cases. One page failing with -EIO and one still at -EAGAIN after the
// last pass give 2.
extern "C" int migrate_page_list(list_head *from, new_page_t *get_new_page, unsigned long priv) {
    page *p, *next;
    {
        unsigned long flags;
        local_irq_save(flags);
        list_for_each_entry(p, from, lru)
            isolated_add(p, 1);
        local_irq_restore(flags);
    }
    bool set_swapwrite = !(current->flags & PF_SWAPWRITE);
    if (set_swapwrite)
        current->flags |= PF_SWAPWRITE;
    int retry = 1, failed = 0, rc = 0;
    // Passes 0 to 2 skip busy pages, and passes 3 to 9 wait for them. retry starts again in each
    // pass, while failed adds up because those pages have left the list.
    for (int pass = 0; pass < 10 && retry; pass++) {
        retry = 0;
        list_for_each_entry_safe(p, next, from, lru) {
            cond_resched();
            rc = migrate_one_page(get_new_page, priv, p, pass > 2);
            if (rc == -ENOMEM)
                goto out;
            if (rc == -EAGAIN)
                retry++;
            else if (rc)
                failed++;
        }
    }
    rc = 0;
out:
    if (set_swapwrite)
        current->flags &= ~PF_SWAPWRITE;
    migrate_putback_list(from);
    if (rc)
        return rc;
    return failed + retry;
}
