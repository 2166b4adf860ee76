// The fast pinning path: user pages already mapped are taken straight from
// the page tables with interrupts off and no lock; the first entry that
// cannot be used hands the rest to get_user_pages under mmap_sem.
#include <asm/pgtable.h>
#include <asm/uaccess.h>
#include <xumel/bug.h>
#include <xumel/irqflags.h>
#include <xumel/mm.h>
#include <xumel/sched.h>
#include <xumel/softirq.h>

// Pins the pages of [addr, end) in the table behind dir, storing them at
// *out onwards; false at the first entry that needs the slow path. A
// reference is taken without the page-table lock: the page must be in use
// already, and only head pages are pinned this way (never from interrupt
// context, checked once per walk).
static bool gup_pte_range(pgd_t dir, unsigned long addr, unsigned long end, int write,
                          page **&out) {
    u32 need = _PAGE_PRESENT | _PAGE_USER;
    if (write)
        need |= _PAGE_RW;
    // Nothing below stores to them: kept in registers over the loop.
    page *const map = mem_map;
    const unsigned long frames = max_mapnr;
    volatile pte_t *ptep = pgd_table(dir) + pte_index(addr);
    unsigned long n = (end - addr) >> PAGE_SHIFT;
    do {
        pte_t pte = *ptep;
        if ((pte_low(pte) & (need | _PAGE_SPECIAL)) != need)
            return false;
        unsigned long pfn = pte_pfn(pte);
        BUG_ON(pfn >= frames);
        page *p = map + pfn;
        BUG_ON(PageTail(p));
        // The count seen by the increment itself must not have been 0.
        int was = __atomic_fetch_add(&p->_count.counter, 1, __ATOMIC_RELAXED);
        BUG_ON(was == 0);
        if (pte != *ptep) {
            put_page(p);
            return false;
        }
        *out++ = p;
        ptep++;
    } while (--n);
    return true;
}

extern "C" int get_user_pages_fast(unsigned long start, int count, int write, page **pages) {
    if (count <= 0)
        return 0;
    mm_struct *mm = current->addr_space;
    start &= PAGE_MASK;
    unsigned long len = (unsigned long)count << PAGE_SHIFT;
    unsigned long end = start + len;
    page **out = pages;

    if (__access_ok(start, len, current->thread.addr_limit)) {
        // With interrupts off no table page can be freed under the walk.
        BUG_ON(in_interrupt());
        bool whole = true;
        {
            irq_off_guard g;
            unsigned long addr = start;
            pgd_t *dir = mm->page_dir + pgd_index(addr);
            do {
                unsigned long next = pgd_addr_end(addr, end);
                pgd_t d = *dir;
                if (!pgd_present(d) || !gup_pte_range(d, addr, next, write, out)) {
                    whole = false;
                    break;
                }
                dir++;
                addr = next;
            } while (addr != end);
        }
        if (whole) {
            BUG_ON(out - pages != count);
            return count;
        }
    }
    int nr = (int)(out - pages);

    start += (unsigned long)nr << PAGE_SHIFT;
    anon_down_read(&mm->mmap_sem);
    int ret = get_user_pages(current, mm, start, (int)((end - start) >> PAGE_SHIFT), write, 0,
                             pages + nr, nullptr);
    anon_up_read(&mm->mmap_sem);
    if (nr > 0)
        ret = ret < 0 ? nr : ret + nr;
    return ret;
}
