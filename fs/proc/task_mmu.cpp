// The files that describe a task's address space: maps and smaps (the
// mapping list, with page counters in smaps), pagemap (a 64-bit word per
// virtual page) and clear_refs (referenced bits reset), and the counters
// that status, stat and statm print.
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <asm/uaccess.h>
#include <asm/vdso.h>
#include <xumel/cmdline.h>
#include <xumel/errno.h>
#include <xumel/fs.h>
#include <xumel/kernel.h>
#include <xumel/mm.h>
#include <xumel/pagemap.h>
#include <xumel/pagewalk.h>
#include <xumel/ptrace.h>
#include <xumel/rwsem.h>
#include <xumel/sched.h>
#include <xumel/seq_file.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/swap.h>

#include "proc_internal.h"

// Reports on a task's address space by walking its mapping list and page tables. maps and smaps
// share one seq_file iterator, which holds a task reference, an mm reference and mmap_sem from
// start to stop and differs only in the show step. smaps, clear_refs and pagemap hand a callback
// to pagetable_walk_range, which calls it with a range of addresses; the callback reads or changes
// the entries under page_table_lock. The order is therefore mmap_sem outside and page_table_lock
// inside, with the mm reference outliving both.
extern "C" unsigned long mm_virtual_size(mm_struct *mm) { return mm->total_pages * PAGE_SIZE; }

// The results are in pages. Text is widened to whole pages at both ends: with 4096-byte pages,
// code from 0x08048100 to 0x0804a123 becomes 0x08048000 to 0x0804b000, which is 3 pages. Resident
// is the file and anonymous counts together, and the total is the return value.
extern "C" unsigned long mm_statm_counters(mm_struct *mm, unsigned long *shared,
                                           unsigned long *text, unsigned long *data,
                                           unsigned long *resident) {
    *shared = (unsigned long)mm->file_resident;
    *text = (PAGE_ALIGN(mm->code_end) - (mm->code_start & PAGE_MASK)) >> PAGE_SHIFT;
    *data = mm->total_pages - mm->shared_pages;
    *resident = *shared + (unsigned long)mm->anon_resident;
    return mm->total_pages;
}

static bool pte_young(pte_t pte) { return pte_low(pte) & _PAGE_ACCESSED; }
static bool pte_dirty(pte_t pte) { return pte_low(pte) & _PAGE_DIRTY; }
// An entry that is neither empty nor present holds either a file offset or a swap location, so
// pte_file has to be ruled out.
static bool is_swap_pte(pte_t pte) { return !pte_none(pte) && !pte_present(pte) && !pte_file(pte); }

// maps and smaps.

struct proc_maps_state {
    pid *pid; // the inode's, not counted
    task_struct *task;
};

// Lets go of the mmap_sem proc_maps_start took, through a mapping of the
// space: the listing's start and stop pair.
static void proc_maps_release_mm(vm_area_struct *vma) NO_THREAD_SAFETY_ANALYSIS {
    mm_struct *mm = vma->mm;
    anon_up_read(&mm->mmap_sem);
    mmput(mm);
}

// Takes the space's mmap_sem for reading, let go in stop (or here when
// nothing is left): the listing's start and stop pair.
static void *proc_maps_start(seq_file *m, loff_t *pos) NO_THREAD_SAFETY_ANALYSIS {
    proc_maps_state *priv = (proc_maps_state *)m->private_data;
    // version holds the start address of the last mapping shown, 0 at the beginning, or all ones
    // once the list has been finished.
    unsigned long last_addr = (unsigned long)m->version;
    loff_t l = *pos;
    // Cleared first because stop runs even when start returns null, and it puts whatever task it
    // finds here.
    priv->task = nullptr;
    if (last_addr == ~0ul)
        return nullptr;
    priv->task = pid_task_get_ref(priv->pid, PIDTYPE_PID);
    if (!priv->task)
        return nullptr;
    mm_struct *mm = proc_task_mm_checked(priv->task);
    if (!mm)
        return nullptr;
    anon_down_read(&mm->mmap_sem);
    vm_area_struct *vma = nullptr;
    // Resuming by address finds the place again even if mappings were added or removed while the
    // lock was free between reads. Counting from the list head by position is the fallback for a
    // first read or for an address past the last mapping.
    if (last_addr && (vma = find_vma(mm, last_addr))) {
        vma = vma->next;
    } else if ((unsigned long)l < (unsigned long)mm->vma_count) {
        vma = mm->vma_list;
        while (l-- && vma) {
            vma = vma->next;
            cond_resched();
        }
    }
    // A non-null return leaves mmap_sem and the mm reference held for next or stop to release. On
    // the null path they are released here, because stop would have no mapping to find the mm
    // through.
    if (vma)
        return vma;
    // There is no gate mapping to show after the last one.
    m->version = ~0ull;
    anon_up_read(&mm->mmap_sem);
    mmput(mm);
    return nullptr;
}

static void *proc_maps_next(seq_file *m, void *v, loff_t *pos) {
    vm_area_struct *vma = (vm_area_struct *)v;
    (*pos)++;
    if (vma->next)
        return vma->next;
    // At the end of the list the lock and the mm go here, since the null returned tells stop that
    // there is nothing left to release. Doing it in both places would unlock twice.
    proc_maps_release_mm(vma);
    return nullptr;
}

static void proc_maps_stop(seq_file *m, void *v) {
    proc_maps_state *priv = (proc_maps_state *)m->private_data;
    if (v && !IS_ERR(v))
        proc_maps_release_mm((vm_area_struct *)v);
    // The task is put whatever v is, because start can hold it and still return null.
    if (priv->task) {
        put_task_struct(priv->task);
        priv->task = nullptr;
    }
}

// The name column starts at 49.
static void proc_maps_pad(seq_file *m, int len) {
    // A prefix of 44 characters gets 5 spaces, so the name follows 49 characters. A prefix of 49
    // or more still gets one space to keep the columns apart.
    len = 49 - len;
    if (len < 1)
        len = 1;
    seq_printf(m, "%*c", len, ' ');
}

// The name of a mapping without a file: the architecture's first.
static const char *proc_maps_anon_name(vm_area_struct *vma) {
    mm_struct *mm = vma->mm;
    if (const char *name = vdso_vma_name(vma))
        return name;
    if (!mm)
        return "[vdso]";
    // An overlap test, not an exact match: a mapping that touches the heap range is called the
    // heap even if it starts earlier or ends later.
    if (vma->start <= mm->heap_end && vma->end >= mm->heap_start)
        return "[heap]";
    if (vma->start <= mm->stack_start && vma->end >= mm->stack_start)
        return "[stack]";
    return nullptr;
}

static void proc_maps_line(seq_file *m, vm_area_struct *vma) {
    file *f = vma->file;
    unsigned long flags = vma->vm_flags;
    unsigned long ino = 0;
    unsigned long long pgoff = 0;
    dev_t dev = 0;
    if (f) {
        inode *i = file_inode(f);
        dev = i->i_sb->s_dev;
        ino = i->i_ino;
        // The cast comes before the shift so that offsets of 4 GB and more survive where unsigned
        // long has 32 bits.
        pgoff = (unsigned long long)vma->pgoff << PAGE_SHIFT;
    }
    // The stack's guard page is not shown.
    unsigned long start = vma->start;
    // The lowest page of a downward-growing mapping is the guard. If the mapping just below
    // touches it and also grows down, the two are parts of one split stack and this start is no
    // guard. With 4096-byte pages, a lone stack at 0xbf800000 is shown from 0xbf801000.
    if ((flags & MAPF_GROWSDOWN) &&
        !(vma->prev && vma->prev->end == start && (vma->prev->vm_flags & MAPF_GROWSDOWN)))
        start += PAGE_SIZE;
    int len = 0;
    seq_printf(m, "%08lx-%08lx %c%c%c%c %08llx %02x:%02x %lu %n", start, vma->end,
               flags & MAPF_READ ? 'r' : '-', flags & MAPF_WRITE ? 'w' : '-',
               flags & MAPF_EXEC ? 'x' : '-', flags & MAPF_MAYSHARE ? 's' : 'p', pgoff,
               MAJOR(dev), MINOR(dev), ino, &len);
    if (f) {
        proc_maps_pad(m, len);
        seq_path(m, &f->f_path, "\n");
    } else {
        const char *name = proc_maps_anon_name(vma);
        if (name) {
            proc_maps_pad(m, len);
            seq_puts(m, name);
        }
    }
    seq_putc(m, '\n');
}

static int proc_maps_show(seq_file *m, void *v) {
    vm_area_struct *vma = (vm_area_struct *)v;
    proc_maps_line(m, vma);
    // Advances only if the line fitted in the buffer. A line that did not fit leaves version at
    // the previous mapping, so the next start produces it again. The mapping's real start is
    // stored, not the one shown past the guard page.
    if (m->count < m->size)
        m->version = vma->start;
    return 0;
}

// smaps: resident, shared and private pages of one mapping.
struct smaps_counts {
    vm_area_struct *vma;
    unsigned long resident, shared_clean, shared_dirty, private_clean, private_dirty;
    unsigned long referenced, swap;
    u64 pss;
};

#define PSS_SHIFT 12

static int smaps_count_range(pgd_t *dir, unsigned long addr, unsigned long end, page_walk *walk) {
    smaps_counts *mss = (smaps_counts *)walk->private_data;
    vm_area_struct *vma = mss->vma;
    {
        spin_guard g(&walk->mm->page_table_lock);
        pte_t *pte = pgd_table(*dir) + pte_index(addr);
        for (; addr != end; pte++, addr += PAGE_SIZE) {
            pte_t ptent = *pte;
            // A swapped-out page counts as swap only; it is not part of the resident size.
            if (is_swap_pte(ptent)) {
                mss->swap += PAGE_SIZE;
                continue;
            }
            if (!pte_present(ptent))
                continue;
            // Counted before the page lookup, so a present entry without an ordinary page behind
            // it adds to Rss but to none of the shared, private or Pss figures.
            mss->resident += PAGE_SIZE;
            page *p = pte_normal_page(vma, addr, ptent);
            if (!p)
                continue;
            if (pte_young(ptent) || PageReferenced(p))
                mss->referenced += PAGE_SIZE;
            int mapcount = page_mapcount(p);
            if (mapcount >= 2) {
                if (pte_dirty(ptent))
                    mss->shared_dirty += PAGE_SIZE;
                else
                    mss->shared_clean += PAGE_SIZE;
                // Each mapping is charged its share of the page. With 4096-byte pages and three
                // mappings that is 16777216 / 3 = 5592405, rounded down. Three such pages add up
                // to 16777215, which the final shift by 22 prints as 3 kB.
                mss->pss += (PAGE_SIZE << PSS_SHIFT) / (unsigned)mapcount;
            } else {
                if (pte_dirty(ptent))
                    mss->private_dirty += PAGE_SIZE;
                else
                    mss->private_clean += PAGE_SIZE;
                mss->pss += PAGE_SIZE << PSS_SHIFT;
            }
        }
    }
    // Called after the guard's scope has ended, because rescheduling is not allowed under the
    // spinlock.
    cond_resched();
    return 0;
}

static int proc_smaps_show(seq_file *m, void *v) {
    vm_area_struct *vma = (vm_area_struct *)v;
    smaps_counts mss = {};
    mss.vma = vma;
    if (vma->mm) {
        page_walk walk = {};
        walk.pmd_entry = smaps_count_range;
        walk.mm = vma->mm;
        walk.private_data = &mss;
        // The counts are gathered before any output, and mmap_sem, held since proc_maps_start,
        // keeps the mapping in place during the walk.
        pagetable_walk_range(vma->start, vma->end, &walk);
    }
    proc_maps_line(m, vma);
    seq_printf(m,
               "Size:           %8lu kB\nRss:            %8lu kB\nPss:            %8lu kB\n"
               "Shared_Clean:   %8lu kB\nShared_Dirty:   %8lu kB\nPrivate_Clean:  %8lu kB\n"
               "Private_Dirty:  %8lu kB\nReferenced:     %8lu kB\nSwap:           %8lu kB\n"
               "KernelPageSize: %8lu kB\nMMUPageSize:    %8lu kB\n",
               (vma->end - vma->start) >> 10, mss.resident >> 10,
               (unsigned long)(mss.pss >> (10 + PSS_SHIFT)), mss.shared_clean >> 10,
               mss.shared_dirty >> 10, mss.private_clean >> 10, mss.private_dirty >> 10,
               mss.referenced >> 10, mss.swap >> 10, 4ul, 4ul);
    if (m->count < m->size)
        m->version = vma->start;
    return 0;
}

static const seq_iter_ops proc_maps_seq_ops = {
    .start = proc_maps_start,
    .stop = proc_maps_stop,
    .next = proc_maps_next,
    .show = proc_maps_show,
};

static const seq_iter_ops proc_smaps_seq_ops = {
    .start = proc_maps_start,
    .stop = proc_maps_stop,
    .next = proc_maps_next,
    .show = proc_smaps_show,
};

static int proc_maps_open_common(inode *ino, file *f, const seq_iter_ops *ops) {
    // The state is allocated along with the seq_file, which is why both tables release with
    // seq_release_private.
    proc_maps_state *priv = (proc_maps_state *)__seq_open_private(f, ops, sizeof(*priv));
    if (!priv)
        return -ENOMEM;
    priv->pid = proc_pid(ino);
    return 0;
}

static int proc_maps_open(inode *ino, file *f) {
    return proc_maps_open_common(ino, f, &proc_maps_seq_ops);
}

static int proc_smaps_open(inode *ino, file *f) {
    return proc_maps_open_common(ino, f, &proc_smaps_seq_ops);
}

const file_operations proc_maps_ops = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = proc_maps_open,
    .release = seq_release_private,
};

const file_operations proc_smaps_ops = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = proc_smaps_open,
    .release = seq_release_private,
};

// clear_refs: 1 every mapping, 2 anonymous ones, 3 file ones.

static int clear_refs_range(pgd_t *dir, unsigned long addr, unsigned long end, page_walk *walk) {
    vm_area_struct *vma = (vm_area_struct *)walk->private_data;
    {
        spin_guard g(&walk->mm->page_table_lock);
        pte_t *pte = pgd_table(*dir) + pte_index(addr);
        for (; addr != end; pte++, addr += PAGE_SIZE) {
            pte_t ptent = *pte;
            if (!pte_present(ptent))
                continue;
            page *p = pte_normal_page(vma, addr, ptent);
            if (!p)
                continue;
            // Both marks have to go, the accessed bit in the entry and the referenced flag on the
            // page, because smaps counts a page as referenced if either is set.
            if (pte_young(ptent))
                pte_store(pte, ptent & ~(pte_t)_PAGE_ACCESSED);
            clear_bit(pgf_referenced, &p->flags);
        }
    }
    cond_resched();
    return 0;
}

static ssize_t proc_clear_refs_write(file *f, const char *buf, size_t count, loff_t *ppos) {
    char buffer[13] = {};
    // Takes up to 12 bytes and keeps the last byte zero, so the parser finds an end. Surrounding
    // white space is stripped before the strict conversion, which refuses other trailing text.
    if (count > sizeof(buffer) - 1)
        count = sizeof(buffer) - 1;
    if (copy_from_user(buffer, buf, count))
        return -EFAULT;
    long type;
    if (strict_strtol(strstrip(buffer), 10, &type))
        return -EINVAL;
    if (type < 1 || type > 3)
        return -EINVAL;
    task_struct *task = proc_task_get(file_inode(f));
    if (!task)
        return -ESRCH;
    mm_struct *mm = proc_task_mm(task);
    if (mm) {
        {
            rwsem_read_guard g(&mm->mmap_sem);
            for (vm_area_struct *vma = mm->vma_list; vma; vma = vma->next) {
                // Type 2 passes over mappings with a file and type 3 those without; type 1 matches
                // neither test and visits the whole list.
                if ((type == 2 && vma->file) || (type == 3 && !vma->file))
                    continue;
                page_walk walk = {};
                walk.pmd_entry = clear_refs_range;
                walk.mm = mm;
                walk.private_data = vma;
                pagetable_walk_range(vma->start, vma->end, &walk);
            }
            // The processor may still cache translations with the accessed bit set and would then
            // not set it again in the table on the next use. Flushing makes later accesses show
            // up.
            local_flush_tlb_mm(mm);
        }
        mmput(mm);
    }
    put_task_struct(task);
    return (ssize_t)count;
}

const file_operations proc_clear_refs_ops = { .write = proc_clear_refs_write };

// pagemap.

#define PM_PSHIFT ((u64)PAGE_SHIFT << 55)
// With a page shift of 12, PM_PSHIFT is 0x0600000000000000, so a present page in frame 0x1234
// reads as 0x8600000000001234. A page that is not there carries the shift alone.
#define PM_PRESENT (1ull << 63)
#define PM_SWAP (1ull << 62)
#define PM_NOT_PRESENT PM_PSHIFT
// Positive, so that it stops the walk like an error does and can still be told apart from the
// negative error codes.
#define PM_END_OF_BUFFER 1
#define TASK_SIZE_TOP 0xC0000000ul

struct pagemap_walk_state {
    u64 *out, *end;
};

static int pagemap_add(u64 entry, pagemap_walk_state *pm) {
    if (copy_to_user(pm->out, &entry, sizeof(entry)))
        return -EFAULT;
    pm->out++;
    // The entry is stored before the space is checked, so there must be room for one on the first
    // call. proc_pagemap_read sees to that by returning early on a count of 0.
    return pm->out >= pm->end ? PM_END_OF_BUFFER : 0;
}

static int pagemap_hole(unsigned long start, unsigned long end, page_walk *walk) {
    pagemap_walk_state *pm = (pagemap_walk_state *)walk->private_data;
    // Ranges without a page table still produce one word per page; otherwise file offsets would no
    // longer match addresses.
    for (unsigned long addr = start; addr < end; addr += PAGE_SIZE) {
        int err = pagemap_add(PM_NOT_PRESENT, pm);
        if (err)
            return err;
    }
    return 0;
}

static u64 pagemap_entry_of(pte_t pte) {
    if (is_swap_pte(pte))
        return PM_SWAP | PM_PSHIFT | (u64)pte_to_swp_entry(pte);
    if (pte_present(pte))
        return PM_PRESENT | PM_PSHIFT | (u64)pte_pfn(pte);
    return PM_NOT_PRESENT;
}

static int pagemap_range(pgd_t *dir, unsigned long addr, unsigned long end, page_walk *walk) {
    pagemap_walk_state *pm = (pagemap_walk_state *)walk->private_data;
    lock_assert_held_shared(&walk->mm->mmap_sem); // the reader's, across the walk's table call
    vm_area_struct *vma = find_vma(walk->mm, addr);
    for (; addr != end; addr += PAGE_SIZE) {
        u64 entry = PM_NOT_PRESENT;
        // addr only moves up, so the mapping is looked up again only once it has been passed.
        // find_vma may return one that starts above addr; the gap before it is reported as not
        // present.
        if (vma && addr >= vma->end)
            vma = find_vma(walk->mm, addr);
        if (vma && addr >= vma->start) {
            // The entry is copied under the lock; the write to the user
            // buffer happens after.
            spin_guard g(&walk->mm->page_table_lock);
            entry = pagemap_entry_of(pgd_table(*dir)[pte_index(addr)]);
        }
        int err = pagemap_add(entry, pm);
        if (err)
            return err;
    }
    cond_resched();
    return 0;
}

static ssize_t proc_pagemap_read(file *f, char *buf, size_t count, loff_t *ppos) {
    task_struct *task = proc_task_get(file_inode(f));
    if (!task)
        return -ESRCH;
    ssize_t ret = -EACCES;
    if (!ptrace_access_allowed(task, PTRACE_MODE_READ))
        goto out_task;
    ret = -EINVAL;
    // Offset and count must be whole 8-byte entries, as the walk writes nothing smaller.
    if ((*ppos % 8) || (count % 8))
        goto out_task;
    ret = 0;
    if (!count)
        goto out_task;
    {
        mm_struct *mm = proc_task_mm(task);
        if (!mm)
            goto out_task;
        unsigned long uaddr = (unsigned long)buf & PAGE_MASK;
        unsigned long uend = (unsigned long)(buf + count);
        // Counts the pages the buffer touches, not its length: 16 bytes at 0x1ff8 span 0x1000 to
        // 0x3000, two pages of 4096 bytes.
        int pagecount = (int)((PAGE_ALIGN(uend) - uaddr) / PAGE_SIZE);
        page **pages = (page **)kzalloc((size_t)pagecount * sizeof(page *), GFP_KERNEL);
        if (!pages) {
            ret = -ENOMEM;
            mmput(mm);
            goto out_task;
        }
        int pinned;
        {
            rwsem_read_guard g(&current->addr_space->mmap_sem);
            // The buffer is faulted in and pinned for writing before the walk, because the walk
            // writes to it while holding the target's mmap_sem. A fault then would need the
            // caller's mmap_sem, which is the same lock when a process reads its own pagemap.
            pinned = get_user_pages(current, current->addr_space, uaddr, pagecount, 1, 0, pages,
                                    nullptr);
        }
        if (pinned < 0) {
            ret = pinned;
        } else if (pinned != pagecount) {
            ret = -EFAULT;
        } else {
            pagemap_walk_state pm = { (u64 *)buf, (u64 *)(buf + count) };
            // One 8-byte entry per page: address 0x08048000 is page 0x8048 with 4096-byte pages,
            // so its entry is at offset 0x40240.
            unsigned long svpfn = (unsigned long)(*ppos / 8);
            unsigned long start_vaddr = svpfn << PAGE_SHIFT;
            // The test is on the page number because the shifted address could wrap. A start past
            // the top is set to the top, which makes the range empty and the read return 0.
            if (svpfn > TASK_SIZE_TOP >> PAGE_SHIFT)
                start_vaddr = TASK_SIZE_TOP;
            page_walk walk = {};
            walk.pmd_entry = pagemap_range;
            walk.pte_hole = pagemap_hole;
            walk.mm = mm;
            walk.private_data = &pm;
            int err;
            {
                rwsem_read_guard g(&mm->mmap_sem);
                err = pagetable_walk_range(start_vaddr, TASK_SIZE_TOP, &walk);
            }
            // A full buffer is the normal way to end before the top of the address space, so it is
            // not reported as an error.
            if (err == PM_END_OF_BUFFER)
                err = 0;
            // The byte count comes from how far the output pointer moved, so a walk that ends at
            // the top of the address space gives a short read.
            ssize_t bytes = (char *)pm.out - buf;
            *ppos += bytes;
            ret = err ? err : bytes;
        }
        // Also runs after a partial pin and releases just the pages obtained; a negative result
        // gives no rounds. Pages are marked dirty before release so that the entries written to
        // them are not lost if they are reclaimed.
        for (int i = 0; i < (pinned > 0 ? pinned : 0); i++) {
            if (!PageReserved(pages[i]))
                set_page_dirty_lock(pages[i]);
            page_cache_release(pages[i]);
        }
        kfree(pages);
        mmput(mm);
    }
out_task:
    put_task_struct(task);
    return ret;
}

const file_operations proc_pagemap_ops = {
    .seek = proc_mem_seek,
    .read = proc_pagemap_read,
};
