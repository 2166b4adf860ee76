// Page tables of user address spaces: resolving faults (demand-zero and
// zero-page anonymous memory, file pages through a mapping's fault
// operation, nonlinear file entries, swap-in, copy-on-write), table pages,
// zapping translations, unmapping file ranges, freeing tables and copying
// them at fork.
#include <asm/page.h>
#include <asm/pgalloc.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/pte_install.h>
#include <asm/tlbflush.h>
#include <asm/uaccess.h>
#include <xumel/bootmem.h>
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fault_present.h>
#include <xumel/fault_resolve.h>
#include <xumel/fs.h>
#include <xumel/highmem.h>
#include <xumel/init.h>
#include <xumel/jiffies.h>
#include <xumel/kernel.h>
#include <xumel/mm.h>
#include <xumel/mutex.h>
#include <xumel/pagemap.h>
#include <xumel/panic.h>
#include <xumel/preempt.h>
#include <xumel/printk.h>
#include <xumel/rmap.h>
#include <xumel/rwsem.h>
#include <xumel/sched.h>
#include <xumel/slab.h>
#include <xumel/softirq.h>
#include <xumel/spinlock.h>
#include <xumel/string.h>
#include <xumel/swap.h>
#include <xumel/uaccess.h>
#include <xumel/writeback.h>

#include "mm_internal.h"
#include "mmap_internal.h"
#include "swap_internal.h"

extern "C" {
__attribute__((aligned(PAGE_SIZE))) char empty_zero_page[PAGE_SIZE];
unsigned long zero_page_frame;
unsigned long memmap_top_frame;
}

static int __init zero_page_frame_setup(void) {
    zero_page_frame = __pa(empty_zero_page) >> PAGE_SHIFT;
    memmap_top_frame = max_mapnr - 1;
    return 0;
}
core_initcall(zero_page_frame_setup);

#define PGDIR_MASK (~(PGDIR_SIZE - 1))

// Work allowed between scheduling points while zapping.
static const long zap_block_size = 0x400000;

static inline bool need_resched(void) { return test_tsk_need_resched(current); }

// Tells a shared mapping that pg is about to become writable. True with
// pg locked; false with pg released and *result to return (0 for a page
// truncated meanwhile: the access is retried).
static bool page_mkwrite_run(vm_area_struct *vma, fault_request *req, page *pg, int *result) {
    int r = vma->ops->page_mkwrite(vma, req);
    if (r & (fault_error | fault_nopage)) {
        put_page(pg);
        *result = r;
        return false;
    }
    if (!(r & fault_locked)) {
        lock_page(pg);
        if (!pg->mapping) {
            unlock_page(pg);
            put_page(pg);
            *result = 0;
            return false;
        }
    }
    return true;
}


static inline bool vma_shared_writable(const vm_area_struct *vma) {
    return (vma->vm_flags & (MAPF_WRITE | MAPF_SHARED)) == (MAPF_WRITE | MAPF_SHARED);
}


extern "C" __noinline void user_page_clear_high(page *p) {
    void *k = kmap_atomic(p, km_user0);
    clear_pages(k, 0);
    kunmap_atomic(k, km_user0);
}

extern "C" __noinline void user_page_copy_high(page *to, page *from) {
    void *src = kmap_atomic(from, km_user0);
    void *dst = kmap_atomic(to, km_user1);
    copy_page(dst, src);
    kunmap_atomic(dst, km_user1);
    kunmap_atomic(src, km_user0);
}

// The first keep bytes copied and the rest of the page zeroed, both pages
// low (their flags joined, as user_page_copy tests them) or through the
// atomic slots.
__noinline static void user_page_copy_head_high(page *to, page *from, unsigned long keep) {
    void *src = kmap_atomic(from, km_user0);
    void *dst = kmap_atomic(to, km_user1);
    copy_page_head(dst, src, keep);
    kunmap_atomic(dst, km_user1);
    kunmap_atomic(src, km_user0);
}
__attribute__((always_inline)) static inline void user_page_copy_head(page *to, page *from,
                                                                     unsigned long keep) {
    if (likely(((to->flags | from->flags) >> PAGE_ZONE_SHIFT) < zone_type_highmem))
        copy_page_head(lowmem_page_address(to), lowmem_page_address(from), keep);
    else
        user_page_copy_head_high(to, from, keep);
    user_page_ready(to, 0);
}

// Bad entries.

extern "C" {
bad_pte_ratelimit_state bad_pte_ratelimit;
}

extern "C" void bad_pte_report(vm_area_struct *vma, unsigned long addr, pte_t pte, page *p) {
    bad_pte_ratelimit_state *rs = &bad_pte_ratelimit;
    if (rs->shown == 60) {
        if (time_before(jiffies, rs->resume)) {
            rs->unshown++;
            return;
        }
        if (rs->unshown) {
            printk(KERN_ALERT "BUG: Bad page map: %lu messages suppressed\n", rs->unshown);
            rs->unshown = 0;
        }
        rs->shown = 0;
    }
    if (rs->shown++ == 0)
        rs->resume = jiffies + 60 * HZ;

    address_space *mapping = vma->file ? vma->file->f_mapping : nullptr;
    unsigned long index = linear_page_index(vma, addr);
    pgd_t dir = vma->mm->page_dir[pgd_index(addr)];
    printk(KERN_ALERT "BUG: Bad page map in process %s  pte:%08llx pmd:%08llx\n", current->comm,
           (unsigned long long)pte, (unsigned long long)dir);
    if (p)
        printk(KERN_ALERT "page:%p flags:%p count:%d mapcount:%d mapping:%p index:%lx\n", p,
               (void *)p->flags, page_count(compound_head(p)), page_mapcount(p), p->mapping,
               p->index);
    printk(KERN_ALERT "addr:%p vm_flags:%08lx anon_vma:%p mapping:%p index:%lx\n", (void *)addr,
           vma->vm_flags, vma->anon_vma, mapping, index);
    if (vma->ops && vma->ops->fault)
        printk(KERN_ALERT "vma->ops->fault: %ps\n", (void *)vma->ops->fault);
    dump_stack();
    add_taint(TAINT_BAD_PAGE);
}

// Out of line: the walks that test for a bad entry keep no registers for
// its report.
extern "C" __noinline void pgdir_entry_bad_clear(pgd_t *dir_entry) {
    printk("%s:%d: bad pgd %08lx.\n", "mm/memory.cpp", __LINE__, (unsigned long)*dir_entry);
    *dir_entry = 0;
}

// Page-table pages.

// With mm's page-table lock held, or mmap_sem held for writing: a new table
// published at dir_entry, or given back when another path filled the entry
// meanwhile.
static inline void pte_table_install_locked(mm_struct *mm, pgd_t *dir_entry, pte_t *table) {
    if (pgd_present(*dir_entry)) {
        pte_page_free(mm, table); // another fault filled it meanwhile
        return;
    }
    pte_table_publish(mm, dir_entry, table);
}

extern "C" int pte_table_alloc(mm_struct *mm, pgd_t *dir_entry, unsigned long address) {
    pte_t *table = pte_page_alloc(mm, address);
    if (!table)
        return -ENOMEM;
    spin_guard g(&mm->page_table_lock);
    pte_table_install_locked(mm, dir_entry, table);
    return 0;
}

// As pte_table_alloc, for a caller that holds mm's mmap_sem. Held for
// writing, no other path installs or frees a table of a live space
// meanwhile, as each holds the semaphore too (exit's teardown frees them
// once the space is unreachable), and the table goes in without the
// page-table lock: one processor, no kernel preemption, no installer in an
// interrupt, so nothing runs between the entry's test and its store.
int pte_table_alloc_held(mm_struct *mm, pgd_t *dir_entry, unsigned long address)
    NO_THREAD_SAFETY_ANALYSIS {
    if (!anon_rwsem_write_held(&mm->mmap_sem))
        return pte_table_alloc(mm, dir_entry, address);
    pte_t *table = pte_page_alloc(mm, address);
    if (!table)
        return -ENOMEM;
    pte_table_install_locked(mm, dir_entry, table);
    return 0;
}

// A table for a kernel directory entry, installed under kernel_mm's lock;
// the loser of a race gives its page back (start-up pages are never freed,
// and nothing races before the page allocator runs).
extern "C" int kernel_pte_table_alloc(pgd_t *dir_entry, unsigned long address) {
    bool from_allocator = mem_phase_now() >= mem_phase_pages;
    pte_t *table = pte_page_alloc_kernel(&kernel_mm, address);
    if (!table)
        return -ENOMEM;
    spin_guard g(&kernel_mm.page_table_lock);
    if (pgd_present(*dir_entry)) {
        if (from_allocator)
            pte_page_free(&kernel_mm, table);
        return 0;
    }
    barrier(); // the zeroed table before the entry that publishes it
    *dir_entry = (pgd_t)table;
    return 0;
}

extern "C" page *pte_normal_page(vm_area_struct *vma, unsigned long addr, pte_t pte) {
    unsigned long pfn = pte_pfn(pte);
    if (pte_low(pte) & _PAGE_SPECIAL) {
        if (vma->vm_flags & (MAPF_RAWPFN | vma_mixed_map))
            return nullptr;
        if (!is_zero_pfn(pfn))
            bad_pte_report(vma, addr, pte, nullptr);
        return nullptr;
    }
    if (pfn > memmap_top_frame) {
        bad_pte_report(vma, addr, pte, nullptr);
        return nullptr;
    }
    return pfn_to_page(pfn);
}

// Fault resolution. Every path that sleeps drops the table lock and
// installs only if the entry still holds what was read before.


// A private mapping's write fault on a file page, from the file's page
// fpage (locked, held) on: a copy of its own, of the first keep bytes with
// the rest zeroed (Head) or of the whole page, installed if the entry
// still holds orig. ret is the file fault's result, returned; *installed
// says whether the copy went in.
template <bool Head>
__attribute__((always_inline)) static inline int fault_file_private_copy(
    mm_struct *mm, vm_area_struct *vma, unsigned long address, pte_t *ptep, pte_t orig,
    page *fpage, unsigned long keep, int ret, bool *installed) {
    *installed = false;
    page *p = nullptr;
    if (likely(vma->anon_vma) || !anon_vma_ensure_new_inline(vma))
        p = alloc_user_page();
    if (!p) {
        unlock_page(fpage);
        put_page(fpage);
        return fault_oom;
    }
    if ((vma->vm_flags & MAPF_LOCKED) && test_and_clear_bit(pgf_mlocked, &fpage->flags))
        page_clear_mlock(fpage);
    if (!Head)
        user_page_copy(p, fpage);
    else
        user_page_copy_head(p, fpage, keep);
    {
        spin_guard g(&mm->page_table_lock);
        if (*ptep == orig) {
            pte_t entry = pfn_pte(page_to_pfn(p), vma->page_prot) | _PAGE_DIRTY |
                          pte_write_bits(vma);
            mm->anon_resident++;
            rmap_add_new_anon_inline(p, vma, address);
            lru_queue_new_anon(p, vma);
            pte_install_page(mm, address, ptep, entry, p, false);
            *installed = true;
        } else {
            put_page(p);
        }
    }
    unlock_page_release_inline(fpage); // the file's page, kept by the cache
    return ret;
}

// A write fault on a file page: a private mapping gets its own copy (of
// the first keep bytes, the rest zeroed), a shared one the file's page,
// dirtied.
__noinline int fault_file_write(mm_struct *mm, vm_area_struct *vma, unsigned long address,
                                pte_t *ptep, unsigned long pgoff, u32 flags, pte_t orig,
                                unsigned long keep) {
    page *fpage;
    int ret = file_fault_locked(vma, flags, pgoff, address, &fpage);
    if (ret & (fault_error | fault_nopage))
        return ret;

    if (!(vma->vm_flags & MAPF_SHARED)) {
        // A private mapping: a copy of its own, on a road of its own, so
        // that no condition is kept across the copy's calls.
        bool installed;
        if (likely(keep == PAGE_SIZE))
            return fault_file_private_copy<false>(mm, vma, address, ptep, orig, fpage, keep, ret,
                                                  &installed);
        return fault_file_private_copy<true>(mm, vma, address, ptep, orig, fpage, keep, ret,
                                             &installed);
    }

    bool mkwrite_ran = false;
    if (vma->ops->page_mkwrite) {
        unlock_page(fpage);
        fault_request req = { fault_req_write | fault_req_mkwrite, pgoff,
                              (void *)(address & PAGE_MASK), fpage };
        int r;
        if (!page_mkwrite_run(vma, &req, fpage, &r))
            return r;
        mkwrite_ran = true;
    }

    page *dirty_page = nullptr;
    {
        spin_guard g(&mm->page_table_lock);
        if (*ptep == orig) {
            pte_t entry = pfn_pte(page_to_pfn(fpage), vma->page_prot) | _PAGE_DIRTY |
                          pte_write_bits(vma);
            mm->file_resident++;
            rmap_add_file(fpage);
            dirty_page = fpage;
            get_page(dirty_page);
            pte_install_page(mm, address, ptep, entry, fpage, false);
        }
    }

    if (dirty_page) {
        address_space *mapping = dirty_page->mapping;
        int dirtied = set_page_dirty(dirty_page);
        unlock_page(dirty_page);
        put_page(dirty_page);
        if ((dirtied || mkwrite_ran) && mapping)
            balance_dirty_pages_ratelimited(mapping);
    } else {
        unlock_page_release_inline(fpage); // another mapped it meanwhile
    }
    return ret;
}

__noinline int fault_file_read(mm_struct *mm, vm_area_struct *vma, unsigned long address,
                               pte_t *ptep, unsigned long pgoff, u32 flags, pte_t orig) {
    return fault_file_read_inline(mm, vma, address, ptep, pgoff, flags, orig);
}

__noinline static int fault_swap_in(mm_struct *mm, vm_area_struct *vma, unsigned long address,
                                    pte_t *ptep, pgd_t *dir, int write, pte_t orig) {
    swp_entry_t entry = pte_to_swp_entry(orig);
    if (swp_is_migration(entry)) {
        migration_entry_wait_page(mm, dir, address);
        return 0;
    }
    int ret = 0;
    page *p = swap_cache_lookup_inline(entry);
    if (!p) {
        swap_token_take_inline(mm);
        p = swap_readahead_inline(entry, GFP_HIGHUSER_MOVABLE, vma, address);
        if (!p) {
            spin_guard g(&mm->page_table_lock);
            return *ptep == orig ? fault_oom : 0;
        }
        count_vm_event(vm_pgmajfault);
        ret = fault_major;
    }

    // The page lock's take and release in line.
    if (test_and_set_bit(pgf_locked, &p->flags))
        __lock_page(p);
    spin_guard g(&mm->page_table_lock);
    if (*ptep != orig || !PageUptodate(p)) {
        if (*ptep == orig)
            ret = fault_sigbus;
        g.unlock();
        unlock_page(p);
        put_page(p);
        return ret;
    }
    mm->anon_resident++;
    pte_t pte = pfn_pte(page_to_pfn(p), vma->page_prot);
    if (write && swap_page_reuse_check(p)) {
        pte |= _PAGE_DIRTY | pte_write_bits(vma);
        write = 0;
    }
    pte_install_checked(mm, address, ptep, pte, false);
    rmap_add_anon_inline(p, vma, address);
    swap_slot_put_inline(entry);
    if (swap_more_than_half_full() || (vma->vm_flags & MAPF_LOCKED) || page_flag(p, pgf_mlocked))
        swap_cache_try_free(p);
    unlock_page_inline(p);

    if (write) {
        // Returns with the table lock released.
        g.hand_over();
        int r = fault_write_protect(mm, vma, address, ptep, dir, *ptep);
        if (r & fault_error)
            r &= fault_error;
        ret |= r;
        return ret;
    }
    return ret;
}

static void dirty_page_finish(vm_area_struct *vma, page *dirty_page, bool mkwrite_ran) {
    if (!mkwrite_ran) {
        wait_on_page_locked(dirty_page);
        page_dirty_and_balance(dirty_page, 0);
    }
    put_page(dirty_page);
    if (mkwrite_ran) {
        address_space *mapping = dirty_page->mapping;
        set_page_dirty(dirty_page);
        unlock_page(dirty_page);
        put_page(dirty_page);
        if (mapping)
            balance_dirty_pages_ratelimited(mapping);
    }
}

// The old page's mlocked mark cleared before the copy of a locked
// mapping's break.
extern "C" __noinline void fault_copy_mlock_clear(page *old) {
    lock_page(old);
    if (test_and_clear_bit(pgf_mlocked, &old->flags))
        page_clear_mlock(old);
    unlock_page(old);
}

// The copy of a write-protected entry's break for a file page, held, or
// none (the zero page or a raw frame), entered with the table lock
// released; an anonymous page's goes through fault_break_copy_inline.
static int fault_write_copy_general(mm_struct *mm, vm_area_struct *vma, unsigned long address,
                                    pte_t *ptep, pte_t orig, page *old) {
    page *np = user_page_alloc(vma);
    if (!np) {
        if (old)
            put_page(old);
        return fault_oom;
    }
    if (old) {
        user_page_copy(np, old, 1UL << pgf_swapbacked);
    } else if (is_zero_pfn(pte_pfn(orig))) {
        user_page_clear(np, 1UL << pgf_swapbacked);
    } else {
        // A raw frame: read it through the user address.
        void *k = kmap_atomic(np, km_user1);
        pagefault_disable();
        if (__copy_tofrom_user(k, (void *)(address & PAGE_MASK), PAGE_SIZE))
            memset(k, 0, PAGE_SIZE);
        pagefault_enable();
        kunmap_atomic(k, km_user1);
        flush_dcache_page(np);
        SetPageUptodate(np);
        page_flag_set(np, pgf_swapbacked);
    }
    if (old && (vma->vm_flags & MAPF_LOCKED))
        fault_copy_mlock_clear(old);
    return fault_write_copy_install<false>(mm, vma, address, ptep, orig, old, np);
}

// Called with the table lock held; returns with it released. Inlined into
// fault_present, which takes the lock, so that a break has one frame.
__attribute__((always_inline)) static inline int fault_write_protect_inline(
    mm_struct *mm, vm_area_struct *vma, unsigned long address, pte_t *ptep, pgd_t *dir,
    pte_t orig) RELEASE(mm->page_table_lock) {
    page *old = pte_normal_page(vma, address, orig);
    page *dirty_page = nullptr;
    bool mkwrite_ran = false, reuse = false;
    spin_guard tg(&mm->page_table_lock, guard_adopt);

    if (!old) {
        reuse = vma_shared_writable(vma) && !is_zero_pfn(pte_pfn(orig));
    } else if (PageAnon(old)) {
        // The anonymous break of the fault handler's own road.
        tg.hand_over();
        return fault_write_protect_anon_inline(mm, vma, address, ptep, orig, old);
    } else if (vma_shared_writable(vma)) {
        if (vma->ops && vma->ops->page_mkwrite) {
            get_page(old);
            tg.unlock();
            fault_request req = { fault_req_write | fault_req_mkwrite, old->index,
                                  (void *)(address & PAGE_MASK), old };
            int r;
            if (!page_mkwrite_run(vma, &req, old, &r))
                return r;
            tg.relock();
            if (*ptep != orig) {
                unlock_page(old);
                put_page(old);
                return 0;
            }
            mkwrite_ran = true;
        }
        dirty_page = old;
        get_page(dirty_page);
        reuse = true;
    }

    if (reuse) {
        pte_t entry = orig | _PAGE_ACCESSED | _PAGE_DIRTY | pte_write_bits(vma);
        pte_access_flags_update_inline(vma, address, ptep, entry, 1);
        tg.unlock();
        if (dirty_page)
            dirty_page_finish(vma, dirty_page, mkwrite_ran);
        return fault_write;
    }

    // Copy.
    if (old)
        get_page(old);
    tg.unlock();
    return fault_write_copy_general(mm, vma, address, ptep, orig, old);
}

__noinline int fault_write_protect(mm_struct *mm, vm_area_struct *vma, unsigned long address,
                                   pte_t *ptep, pgd_t *dir, pte_t orig)
    RELEASE(mm->page_table_lock) {
    return fault_write_protect_inline(mm, vma, address, ptep, dir, orig);
}

// The copy of old, an anonymous page's entry, from where its lock and the
// table lock are held.
__noinline static int fault_break_anon_copy(mm_struct *mm, vm_area_struct *vma,
                                            unsigned long address, pte_t *ptep, pte_t orig,
                                            page *old)
    RELEASE(mm->page_table_lock) {
    unlock_page_inline(old);
    get_page(old);
    spin_unlock(&mm->page_table_lock);
    return fault_break_copy_inline(mm, vma, address, ptep, orig, old);
}

// The same for a page in the swap cache that this space alone maps: reused
// in place when the swap cache lets it go, else copied.
__noinline int fault_break_anon_locked(mm_struct *mm, vm_area_struct *vma, unsigned long address,
                                       pte_t *ptep, pte_t orig, page *old)
    RELEASE(mm->page_table_lock) {
    if (!swap_page_reuse_check(old))
        return fault_break_anon_copy(mm, vma, address, ptep, orig, old);
    unlock_page_inline(old);
    pte_t entry = orig | _PAGE_ACCESSED | _PAGE_DIRTY | pte_write_bits(vma);
    pte_access_flags_update_inline(vma, address, ptep, entry, 1);
    spin_unlock(&mm->page_table_lock);
    return fault_write;
}

// A present entry: write-enable or copy, or widen its access bits.
__noinline int fault_present(mm_struct *mm, vm_area_struct *vma, unsigned long address,
                             pte_t *ptep, pgd_t *dir, int write, pte_t entry) {
    return fault_present_inline(mm, vma, address, ptep, dir, write, entry);
}

// An entry that is not present and not none: a nonlinear file entry or a
// swap entry.
__noinline int fault_not_present(mm_struct *mm, vm_area_struct *vma, unsigned long address,
                                 pte_t *ptep, pgd_t *dir, int write, pte_t entry) {
    if (pte_file(entry)) {
        if (!(vma->vm_flags & MAPF_NONLINEAR) || !vma->ops || !vma->ops->fault) {
            bad_pte_report(vma, address, entry, nullptr);
            return fault_sigbus;
        }
        if (!write)
            return fault_file_read(mm, vma, address, ptep, pte_to_pgoff(entry),
                                   fault_req_nonlinear, entry);
        return fault_file_write(mm, vma, address, ptep, pte_to_pgoff(entry),
                               fault_req_write | fault_req_nonlinear, entry);
    }
    return fault_swap_in(mm, vma, address, ptep, dir, write, entry);
}

__noinline int fault_anon_write(mm_struct *mm, vm_area_struct *vma, unsigned long address,
                                pte_t *ptep) {
    return fault_anon(mm, vma, address, ptep, 1);
}

__noinline int fault_anon_read(mm_struct *mm, vm_area_struct *vma, unsigned long address,
                               pte_t *ptep) {
    return fault_anon(mm, vma, address, ptep, 0);
}

__noinline static int fault_anon_write_get(mm_struct *mm, vm_area_struct *vma,
                                           unsigned long address, pte_t *ptep, page **got) {
    return fault_anon(mm, vma, address, ptep, 1, got);
}

__noinline int fault_table_new(mm_struct *mm, vm_area_struct *vma, unsigned long address,
                               int write, pgd_t *dir) {
    if (pte_table_alloc(mm, dir, address))
        return fault_oom;
    return fault_dispatch_data(mm, vma, address, write, dir);
}

extern "C" int mm_resolve_fault(mm_struct *mm, vm_area_struct *vma, unsigned long address,
                                int write) {
    return mm_resolve_fault_inline(mm, vma, address, write);
}

// A loader's bss tail: the unmapped page of a private file mapping that
// holds addr becomes the process's own with the bytes from addr to the
// page's end zeroed, not copied and then cleared through the mapping. It
// is the write fault the clear would take, and counted as one. True when
// done; otherwise nothing changed and the caller clears the bytes. The
// caller holds mmap_sem, for reading or writing.
// The file's page and its private copy are made in line, in this frame,
// as is a kept table for the page's span under a hold for writing (a
// loader's): the new space has none there until this first write.
extern "C" bool fault_in_private_head_locked(mm_struct *mm, unsigned long addr)
    NO_THREAD_SAFETY_ANALYSIS {
    unsigned long keep = addr & ~PAGE_MASK;
    if (!keep)
        return false;
    vm_area_struct *vma = find_vma(mm, addr);
    pgd_t *dir = mm->page_dir + pgd_index(addr);
    if (!vma || vma->start > addr ||
        (vma->vm_flags & (MAPF_WRITE | MAPF_SHARED | MAPF_NONLINEAR)) != MAPF_WRITE || !vma->ops ||
        !vma->ops->fault)
        return false;
    if (!pgd_present(*dir) && pte_table_ensure_held_inline(mm, dir, addr))
        return false;
    pte_t *ptep = pgd_table(*dir) + pte_index(addr);
    pte_t entry = *ptep;
    if (!pte_none(entry))
        return false;
    page *fpage;
    bool installed = false;
    int r = file_fault_locked(vma, fault_req_write, linear_page_index(vma, addr & PAGE_MASK), addr,
                              &fpage);
    if (!(r & (fault_error | fault_nopage)))
        r = fault_file_private_copy<true>(mm, vma, addr, ptep, entry, fpage, keep, r, &installed);
    if ((r & fault_error) || (!installed && !pte_present(*ptep)))
        return false;
    fault_vm_event_inc<vm_pgfault>();
    task_struct *tsk = current;
    if (r & fault_major)
        tsk->maj_flt++;
    else
        tsk->min_flt++;
    return true;
}

extern "C" bool fault_in_private_head(unsigned long addr) NO_THREAD_SAFETY_ANALYSIS {
    mm_struct *mm = current->addr_space;
    if (!(addr & ~PAGE_MASK) || !mm)
        return false;
    anon_down_read(&mm->mmap_sem);
    bool done = fault_in_private_head_locked(mm, addr);
    anon_up_read(&mm->mmap_sem);
    return done;
}

// The page at addr of a mapping whose space its caller alone reaches (an
// exec's argument stack in the new space), with a reference, as
// get_user_pages gives it: where the entry is empty the fault is taken at
// once rather than after a walk that finds nothing, and the page is then
// followed (an anonymous write's fault hands it back instead), marked
// accessed (and dirty for a write). The mapping allows the access.
// nullptr when the fault fails.
extern "C" page *user_page_fault_in(mm_struct *mm, vm_area_struct *vma, unsigned long addr,
                                    int write) {
    lock_assert_held_shared(&mm->mmap_sem); // the caller's
    unsigned flags = follow_get | follow_touch | (write ? follow_write : 0);
    pgd_t *dir = mm->page_dir + pgd_index(addr);
    bool absent = !pgd_present(*dir) || pte_none(pgd_table(*dir)[pte_index(addr)]);
    task_struct *tsk = current;
    // An anonymous page written into an empty entry: the fault hands back
    // the page it installed, and no walk follows it.
    if (absent && write && !(vma->ops && vma->ops->fault)) {
        if (!pgd_present(*dir) && pte_table_alloc_held(mm, dir, addr))
            return nullptr;
        pte_t *ptep = pgd_table(*dir) + pte_index(addr);
        if (pte_none(*ptep)) {
            tsk->run_state = TASK_RUNNING;
            fault_vm_event_inc<vm_pgfault>();
            page *p = nullptr;
            if (fault_anon_write_get(mm, vma, addr, ptep, &p) & fault_error)
                return nullptr;
            tsk->min_flt++;
            if (p) {
                mark_page_accessed(p);
                flush_dcache_page(p);
                return p;
            }
        }
        absent = false;
    }
    for (;;) {
        if (absent) {
            int r = mm_resolve_fault(mm, vma, addr, write);
            if (r & fault_error)
                return nullptr;
            if (r & fault_major)
                tsk->maj_flt++;
            else
                tsk->min_flt++;
        }
        page *p = user_page_follow(vma, addr, flags);
        if (IS_ERR(p))
            return nullptr;
        if (p) {
            flush_dcache_page(p);
            return p;
        }
        absent = true;
        cond_resched();
    }
}

// The first entry after e, itself empty, that is not empty, or lim (past
// e): the low words alone decide, two entries a step, the steps counted.
// The pairs run from e when an even count of entries is left from it and
// from the entry after it when an odd one is, so that they end at lim with
// no entry left over; e, empty, may lead the first pair. A pair takes its
// two loads, their or and one branch that both counts the steps and tests
// the or (bdnzt), where the compiler makes two branches of it.
static inline const pte_t *pte_none_scan(const pte_t *e, const pte_t *const lim) {
    unsigned long bytes = (unsigned long)((const char *)lim - (const char *)e);
    unsigned long pairs = bytes / (2 * sizeof(pte_t));
    if (!pairs)
        return lim;
    // One pointer, a step before the first pair's first low word.
    const u32 *w = (const u32 *)((const char *)e + (bytes & sizeof(pte_t))) + 1 - 4;
    const pte_t *q;
    u32 first, any;
    asm("mtctr %[pairs]\n"
        "1:\tlwzu %[first], 16(%[w])\n\t"
        "lwz %[any], 8(%[w])\n\t"
        "or. %[any], %[any], %[first]\n\t"
        "bdnzt 2, 1b\n\t"
        "mr %[q], %[lim]\n\t"
        "beq 2f\n\t"
        "addi %[q], %[w], -4\n\t"
        "cmpwi %[first], 0\n\t"
        "bne 2f\n\t"
        "addi %[q], %[w], 4\n"
        "2:"
        : [w] "+b"(w), [q] "=&r"(q), [first] "=&r"(first), [any] "=&r"(any)
        : [pairs] "r"(pairs), [lim] "r"(lim), "m"(*(const pte_t(*)[PTRS_PER_PTE])e)
        : "ctr", "cr0");
    return q;
}

// Unmapping passes.

extern "C" void unmap_batch_start(unmap_batch *batch, mm_struct *mm, int fullmm) {
    unmap_batch_start_inline(batch, mm, fullmm);
}

extern "C" void unmap_batch_finish(unmap_batch *batch) {
    if (batch->need_flush) {
        batch->need_flush = 0;
        tlb_flush_vma_range(batch);
    }
    if (batch->pages != batch->local)
        kfree(batch->pages);
}

// The table's reference to p, a page the unmapping loop took off its
// reverse map: a page outside the swap cache has no swap copy to free with
// it. pf: its flags, read once; one test passes the usual page, neither in
// the swap cache nor compound.
static inline void zap_page_release_flags(page *p, unsigned long pf) {
    if (likely(!(pf & ((1UL << pgf_swapcache) | (1UL << pgf_head) | (1UL << pgf_tail)))))
        page_release_single_inline(p);
    else if (pf & (1UL << pgf_swapcache))
        swap_cache_free_page(p);
    else
        put_page(p);
}
static inline void zap_page_release(page *p) { zap_page_release_flags(p, READ_ONCE(p->flags)); }

// What a pass takes off, added up and stored once a pass and where the
// budget lets the table lock go: by zone (told by its number in the flags)
// the pages that lost their last mapping, and apart, in a word the
// compiler keeps in a register, the pages unmapped, for the space's
// resident counts. A count of pages and of the anonymous ones among them
// share a word, the pages in the low half: the budget lets no more than
// zap_block_size / PAGE_SIZE pages go between two stores.
struct zap_counts {
    unsigned long gone[MAX_NR_ZONES] = {}; // last mappings
};

static_assert(zap_block_size / PAGE_SIZE < 0x10000);

// With interrupts off for the stores: no interrupt handler writes these
// counts, so plain adds take the place of reservation loops.
// ANON_UNTESTED: the teardown's first zone, whose pages at their last
// mapping are anonymous ones (a fork's child) or of both kinds (an exec's
// old space): the anonymous count stored untested, the mapped one tested,
// and one base, made once, for the zone's and the global counters.
template <bool ANON_UNTESTED = false>
static __always_inline void zap_zone_gone_store(int i, unsigned long gone) {
    zone *z = &contig_page_data.node_zones[i];
    long anon = (long)(gone >> 16), mapped = (long)(gone & 0xffff) - anon;
    unsigned long irq = arch_local_irq_save();
    if (ANON_UNTESTED || anon)
        zone_page_state_add_irqs_off(z, vm_nr_anon_pages, -anon);
    if (mapped)
        zone_page_state_add_irqs_off(z, vm_nr_mapped, -mapped);
    arch_local_irq_restore(irq);
}

static __always_inline void zap_zone_count_store(zap_counts *c, int i) {
    if (unsigned long gone = c->gone[i]) {
        zap_zone_gone_store(i, gone);
        c->gone[i] = 0;
    }
}

// The pages are mostly of the first zone: the others are tested as one.
static __always_inline void zap_zone_counts_store(zap_counts *c) {
    static_assert(MAX_NR_ZONES == 4);
    zap_zone_count_store(c, 0);
    if (c->gone[1] | c->gone[2] | c->gone[3]) [[unlikely]] {
        for (int i = 1; i < MAX_NR_ZONES; i++)
            zap_zone_count_store(c, i);
    }
}

// Under the page-table lock, as the faults count.
static __always_inline void zap_counts_store(mm_struct *mm, zap_counts *c, unsigned long *pages) {
    zap_zone_counts_store(c);
    long anon = (long)(*pages >> 16);
    mm->file_resident -= (long)(*pages & 0xffff) - anon;
    mm->anon_resident -= anon;
    *pages = 0;
}

// Zaps the entries of one table in [addr, end) until the budget is spent,
// the page-table lock held; returns the address reached. Detailed is
// whether details is given: without it (a teardown, an munmap) the loop
// has none of its tests. The budget and the table's page count are kept
// in locals, so that they stay in registers.
template <bool Detailed>
static __attribute__((always_inline)) inline unsigned long zap_pte_range(unmap_batch *batch, vm_area_struct *vma, pgd_t *dir,
                                          unsigned long addr, unsigned long end, long *budget,
                                          unmap_details *details, zap_counts *counts,
                                          unsigned long *pass_pages) {
    auto clear_entry = vma->ops ? vma->ops->clear_entry : nullptr;
    // Loaded once: the loop's atomics would have the compiler read them
    // again for every page.
    page *const map = mem_map;
    const unsigned long top = memmap_top_frame;
    const bool seqread = vma->vm_flags & MAPF_SEQREAD;
    long left_budget = *budget;
    unsigned long pages = 0;
    pte_t *ptep = pgd_table(*dir) + pte_index(addr);
    do {
        pte_t pte = *ptep;
        if (pte_none(pte)) {
            // The empty entries after this one, as far as the budget
            // goes, in one scan.
            unsigned long rest = (end - addr) >> PAGE_SHIFT;
            unsigned long room = (unsigned long)left_budget;
            const pte_t *q = pte_none_scan(ptep, ptep + (rest < room ? rest : room));
            unsigned long bytes = (unsigned long)((const char *)q - (const char *)ptep) - sizeof(pte_t);
            left_budget -= (long)(bytes / sizeof(pte_t));
            ptep = (pte_t *)q - 1;
            addr += bytes * (PAGE_SIZE / sizeof(pte_t));
            continue;
        }
        left_budget -= PAGE_SIZE;
        if (pte_present(pte)) {
            unsigned long pfn = pte_pfn(pte);
            if (unlikely((pte_low(pte) & _PAGE_SPECIAL) || pfn > top)) {
                // No page of its own (a bad one is reported): the entry
                // alone goes.
                pte_normal_page(vma, addr, pte);
                if (clear_entry)
                    clear_entry(vma, addr, ptep, batch->fullmm);
                else
                    pte_clear(ptep);
                batch->need_flush = 1;
                continue;
            }
            page *p = map + pfn;
            if (Detailed) {
                if (details->check_mapping && details->check_mapping != p->mapping)
                    continue;
                if (details->nonlinear_vma &&
                    (p->index < details->first_index || p->index > details->last_index))
                    continue;
            }
            pte_t old = pte;
            if (clear_entry)
                old = clear_entry(vma, addr, ptep, batch->fullmm);
            else
                pte_clear(ptep);
            if (Detailed && details->nonlinear_vma && p->index != linear_page_index(vma, addr))
                pte_store(ptep, pgoff_to_pte(p->index));
            // One mapping fewer; the last one comes off the zone's
            // anonymous or mapped count, the kind known here.
            int left = __atomic_sub_fetch(&p->_mapcount.counter, 1, __ATOMIC_RELAXED);
            // PageAnon's bit, moved into the count's upper half.
            unsigned long anon_bit = (unsigned long)READ_ONCE(p->mapping) & 1;
            bool is_anon = anon_bit;
            unsigned long one = 1 + (anon_bit << 16);
            pages += one;
            if (left < 0) {
                if (unlikely(left < -1))
                    bad_pte_report(vma, addr, old, p);
                counts->gone[page_zonenum(p)] += one;
            }
            if (!is_anon) {
                if (pte_low(old) & _PAGE_DIRTY)
                    set_page_dirty(p);
                if ((pte_low(old) & _PAGE_ACCESSED) && !seqread)
                    mark_page_accessed_if_needed(p);
            }
            zap_page_release(p);
            continue;
        }
        if (Detailed)
            continue;
        if (pte_low(pte) & _PAGE_FILE) {
            if (!(vma->vm_flags & MAPF_NONLINEAR))
                bad_pte_report(vma, addr, pte, nullptr);
        } else if (!swap_slot_free_and_cache(pte_to_swp_entry(pte))) {
            bad_pte_report(vma, addr, pte, nullptr);
        }
        pte_clear(ptep);
    } while (ptep++, addr += PAGE_SIZE, addr != end && left_budget > 0);
    if (pages)
        batch->need_flush = 1;
    *budget = left_budget;
    *pass_pages += pages;
    return addr;
}

// The page-table lock is taken at the first table and kept (*locked) for
// the tables after it, of this mapping and the next ones, until the budget
// runs out.
// Takes the page-table lock when a table needs it first, and says so in
// *locked; the caller lets it go.
static unsigned long zap_dir_range(unmap_batch *batch, vm_area_struct *vma, unsigned long addr,
                                   unsigned long end, long *budget, unmap_details *details,
                                   bool *locked, zap_counts *counts, unsigned long *pass_pages)
    NO_THREAD_SAFETY_ANALYSIS {
    mm_struct *mm = vma->mm;
    while (addr != end && *budget > 0) {
        unsigned long next = (addr + PGDIR_SIZE) & PGDIR_MASK;
        if (next - 1 >= end - 1)
            next = end;
        pgd_t *dir = mm->page_dir + pgd_index(addr);
        if (pgd_bad(*dir)) {
            pgdir_entry_bad_clear(dir);
            (*budget)--;
            addr = next;
        } else if (!pgd_present(*dir)) {
            (*budget)--;
            addr = next;
        } else {
            if (!*locked) {
                spin_lock(&mm->page_table_lock);
                *locked = true;
            }
            addr = details
                       ? zap_pte_range<true>(batch, vma, dir, addr, next, budget, details, counts,
                                             pass_pages)
                       : zap_pte_range<false>(batch, vma, dir, addr, next, budget, nullptr, counts,
                                              pass_pages);
        }
    }
    return addr;
}

extern "C" unsigned long vma_range_unmap(unmap_batch *batch, vm_area_struct *vma,
                                         unsigned long start, unsigned long end,
                                         unsigned long *nr_accounted, unmap_details *details)
    NO_THREAD_SAFETY_ANALYSIS {
    spinlock_t *i_mmap_lock = details ? details->i_mmap_lock : nullptr;
    if (details && !details->check_mapping && !details->nonlinear_vma)
        details = nullptr;
    long budget = zap_block_size;
    unsigned long reached = start;
    bool locked = false;
    zap_counts counts;
    unsigned long pass_pages = 0;
    mm_struct *mm = vma ? vma->mm : nullptr;
    spinlock_t *ptl = mm ? &mm->page_table_lock : nullptr;
    for (; vma && vma->start < end; vma = vma->next) {
        unsigned long s = start > vma->start ? start : vma->start;
        unsigned long e = end < vma->end ? end : vma->end;
        if (s >= e)
            continue;
        if (vma->vm_flags & MAPF_ACCOUNT)
            *nr_accounted += (e - s) >> PAGE_SHIFT;
        while (s != e) {
            s = zap_dir_range(batch, vma, s, e, &budget, details, &locked, &counts, &pass_pages);
            if (budget > 0)
                continue;
            zap_counts_store(mm, &counts, &pass_pages);
            if (locked) {
                spin_unlock(ptl);
                locked = false;
            }
            if (need_resched()) {
                if (i_mmap_lock)
                    return s; // the caller drops its lock and restarts
                cond_resched();
            }
            budget = zap_block_size;
        }
        reached = s;
    }
    zap_counts_store(mm, &counts, &pass_pages);
    if (locked)
        spin_unlock(ptl);
    return reached;
}

// The teardown's pass, a table at a time: the entry's address is made from
// its place in its table (a page of entries) only where a rare path needs it.
static_assert(PTRS_PER_PTE * sizeof(pte_t) == PAGE_SIZE);

// span_end: the end of the entry's span or of its mapping in it.
static inline unsigned long zap_entry_addr(unsigned long span_end, const pte_t *ptep) {
    return ((span_end - 1) & PGDIR_MASK) |
           ((unsigned long)ptep & (PAGE_SIZE - 1)) << (PAGE_SHIFT - 3);
}

// A present entry whose frame has no page record of its own: a special
// one, or a bad one, reported.
__noinline static void entry_no_page_check(vm_area_struct *vma, unsigned long addr, pte_t pte) {
    pte_normal_page(vma, addr, pte);
}

// An entry with no page of its own: a special or bad frame (a bad one is
// reported), a swap entry with its slot, or a nonlinear file entry. The
// entry alone goes.
__noinline static void zap_entry_rare(unmap_batch *batch, vm_area_struct *vma,
                                      unsigned long span_end, pte_t *ptep) {
    pte_t pte = *ptep;
    unsigned long addr = zap_entry_addr(span_end, ptep);
    if (pte_present(pte)) {
        entry_no_page_check(vma, addr, pte);
        batch->need_flush = 1;
    } else if (pte_low(pte) & _PAGE_FILE) {
        if (!(vma->vm_flags & MAPF_NONLINEAR))
            bad_pte_report(vma, addr, pte, nullptr);
    } else if (!swap_slot_free_and_cache(pte_to_swp_entry(pte))) {
        bad_pte_report(vma, addr, pte, nullptr);
    }
    pte_clear(ptep);
}

// A page whose map count was below its last mapping's, reported with the
// entry that mapped it.
__noinline static void zap_map_count_bad(vm_area_struct *vma, unsigned long span_end,
                                         const pte_t *ptep, pte_t pte, page *p) {
    bad_pte_report(vma, zap_entry_addr(span_end, ptep), pte, p);
}

// The end of a user address's 2 MB span, or end when that comes first:
// user mappings lie below TASK_SIZE, so the span's end never wraps and a
// plain compare bounds it.
static_assert(TASK_SIZE <= 0UL - PGDIR_SIZE);
static inline unsigned long user_span_end(unsigned long addr, unsigned long end) {
    unsigned long next = (addr + PGDIR_SIZE) & PGDIR_MASK;
    return next < end ? next : end;
}

// The address of ptep, short of tend, the entry for next.
static inline unsigned long zap_span_reached(unsigned long next, const pte_t *ptep,
                                             const pte_t *tend) {
    return next - ((unsigned long)((const char *)tend - (const char *)ptep) << (PAGE_SHIFT - 3));
}

// Where the budget runs out: the counts stored, the table lock let go for a
// reschedule and taken again.
__noinline static void zap_pass_pause(unmap_batch *batch, mm_struct *mm, zap_counts *counts,
                                      unsigned long pages) NO_THREAD_SAFETY_ANALYSIS {
    if (pages)
        batch->need_flush = 1;
    zap_counts_store(mm, counts, &pages);
    spin_unlock(&mm->page_table_lock);
    cond_resched();
    spin_lock(&mm->page_table_lock);
}

// The budget and the pages unmapped of the teardown's pass, for the
// general loop below.
struct zap_pass_state {
    long budget;
    unsigned long pages;
};

// A mapping with its own entry clearing goes through the general loop, a
// table at a time, with counts of its own, stored at its end, and the
// pass's budget and pauses (a full budget where the pass keeps none).
__noinline static void zap_mapping_general(unmap_batch *batch, vm_area_struct *vma,
                                           zap_pass_state *st) {
    mm_struct *mm = vma->mm;
    zap_counts c, *counts = &c;
    unsigned long addr = vma->start, end = vma->end;
    do {
        unsigned long next = user_span_end(addr, end);
        pgd_t *dir = mm->page_dir + pgd_index(addr);
        if (!pgd_present(*dir) || pgd_bad(*dir)) {
            if (pgd_bad(*dir))
                pgdir_entry_bad_clear(dir);
            st->budget--;
            addr = next;
        } else {
            addr = zap_pte_range<false>(batch, vma, dir, addr, next, &st->budget, nullptr, counts,
                                        &st->pages);
        }
        if (st->budget <= 0) {
            zap_pass_pause(batch, mm, counts, st->pages);
            st->pages = 0;
            st->budget = zap_block_size;
        }
    } while (addr != end);
    zap_zone_counts_store(counts);
}

// The teardown pass's counts: the pages of the first zone that lost their
// last mapping are counted in a word of their own and stored once; a page
// of another zone (none where all memory lies in the first, as on this
// board) has its zone's counts lowered as it is met.
static __always_inline void zap_all_counts_store(mm_struct *mm, unsigned long gone0,
                                                 unsigned long pages) {
    if (gone0)
        zap_zone_gone_store<true>(0, gone0);
    long anon = (long)(pages >> 16);
    mm->file_resident -= (long)(pages & 0xffff) - anon;
    mm->anon_resident -= anon;
}

// A page of another zone than the first at its last mapping.
__noinline static void zap_all_count_rest(unsigned long pf, unsigned long one) {
    zap_zone_gone_store((int)(pf >> PAGE_ZONE_SHIFT), one);
}

// A file page the teardown pass found accessed, marked so: out of line,
// so that the pass holds none of the marking's constants.
__noinline static void zap_all_mark_accessed(page *p, unsigned long pf) {
    mark_page_accessed_if_needed_flags(p, pf);
}

// Where the teardown pass's budget runs out: the counts stored, the table
// lock let go for a reschedule and taken again.
__noinline static void zap_all_pause(unmap_batch *batch, mm_struct *mm, unsigned long gone0,
                                     unsigned long pages) NO_THREAD_SAFETY_ANALYSIS {
    if (pages)
        batch->need_flush = 1;
    zap_all_counts_store(mm, gone0, pages);
    spin_unlock(&mm->page_table_lock);
    cond_resched();
    spin_lock(&mm->page_table_lock);
}

// The teardown's pass: every entry of vma and the mappings after it, with
// no details, the page-table lock held throughout and given up only where
// the budget runs out, to reschedule. The pages of the accountable
// mappings, whose commit the caller gives back. Budgeted: the budget
// kept; without it, the caller knows the pass cannot spend it.
template <bool Budgeted>
static __attribute__((always_inline)) inline unsigned long
mm_unmap_pass(unmap_batch *batch, mm_struct *mm, vm_area_struct *vma)
    NO_THREAD_SAFETY_ANALYSIS {
    pgd_t *const pgd = mm->page_dir;
    // Loaded once: the loop's atomics would have the compiler read them
    // again for every page.
    page *const map = mem_map;
    const unsigned long top = memmap_top_frame;
    unsigned long nr_accounted = 0, pages = 0, gone0 = 0;
    long budget = zap_block_size;
    // Where the budget runs out: the counts so far stored, a reschedule.
    auto pause = [&]() __attribute__((always_inline)) NO_THREAD_SAFETY_ANALYSIS {
        zap_all_pause(batch, mm, gone0, pages);
        gone0 = pages = 0;
        budget = zap_block_size;
    };
    spin_lock(&mm->page_table_lock);
    do {
        if (vma->vm_flags & MAPF_ACCOUNT)
            nr_accounted += (vma->end - vma->start) >> PAGE_SHIFT;
        if (vma->ops && vma->ops->clear_entry) [[unlikely]] {
            // A span that ended on its last entry left the budget
            // untested: the general loop starts with some left.
            if (Budgeted && budget <= 0) {
                pause();
            }
            zap_pass_state st = { budget, pages };
            zap_mapping_general(batch, vma, &st);
            if (Budgeted)
                budget = st.budget;
            pages = st.pages;
            continue;
        }
        unsigned long addr = vma->start, end = vma->end;
        do {
            unsigned long next = user_span_end(addr, end);
            const pgd_t e = pgd[pgd_index(addr)];
            if (!pgd_present(e) || pgd_bad(e)) {
                // The entry's address made again from the span's last
                // address: the usual road loads the entry by an indexed
                // load, with no copy of the directory's base.
                if (pgd_bad(e))
                    pgdir_entry_bad_clear(pgd + pgd_index(next - 1));
                if (Budgeted)
                    budget--;
                addr = next;
                if (Budgeted && budget <= 0) [[unlikely]] {
                    pause();
                }
                continue;
            }
            pte_t *ptep = pgd_table(e) + pte_index(addr);
            pte_t *const tend = ptep + ((next - addr) >> PAGE_SHIFT);
            // The span done, the usual way out: the address is its end,
            // and the budget is tested at the next entry. A budget run out
            // inside it makes the address from the entry reached and
            // pauses.
            addr = next;
            for (;;) {
                u32 lo = ((const u32 *)ptep)[1];
                if (!lo) {
                    // The empty entries after this one to the table's
                    // end in one scan, charged to the budget after it:
                    // a scan is short against a budget's pages. The
                    // scan's end is the next entry to look at.
                    const pte_t *q = pte_none_scan(ptep, tend);
                    if (Budgeted)
                        budget -= (long)(q - ptep) - 1;
                    ptep = (pte_t *)q;
                    if (ptep == tend)
                        break;
                } else {
                    if (Budgeted)
                        budget -= PAGE_SIZE;
                    const u32 hi = ((const u32 *)ptep)[0];
                    unsigned long pfn = pte_pfn((pte_t)hi << 32 | lo);
                    // The rare roads make the entry's address from the
                    // span's end: the directory entry need not stay in a
                    // register.
                    if (unlikely(!(lo & _PAGE_PRESENT) || (lo & _PAGE_SPECIAL) || pfn > top)) {
                        zap_entry_rare(batch, vma, next, ptep);
                    } else {
                        // The page reached through its map count's address,
                        // which the count's reservation loop needs in a
                        // register: the flags, the mapping and the count lie
                        // at small distances from it, and the page's own
                        // address is made (by an asm, so that the compiler
                        // keeps no register for it) only on the rare roads
                        // that call out with it.
                        atomic_t *mc = &map[pfn]._mapcount;
                        asm("" : "+r"(mc));
                        const page *pv = container_of(mc, page, _mapcount);
                        auto page_of = [mc]() __attribute__((always_inline)) {
                            page *q;
                            asm("addi %0, %1, %2"
                                : "=r"(q)
                                : "b"(mc), "i"(-(long)offsetof(page, _mapcount)));
                            return q;
                        };
                        pte_clear(ptep);
                        // One mapping fewer; the last one comes off the zone's
                        // anonymous or mapped count, the kind known here.
                        // The count before: 0 for the last mapping (the
                        // count starts at -1), below it for a bad one.
                        int before = atomic_fetch_dec(mc);
                        // One load of the flags for the zone, the referenced
                        // hint and the release's tests: the zone, compound
                        // and swap-cache bits hold still under the reference,
                        // and neither the dirtying nor the marking below
                        // changes them.
                        unsigned long pf = READ_ONCE(pv->flags);
                        // PageAnon's bit, moved into the count's upper half.
                        unsigned long anon_bit = (unsigned long)READ_ONCE(pv->mapping) & 1;
                        // 1 + (anon_bit << 16), its 1 by ori rather than a
                        // register loaded with it and a bit insert.
                        unsigned long one = anon_bit << 16;
                        asm("ori %0, %0, 1" : "+r"(one));
                        pages += one;
                        if (before <= 0) {
                            if (before) [[unlikely]]
                                zap_map_count_bad(vma, next, ptep, (pte_t)hi << 32 | lo,
                                                  page_of());
                            if (pf >> PAGE_ZONE_SHIFT) [[unlikely]]
                                zap_all_count_rest(pf, one);
                            else
                                gone0 += one;
                        }
                        // Tested in one, so that the mapping's word need
                        // not stay in a register.
                        if (!(one >> 16)) {
                            if (lo & _PAGE_DIRTY) [[unlikely]] {
                                set_page_dirty(page_of());
                                pf = READ_ONCE(pv->flags);
                            }
                            // A page referenced and active already, the
                            // usual text page, has nothing to gain: one test,
                            // made first.
                            const unsigned long ref_active =
                                1UL << pgf_referenced | 1UL << pgf_active;
                            if (unlikely((pf & ref_active) != ref_active) &&
                                (lo & _PAGE_ACCESSED) && !(vma->vm_flags & MAPF_SEQREAD))
                                zap_all_mark_accessed(page_of(), pf);
                        }
                        // zap_page_release_flags with the count reached from
                        // the map count's address.
                        if (likely(!(pf & ((1UL << pgf_swapcache) | (1UL << pgf_head) |
                                           (1UL << pgf_tail))))) {
                            atomic_add_unless_goto(&((page *)pv)->_count.counter, "ble", 1, -1,
                                                   last_ref);
                        } else if (pf & (1UL << pgf_swapcache)) {
                            swap_cache_free_page(page_of());
                        } else {
                        last_ref:
                            put_page(page_of());
                        }
                    }
                    if (++ptep == tend)
                        break;
                }
                if (Budgeted && budget <= 0) [[unlikely]] {
                    addr = zap_span_reached(next, ptep, tend);
                    pause();
                    break;
                }
            }
        } while (addr != end);
    } while ((vma = vma->next));
    if (pages)
        batch->need_flush = 1;
    zap_all_counts_store(mm, gone0, pages);
    spin_unlock(&mm->page_table_lock);
    return nr_accounted;
}

// Every entry the pass looks at lies in a mapping and charges the budget
// a page at the most: a space whose mappings hold fewer pages than the
// budget (a small program's, at its exit or exec) cannot spend it, and the
// pass goes without it.
static_assert(zap_block_size % PAGE_SIZE == 0);
extern "C" unsigned long mm_unmap_all(unmap_batch *batch, vm_area_struct *vma) {
    mm_struct *mm = vma->mm;
    if (mm->total_pages < (unsigned long)zap_block_size / PAGE_SIZE) [[likely]]
        return mm_unmap_pass<false>(batch, mm, vma);
    return mm_unmap_pass<true>(batch, mm, vma);
}

extern "C" unsigned long zap_page_range(vm_area_struct *vma, unsigned long address,
                                        unsigned long size, unmap_details *details) {
    mm_struct *mm = vma->mm;
    lru_drain_this_cpu();
    unmap_batch batch;
    unmap_batch_start(&batch, mm, 0);
    mm_rss_peak_update(mm);
    unsigned long nr_accounted = 0;
    unsigned long end = vma_range_unmap(&batch, vma, address, address + size, &nr_accounted,
                                        details);
    unmap_batch_finish(&batch);
    return end;
}

extern "C" int zap_vma_ptes(vm_area_struct *vma, unsigned long address, unsigned long size) {
    if (address < vma->start || address + size > vma->end ||
        !(vma->vm_flags & MAPF_RAWPFN))
        return -1;
    zap_page_range(vma, address, size, nullptr);
    return 0;
}

// Unmapping a file range from every process mapping of the file.

// The caller holds details->i_mmap_lock; it is dropped and taken again
// around a reschedule.
static int mapping_vma_unmap(vm_area_struct *vma, unsigned long start, unsigned long end,
                             unmap_details *details) NO_THREAD_SAFETY_ANALYSIS {
    for (;;) {
        unsigned long restart = vma->truncate_stamp;
        if (!(restart & ~PAGE_MASK) && start < restart) {
            start = restart;
            if (start >= end) {
                vma->truncate_stamp = details->truncate_count;
                return 0;
            }
        }
        restart = zap_page_range(vma, start, end - start, details);
        bool need_break = need_resched();
        if (restart >= end) {
            vma->truncate_stamp = details->truncate_count;
            if (!need_break)
                return 0;
        } else {
            vma->truncate_stamp = restart;
            if (!need_break)
                continue;
        }
        spin_unlock(details->i_mmap_lock);
        cond_resched();
        spin_lock(details->i_mmap_lock);
        return -EINTR;
    }
}

static void mapping_tree_unmap(address_space *mapping, unmap_details *details) {
    vm_area_struct *vma;
    prio_tree_iter iter;
restart:
    vma_file_tree_foreach(vma, &iter, &mapping->i_mmap, details->first_index,
                          details->last_index) {
        if (vma->truncate_stamp == details->truncate_count)
            continue;
        unsigned long vba = vma->pgoff;
        unsigned long vea = vba + vma_pages(vma) - 1;
        unsigned long zba = details->first_index > vba ? details->first_index : vba;
        unsigned long zea = details->last_index < vea ? details->last_index : vea;
        if (mapping_vma_unmap(vma, ((zba - vba) << PAGE_SHIFT) + vma->start,
                              ((zea - vba + 1) << PAGE_SHIFT) + vma->start, details) < 0)
            goto restart;
    }
}

static void mapping_nonlinear_unmap(address_space *mapping, unmap_details *details) {
    vm_area_struct *vma;
restart:
    list_for_each_entry(vma, &mapping->i_mmap_nonlinear, file_link.set.list) {
        if (vma->truncate_stamp == details->truncate_count)
            continue;
        details->nonlinear_vma = vma;
        if (mapping_vma_unmap(vma, vma->start, vma->end, details) < 0)
            goto restart;
    }
    details->nonlinear_vma = nullptr;
}

extern "C" void unmap_mapping_range(address_space *mapping, s64 holebegin, s64 holelen,
                                    int even_cows) {
    unsigned long first = (unsigned long)(holebegin >> PAGE_SHIFT);
    unsigned long count = (unsigned long)((holelen + PAGE_SIZE - 1) >> PAGE_SHIFT);
    s64 holeend = (holebegin + holelen + PAGE_SIZE - 1) >> PAGE_SHIFT;
    if (holeend & ~(s64)0xffffffffUL)
        count = 0xffffffffUL - first + 1;

    unmap_details details = {};
    details.check_mapping = even_cows ? nullptr : mapping;
    details.first_index = first;
    details.last_index = first + count - 1;
    if (details.last_index < details.first_index)
        details.last_index = ~0UL;
    details.i_mmap_lock = &mapping->i_mmap_lock;

    mutex_lock(&mapping->unmap_mutex);
    spin_lock(&mapping->i_mmap_lock);
    // The sequence must never look like a page-aligned restart address.
    mapping->truncate_count++;
    if (!(mapping->truncate_count & ~PAGE_MASK)) {
        if (mapping->truncate_count == 0) {
            vm_area_struct *vma;
            prio_tree_iter iter;
            vma_file_tree_foreach(vma, &iter, &mapping->i_mmap, 0, ~0UL)
                vma->truncate_stamp = 0;
            list_for_each_entry(vma, &mapping->i_mmap_nonlinear, file_link.set.list)
                vma->truncate_stamp = 0;
        }
        mapping->truncate_count++;
    }
    details.truncate_count = mapping->truncate_count;
    if (!prio_tree_empty(&mapping->i_mmap))
        mapping_tree_unmap(mapping, &details);
    if (!list_empty(&mapping->i_mmap_nonlinear))
        mapping_nonlinear_unmap(mapping, &details);
    spin_unlock(&mapping->i_mmap_lock);
    mutex_unlock(&mapping->unmap_mutex);
}

extern "C" int inode_range_punch(inode *ino, s64 start, s64 end) {
    if (!ino->i_op->punch_range)
        return -ENOSYS;
    address_space *mapping = ino->i_mapping;
    mutex_lock(&ino->i_mutex);
    anon_down_write(&ino->i_alloc_sem);
    unmap_mapping_range(mapping, start, end - start + 1, 1);
    truncate_inode_pages_range(mapping, start, end);
    // Pages faulted in meanwhile go too.
    unmap_mapping_range(mapping, start, end - start + 1, 1);
    ino->i_op->punch_range(ino, start, end);
    anon_up_write(&ino->i_alloc_sem);
    mutex_unlock(&ino->i_mutex);
    return 0;
}
EXPORT_KSYM(inode_range_punch);

// Freeing page-table pages, 2 MB at a time.

static __attribute__((always_inline)) inline void pgdir_entry_free(unmap_batch *batch, mm_struct *mm,
                                                                   pgd_t *dir) {
    if (pgdir_entry_table_free(mm, dir))
        batch->need_flush = 1;
}

static __attribute__((always_inline)) inline void
pgtables_free_range_inline(unmap_batch *batch, unsigned long addr, unsigned long end,
                           unsigned long floor, unsigned long ceiling) {
    mm_struct *mm = batch->mm;
    addr &= PGDIR_MASK;
    if (addr < floor) {
        addr += PGDIR_SIZE;
        if (!addr)
            return;
    }
    if (ceiling) {
        ceiling &= PGDIR_MASK;
        if (!ceiling)
            return;
    }
    if (end - 1 > ceiling - 1)
        end -= PGDIR_SIZE;
    if (addr > end - 1)
        return;
    do {
        pgd_t *dir = mm->page_dir + pgd_index(addr);
        pgdir_entry_free(batch, mm, dir);
        addr += PGDIR_SIZE;
    } while (addr && addr - 1 < end - 1);
}

extern "C" void pgtables_free_range(unmap_batch *batch, unsigned long addr, unsigned long end,
                                    unsigned long floor, unsigned long ceiling) {
    pgtables_free_range_inline(batch, addr, end, floor, ceiling);
}

// The tables of a range whose entries the caller cleared and flushed one by
// one: the core's TLB holds translations alone, its misses walking the
// tables in software, so a table going needs no flush of its own.
extern "C" void pgtables_free_range_flushed(mm_struct *mm, unsigned long addr, unsigned long end,
                                            unsigned long floor, unsigned long ceiling) {
    unmap_batch batch;
    batch.mm = mm;
    pgtables_free_range_inline(&batch, addr, end, floor, ceiling);
}

// Unlinks vma from its anon_vma and its file, with held, the file mapping
// whose i_mmap_lock the caller holds (none at first): neighbours mapping
// one file (a program's text and data) take its lock once. The mapping
// whose lock is held on return.
static __attribute__((always_inline)) inline address_space *
vma_unlink_held(vm_area_struct *vma, address_space *held) NO_THREAD_SAFETY_ANALYSIS {
    if (vma->anon_vma) // most of a program's mappings have none: no call
        anon_vma_detach_vma(vma);
    file *f = vma->file;
    if (!f)
        return held;
    address_space *mapping = f->f_mapping;
    if (mapping != held) {
        if (held)
            spin_unlock(&held->i_mmap_lock);
        spin_lock(&mapping->i_mmap_lock);
    }
    vma_unlink_file_locked_inline(vma, f, mapping);
    return mapping;
}

// Every table of the 2 MB spans that [addr, end) touches: with neither a
// floor nor a ceiling, the clamps above leave them all.
static __attribute__((always_inline)) inline void
pgtables_free_spans(unmap_batch *batch, unsigned long addr, unsigned long end) {
    mm_struct *mm = batch->mm;
    pgd_t *dir = mm->page_dir + pgd_index(addr);
    pgd_t *const last = mm->page_dir + pgd_index(end - 1);
    do {
        pgdir_entry_free(batch, mm, dir);
    } while (dir++ != last);
}

// Unlinks the group of mappings that starts at vma: the mappings after it
// while each starts no more than a span past the last one's end, under one
// hold of a file's lock. vma is left at the group's last mapping; the one
// after the group is returned.
static __attribute__((always_inline)) inline vm_area_struct *
vma_group_unlink(vm_area_struct *&vma) NO_THREAD_SAFETY_ANALYSIS {
    vm_area_struct *next = vma->next;
    address_space *held = vma_unlink_held(vma, nullptr);
    while (next && next->start <= vma->end + PGDIR_SIZE) {
        vma = next;
        next = vma->next;
        held = vma_unlink_held(vma, held);
    }
    if (held)
        spin_unlock(&held->i_mmap_lock);
    return next;
}

// Groups of mappings no more than a span apart share the unlinks' file
// lock and one table pass. No two groups touch one span.
template <bool Unbounded>
static __attribute__((always_inline)) inline void
vma_pgtables_free_groups(unmap_batch *batch, vm_area_struct *vma, unsigned long floor,
                         unsigned long ceiling) NO_THREAD_SAFETY_ANALYSIS {
    while (vma) {
        unsigned long addr = vma->start;
        vm_area_struct *next = vma_group_unlink(vma);
        if (Unbounded)
            pgtables_free_spans(batch, addr, vma->end);
        else
            pgtables_free_range_inline(batch, addr, vma->end, floor,
                                       next ? next->start : ceiling);
        vma = next;
    }
}

// The teardown's last pass, after the unmapping and its flush, by the
// groups above: each group's mappings unlinked, the tables of its spans
// freed (a table going needs no flush: the core's TLB holds translations
// alone, its misses walking the tables in software), and its records
// freed, closed and their files let go once the file lock is given up.
extern "C" void mm_teardown_links_free(mm_struct *mm, vm_area_struct *vma)
    NO_THREAD_SAFETY_ANALYSIS {
    pgd_t *const pgd = mm->page_dir;
    kmem_cache *cache = vm_area_cachep;
    asm("" : "+r"(cache)); // loaded once, kept across the close and fput calls
    unsigned long exe = 0; // the program file's mappings freed
    while (vma) {
        vm_area_struct *first = vma;
        unsigned long addr = vma->start;
        vm_area_struct *next = vma_group_unlink(vma);
        pgd_t *dir = pgd + pgd_index(addr);
        pgd_t *const last = pgd + pgd_index(vma->end - 1);
        // The usual group lies in one span: its one entry without the loop.
        pgdir_entry_table_free(mm, dir);
        while (dir != last)
            pgdir_entry_table_free(mm, ++dir);
        do {
            first = vma_free_one_counted(first, cache, exe);
        } while (first != next);
        vma = next;
    }
    mm_exe_file_vmas_removed_inline(mm, exe);
}

extern "C" void vma_pgtables_free(unmap_batch *batch, vm_area_struct *vma, unsigned long floor,
                                  unsigned long ceiling) {
    if (!floor && !ceiling) // the mappings are all the space has: a teardown
        return vma_pgtables_free_groups<true>(batch, vma, 0, 0);
    vma_pgtables_free_groups<false>(batch, vma, floor, ceiling);
}

// Copying at fork.

// A swap, migration or file entry: out of line, so that the copy of
// present entries keeps a small frame. cow: the mapping is copy-on-write.
__noinline static void copy_nonpresent_pte(mm_struct *dst_mm, mm_struct *src_mm, pte_t *dst_pte,
                                           pte_t *src_pte, bool cow) {
    pte_t pte = *src_pte;
    if (!(pte_low(pte) & _PAGE_FILE)) {
        swp_entry_t entry = pte_to_swp_entry(pte);
        swap_slot_dup(entry);
        if (list_empty(&dst_mm->swap_list_link)) {
            spin_guard g(&mm_list_lock);
            if (list_empty(&dst_mm->swap_list_link))
                list_add(&dst_mm->swap_list_link, &src_mm->swap_list_link);
        }
        if (swp_type(entry) == SWP_MIGRATION_WRITE && cow) {
            pte = swp_entry_to_pte(swp_entry(SWP_MIGRATION_READ, swp_offset(entry)));
            pte_store(src_pte, pte);
        }
    }
    pte_store(dst_pte, pte);
}

// A user table taken without sleeping, counted as pte_page_alloc counts
// one, or none.
static pte_t *pte_page_alloc_nowait(void) {
    if (pte_t *table = pte_page_spare_take())
        return table;
    pte_t *table = (pte_t *)__get_free_pages(__GFP_ZERO | __GFP_NOWARN, 0);
    if (table)
        zone_page_state_add(page_zone(virt_to_page(table)), vm_nr_page_table_pages, 1);
    return table;
}

// A copy of page tables at fork holds both page-table locks from one table
// to the next, and gives them up only to reschedule or to allocate a child
// table that must sleep. The pages it maps into the child are counted in
// registers and added to the child's resident counts where the locks go.
// The pass takes and gives up the locks in line; where it gives them up
// inside its loop, it calls these.
static __always_inline void table_copy_lock_inline(mm_struct *dst, mm_struct *src)
    NO_THREAD_SAFETY_ANALYSIS {
    spin_lock(&dst->page_table_lock);
    spin_lock(&src->page_table_lock);
}

// pages mapped into the child since the locks were taken, anon of them
// anonymous.
static __always_inline void table_copy_unlock_inline(mm_struct *dst, mm_struct *src, long pages,
                                                     long anon) NO_THREAD_SAFETY_ANALYSIS {
    dst->file_resident += pages - anon;
    dst->anon_resident += anon;
    spin_unlock(&src->page_table_lock);
    spin_unlock(&dst->page_table_lock);
}

__noinline static void table_copy_lock(mm_struct *dst, mm_struct *src) {
    table_copy_lock_inline(dst, src);
}

__noinline static void table_copy_unlock(mm_struct *dst, mm_struct *src, long pages, long anon) {
    table_copy_unlock_inline(dst, src, pages, anon);
}

// The pause, which a fork of a larger space makes where the child's
// placement made a reschedule due: the locks' steps in line.
__noinline static void table_copy_pause(mm_struct *dst, mm_struct *src, long pages, long anon) {
    table_copy_unlock_inline(dst, src, pages, anon);
    cond_resched();
    table_copy_lock_inline(dst, src);
}

// With both locks held, a table for the child's dst_dir: taken without
// sleeping, or with the locks given up around an allocation that may
// sleep. 0 with the locks kept; 1 when they were given up and taken again;
// -ENOMEM with them given up.
__noinline static int table_copy_child_table(mm_struct *dst, mm_struct *src, pgd_t *dst_dir,
                                             unsigned long addr, long pages, long anon)
    NO_THREAD_SAFETY_ANALYSIS {
    pte_t *table = pte_page_alloc_nowait();
    int r = 0;
    if (!table) {
        table_copy_unlock(dst, src, pages, anon);
        table = pte_page_alloc(dst, addr);
        if (!table)
            return -ENOMEM;
        table_copy_lock(dst, src);
        r = 1;
    }
    pte_table_install_locked(dst, dst_dir, table);
    return r;
}

// entry_no_page_check for the copy's entry at ptep in the table of the 2 MB
// span numbered span, its address made here.
__noinline static void copy_entry_no_page_check(vm_area_struct *vma, unsigned long span,
                                                const pte_t *ptep, pte_t pte) {
    pte_normal_page(vma, span << PGDIR_SHIFT |
                             ((unsigned long)ptep & (PAGE_SIZE - 1)) << (PAGE_SHIFT - 3),
                    pte);
}

// What the child's entries keep of the parent's, by a mapping's flags from
// MAPF_SHARED up (shared, may-read, may-write): all but the accessed bit, a
// shared mapping's dirty bit, and a copy-on-write mapping's write bits,
// which the parent's entries lose too.
static_assert(MAPF_SHARED == 0x8 && MAPF_MAYWRITE == 0x20);
static constexpr u32 copy_keep_of(unsigned long i) {
    return ~(u32)(_PAGE_ACCESSED | (i & 1 ? _PAGE_DIRTY : 0) |
                  (vma_is_cow(i * MAPF_SHARED) ? _PAGE_RW : 0));
}
static const u32 copy_keep[8] = {
    copy_keep_of(0), copy_keep_of(1), copy_keep_of(2), copy_keep_of(3),
    copy_keep_of(4), copy_keep_of(5), copy_keep_of(6), copy_keep_of(7),
};

// An entry of the child's table. Nothing walks that table during the copy:
// the child has never run (this processor's TLB refill reads the tables of
// the running space alone), and the reverse-map walks that reach the
// child's mappings take its table lock, which the copy holds. So the two
// words go without the barrier pte_store puts between them for the refill.
static inline void child_pte_store(pte_t *ptep, pte_t pte) {
    volatile u32 *w = (volatile u32 *)ptep;
    w[0] = pte_high(pte);
    w[1] = pte_low(pte);
}

// vma_tables_copied's mapping from vma on, or none, by a loop of its own
// over the mappings passed over. The flags first, in one test with
// MAPF_NOCOPY: the usual mapping has none of them, and then its anon_vma
// decides.
static __always_inline vm_area_struct *table_copy_next(vm_area_struct *vma) {
    for (; vma; vma = vma->next) {
        const unsigned long f = vma->vm_flags;
        if (f & (MAPF_HUGE | MAPF_NONLINEAR | MAPF_RAWPFN | MAPF_INSERTPAGE | MAPF_NOCOPY))
            [[unlikely]] {
            if (!(f & MAPF_NOCOPY))
                return vma;
        } else if (vma->anon_vma) {
            return vma;
        }
    }
    return nullptr;
}

// The mappings' tables from vma on (vma alone when One), each entry as a
// pointer into the parent's table with the child's at a fixed distance.
// Across a table's entries only the mapping and the span stay live besides
// the loop's own: the address reached is made again from the span and the
// entry pointer, and the mapping's end is read again from it.
template <bool One>
static __attribute__((always_inline)) inline int table_copy_pass(mm_struct *dst, mm_struct *src,
                                                                 vm_area_struct *vma)
    NO_THREAD_SAFETY_ANALYSIS {
    // Loaded once: the loop's atomics would have the compiler read them
    // again for every page.
    page *const map = mem_map;
    const unsigned long top = memmap_top_frame;
    long pages = 0, anon = 0;
    int err = 0;
    // The tables of the span last copied, for the next mapping in it:
    // neither space's tables can go while the parent's mmap_sem is held.
    unsigned long span = ~0UL;
    pte_t *src_table = nullptr;
    long to_dst = 0;
    // Taken in line once for the pass, before its loops.
    spin_lock(&dst->page_table_lock);
    spin_lock(&src->page_table_lock);
    for (vma = One ? vma : table_copy_next(vma); vma;
         vma = One ? nullptr : table_copy_next(vma->next)) {
        const u32 keep = copy_keep[(vma->vm_flags / MAPF_SHARED) % 8];
        const bool cow = !(keep & _PAGE_RW);
        unsigned long addr = vma->start;
        do {
            if (pgd_index(addr) != span) {
                pgd_t *src_dir = src->page_dir + pgd_index(addr);
                if (!pgd_present(*src_dir) || pgd_bad(*src_dir)) {
                    if (pgd_bad(*src_dir))
                        pgdir_entry_bad_clear(src_dir);
                    addr = user_span_end(addr, vma->end);
                    continue;
                }
                pgd_t *dst_dir = dst->page_dir + pgd_index(addr);
                if (!pgd_present(*dst_dir)) {
                    // A kept table in line, installed under the held lock;
                    // the call takes any other.
                    if (pte_t *table = pte_page_spare_take_inline()) [[likely]] {
                        pte_table_publish(dst, dst_dir, table);
                    } else if (int r = table_copy_child_table(dst, src, dst_dir, addr, pages, anon)) {
                        pages = anon = 0;
                        if (r < 0) {
                            err = r;
                            goto out;
                        }
                    }
                }
                span = pgd_index(addr);
                src_table = pgd_table(*src_dir);
                to_dst = (char *)pgd_table(*dst_dir) - (char *)src_table;
            }
            const unsigned long next = user_span_end(addr, vma->end);
            pte_t *src_pte = src_table + pte_index(addr);
            pte_t *const src_end = src_pte + ((next - addr) >> PAGE_SHIFT);
            // A check for a reschedule each time the count reaches 32: an
            // empty entry counts 1, a copied one 8.
            unsigned long progress = 0;
            do {
                pte_t *dst_pte = (pte_t *)((char *)src_pte + to_dst);
                u32 lo = ((const u32 *)src_pte)[1];
                if (!lo) {
                    // The whole run of empty entries in one scan; the
                    // checks inside it are taken as one, at the last of
                    // them, where the copy stops if it must.
                    const pte_t *q = pte_none_scan(src_pte, src_end);
                    unsigned long n = (unsigned long)(q - src_pte);
                    progress += n;
                    src_pte += n;
                    if (progress >= 32) {
                        progress %= 32;
                        if (need_resched()) {
                            src_pte -= progress;
                            progress = 0;
                            table_copy_pause(dst, src, pages, anon);
                            pages = anon = 0;
                        }
                    }
                    continue;
                }
                if (!(lo & _PAGE_PRESENT)) {
                    copy_nonpresent_pte(dst, src, dst_pte, src_pte, cow);
                } else {
                    if (cow)
                        ((volatile u32 *)src_pte)[1] = lo & ~_PAGE_RW;
                    const u32 hi = ((const u32 *)src_pte)[0];
                    lo &= keep;
                    pte_t pte = (pte_t)hi << 32 | lo;
                    unsigned long pfn = pte_pfn(pte);
                    if (likely(!(lo & _PAGE_SPECIAL) && pfn <= top)) {
                        // Reached from its map count's address, as the
                        // teardown pass reaches a page.
                        atomic_t *mc = &map[pfn]._mapcount;
                        asm("" : "+r"(mc));
                        page *p = container_of(mc, page, _mapcount);
                        get_page(p);
                        __atomic_fetch_add(&mc->counter, 1, __ATOMIC_RELAXED);
                        pages++;
                        anon += (unsigned long)READ_ONCE(p->mapping) & 1; // PageAnon
                    } else {
                        copy_entry_no_page_check(vma, span, src_pte, pte);
                    }
                    child_pte_store(dst_pte, pte);
                }
                src_pte++;
                progress += 8;
                if (progress >= 32) {
                    progress = 0;
                    if (need_resched()) {
                        table_copy_pause(dst, src, pages, anon);
                        pages = anon = 0;
                    }
                }
            } while (src_pte != src_end);
            addr = next;
        } while (addr != vma->end);
    }
    dst->file_resident += pages - anon;
    dst->anon_resident += anon;
    spin_unlock(&src->page_table_lock);
    spin_unlock(&dst->page_table_lock);
out:
    return err;
}

extern "C" int mm_copy_page_tables(mm_struct *dst, mm_struct *src, vm_area_struct *vma) {
    if (!vma_tables_copied(vma))
        return 0; // faults will fill the child
    return table_copy_pass<true>(dst, src, vma);
}

extern "C" int mm_copy_fork_page_tables(mm_struct *dst, mm_struct *src)
    REQUIRES(src->mmap_sem) {
    return table_copy_pass<false>(dst, src, src->vma_list);
}

extern "C" void vma_addr_print(const char *prefix, unsigned long address) {
    if (preempt_count() & ~PC_SWITCHING)
        return;
    mm_struct *mm = current->addr_space;
    if (!mm)
        return;
    anon_down_read(&mm->mmap_sem);
    vm_area_struct *vma = find_vma(mm, address);
    if (vma && vma->start <= address && vma->file) {
        // File paths cannot be built yet.
        const char *name = "?";
        printk("%s%s[%lx+%lx]", prefix, name, vma->start, vma->end - vma->start);
    }
    anon_up_read(&mm->mmap_sem);
}
