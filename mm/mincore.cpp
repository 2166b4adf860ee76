// mincore: which pages of a range are resident, one byte a page, gathered
// in a private page under mmap_sem and copied out after it.
#include <asm/uaccess.h>
#include <xumel/errno.h>
#include <xumel/fs.h>
#include <xumel/mm.h>
#include <xumel/mman.h>
#include <xumel/pagemap.h>
#include <xumel/rwsem.h>
#include <xumel/sched.h>
#include <xumel/swap.h>

#include "mm_internal.h"
#include "mmap_internal.h"
#include "swap_internal.h"

// Answers, for each page of a user range, whether touching it would find it in memory. sys_mincore
// cuts the range into chunks, mincore_pages fills one byte a page from the page table, and entries
// that map nothing are looked up in the page cache or the swap cache. A cached page counts only
// once it is up to date, so one still being read gives 0.
extern "C" int page_cache_resident(address_space *mapping, unsigned long index) {
    page *p = find_get_page(mapping, index);
    if (!p)
        return 0;
    int present = PageUptodate(p);
    put_page(p);
    return present;
}

static unsigned char swap_resident(swp_entry_t entry) {
    page *p = swap_cache_lookup(entry);
    if (!p)
        return 0;
    unsigned char present = PageUptodate(p);
    put_page(p);
    return present;
}

static unsigned char file_resident(vm_area_struct *vma, unsigned long addr) {
    if (!vma->file)
        return 0;
    return (unsigned char)page_cache_resident(vma->file->f_mapping, linear_index(vma, addr));
}

// Fills vec for pages pages from addr, all within vma and one page table.
static void mincore_pages(vm_area_struct *vma, unsigned long addr, unsigned long pages,
                          unsigned char *vec) {
    mm_struct *mm = vma->mm;
    pgd_t *dir = mm->page_dir + pgd_index(addr);
    if (pgd_bad(*dir))
        pgdir_entry_bad_clear(dir);
    // Without a page table none of these pages is mapped, but file pages may still be in the
    // cache.
    if (!pgd_present(*dir)) {
        for (unsigned long i = 0; i < pages; i++)
            vec[i] = file_resident(vma, addr + i * PAGE_SIZE);
        return;
    }
    spin_guard g(&mm->page_table_lock);
    pte_t *pte = pgd_table(*dir) + pte_index(addr);
    for (unsigned long i = 0; i < pages; i++, pte++, addr += PAGE_SIZE) {
        pte_t e = *pte;
        if (pte_present(e))
            vec[i] = 1;
        else if (pte_none(e))
            vec[i] = file_resident(vma, addr);
        else if (pte_file(e))
            vec[i] = vma->file ? (unsigned char)page_cache_resident(vma->file->f_mapping,
                                                                     pte_to_pgoff(e))
                               : 0;
        else if (swp_is_migration(pte_to_swp_entry(e)))
            vec[i] = 1; // under migration: it will be back
        else
            vec[i] = swap_resident(pte_to_swp_entry(e));
    }
}

extern "C" long sys_mincore(unsigned long start, size_t len, unsigned char *vec) {
    if (start & ~PAGE_MASK)
        return -EINVAL;
    if (!__access_ok(start, len, TASK_SIZE - 1))
        return -ENOMEM;
    // A partial last page counts as a whole one: with 4096-byte pages, a len of 5000 gives 1 + 1 =
    // 2.
    unsigned long pages = (len >> PAGE_SHIFT) + ((len & ~PAGE_MASK) != 0);
    if (!access_ok(vec, pages))
        return -EFAULT;
    unsigned char *tmp = (unsigned char *)__get_free_pages(GFP_USER, 0);
    if (!tmp)
        return -EAGAIN;

    mm_struct *mm = current->addr_space;
    long ret = 0;
    while (pages) {
        rwsem_read_guard g(&mm->mmap_sem);
        vm_area_struct *vma = find_vma(mm, start);
        // find_vma may return a mapping that begins above start; that is a hole, and it ends the
        // call with -ENOMEM, though bytes for earlier chunks are already copied out.
        if (!vma || start < vma->start) {
            g.unlock();
            ret = -ENOMEM;
            break;
        }
        // A chunk is held to the PAGE_SIZE bytes of tmp, to the end of the mapping and to the end
        // of the page table, as mincore_pages handles one of each.
        unsigned long n = pages < PAGE_SIZE ? pages : PAGE_SIZE;
        unsigned long in_vma = (vma->end - start) >> PAGE_SHIFT;
        unsigned long in_table = PTRS_PER_PTE - pte_index(start);
        if (n > in_vma)
            n = in_vma;
        if (n > in_table)
            n = in_table;
        mincore_pages(vma, start, n, tmp);
        // mmap_sem is dropped before the copy, which may fault on vec and need it itself. The
        // mapping is therefore looked up afresh for each chunk.
        g.unlock();
        if (copy_to_user(vec, tmp, n)) {
            ret = -EFAULT;
            break;
        }
        pages -= n;
        vec += n;
        start += n << PAGE_SHIFT;
    }
    free_pages((unsigned long)tmp, 0);
    return ret;
}
