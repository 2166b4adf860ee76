// The read fault of a file page, a program's text, in line: mm/memory.cpp
// builds its out-of-line forms from it, and the processor's fault handler
// runs an instruction fetch's fault without a call of its own.
#pragma once

#include <asm/pte_install.h>
#include <xumel/bitops.h>
#include <xumel/bug.h>
#include <xumel/fault_resolve.h>
#include <xumel/fs.h>
#include <xumel/mm.h>
#include <xumel/mmzone.h>
#include <xumel/pagemap.h>
#include <xumel/radix-tree.h>
#include <xumel/rcupdate.h>
#include <xumel/sched.h>
#include <xumel/softirq.h>
#include <xumel/spinlock.h>

// atomic_inc_not_zero on a page's count, whose zero branches from inside
// the reservation loop, with no test of the value found after it.
static __always_inline bool page_ref_get_unless_zero(page *p) {
    atomic_add_unless_goto(&p->_count.counter, "beq", 0, 1, zero);
    return true;
zero:
    return false;
}

// Page-cache lookups without the tree lock (find_get_page and
// find_lock_page): a reference is taken only while the count is not 0, and
// kept only if the slot still holds the page. OutsideIrq: the caller has
// found itself outside interrupt context (the fault handler's context
// test), which is asserted here otherwise.
template <bool OutsideIrq = false> static inline bool page_cache_get_speculative(page *p) {
    if (!OutsideIrq)
        BUG_ON(in_interrupt());
    // The cache holds no compound page's tail: one test first, and the
    // reference then goes to p itself. A tail's goes to its head, and the
    // tail is then a broken invariant.
    if (unlikely(PageTail(p))) {
        if (!page_ref_get_unless_zero(compound_head(p)))
            return false;
        BUG();
    }
    return page_ref_get_unless_zero(p);
}

// In line in the generic read's page loop, which keeps its registers
// across the lookup anyway, and in tmpfs's write_begin.
template <bool OutsideIrq = false>
__attribute__((always_inline)) static inline page *find_get_page_inline(address_space *mapping,
                                                                        unsigned long offset) {
    page *p;
    rcu_read_lock();
repeat:
    p = nullptr;
    void **pagep = radix_tree_lookup_slot(&mapping->page_tree, offset);
    if (pagep) {
        p = (page *)radix_tree_deref_slot(pagep);
        if (unlikely(!p || ((unsigned long)p & RADIX_TREE_INDIRECT_PTR)))
            goto repeat;
        if (!page_cache_get_speculative<OutsideIrq>(p))
            goto repeat;
        if (unlikely(p != *pagep)) {
            put_page(p);
            goto repeat;
        }
    }
    rcu_read_unlock();
    return p;
}

// find_get_page for the faults, with no loop of its own: the tree's walk
// in line for one or two levels, the page's reference taken; a taller
// tree and every retry through find_get_page. True when *pp is a page
// found, false with *pp null.
template <bool OutsideIrq>
__attribute__((always_inline)) static inline bool find_get_page_fault(address_space *mapping,
                                                                      unsigned long offset,
                                                                      page **pp) {
    bool other;
    rcu_read_lock();
    void **slot = radix_tree_low_slot_inline(&mapping->page_tree, offset, &other);
    if (likely(slot)) {
        page *p = (page *)radix_tree_deref_slot(slot);
        *pp = p;
        if (!p) {
            rcu_read_unlock();
            return false;
        }
        if (likely(!((unsigned long)p & RADIX_TREE_INDIRECT_PTR)) &&
            likely(page_cache_get_speculative<OutsideIrq>(p))) {
            if (likely(p == *slot)) {
                rcu_read_unlock();
                return true;
            }
            put_page(p);
        }
    } else if (likely(!other)) {
        rcu_read_unlock();
        *pp = nullptr;
        return false;
    }
    rcu_read_unlock();
    page *p = find_get_page(mapping, offset);
    *pp = p;
    return p;
}

// filemap_fault's cases other than a hit on an up-to-date page (mm/filemap.cpp).
int filemap_fault_slow(vm_area_struct *vma, fault_request *vmf, page *p, bool locked);

// filemap_fault in line: the fault paths of mm/memory.cpp resolve a program's
// text through it without the call. The page's offset comes by value and
// the hit's page goes to *pp, so that a caller builds its request only for
// the other cases: for those the result is -1, with the page found (a
// reference held) or null in *pp and in *locked whether it is locked with
// its miss count taken, filemap_fault_slow's arguments.
template <bool OutsideIrq = false>
__attribute__((always_inline)) static inline int filemap_fault_try(vm_area_struct *vma,
                                                                   unsigned long pgoff,
                                                                   page **pp, bool *locked) {
    file *f = vma->file;
    address_space *mapping = f->f_mapping;
    inode *ino = mapping->host;

    loff_t size = i_size_read(ino);
    if (pgoff >= (unsigned long)((size + PAGE_SIZE - 1) >> PAGE_SHIFT))
        return fault_sigbus;
    page *p;
    bool found = find_get_page_fault<OutsideIrq>(mapping, pgoff, &p);
    *pp = p;
    *locked = false;
    if (unlikely(!found || PageReadahead(p)))
        return -1;
    file_ra_state *ra = &f->f_ra;
    if (!(vma->vm_flags & MAPF_RANDREAD) && ra->mmap_miss > 0)
        ra->mmap_miss--;
    lock_page(p);
    *locked = true;
    if (unlikely(p->mapping != mapping || !PageUptodate(p)))
        return -1;
    // The size again, now that truncation can no longer take the page:
    // tested again only when it changed.
    loff_t now = i_size_read(ino);
    if (unlikely(now != size) && pgoff >= (unsigned long)((now + PAGE_SIZE - 1) >> PAGE_SHIFT))
        return -1;
    ra->prev_pos = (loff_t)pgoff << PAGE_SHIFT; // the page's own index, found at pgoff
    return fault_locked;
}

// One mapping more of a file page p, inline for the read fault; the first
// one puts it on the zone's and the global mapped counts (rmap_add_file).
static inline void rmap_add_file_inline(page *p) {
    if (__atomic_add_fetch(&p->_mapcount.counter, 1, __ATOMIC_RELAXED) == 0)
        page_zone_state_inc<vm_nr_mapped>(p);
}

// The file's page at pgoff, locked, in *pp unless the result has
// fault_error or fault_nopage. The page cache's own fault, most files' and
// a program's text, goes in line and builds its request only where it
// leaves the common hit.
template <bool OutsideIrq = false>
__attribute__((always_inline)) static inline int file_fault_locked(vm_area_struct *vma, u32 flags,
                                                                     unsigned long pgoff,
                                                                     unsigned long address,
                                                                     page **pp) {
    page *p;
    bool locked;
    int ret = -2;
    // The page cache's own operations by their table, the one that holds
    // filemap_fault: one compare, no load of the operation.
    if (likely(vma->ops == &generic_file_vm_ops)) {
        ret = filemap_fault_try<OutsideIrq>(vma, pgoff, &p, &locked);
        // The hit: the page locked here, so neither the result's tests nor
        // the lock's check below have anything to find.
        if (likely(ret == fault_locked)) {
            *pp = p;
            return fault_locked;
        }
    }
    if (unlikely(ret < 0)) {
        fault_request req = { flags, pgoff, (void *)(address & PAGE_MASK), nullptr };
        ret = ret == -1 ? filemap_fault_slow(vma, &req, p, locked) : vma->ops->fault(vma, &req);
        p = req.page;
    }
    if (ret & (fault_error | fault_nopage))
        return ret;
    if (ret & fault_locked)
        BUG_ON(!PageLocked(p));
    else if (test_and_set_bit(pgf_locked, &p->flags)) // the lock's try in line
        __lock_page(p);
    *pp = p;
    return ret;
}

// A read fault on a file page: the file's own page is mapped, nothing is
// copied or dirtied. In line in an instruction fetch's fault, the common
// fault of a program's text, and out of line (fault_file_read) for the rest.
// Handler: the fault handler's, outside interrupt context and in the space
// the refill walks (pte_install_over).
template <bool Handler = false>
__attribute__((always_inline)) static inline int fault_file_read_inline(
    mm_struct *mm, vm_area_struct *vma, unsigned long address, pte_t *ptep, unsigned long pgoff,
    u32 flags, pte_t orig) {
    page *p;
    int ret = file_fault_locked<Handler>(vma, flags, pgoff, address, &p);
    if (ret & (fault_error | fault_nopage))
        return ret;
    bool mapped = false;
    {
        spin_guard g(&mm->page_table_lock);
        if (*ptep == orig) {
            mm->file_resident++;
            rmap_add_file_inline(p);
            // The entry is the absent one just compared.
            pte_install_page_over(mm, address, ptep, pfn_pte(page_to_pfn(p), vma->page_prot),
                                  p, false, orig, Handler);
            mapped = true;
        }
    }
    unlock_page_inline(p);
    if (!mapped)
        put_page(p);
    return ret;
}

// fault_present for an instruction fetch, in line: the entry made accessed
// (and executable, by the execute filter). The fault handler's alone: its
// space is the one the refill walks.
__attribute__((always_inline)) static inline int fault_present_fetch(mm_struct *mm,
                                                                     vm_area_struct *vma,
                                                                     unsigned long address,
                                                                     pte_t *ptep, pte_t entry) {
    spin_guard g(&mm->page_table_lock);
    if (*ptep == entry)
        pte_access_flags_update_inline(vma, address, ptep, entry | _PAGE_ACCESSED, 0, true);
    return 0;
}

// An instruction fetch's entry read: its file page's read resolved in
// line, the other kinds called (fault_dispatch_data for data faults). For
// the fault handler, which has found itself outside interrupt context: the
// page cache's lookup does not assert it again.
__attribute__((always_inline)) static inline int fault_dispatch_fetch(mm_struct *mm,
                                                                      vm_area_struct *vma,
                                                                      unsigned long address,
                                                                      pgd_t *dir) {
    pte_t *ptep = pgd_table(*dir) + pte_index(address);
    pte_t entry = *ptep;

    if (pte_present(entry))
        return fault_present_fetch(mm, vma, address, ptep, entry);
    if (!pte_none(entry))
        return fault_not_present(mm, vma, address, ptep, dir, 0, entry);
    // The page cache's own operations first: a hit there needs no test of
    // the operation for none.
    const vm_area_ops *ops = vma->ops;
    if (likely(ops == &generic_file_vm_ops) || (ops && ops->fault))
        return fault_file_read_inline<true>(mm, vma, address, ptep,
                                            linear_page_index(vma, address & PAGE_MASK), 0, entry);
    return fault_anon_read(mm, vma, address, ptep);
}

// An instruction fetch's fault, mostly a program's text: its file page's
// read resolved in line, as mm_resolve_fault_inline resolves a data fault.
__attribute__((always_inline)) static inline int mm_resolve_fetch_fault_inline(mm_struct *mm,
                                                                               vm_area_struct *vma,
                                                                               unsigned long address) {
    current->run_state = TASK_RUNNING;
    fault_vm_event_inc<vm_pgfault>();

    pgd_t *dir = mm->page_dir + pgd_index(address);
    if (unlikely(!pgd_present(*dir)))
        return fault_table_new(mm, vma, address, 0, dir);
    return fault_dispatch_fetch(mm, vma, address, dir);
}
