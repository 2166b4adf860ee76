// Page-directory and page-table pages (arch/powerpc/mm/pgtable_32.cpp).
// Tables always live in low memory: the refill reads them through the
// CAM entries.
#pragma once

#include <xumel/irqflags.h>
#include <xumel/mm.h>
#include <xumel/mm_types.h>
#include <xumel/mmzone.h>

extern "C" {
pgd_t *pgd_table_alloc(mm_struct *mm);
void pgd_table_free(mm_struct *mm, pgd_t *dir);
pte_t *pte_page_alloc(mm_struct *mm, unsigned long va);
// A kept zeroed user table, counted as pte_page_alloc counts one, or none.
pte_t *pte_page_spare_take(void);
pte_t *pte_page_alloc_kernel(mm_struct *mm, unsigned long va);
void pte_page_free(mm_struct *mm, pte_t *table);
// A table of a user space (never the kernel's) freed as pte_page_free frees one.
void pte_page_free_user(pte_t *table);
}

// A few freed user tables wait for the next one asked for, so that a table
// needs neither the page allocator nor a clear. A kept one is all zero: a
// user table is freed only when no mapping covers its span any more, and
// every entry a mapping made was cleared, both words, as the mapping went.
// While it waits it is out of the page-table count. The board has one
// processor: turning interrupts off guards them. The count and the slots
// share one record, reached from one base register; each slot keeps its
// table's zone, found when the table was put there, for the count.
constexpr int pte_spare_max = 4;
struct pte_spares {
    int count;
    pte_t *table[pte_spare_max];
    zone *table_zone[pte_spare_max];
};
extern "C" pte_spares pte_spare_rec;

// A zeroed table put in the directory entry that publishes it, and counted.
static __always_inline void pte_table_publish(mm_struct *mm, pgd_t *dir, pte_t *table) {
    mm->pte_table_count++;
    barrier(); // the zeroed table before the entry that publishes it
    *dir = (pgd_t)table;
}

// A kept table, counted again, or none (pte_page_spare_take in line).
static __always_inline pte_t *pte_page_spare_take_inline(void) {
    pte_spares *s = &pte_spare_rec;
    asm("" : "+r"(s)); // made once for the count and the slot
    pte_t *table = nullptr;
    unsigned long irq = arch_local_irq_save();
    if (int n = s->count) {
        s->count = --n;
        table = s->table[n];
        __builtin_assume(table != nullptr); // a kept table is a page
        zone_page_state_add_irqs_off(s->table_zone[n], vm_nr_page_table_pages, 1);
    }
    arch_local_irq_restore(irq);
    return table;
}
