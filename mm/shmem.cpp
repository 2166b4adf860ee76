// Shared-memory pages: the pages of tmpfs files in the page cache and, once
// written out, in swap, with each file's swap vector of where its pages
// went; the page lookup behind reads, writes and faults, write-out to swap,
// truncation and hole punching of the vector, swap-off, the accounting of
// blocks and committed memory, locking in memory, and the unlinked files
// of shared anonymous memory and /dev/zero mappings.
//
// Lock order: the inode's lock, then the mount's stat lock. The inode lock
// is dropped around every allocation, swap read and wait; whoever retakes
// it looks again.
#include <asm/uaccess.h>
#include <xumel/splice.h>
#include <xumel/aio.h>
#include <xumel/bug.h>
#include <xumel/capability.h>
#include <xumel/cred.h>
#include <xumel/dcache.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/highmem.h>
#include <xumel/libfs.h>
#include <xumel/mm.h>
#include <xumel/mount.h>
#include <xumel/pagemap.h>
#include <xumel/pagevec.h>
#include <xumel/radix-tree.h>
#include <xumel/sched.h>
#include <xumel/shmem_fs.h>
#include <xumel/string.h>
#include <xumel/swap.h>
#include <xumel/vmstat.h>
#include <xumel/writeback.h>

#include "mm_internal.h"
#include "shmem_internal.h"
#include "vmscan_internal.h"
#include "swap_internal.h"

extern "C" {
LIST_HEAD(shmem_swapped_inodes);
DEFINE_MUTEX(shmem_swapped_inodes_mutex);
}

// Insertions under the inode lock may not sleep.
static constexpr gfp_t shmem_nowait = 0;

// Unchecked: the steps that run under the lock and let go of it around
// allocations reach it through SHMEM_I(inode) in a local, which the
// analysis does not follow, and a truncation walk takes it for a punch only.
static void shmem_inode_lock(shmem_inode *info)
    NO_THREAD_SAFETY_ANALYSIS { spin_lock(&info->lock); }
static void shmem_inode_unlock(shmem_inode *info)
    NO_THREAD_SAFETY_ANALYSIS { spin_unlock(&info->lock); }

// Accounting.

static long pages_of(loff_t size) { return (long)((size + PAGE_SIZE - 1) >> PAGE_SHIFT); }

extern "C" int shmem_size_charge(unsigned long flags, loff_t size) {
    if (flags & SHMEM_NORESERVE)
        return 0;
    return cap_vm_enough_memory_check(current->addr_space, pages_of(size));
}

extern "C" void shmem_size_uncharge(unsigned long flags, loff_t size) {
    if (!(flags & SHMEM_NORESERVE))
        vm_uncommit(pages_of(size));
}

// Files made with SHMEM_NORESERVE are charged a page at a time.
static int shmem_page_charge(unsigned long flags) {
    if (!(flags & SHMEM_NORESERVE))
        return 0;
    return cap_vm_enough_memory_check(current->addr_space, 1);
}

static void shmem_pages_uncharge(unsigned long flags, long pages) {
    if (flags & SHMEM_NORESERVE)
        vm_uncommit(pages);
}

// Takes one block of a limited mount; an index page leaves the last block
// for the data page it leads to. 0 or -ENOSPC.
static int shmem_block_take(inode *ino, unsigned long keep) {
    shmem_sb *sbinfo = SHMEM_SB(ino->i_sb);
    if (!sbinfo->max_blocks)
        return 0;
    spin_guard g(&sbinfo->stat_lock);
    if (sbinfo->free_blocks <= keep)
        return -ENOSPC;
    sbinfo->free_blocks--;
    ino->i_blocks += SHMEM_BLOCKS_PER_PAGE;
    return 0;
}

extern "C" void shmem_blocks_free(inode *ino, unsigned long n) {
    shmem_sb *sbinfo = SHMEM_SB(ino->i_sb);
    if (!sbinfo->max_blocks)
        return;
    spin_guard g(&sbinfo->stat_lock);
    sbinfo->free_blocks += n;
    ino->i_blocks -= n * SHMEM_BLOCKS_PER_PAGE;
}

// Inode lock held: data pages that left the page cache without going to
// swap give their charge and blocks back.
static void shmem_inode_recalc(inode *ino) {
    shmem_inode *info = SHMEM_I(ino);
    long freed = (long)info->alloced - (long)info->swapped - (long)ino->i_mapping->nrpages;
    if (freed <= 0)
        return;
    info->alloced -= freed;
    shmem_pages_uncharge(info->flags, freed);
    shmem_blocks_free(ino, (unsigned long)freed);
}

// The swap vector.

// The entries of a read over a missing vector page: all zero.
static swp_entry_t shmem_zero_entry;

struct swap_slot {
    swp_entry_t *entry;
    page *holder; // the swap-entry page mapped through km_user1, or none
};

static void swap_slot_unmap(swap_slot *s) {
    if (s->holder)
        kunmap_atomic((void *)((unsigned long)s->entry & PAGE_MASK), km_user1);
    s->holder = nullptr;
}

// A page of the vector that is missing takes the spare, if there is one.
static bool vector_page_fill(page **slot, page **spare) {
    if (*slot)
        return true;
    if (!*spare)
        return false;
    *slot = *spare;
    *spare = nullptr;
    return true;
}

// Inode lock held. The entry of index, mapped; false when a page of the
// vector is missing and no spare was there to fill it.
static bool shmem_swap_entry_find(shmem_inode *info, unsigned long index, page **spare,
                                  swap_slot *out) {
    out->holder = nullptr;
    if (index < SHMEM_NR_DIRECT) {
        out->entry = &info->direct[index];
        return true;
    }
    index -= SHMEM_NR_DIRECT;
    unsigned long k = index / SHMEM_ENTRIES_PER_PAGE;
    if (!vector_page_fill(&info->top, spare))
        return false;
    page **dir = (page **)kmap_atomic(info->top, km_user0);
    if (k >= SHMEM_TOP_DIRECT) {
        unsigned long m = SHMEM_TOP_DIRECT + (k - SHMEM_TOP_DIRECT) / SHMEM_ENTRIES_PER_PAGE;
        if (!vector_page_fill(&dir[m], spare)) {
            kunmap_atomic(dir, km_user0);
            return false;
        }
        page *middle = dir[m];
        kunmap_atomic(dir, km_user0);
        dir = (page **)kmap_atomic(middle, km_user0);
        k = (k - SHMEM_TOP_DIRECT) % SHMEM_ENTRIES_PER_PAGE;
    }
    bool ok = vector_page_fill(&dir[k], spare);
    page *entries = dir[k];
    kunmap_atomic(dir, km_user0);
    if (!ok)
        return false;
    out->holder = entries;
    out->entry = (swp_entry_t *)kmap_atomic(entries, km_user1) + index % SHMEM_ENTRIES_PER_PAGE;
    return true;
}

// Inode lock held: stores value, keeping the inode's and the swap-entry
// page's counts of non-zero entries.
static void shmem_swap_entry_set(shmem_inode *info, swap_slot *s, swp_entry_t value) {
    long delta = value ? 1 : -1;
    *s->entry = value;
    info->swapped += delta;
    if (s->holder)
        s->holder->private_data += delta;
}

static page *vector_page_alloc(inode *ino) {
    gfp_t gfp = mapping_gfp_mask(ino->i_mapping) & ~(gfp_t)(__GFP_MOVABLE | __GFP_RECLAIMABLE);
    page *p = alloc_page(gfp | __GFP_ZERO);
    if (p)
        p->private_data = 0;
    return p;
}

static bool index_past_end(inode *ino, unsigned long index) {
    return ((loff_t)index << PAGE_SHIFT) >= i_size_read(ino);
}

// Inode lock held, dropped around allocations. The entry of index with
// the vector pages on the way made, each one block; in read mode a missing
// page reads as zero entries. Outside write mode an index past the end
// fails with -EINVAL.
static int shmem_swap_entry_alloc(inode *ino, unsigned long index, int mode, swap_slot *out) {
    shmem_inode *info = SHMEM_I(ino);
    if (mode != shmem_get_write && index_past_end(ino, index))
        return -EINVAL;
    page *spare = nullptr;
    int err = 0;
    while (!shmem_swap_entry_find(info, index, &spare, out)) {
        if (mode == shmem_get_read) {
            out->entry = &shmem_zero_entry;
            out->holder = nullptr;
            return 0;
        }
        err = shmem_block_take(ino, 1);
        if (err)
            return err;
        shmem_inode_unlock(info);
        spare = vector_page_alloc(ino);
        shmem_inode_lock(info);
        if (!spare) {
            shmem_blocks_free(ino, 1);
            return -ENOMEM;
        }
        if (mode != shmem_get_write && index_past_end(ino, index)) {
            err = -EINVAL;
            break;
        }
    }
    // Another task filled the gap meanwhile, or the file shrank.
    if (spare) {
        shmem_blocks_free(ino, 1);
        __free_page(spare);
    }
    if (err)
        return err;
    if (info->next_index <= index)
        info->next_index = index + 1;
    return 0;
}

// The page lookup.

static void highpage_copy(page *to, page *from) {
    void *s = kmap_atomic(from, km_user0);
    void *d = kmap_atomic(to, km_user1);
    memcpy(d, s, PAGE_SIZE);
    kunmap_atomic(d, km_user1);
    kunmap_atomic(s, km_user0);
}

static void major_fault_count(int *fault) {
    if (fault && !(*fault & fault_major)) {
        *fault |= fault_major;
        count_vm_event(vm_pgmajfault);
    }
}

// Inode lock held, the entry holds swap: brings the page back from swap
// into filepage or the page cache. 0 with *pagep set, 1 to look again
// (the lock dropped), or an error (the lock dropped).
static int shmem_page_swapin(inode *ino, unsigned long index, page **pagep, int mode, int *fault,
                             swap_slot *slot) {
    shmem_inode *info = SHMEM_I(ino);
    address_space *mapping = ino->i_mapping;
    swp_entry_t swap = *slot->entry;
    page *filepage = *pagep;
    page *sp = swap_cache_lookup(swap);
    if (!sp) {
        swap_slot_unmap(slot);
        shmem_inode_unlock(info);
        major_fault_count(fault);
        sp = swap_readahead(swap, mapping_gfp_mask(mapping), nullptr, 0);
        if (sp) {
            wait_on_page_locked(sp);
            page_cache_release(sp);
            return 1;
        }
        shmem_inode_lock(info);
        swap_slot again;
        int err = shmem_swap_entry_alloc(ino, index, mode, &again);
        if (!err) {
            if (*again.entry == swap)
                err = -ENOMEM;
            swap_slot_unmap(&again);
        }
        shmem_inode_unlock(info);
        return err ? err : 1;
    }
    if (!trylock_page(sp)) {
        swap_slot_unmap(slot);
        shmem_inode_unlock(info);
        wait_on_page_locked(sp);
        page_cache_release(sp);
        return 1;
    }
    if (PageWriteback(sp)) {
        swap_slot_unmap(slot);
        shmem_inode_unlock(info);
        wait_on_page_writeback(sp);
        unlock_page(sp);
        page_cache_release(sp);
        return 1;
    }
    if (!PageUptodate(sp)) {
        swap_slot_unmap(slot);
        shmem_inode_unlock(info);
        unlock_page(sp);
        page_cache_release(sp);
        return -EIO;
    }
    if (filepage) {
        shmem_swap_entry_set(info, slot, 0);
        swap_slot_unmap(slot);
        shmem_inode_unlock(info);
        swap_cache_remove(sp);
        highpage_copy(filepage, sp);
        unlock_page(sp);
        page_cache_release(sp);
        flush_dcache_page(filepage);
        SetPageUptodate(filepage);
        set_page_dirty(filepage);
        swap_slot_put(swap);
        return 0;
    }
    if (add_to_page_cache_locked(sp, mapping, index, shmem_nowait)) {
        swap_slot_unmap(slot);
        shmem_inode_unlock(info);
        unlock_page(sp);
        page_cache_release(sp);
        return 1;
    }
    info->flags |= SHMEM_PAGEIN;
    shmem_swap_entry_set(info, slot, 0);
    swap_slot_unmap(slot);
    swap_cache_remove(sp);
    shmem_inode_unlock(info);
    set_page_dirty(sp);
    swap_slot_put(swap);
    *pagep = sp;
    return 0;
}

// Inode lock held, dropped on return: a new page for a hole, or the
// caller's page filled with zeros. 0, 1 to look again, or an error.
static int shmem_page_fill(inode *ino, unsigned long index, page **pagep, int mode) {
    shmem_inode *info = SHMEM_I(ino);
    address_space *mapping = ino->i_mapping;
    page *filepage = *pagep;
    if (shmem_block_take(ino, 0)) {
        shmem_inode_unlock(info);
        return -ENOSPC;
    }
    if (shmem_page_charge(info->flags)) {
        shmem_blocks_free(ino, 1);
        shmem_inode_unlock(info);
        return -ENOSPC;
    }
    if (!filepage) {
        shmem_inode_unlock(info);
        filepage = page_cache_alloc(mapping);
        if (!filepage) {
            shmem_pages_uncharge(info->flags, 1);
            shmem_blocks_free(ino, 1);
            return -ENOMEM;
        }
        page_flag_set(filepage, pgf_swapbacked);
        shmem_inode_lock(info);
        swap_slot slot;
        int err = shmem_swap_entry_alloc(ino, index, mode, &slot);
        swp_entry_t swap = 0;
        if (!err) {
            swap = *slot.entry;
            swap_slot_unmap(&slot);
        }
        if (err || swap || add_to_page_cache_lru(filepage, mapping, index, shmem_nowait)) {
            shmem_inode_unlock(info);
            page_cache_release(filepage);
            shmem_pages_uncharge(info->flags, 1);
            shmem_blocks_free(ino, 1);
            return err ? err : 1;
        }
        info->flags |= SHMEM_PAGEIN;
    }
    info->alloced++;
    shmem_inode_unlock(info);
    clear_highpage(filepage);
    flush_dcache_page(filepage);
    SetPageUptodate(filepage);
    if (mode == shmem_get_dirty)
        set_page_dirty(filepage);
    *pagep = filepage;
    return 0;
}

// Everything but a cached, up-to-date page found at once; filepage is the
// page already had (the caller's own, or one found locked but not up to date).
static __noinline int shmem_page_get_slow(inode *ino, unsigned long index, page **pagep,
                                          int mode, int *fault, page *filepage) {
    shmem_inode *info = SHMEM_I(ino);
    address_space *mapping = ino->i_mapping;
    page *given = *pagep;
    int err;

    for (;;) {
        if (!filepage)
            filepage = find_lock_page(mapping, index);
        if (filepage && PageUptodate(filepage))
            break;
        if (!filepage) {
            err = radix_tree_preload(mapping_gfp_mask(mapping) & ~(gfp_t)__GFP_HIGHMEM);
            if (err)
                goto failed;
        }
        shmem_inode_lock(info);
        shmem_inode_recalc(ino);
        swap_slot slot;
        err = shmem_swap_entry_alloc(ino, index, mode, &slot);
        if (err) {
            shmem_inode_unlock(info);
            goto failed;
        }
        if (*slot.entry) {
            err = shmem_page_swapin(ino, index, &filepage, mode, fault, &slot);
        } else if (mode == shmem_get_read && !filepage) {
            swap_slot_unmap(&slot);
            filepage = find_get_page(mapping, index);
            shmem_inode_unlock(info);
            if (!filepage)
                break; // a hole
            if (PageUptodate(filepage) && trylock_page(filepage))
                break;
            wait_on_page_locked(filepage);
            page_cache_release(filepage);
            filepage = nullptr;
            continue;
        } else {
            swap_slot_unmap(&slot);
            err = shmem_page_fill(ino, index, &filepage, mode);
        }
        if (err < 0)
            goto failed;
        if (err == 0)
            break;
    }
    *pagep = filepage;
    return 0;
failed:
    if (filepage && filepage != given) {
        unlock_page(filepage);
        page_cache_release(filepage);
    }
    return err;
}

extern "C" int shmem_page_get(inode *ino, unsigned long index, page **pagep, int mode,
                              int *fault) {
    if (index >= SHMEM_MAX_INDEX)
        return -EFBIG;
    page *filepage = *pagep;
    if (!filepage) {
        filepage = find_lock_page(ino->i_mapping, index);
        if (likely(filepage && PageUptodate(filepage))) {
            *pagep = filepage;
            return 0;
        }
    }
    return shmem_page_get_slow(ino, index, pagep, mode, fault, filepage);
}
EXPORT_KSYM(shmem_page_get);

// Regular-file operations.


static int shmem_fault_op(vm_area_struct *vma, fault_request *req) {
    inode *ino = file_inode(vma->file);
    if (index_past_end(ino, req->pgoff))
        return fault_sigbus;
    int ret = 0;
    int err = shmem_page_get(ino, req->pgoff, &req->page, shmem_get_cache, &ret);
    if (err)
        return err == -ENOMEM ? fault_oom : fault_sigbus;
    return ret | fault_locked;
}

static const vm_area_ops shmem_vm_ops = { .fault = shmem_fault_op };

static void shmem_vma_install(vm_area_struct *vma) {
    vma->ops = &shmem_vm_ops;
    vma->vm_flags |= MAPF_CAN_NONLINEAR;
}

static int shmem_mmap_op(file *f, vm_area_struct *vma) {
    file_accessed(f);
    shmem_vma_install(vma);
    return 0;
}

static int shmem_readpage_op(file *f, page *p) {
    inode *ino = p->mapping->host;
    int err = shmem_page_get(ino, p->index, &p, shmem_get_cache, nullptr);
    unlock_page(p);
    return err;
}

// shmem_page_get's cached case with the lookup in line.
static int shmem_write_begin_op(file *f, address_space *mapping, loff_t pos, unsigned len,
                                unsigned flags, page **pagep, void **fsdata) {
    unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
    *pagep = nullptr;
    if (unlikely(index >= SHMEM_MAX_INDEX))
        return -EFBIG;
    page *p = find_lock_page_inline(mapping, index);
    if (likely(p && PageUptodate(p))) {
        *pagep = p;
        return 0;
    }
    return shmem_page_get_slow(mapping->host, index, pagep, shmem_get_write, nullptr, p);
}

static int shmem_write_end_op(file *f, address_space *mapping, loff_t pos, unsigned len,
                              unsigned copied, page *p, void *fsdata) {
    inode *ino = mapping->host;
    if (pos + copied > ino->i_size)
        i_size_write(ino, pos + copied);
    // Dirtying a tmpfs page only sets its flag, once.
    if (!PageDirty(p))
        set_page_dirty(p);
    unlock_page_inline(p);
    page_cache_release_inline(p);
    return (int)copied;
}

// Reads go page by page; a hole reads from the zero page, and the size is
// read again after each page is had. A cached page up to date is looked up
// in line, with its unlock, copy and release.
__attribute__((always_inline)) static inline void shmem_do_read_inline(file *f, loff_t *ppos,
                                                                       read_desc *desc) {
    inode *ino = file_inode(f);
    address_space *mapping = ino->i_mapping;
    unsigned long index = (unsigned long)(*ppos >> PAGE_SHIFT);
    unsigned long offset = (unsigned long)(*ppos & ~PAGE_MASK);
    // A kernel reader's pages are made dirty: it may be the loop device.
    int mode = current->thread.addr_limit == KERNEL_ADDR_LIMIT ? shmem_get_dirty : shmem_get_read;
    if (unlikely(!read_desc_cut(desc, pagecache_read_count(mapping, *ppos, desc->count))))
        return;

    for (;;) {
        loff_t isize = i_size_read(ino);
        if (!isize)
            break;
        unsigned long end_index = (unsigned long)((isize - 1) >> PAGE_SHIFT);
        if (index > end_index)
            break;
        if (index == end_index && (unsigned long)((isize - 1) & ~PAGE_MASK) + 1 <= offset)
            break;
        page *p = nullptr;
        page *found = likely(index < SHMEM_MAX_INDEX) ? find_lock_page_inline(mapping, index)
                                                      : nullptr;
        if (likely(found && PageUptodate(found)))
            p = found;
        else
            desc->error = index < SHMEM_MAX_INDEX
                              ? shmem_page_get_slow(ino, index, &p, mode, nullptr, found)
                              : -EFBIG;
        if (desc->error) {
            if (desc->error == -EINVAL)
                desc->error = 0;
            break;
        }
        if (p)
            unlock_page_inline(p);

        unsigned long nr = PAGE_SIZE;
        isize = i_size_read(ino);
        end_index = (unsigned long)((isize - 1) >> PAGE_SHIFT);
        if (index == end_index) {
            nr = (unsigned long)((isize - 1) & ~PAGE_MASK) + 1;
            if (nr <= offset) {
                if (p)
                    page_cache_release_inline(p);
                break;
            }
        }
        nr -= offset;
        page *src = p;
        if (p) {
            if (mapping_writably_mapped(mapping))
                flush_dcache_page(p);
            if (!offset)
                mark_page_accessed(p);
        } else {
            src = virt_to_page(empty_zero_page);
        }
        unsigned long ret = page_read_to_user_inline(desc, src, offset, nr);
        offset += ret;
        index += offset >> PAGE_SHIFT;
        offset &= ~PAGE_MASK;
        if (p)
            page_cache_release_inline(p);
        if (ret != nr || !desc->count)
            break;
        cond_resched();
    }
    *ppos = ((loff_t)index << PAGE_SHIFT) + (loff_t)offset;
    file_accessed_inline(f);
}

static void shmem_do_read(file *f, loff_t *ppos, read_desc *desc) {
    shmem_do_read_inline(f, ppos, desc);
}

static ssize_t shmem_file_read_op(kiocb *iocb, const iovec *iov, unsigned long nr_segs,
                                  loff_t pos) {
    size_t count;
    ssize_t retval = segment_checks_inline(iov, &nr_segs, &count);
    if (retval)
        return retval;
    // One segment, as read(2) and pread64(2) pass: its loop inline.
    if (nr_segs == 1) {
        read_desc desc = { 0, iov->iov_len, (char *)iov->iov_base, 0 };
        if (desc.count == 0)
            return 0;
        shmem_do_read_inline(iocb->ki_filp, &iocb->ki_pos, &desc);
        return desc.written ? (ssize_t)desc.written : desc.error;
    }
    return file_read_segments(iocb->ki_filp, &iocb->ki_pos, iov, nr_segs, shmem_do_read);
}

// Write-out to swap. Reclaim asks for a slot; a page that cannot go stays
// dirty and, for reclaim, locked and active.
static int shmem_writepage_op(page *p, writeback_request *wbc) {
    BUG_ON(!PageLocked(p));
    address_space *mapping = p->mapping;
    unsigned long index = p->index;
    inode *ino = mapping->host;
    shmem_inode *info = SHMEM_I(ino);
    bool for_reclaim = wbc->flags & WB_FOR_RECLAIM;
    swp_entry_t swap = 0;

    if ((info->flags & SHMEM_LOCKED) || !total_swap_slots)
        goto redirty;
    if (for_reclaim)
        swap = swap_slot_alloc();

    shmem_inode_lock(info);
    if (index >= info->next_index) {
        BUG_ON(!(info->flags & SHMEM_TRUNCATE));
        shmem_inode_unlock(info);
        goto unused;
    }
    {
        swap_slot slot;
        page *none = nullptr;
        // Every index below next_index has its slot.
        bool found = shmem_swap_entry_find(info, index, &none, &slot);
        BUG_ON(!found);
        if (*slot.entry) {
            swap_slot_free_and_cache(*slot.entry);
            shmem_swap_entry_set(info, &slot, 0);
        }
        shmem_inode_recalc(ino);
        if (swap && !swap_cache_insert_preloaded(p, swap, GFP_ATOMIC)) {
            pagecache_remove(p);
            shmem_swap_entry_set(info, &slot, swap);
            swap_slot_unmap(&slot);
            inode *held = list_empty(&info->swaplist) ? igrab(ino) : nullptr;
            shmem_inode_unlock(info);
            swap_slot_dup(swap);
            BUG_ON(page_mapped(p));
            page_cache_release(p); // the page cache's reference
            swap_page_write(p, wbc);
            if (held) {
                mutex_lock(&shmem_swapped_inodes_mutex);
                list_move_tail(&info->swaplist, &shmem_swapped_inodes);
                mutex_unlock(&shmem_swapped_inodes_mutex);
                iput(held);
            }
            return 0;
        }
        swap_slot_unmap(&slot);
    }
    shmem_inode_unlock(info);
unused:
    if (swap)
        swap_slot_put_cache(swap);
redirty:
    set_page_dirty(p);
    if (for_reclaim)
        return AOP_WRITEPAGE_ACTIVATE;
    unlock_page(p);
    return 0;
}

// Truncation and hole punching.

// Pages of the vector set aside to be freed once the lock is dropped.
struct vector_free_list {
    list_head pages;
    unsigned long nr;
};

static void vector_page_queue(vector_free_list *fl, page *p) {
    list_add(&p->lru, &fl->pages);
    fl->nr++;
}

struct truncate_walk {
    shmem_inode *info;
    unsigned long first, limit, upper;
    bool punch;
    unsigned long swaps_freed;
    vector_free_list fl;
};

// Vector updates of a punch race with lookups and take the inode lock;
// a whole truncation has the vector to itself.
static void walk_lock(truncate_walk *w) {
    if (w->punch)
        shmem_inode_lock(w->info);
}
static void walk_unlock(truncate_walk *w) {
    if (w->punch)
        shmem_inode_unlock(w->info);
}

// The pages of the vector below a directory page, by slot.
static page *dir_slot_get(page *dirpage, unsigned long i) {
    page **dir = (page **)kmap_atomic(dirpage, km_user0);
    page *p = dir[i];
    kunmap_atomic(dir, km_user0);
    return p;
}

static void dir_slot_clear(truncate_walk *w, page *dirpage, unsigned long i) {
    walk_lock(w);
    page **dir = (page **)kmap_atomic(dirpage, km_user0);
    dir[i] = nullptr;
    kunmap_atomic(dir, km_user0);
    walk_unlock(w);
}

// The swap-entry page ep covers the file indexes [base, base + 1024): its
// entries in [first, limit) are freed, and it is queued for freeing itself
// (true: the caller detaches it) when it lies wholly in [first, upper).
static bool truncate_entries_page(truncate_walk *w, page *ep, unsigned long base) {
    bool whole = base >= w->first && base + SHMEM_ENTRIES_PER_PAGE <= w->upper;
    if (ep->private_data) {
        unsigned long from = w->first > base ? w->first - base : 0;
        unsigned long to = w->limit > base ? min(w->limit - base, SHMEM_ENTRIES_PER_PAGE) : 0;
        unsigned long freed = 0;
        for (unsigned long run = from; run < to; run += 64) {
            swp_entry_t *entries = (swp_entry_t *)kmap_atomic(ep, km_user1);
            for (unsigned long i = run; i < min(run + 64, to); i++) {
                if (entries[i]) {
                    swap_slot_free_and_cache(entries[i]);
                    entries[i] = 0;
                    freed++;
                }
            }
            kunmap_atomic(entries, km_user1);
            cond_resched();
        }
        if (whole) {
            BUG_ON(ep->private_data != freed);
        } else {
            walk_lock(w);
            ep->private_data -= freed;
            walk_unlock(w);
        }
        w->swaps_freed += freed;
    }
    if (whole)
        vector_page_queue(&w->fl, ep);
    return whole;
}

// The swap-entry pages behind slots [0, n) of a directory page, slot i
// covering the 1024 indexes from base + i * 1024.
static void truncate_dir_page(truncate_walk *w, page *dirpage, unsigned long n,
                              unsigned long base) {
    for (unsigned long i = 0; i < n; i++) {
        unsigned long start = base + i * SHMEM_ENTRIES_PER_PAGE;
        if (start >= w->limit)
            break;
        if (start + SHMEM_ENTRIES_PER_PAGE <= w->first)
            continue;
        page *ep = dir_slot_get(dirpage, i);
        if (ep && truncate_entries_page(w, ep, start))
            dir_slot_clear(w, dirpage, i);
    }
}

static void shmem_truncate_range_op(inode *ino, loff_t start, loff_t end) {
    shmem_inode *info = SHMEM_I(ino);
    ino->i_ctime = ino->i_mtime = current_fs_time(ino->i_sb);
    unsigned long first = (unsigned long)((start + PAGE_SIZE - 1) >> PAGE_SHIFT);
    if (first >= info->next_index)
        return;

    truncate_walk w = {};
    w.info = info;
    w.first = first;
    INIT_LIST_HEAD(&w.fl.pages);
    page *top;
    shmem_inode_lock(info);
    info->flags |= SHMEM_TRUNCATE;
    if (end == -1) {
        w.limit = info->next_index;
        w.upper = SHMEM_MAX_INDEX;
        info->next_index = first;
    } else {
        loff_t size = i_size_read(ino);
        if (end + 1 >= size) {
            w.limit = (unsigned long)pages_of(size);
            w.upper = SHMEM_MAX_INDEX;
        } else {
            w.limit = w.upper = (unsigned long)((end + 1) >> PAGE_SHIFT);
        }
        w.punch = true;
    }
    top = info->top;
    if (!w.punch && first <= SHMEM_NR_DIRECT) {
        info->top = nullptr;
        if (top)
            vector_page_queue(&w.fl, top);
    }
    shmem_inode_unlock(info);

    if (info->swapped) {
        if (w.punch)
            shmem_inode_lock(info);
        for (unsigned long i = first; i < min(w.limit, (unsigned long)SHMEM_NR_DIRECT); i++) {
            if (info->direct[i]) {
                swap_slot_free_and_cache(info->direct[i]);
                info->direct[i] = 0;
                w.swaps_freed++;
            }
        }
        if (w.punch)
            shmem_inode_unlock(info);
    }
    if (top && w.limit > SHMEM_NR_DIRECT) {
        // Slots [0, 512) of the top page lead to swap-entry pages, the rest
        // to middle pages of 1024 swap-entry pages each.
        truncate_dir_page(&w, top, SHMEM_TOP_DIRECT, SHMEM_NR_DIRECT);
        unsigned long span = SHMEM_ENTRIES_PER_PAGE * SHMEM_ENTRIES_PER_PAGE;
        unsigned long base = SHMEM_NR_DIRECT + SHMEM_TOP_DIRECT * SHMEM_ENTRIES_PER_PAGE;
        for (unsigned long m = SHMEM_TOP_DIRECT; m < SHMEM_ENTRIES_PER_PAGE; m++, base += span) {
            if (base >= w.limit)
                break;
            if (base + span <= w.first)
                continue;
            page *middle = dir_slot_get(top, m);
            if (!middle)
                continue;
            truncate_dir_page(&w, middle, SHMEM_ENTRIES_PER_PAGE, base);
            if (base >= w.first && base + span <= w.upper) {
                dir_slot_clear(&w, top, m);
                vector_page_queue(&w.fl, middle);
            }
        }
    }

    // Pages that came in from swap while the vector was being cut.
    if (ino->i_mapping->nrpages && (info->flags & SHMEM_PAGEIN)) {
        truncate_inode_pages_range(ino->i_mapping, start, end);
        if (w.punch)
            unmap_mapping_range(ino->i_mapping, start, end - start + 1, 1);
    }

    shmem_inode_lock(info);
    info->flags &= ~SHMEM_TRUNCATE;
    info->swapped -= w.swaps_freed;
    if (w.fl.nr)
        shmem_blocks_free(ino, w.fl.nr);
    shmem_inode_recalc(ino);
    shmem_inode_unlock(info);

    unsigned long n = 0;
    while (!list_empty(&w.fl.pages)) {
        page *p = list_first_entry(&w.fl.pages, page, lru);
        list_del(&p->lru);
        p->private_data = 0;
        __free_page(p);
        if (++n % 64 == 0)
            cond_resched();
    }
}

extern "C" void shmem_truncate_op(inode *ino) { shmem_truncate_range_op(ino, ino->i_size, -1); }

static int shmem_setattr_op(dentry *d, attr_change *attr) {
    inode *ino = d->d_inode;
    page *held = nullptr;
    if (S_ISREG(ino->i_mode) && (attr->ia_valid & ATTR_SIZE) && attr->ia_size < ino->i_size) {
        // The page at the new end is held so that truncation zeroes its tail
        // even when it was swapped out.
        if (attr->ia_size & (PAGE_SIZE - 1)) {
            shmem_page_get(ino, (unsigned long)(attr->ia_size >> PAGE_SHIFT), &held,
                           shmem_get_read, nullptr);
            if (held)
                unlock_page(held);
        }
        if (attr->ia_size) {
            shmem_inode *info = SHMEM_I(ino);
            spin_guard g(&info->lock);
            info->flags &= ~SHMEM_PAGEIN;
        }
    }
    int err = inode_change_ok(ino, attr);
    if (!err)
        err = inode_setattr(ino, attr);
    if (held)
        page_cache_release(held);
    return err;
}

extern "C" void shmem_delete_inode_op(inode *ino) {
    shmem_inode *info = SHMEM_I(ino);
    if (ino->i_op->truncate == shmem_truncate_op) {
        truncate_inode_pages(ino->i_mapping, 0);
        shmem_size_uncharge(info->flags, ino->i_size);
        ino->i_size = 0;
        shmem_truncate_op(ino);
        if (!list_empty(&info->swaplist)) {
            mutex_lock(&shmem_swapped_inodes_mutex);
            list_del_init(&info->swaplist);
            mutex_unlock(&shmem_swapped_inodes_mutex);
        }
    }
    BUG_ON(ino->i_blocks);
    shmem_inode_release(ino->i_sb);
    clear_inode(ino);
}

extern "C" const address_space_ops shmem_aops = {
    .writepage = shmem_writepage_op,
    .readpage = shmem_readpage_op,
    .set_page_dirty = set_page_dirty_no_writeback,
    .write_begin = shmem_write_begin_op,
    .write_end = shmem_write_end_op,
    .migratepage = migrate_page,
    .error_remove_page = generic_error_remove_page,
};

extern "C" const file_operations shmem_file_operations = {
    .seek = generic_file_llseek,
    .read = do_sync_read,
    .write = do_sync_write,
    .async_read = shmem_file_read_op,
    .async_write = generic_file_aio_write,
    .mmap = shmem_mmap_op,
    .fsync = simple_sync_file,
    .splice_in = generic_file_splice_write,
    .splice_out = generic_file_splice_read,
};

extern "C" const inode_operations shmem_file_inode_operations = {
    .truncate = shmem_truncate_op,
    .attr_set = shmem_setattr_op,
    .punch_range = shmem_truncate_range_op,
};

// Swap-off.

// Inode lock held: the index holding entry, or -1.
static long swap_vector_find(shmem_inode *info, swp_entry_t entry) {
    unsigned long limit = info->next_index;
    for (unsigned long i = 0; i < min(limit, (unsigned long)SHMEM_NR_DIRECT); i++)
        if (info->direct[i] == entry)
            return (long)i;
    if (!info->top || limit <= SHMEM_NR_DIRECT)
        return -1;
    for (unsigned long k = 0;; k++) {
        unsigned long base = SHMEM_NR_DIRECT + k * SHMEM_ENTRIES_PER_PAGE;
        if (base >= info->next_index || !info->top)
            return -1;
        page **dir = (page **)kmap_atomic(info->top, km_user0);
        page *ep;
        if (k < SHMEM_TOP_DIRECT) {
            ep = dir[k];
        } else {
            page *middle = dir[SHMEM_TOP_DIRECT + (k - SHMEM_TOP_DIRECT) / SHMEM_ENTRIES_PER_PAGE];
            kunmap_atomic(dir, km_user0);
            if (!middle) {
                // Skip the rest of this middle page.
                k += SHMEM_ENTRIES_PER_PAGE - 1 - (k - SHMEM_TOP_DIRECT) % SHMEM_ENTRIES_PER_PAGE;
                continue;
            }
            if ((k - SHMEM_TOP_DIRECT) % SHMEM_ENTRIES_PER_PAGE == 0) {
                // Each middle page is a point to yield at.
                shmem_inode_unlock(info);
                cond_resched();
                shmem_inode_lock(info);
                if (!info->top)
                    return -1;
            }
            dir = (page **)kmap_atomic(middle, km_user0);
            ep = dir[(k - SHMEM_TOP_DIRECT) % SHMEM_ENTRIES_PER_PAGE];
        }
        kunmap_atomic(dir, km_user0);
        if (!ep || !ep->private_data)
            continue;
        swp_entry_t *entries = (swp_entry_t *)kmap_atomic(ep, km_user1);
        long found = -1;
        for (unsigned long i = 0; i < SHMEM_ENTRIES_PER_PAGE; i++) {
            if (entries[i] == entry) {
                found = (long)(base + i);
                break;
            }
        }
        kunmap_atomic(entries, km_user1);
        if (found >= 0)
            return found;
    }
}

// The page goes into the file at index, unless an up-to-date page there
// already makes the swap copy redundant.
static void shmem_unuse_one(shmem_inode *info, unsigned long index, swp_entry_t entry, page *p) {
    inode *ino = &info->vfs_inode;
    if (radix_tree_preload(GFP_KERNEL))
        return;
    shmem_inode_lock(info);
    swap_slot slot;
    page *none = nullptr;
    if (index < info->next_index && shmem_swap_entry_find(info, index, &none, &slot)) {
        if (*slot.entry == entry) {
            int err = add_to_page_cache_locked(p, ino->i_mapping, index, shmem_nowait);
            if (err == -EEXIST) {
                page *cached = find_get_page(ino->i_mapping, index);
                if (cached) {
                    if (PageUptodate(cached)) {
                        shmem_swap_entry_set(info, &slot, 0);
                        swap_slot_put(entry);
                    }
                    page_cache_release(cached);
                }
            } else if (!err) {
                swap_cache_remove(p);
                set_page_dirty(p);
                info->flags |= SHMEM_PAGEIN;
                shmem_swap_entry_set(info, &slot, 0);
                swap_slot_put(entry);
            }
        }
        swap_slot_unmap(&slot);
    }
    shmem_inode_unlock(info);
}

extern "C" int shmem_swap_unuse(swp_entry_t entry, page *p) {
    mutex_guard g(&shmem_swapped_inodes_mutex);
    shmem_inode *info, *next;
    list_for_each_entry_safe(info, next, &shmem_swapped_inodes, swaplist) {
        shmem_inode_lock(info);
        if (!info->swapped) {
            list_del_init(&info->swaplist);
            shmem_inode_unlock(info);
            continue;
        }
        long index = swap_vector_find(info, entry);
        shmem_inode_unlock(info);
        if (index < 0) {
            cond_resched();
            continue;
        }
        inode *held = igrab(&info->vfs_inode);
        // The next search starts here.
        list_move_tail(&shmem_swapped_inodes, &info->swaplist);
        g.unlock();
        if (held) {
            shmem_unuse_one(info, (unsigned long)index, entry, p);
            iput(held);
        }
        unlock_page(p);
        page_cache_release(p);
        cond_resched();
        return 0;
    }
    g.unlock();
    unlock_page(p);

    page_cache_release(p);
    return 0;
}

// Locking in memory.

extern "C" int shmem_set_unevictable(file *f, int lock, uid_account *user) {
    inode *ino = file_inode(f);
    shmem_inode *info = SHMEM_I(ino);
    bool rescan = false;
    {
        spin_guard g(&info->lock);
        if (lock && !(info->flags & SHMEM_LOCKED)) {
            if (!shm_lock_charge((size_t)ino->i_size, user))
                return -ENOMEM;
            info->flags |= SHMEM_LOCKED;
            mapping_set_unevictable(f->f_mapping);
        }
        if (!lock && (info->flags & SHMEM_LOCKED) && user) {
            shm_lock_refund((size_t)ino->i_size, user);
            info->flags &= ~SHMEM_LOCKED;
            f->f_mapping->flags &= ~(1UL << AS_UNEVICTABLE);
            rescan = true;
        }
    }
    if (rescan)
        mapping_unevictable_rescan(f->f_mapping);
    return 0;
}
EXPORT_KSYM(shmem_set_unevictable);

extern "C" unsigned long shmem_swapped_pages(inode *ino) {
    shmem_inode *info = SHMEM_I(ino);
    spin_guard g(&info->lock);
    return info->swapped;
}

// Files of the internal mount.

extern "C" file *shmem_file_setup(const char *name, loff_t size, unsigned long flags) {
    if (IS_ERR(shmem_internal_mount))
        return (file *)shmem_internal_mount;
    if (size < 0 || size > SHMEM_MAX_BYTES)
        return (file *)ERR_PTR(-EINVAL);
    if (shmem_size_charge(flags, size))
        return (file *)ERR_PTR(-ENOMEM);

    int err = -ENOMEM;
    hashed_name this_name = { 0, (u32)strlen(name), (const unsigned char *)name };
    dentry *root = shmem_internal_mount->mnt_root;
    dentry *d = d_alloc(root, &this_name);
    inode *ino;
    file *f;
    if (!d)
        goto uncharge;
    err = -ENOSPC;
    ino = shmem_inode_new(root->d_sb, S_IFREG | S_IRWXUGO, 0, flags);
    if (!ino)
        goto put_dentry;
    d_instantiate(d, ino);
    clear_nlink(ino); // unlinked from the start
    err = -ENFILE;
    f = alloc_file(shmem_internal_mount, d, file_can_read | file_can_write,
                   &shmem_file_operations);
    if (!f)
        goto put_dentry;
    // The size, and with it the charge, belongs to the inode from here.
    ino->i_size = size;
    atomic_inc(&ino->i_writecount);
    return f;

put_dentry:
    // An attached inode goes with the dentry.
    dput(d);
uncharge:
    shmem_size_uncharge(flags, size);
    return (file *)ERR_PTR(err);
}
EXPORT_KSYM_GPL(shmem_file_setup);

extern "C" int shmem_zero_mapping_setup(vm_area_struct *vma) {
    loff_t size = (loff_t)(vma->end - vma->start);
    file *f = shmem_file_setup("dev/zero", size, vma->vm_flags);
    if (IS_ERR(f))
        return (int)PTR_ERR(f);
    if (vma->file)
        fput(vma->file);
    vma->file = f;
    shmem_vma_install(vma);
    return 0;
}
EXPORT_KSYM(shmem_zero_mapping_setup);
