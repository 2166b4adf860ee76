// Reaching into a process's pages: following a user address to its page,
// pinning ranges (faulting them in), access to another process's memory,
// and the driver operations that place raw frames or given pages into a
// user mapping or walk its page tables with a callback.
#include <asm/io.h>
#include <asm/pgtable.h>
#include <xumel/bug.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/highmem.h>
#include <xumel/kernel.h>
#include <xumel/mm.h>
#include <xumel/pagemap.h>
#include <xumel/rmap.h>
#include <xumel/sched.h>
#include <xumel/signal.h>
#include <xumel/string.h>
#include <xumel/uaccess.h>
#include <xumel/wait.h>
#include "mm_internal.h"
#include "mmap_internal.h"

// What pte_phys_lookup reports of an entry: the cache group, ACCESSED,
// DIRTY and the access rights.
static const u32 pte_phys_prot_mask = _PAGE_CACHE_CTL | _PAGE_ACCESSED | _PAGE_DIRTY |
                                      _PAGE_UX | _PAGE_RW | _PAGE_USER;
// The mask is checked at compile time because its result travels through pte_phys_lookup into
// ioremap_flags: a changed bit definition stops the build instead of quietly altering what callers
// receive.
static_assert(pte_phys_prot_mask == 0xf410bc);

// A table page is mapped for the walk with the page-table atomic type;
// table pages live in low memory, so this is their direct address with
// page faults held off.
static pte_t *pte_map(pgd_t *dir, unsigned long addr) {
    pte_t *table = (pte_t *)kmap_atomic(virt_to_page(pgd_table(*dir)), km_pte0);
    return table + pte_index(addr);
}

static void pte_unmap(pte_t *ptep) {
    // Masking finds the table's start from a pointer to any of its entries. A pointer stepped past
    // the last entry already lies in the next page, which is why the range walkers keep their
    // first pointer for the release.
    kunmap_atomic((void *)((unsigned long)ptep & PAGE_MASK), km_pte0);
}

// Releases an entry of pte_lookup_locked or pte_locked_get.
extern "C" void pte_unmap_unlock(pte_t *ptep, spinlock_t *ptl) NO_THREAD_SAFETY_ANALYSIS {
    // Undone in the reverse order of taking: the lock was acquired after the table was mapped.
    spin_unlock(ptl);
    pte_unmap(ptep);
}

static bool vma_contains(const vm_area_struct *vma, unsigned long addr) {
    return addr >= vma->start && addr < vma->end;
}

// Looks up one page without faulting. A page is success, null asks the caller to fault and look
// again, and an error pointer means that faulting would not help. With follow_get the page comes
// back with a reference that the caller must drop.
extern "C" page *user_page_follow(vm_area_struct *vma, unsigned long address, unsigned flags)
    NO_THREAD_SAFETY_ANALYSIS {
    mm_struct *mm = vma->mm;
    pgd_t *dir = mm->page_dir + pgd_index(address);
    if (pgd_present(*dir) && !pgd_bad(*dir)) {
        spinlock_t *ptl = &mm->page_table_lock;
        pte_t *ptep = pte_map(dir, address);
        spin_lock(ptl);
        pte_t pte = *ptep;
        page *p = nullptr;
        if (!pte_present(pte)) {
            // The tests that follow use the copied pte, so the table can be released first. An
            // empty entry is treated like a missing table, while a nonempty one that is not
            // present always asks for a fault.
            pte_unmap_unlock(ptep, ptl);
            if (!pte_none(pte))
                return nullptr; // a swap or file entry: the fault brings it in
            goto no_table;
        }
        // Leaves p null, so a write through a read-only entry makes the caller fault for writing,
        // which is where a private copy gets made.
        if ((flags & follow_write) && !(pte_low(pte) & _PAGE_RW))
            goto out;
        p = pte_normal_page(vma, address, pte);
        if (!p) {
            // No normal page stands behind this entry. The shared zero page is still handed out,
            // except to a dump, which gets -EFAULT and can leave a hole; any other such frame is
            // refused.
            if ((flags & follow_dump) || !is_zero_pfn(pte_pfn(pte))) {
                p = (page *)ERR_PTR(-EFAULT);
                goto out;
            }
            p = pfn_to_page(zero_page_frame);
        }
        // The reference is taken under the page table lock. Once the lock is dropped, the entry
        // could be cleared and the page freed before the caller used it.
        if (flags & follow_get)
            get_page(p);
        if (flags & follow_touch) {
            // The entry itself is not changed, so a coming write is recorded on the page, and only
            // when neither the entry nor the page is already dirty.
            if ((flags & follow_write) && !(pte_low(pte) & _PAGE_DIRTY) &&
                !page_flag(p, pgf_dirty))
                set_page_dirty(p);
            mark_page_accessed(p);
        }
    out:
        pte_unmap_unlock(ptep, ptl);
        return p;
    }
no_table:
    // A dump leaves a hole rather than allocating anonymous memory.
    if ((flags & follow_dump) && (!vma->ops || !vma->ops->fault))
        return (page *)ERR_PTR(-EFAULT);
    return nullptr;
}

static bool user_pages_fatal_signal(task_struct *t) {
    // The cheap flag is tested first, so the search for a kill runs only when something is
    // pending. Other signals do not interrupt pinning.
    return task_sigpending_flag(t) && task_sigkill_pending(t);
}

// Walks the range mapping by mapping and page by page, alternating user_page_follow with
// mm_resolve_fault until each page is there. Returns the number of pages handled, which may be
// short of count, or an error when there were none. pages and vmas are optional, and only their
// first entries up to that number are filled.
extern "C" int user_pages_get_flags(task_struct *task, mm_struct *mm, unsigned long start,
                                    int count, unsigned flags, page **pages,
                                    vm_area_struct **vmas) {
    lock_assert_held_shared(&mm->mmap_sem); // the caller's
    if (count <= 0)
        return 0;
    // The array and the references must come together: references without an array could never be
    // dropped, and an array without references would hold pages that may be freed.
    BUG_ON(!pages != !(flags & follow_get));

    unsigned long need = (flags & follow_write) ? (MAPF_WRITE | MAPF_MAYWRITE)
                                                : (MAPF_READ | MAPF_MAYREAD);
    // Keeps one bit of the pair. A plain write needs MAPF_WRITE; a forced write needs only
    // MAPF_MAYWRITE, so it passes a mapping that is read-only now but could be made writable.
    need &= (flags & follow_force) ? (MAPF_MAYREAD | MAPF_MAYWRITE) : (MAPF_READ | MAPF_WRITE);

    int done = 0;
    int err = 0;
    start &= PAGE_MASK;
    while (count) {
        vm_area_struct *vma = vma_find_or_grow(mm, start);
        // I/O and raw-frame mappings are refused even with force; access_process_vm falls back on
        // the mapping's access operation for them.
        if (!vma || (vma->vm_flags & (MAPF_IO | MAPF_RAWPFN)) || !(vma->vm_flags & need)) {
            err = -EFAULT;
            break;
        }
        do {
            // A fresh copy for each page: dropping follow_write below for one page must not weaken
            // the request for the next.
            unsigned foll = flags;
            if (user_pages_fatal_signal(task)) {
                err = -ERESTARTSYS;
                goto stop;
            }
            cond_resched();
            page *p;
            // A successful fault is not taken as proof of a page, since the entry may change again
            // before it is read; the lookup is repeated until it yields a page or an error.
            while (!(p = user_page_follow(vma, start, foll))) {
                int ret = mm_resolve_fault(mm, vma, start, (foll & follow_write) != 0);
                if (ret & fault_error) {
                    if (ret & fault_oom) {
                        err = -ENOMEM;
                        goto stop;
                    }
                    if (ret & (fault_sigbus | 0x10)) {
                        err = -EFAULT;
                        goto stop;
                    }
                    // An error outcome that matches none of the cases above breaks the fault
                    // handler's contract, and retrying it could loop forever.
                    BUG();
                }
                if (ret & fault_major)
                    task->maj_flt++;
                else
                    task->min_flt++;
                // A broken copy in a mapping that is not writable keeps a
                // read-only entry: asking again for a writable one would
                // never end.
                if ((ret & fault_write) && !(vma->vm_flags & MAPF_WRITE))
                    foll &= ~follow_write;
                cond_resched();
            }
            if (IS_ERR(p)) {
                err = (int)PTR_ERR(p);
                goto stop;
            }
            if (pages) {
                pages[done] = p;
                flush_dcache_page(p);
            }
            if (vmas)
                vmas[done] = vma;
            done++;
            start += PAGE_SIZE;
            count--;
        } while (count && start < vma->end);
    }
stop:
    // Progress wins over the error: if the fourth of five pages fails, the result is 3 and the
    // error code is lost. The caller meets it again if it retries from the failing page.
    return done ? done : err;
}

// Turns the integer switches into flags. With a null pages array the range is only faulted in and
// no references are taken, which is how user_range_populate uses it.
extern "C" int get_user_pages(task_struct *task, mm_struct *mm, unsigned long start, int count,
                              int write, int force, page **pages, vm_area_struct **vmas) {
    unsigned flags = follow_touch;
    if (pages)
        flags |= follow_get;
    if (write)
        flags |= follow_write;
    if (force)
        flags |= follow_force;
    return user_pages_get_flags(task, mm, start, count, flags, pages, vmas);
}

// Null covers both a hole and a failure. On success the caller owns one reference. follow_touch is
// left out, so dumping does not mark pages accessed, and mmap_sem must already be held.
extern "C" page *dump_page_get(unsigned long address) {
    page *p;
    vm_area_struct *vma;
    if (user_pages_get_flags(current, current->addr_space, address, 1,
                             follow_force | follow_dump | follow_get, &p, &vma) < 1)
        return nullptr;
    return p;
}

extern "C" int user_range_populate(unsigned long address, unsigned long end) {
    mm_struct *mm = current->addr_space;
    lock_assert_held_shared(&mm->mmap_sem); // the caller's
    vm_area_struct *vma = find_vma(mm, address);
    if (!vma)
        return -ENOMEM;
    BUG_ON(address >= end);
    BUG_ON(end > vma->end);
    // Counts every page the range touches, even partly. With 4096-byte pages, 0x1800 to 0x3001
    // gives 4 - 1 = 3 pages.
    int count = (int)(((end + PAGE_SIZE - 1) >> PAGE_SHIFT) - (address >> PAGE_SHIFT));
    // A writable mapping is faulted for writing straight away, so that its first store need not
    // fault again to get a private copy.
    int ret = get_user_pages(current, mm, address, count, (vma->vm_flags & MAPF_WRITE) != 0, 0,
                             nullptr, nullptr);
    if (ret < 0)
        return ret;
    // Here a short count is a failure: the caller is told -EFAULT, though the pages already
    // faulted in stay.
    return ret < count ? -EFAULT : 0;
}

// Writes through a kernel mapping of a user page: the instruction cache
// must see them if the page is executed.
static void user_page_write(vm_area_struct *vma, page *p, unsigned long addr, void *dst,
                            const void *src, int len) {
    memcpy(dst, src, len);
    flush_icache_user_range(vma, p, addr, len);
}

// Copies page by page and returns the bytes moved, never an error code: a short result means that
// the range stopped being reachable, and 0 also covers a task without an address space. It takes
// mmap_sem itself, so the caller must not hold it for writing.
extern "C" int access_process_vm(task_struct *task, unsigned long addr, void *buf, int len,
                                 int write) {
    mm_struct *mm = task->addr_space;
    if (!mm)
        return 0;
    __atomic_fetch_add(&mm->users.counter, 1, __ATOMIC_RELAXED);
    anon_down_read(&mm->mmap_sem);
    char *b = (char *)buf;
    while (len > 0) {
        page *p;
        vm_area_struct *vma;
        int bytes;
        // Always forced, so protections that merely could be lifted do not stop the access. The
        // mapping is asked for as well because the instruction cache flush needs it.
        int ret = get_user_pages(task, mm, addr, 1, write, 1, &p, &vma);
        if (ret <= 0) {
            // No page to pin (an I/O or raw-frame mapping): the mapping
            // may know how to reach its memory.
            vma = find_vma(mm, addr);
            // find_vma may return a mapping that begins above addr, hence the separate containment
            // test.
            if (!vma || !vma_contains(vma, addr) || !vma->ops || !vma->ops->access)
                break;
            bytes = vma->ops->access(vma, addr, b, len, write);
            if (bytes <= 0)
                break;
        } else {
            unsigned long offset = addr & (PAGE_SIZE - 1);
            bytes = len;
            // Stops at the page's end. With 4096-byte pages, 0x30 bytes at 0x1ff0 become 0x10
            // bytes now and 0x20 from 0x2000 on the next round.
            if ((unsigned long)bytes > PAGE_SIZE - offset)
                bytes = (int)(PAGE_SIZE - offset);
            char *maddr = (char *)kmap(p);
            if (write) {
                user_page_write(vma, p, addr, maddr + offset, b, bytes);
                // The page is marked dirty after the copy, so a writeback that cleans it in
                // between cannot lose the new bytes. The page lock keeps the page from being
                // detached from its file meanwhile.
                lock_page(p);
                set_page_dirty(p);
                unlock_page(p);
            } else {
                memcpy(b, maddr + offset, bytes);
            }
            kunmap(p);
            put_page(p);
        }
        len -= bytes;
        b += bytes;
        addr += bytes;
    }
    anon_up_read(&mm->mmap_sem);
    __atomic_fetch_sub(&mm->users.counter, 1, __ATOMIC_RELAXED);
    return (int)(b - (char *)buf);
}

// On success the table is mapped and the lock held, so the caller must not sleep and must finish
// with pte_unmap_unlock. On failure nothing is held and the outputs are untouched. Never allocates
// a table, unlike pte_locked_get.
extern "C" int pte_lookup_locked(mm_struct *mm, unsigned long address, pte_t **ptepp,
                                 spinlock_t **ptlp) NO_THREAD_SAFETY_ANALYSIS {
    pgd_t *dir = mm->page_dir + pgd_index(address);
    if (!pgd_present(*dir) || pgd_bad(*dir))
        return -EINVAL;
    spinlock_t *ptl = &mm->page_table_lock;
    pte_t *ptep = pte_map(dir, address);
    spin_lock(ptl);
    if (!pte_present(*ptep)) {
        pte_unmap_unlock(ptep, ptl);
        return -EINVAL;
    }
    *ptepp = ptep;
    *ptlp = ptl;
    return 0;
}

extern "C" int pte_phys_lookup(vm_area_struct *vma, unsigned long address, unsigned flags,
                               u32 *prot, phys_addr_t *phys) {
    if (!(vma->vm_flags & (MAPF_IO | MAPF_RAWPFN)))
        return -EINVAL;
    pte_t *ptep;
    spinlock_t *ptl;
    if (pte_lookup_locked(vma->mm, address, &ptep, &ptl))
        return -EINVAL;
    pte_t pte = *ptep;
    int ret = -EINVAL;
    // A write lookup on a read-only entry fails; prot and phys are then left unset.
    if (!(flags & follow_write) || (pte_low(pte) & _PAGE_RW)) {
        *prot = pte_low(pte) & pte_phys_prot_mask;
        *phys = (phys_addr_t)pte_pfn(pte) << PAGE_SHIFT;
        ret = 0;
    }
    pte_unmap_unlock(ptep, ptl);
    return ret;
}

// The frame number is read under the lock but returned without it and without a reference, so it
// stays true only while the caller keeps the mapping from changing.
extern "C" int follow_pfn(vm_area_struct *vma, unsigned long address, unsigned long *pfn) {
    if (!(vma->vm_flags & (MAPF_IO | MAPF_RAWPFN)))
        return -EINVAL;
    pte_t *ptep;
    spinlock_t *ptl;
    if (pte_lookup_locked(vma->mm, address, &ptep, &ptl))
        return -EINVAL;
    *pfn = pte_pfn(*ptep);
    pte_unmap_unlock(ptep, ptl);
    return 0;
}

// One page is mapped: a longer request is served up to the page's end and
// the caller comes back for the rest.
extern "C" int phys_mapping_access(vm_area_struct *vma, unsigned long addr, void *buf, int len,
                                   int write) {
    u32 prot;
    phys_addr_t phys;
    if (pte_phys_lookup(vma, addr, write ? follow_write : 0, &prot, &phys))
        return -EINVAL;
    unsigned long offset = addr & (PAGE_SIZE - 1);
    if ((unsigned long)len > PAGE_SIZE - offset)
        len = (int)(PAGE_SIZE - offset);
    // Mapped with the cache bits of the user's own entry, so that both mappings of the frame agree
    // on caching.
    char *maddr = (char *)ioremap_flags(phys, PAGE_SIZE, prot);
    if (!maddr)
        return -EINVAL;
    if (write)
        memcpy_toio(maddr + offset, buf, len);
    else
        memcpy_fromio(buf, maddr + offset, len);
    iounmap(maddr);
    return len;
}

// The table for addr, allocated when missing, mapped and locked.
static pte_t *pte_alloc_map_lock(mm_struct *mm, pgd_t *dir, unsigned long addr,
                                 spinlock_t **ptlp) NO_THREAD_SAFETY_ANALYSIS {
    // The table is allocated before the atomic mapping and the spinlock, since neither allows
    // sleeping. On failure nothing is left locked.
    if (!pgd_present(*dir) && pte_table_alloc(mm, dir, addr))
        return nullptr;
    pte_t *ptep = pte_map(dir, addr);
    *ptlp = &mm->page_table_lock;
    spin_lock(*ptlp);
    return ptep;
}

// Calls fn on each entry, creating missing tables on the way. The first nonzero result ends the
// walk and is returned; entries already visited keep their changes. For a user address space fn
// runs under the page table lock and must not sleep. An empty or wrapping range is a bug.
extern "C" int apply_to_page_range(mm_struct *mm, unsigned long addr, unsigned long size,
                                   pte_fn_t fn, void *data) {
    unsigned long end = addr + size;
    BUG_ON(addr >= end);
    pgd_t *dir = mm->page_dir + pgd_index(addr);
    do {
        // The range is cut at each directory entry's boundary or at end, so ptep never runs beyond
        // the table that was mapped.
        unsigned long next = pgd_addr_end(addr, end);
        // Kernel tables are walked at their direct address, unlocked.
        spinlock_t *ptl = nullptr;
        pte_t *ptep;
        if (mm == &kernel_mm) {
            if (!pgd_present(*dir) && kernel_pte_table_alloc(dir, addr))
                return -ENOMEM;
            ptep = pgd_table(*dir) + pte_index(addr);
        } else {
            ptep = pte_alloc_map_lock(mm, dir, addr, &ptl);
            if (!ptep)
                return -ENOMEM;
        }
        page *table = virt_to_page(pgd_table(*dir));
        pte_t *first = ptep;
        int err = 0;
        for (; addr != next; addr += PAGE_SIZE, ptep++) {
            err = fn(ptep, table, addr, data);
            if (err)
                break;
        }
        // Only the user branch set ptl, so kernel tables skip the release.
        if (ptl)
            pte_unmap_unlock(first, ptl);
        if (err)
            return err;
        dir++;
    } while (addr != end);
    return 0;
}

// Fills the whole range with consecutive frames, taking no page references. Running out of memory
// part way leaves the earlier entries installed, and the caller has to have them unmapped.
extern "C" int remap_pfn_range(vm_area_struct *vma, unsigned long addr, unsigned long pfn,
                               unsigned long size, unsigned long prot) {
    // A partial last page is mapped whole: size 0x1800 at 0x10000 ends at 0x12000 with 4096-byte
    // pages.
    unsigned long end = ALIGN(addr + size, PAGE_SIZE);
    if (addr == vma->start && end == vma->end) {
        // With the first frame kept here, the frame expected at any address follows from its
        // distance to start, so a private copy can be told apart. A partial range has no such
        // record, hence the refusal below.
        vma->pgoff = pfn;
        vma->vm_flags |= vma_pfn_at_mmap;
    } else if (vma_is_cow(vma->vm_flags)) {
        // Private copies of raw frames cannot be told from the frames.
        return -EINVAL;
    }
    // Set before any entry appears, so that page pinning already refuses the mapping and the frame
    // lookups accept it.
    vma->vm_flags |= MAPF_IO | MAPF_RESERVED | MAPF_RAWPFN;

    BUG_ON(addr >= end);
    mm_struct *mm = vma->mm;
    pgd_t *dir = mm->page_dir + pgd_index(addr);
    do {
        unsigned long next = pgd_addr_end(addr, end);
        spinlock_t *ptl;
        pte_t *ptep = pte_alloc_map_lock(mm, dir, addr, &ptl);
        if (!ptep)
            return -ENOMEM;
        pte_t *first = ptep;
        for (; addr != next; addr += PAGE_SIZE, ptep++, pfn++) {
            // The range must be unmapped beforehand; overwriting a live entry would lose track of
            // the page behind it.
            BUG_ON(!pte_none(*ptep));
            pte_install_filtered(mm, addr, ptep, pfn_pte(pfn, prot | _PAGE_SPECIAL));
        }
        pte_unmap_unlock(first, ptl);
        dir++;
    } while (addr != end);
    return 0;
}

// Allocates the table if needed, but the entry may still be empty. Null means out of memory with
// nothing locked; otherwise pte_unmap_unlock must follow.
extern "C" pte_t *pte_locked_get(mm_struct *mm, unsigned long addr, spinlock_t **ptlp) {
    return pte_alloc_map_lock(mm, mm->page_dir + pgd_index(addr), addr, ptlp);
}

// Installs a special entry without a reference or a reverse-map count. An occupied entry is never
// replaced: the answer is -EBUSY, even for the same frame.
extern "C" int pte_insert_raw(vm_area_struct *vma, unsigned long addr, unsigned long pfn,
                              unsigned long prot) {
    mm_struct *mm = vma->mm;
    spinlock_t *ptl;
    pte_t *ptep = pte_locked_get(mm, addr, &ptl);
    if (!ptep)
        return -ENOMEM;
    int ret = -EBUSY;
    if (pte_none(*ptep)) {
        pte_install_filtered(mm, addr, ptep, pfn_pte(pfn, prot | _PAGE_SPECIAL));
        ret = 0;
    }
    pte_unmap_unlock(ptep, ptl);
    return ret;
}

extern "C" int vm_insert_pfn(vm_area_struct *vma, unsigned long addr, unsigned long pfn) {
    unsigned long kind = vma->vm_flags & (MAPF_RAWPFN | vma_mixed_map);
    // Exactly one of the two kinds must be set; neither or both is a driver bug.
    BUG_ON(kind == 0 || kind == (MAPF_RAWPFN | vma_mixed_map));
    BUG_ON((kind & MAPF_RAWPFN) && vma_is_cow(vma->vm_flags));
    // In a mixed map this call takes only frames at or beyond max_mapnr; vm_insert_mixed has no
    // such limit.
    BUG_ON((kind & vma_mixed_map) && pfn < max_mapnr);
    if (!vma_contains(vma, addr))
        return -EFAULT;
    return pte_insert_raw(vma, addr, pfn, vma->page_prot);
}

extern "C" int vm_insert_mixed(vm_area_struct *vma, unsigned long addr, unsigned long pfn) {
    BUG_ON(!(vma->vm_flags & vma_mixed_map));
    if (!vma_contains(vma, addr))
        return -EFAULT;
    return pte_insert_raw(vma, addr, pfn, vma->page_prot);
}

// Unlike the raw-frame calls, this maps a counted page: the mapping gets its own reference and the
// caller keeps the one it had.
extern "C" int vm_insert_page(vm_area_struct *vma, unsigned long addr, page *p) {
    if (!vma_contains(vma, addr))
        return -EFAULT;
    // A page with no references is free, and mapping it would revive memory that the allocator may
    // hand out.
    if (!page_count(p))
        return -EINVAL;
    // vma_wants_dirty_tracking reads this flag and then declines tracking, unless the mapping has
    // a page_mkwrite operation.
    vma->vm_flags |= MAPF_INSERTPAGE;
    if (PageAnon(p))
        return -EINVAL;
    flush_dcache_page(p);
    mm_struct *mm = vma->mm;
    spinlock_t *ptl;
    pte_t *ptep = pte_locked_get(mm, addr, &ptl);
    if (!ptep)
        return -ENOMEM;
    int ret = -EBUSY;
    if (pte_none(*ptep)) {
        // The reference, resident count and reverse-map count are taken under the lock only once
        // the entry is known to be empty, so -EBUSY has nothing to undo.
        get_page(p);
        mm->file_resident++;
        rmap_add_file(p);
        pte_install_filtered(mm, addr, ptep, pfn_pte(page_to_pfn(p), vma->page_prot));
        ret = 0;
    }
    pte_unmap_unlock(ptep, ptl);
    return ret;
}
