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

// Two of the per-page fatal checks as one compare-and-trap each, listed in
// the BUG table as BUG_ON's are: a frame at or past the map's end (trap on
// logically greater or equal), a count that was 0 (trap on equal to 0).
#define GUP_BUG_ON_GEU(a, b) \
    asm volatile("1:\ttw 5,%1,%2\n" __BUG_TABLE_ENTRY ::"i"(0), "r"(a), "r"(b))
#define GUP_BUG_ON_ZERO(x) asm volatile("1:\ttweqi %1,0\n" __BUG_TABLE_ENTRY ::"i"(0), "r"(x))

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
    const unsigned long count_off = __builtin_offsetof(page, _count);
    volatile pte_t *ptep = pgd_table(dir) + pte_index(addr);
    unsigned long n = (end - addr) >> PAGE_SHIFT;
    page **slot = out - 1; // the last one stored, by a store with update a page
    do {
        pte_t pte = *ptep;
        if ((pte_low(pte) & (need | _PAGE_SPECIAL)) != need) {
            out = slot + 1;
            return false;
        }
        unsigned long pfn = pte_pfn(pte);
        GUP_BUG_ON_GEU(pfn, frames);
        // The record's address from the frame as checked, one shift, where
        // the compiler would build it from the entry's two words again.
        asm("" : "+r"(pfn));
        page *p = map + pfn;
        BUG_ON(PageTail(p));
        // The count seen by the increment itself must not have been 0. The
        // reservation is made through the record's address and the count's
        // offset, so the address is not built again from the frame.
        int was, tmp;
        asm volatile("1:\tlwarx %0,%2,%3\n"
                     "\taddi %1,%0,1\n"
                     "\tstwcx. %1,%2,%3\n"
                     "\tbne- 1b"
                     : "=&b"(was), "=&r"(tmp)
                     : "b"(p), "r"(count_off)
                     : "cc", "memory");
        GUP_BUG_ON_ZERO(was);
        if (pte != *ptep) {
            put_page(p);
            out = slot + 1;
            return false;
        }
        asm("stwu %1, 4(%0)" : "+b"(slot) : "r"(p) : "memory");
        ptep++;
    } while (--n);
    out = slot + 1;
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
