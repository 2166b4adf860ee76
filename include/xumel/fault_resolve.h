// A data fault's resolution up to its kind's step, in line: the processor's
// fault handler runs it without a call and a frame of its own, and
// mm_resolve_fault is the same out of line. Each kind is resolved by its
// own function (mm/memory.cpp), called last, so that the callers keep a
// small frame; the fault handler runs the anonymous kinds in line
// (xumel/fault_anon.h).
#pragma once

#include <asm/pgtable.h>
#include <xumel/mm.h>
#include <xumel/sched.h>
#include <xumel/mmzone.h>

// A counter raised by one in a reservation loop, its address made outside
// the asm, as the caller has it.
static __always_inline void counter_inc_reserved(volatile int *c) {
    int t;
    asm volatile("1:	lwarx	%0, 0, %1\n"
                 "	addi	%0, %0, 1\n"
                 "	stwcx.	%0, 0, %1\n"
                 "	bne-	1b"
                 : "=&b"(t)
                 : "r"(c)
                 : "cr0", "memory");
}

// The address of a static object's field made by one pair, the field's
// offset in the pair's constants.
#define STATIC_FIELD_ADDR(type, ref)                                           \
    ({                                                                         \
        type *a_;                                                              \
        asm("lis	%0, %1@ha\n\taddi	%0, %0, %1@l" : "=b"(a_) : "i"(&(ref))); \
        a_;                                                                    \
    })

// zone_page_state_add(page_zone(p), Item, 1) for the faults: the zone's
// and the global counters' addresses each with the item's offset in their
// constants.
template <int Item> static __always_inline void page_zone_state_inc(const page *p) {
    char *first = STATIC_FIELD_ADDR(char, contig_page_data.node_zones[0].vm_stat[Item]);
    counter_inc_reserved((volatile int *)(first + page_zonenum(p) * sizeof(zone)));
    counter_inc_reserved(STATIC_FIELD_ADDR(volatile int, vm_stat[Item].counter));
}

// count_vm_event(Item) for the faults: the counter's address made by a lis
// whose low half goes into the load's and the store's displacement. The
// counters are read only by the statistics' readers, through calls, so the
// update needs no memory operand (which would have its address made whole).
template <int Item> static __always_inline void fault_vm_event_inc() {
    unsigned long *base, v;
    asm volatile("lis	%0, %2@ha\n\t"
                 "lwz	%1, %2@l(%0)\n\t"
                 "addi	%1, %1, 1\n\t"
                 "stw	%1, %2@l(%0)"
                 : "=&b"(base), "=&r"(v)
                 : "i"(&vm_event_counts[Item]));
}

int fault_present(mm_struct *mm, vm_area_struct *vma, unsigned long address, pte_t *ptep,
                  pgd_t *dir, int write, pte_t entry);
int fault_not_present(mm_struct *mm, vm_area_struct *vma, unsigned long address, pte_t *ptep,
                      pgd_t *dir, int write, pte_t entry);
int fault_file_read(mm_struct *mm, vm_area_struct *vma, unsigned long address, pte_t *ptep,
                    unsigned long pgoff, u32 flags, pte_t orig);
// keep: the bytes of a private copy taken from the file's page, the rest
// zeroed (a loader's bss tail).
int fault_file_write(mm_struct *mm, vm_area_struct *vma, unsigned long address, pte_t *ptep,
                     unsigned long pgoff, u32 flags, pte_t orig, unsigned long keep = PAGE_SIZE);
int fault_anon_write(mm_struct *mm, vm_area_struct *vma, unsigned long address, pte_t *ptep);
int fault_anon_read(mm_struct *mm, vm_area_struct *vma, unsigned long address, pte_t *ptep);
// The first fault in a 2 MB region: its table first.
int fault_table_new(mm_struct *mm, vm_area_struct *vma, unsigned long address, int write,
                    pgd_t *dir);

static inline unsigned long linear_page_index(const vm_area_struct *vma, unsigned long addr) {
    return ((addr - vma->start) >> PAGE_SHIFT) + vma->pgoff;
}

// The anonymous kinds' steps, a present entry's and a file page's read by
// their calls; the fault handler passes its own, which runs them in line.
struct fault_kinds_calls {
    static int present(mm_struct *mm, vm_area_struct *vma, unsigned long address, pte_t *ptep,
                       pgd_t *dir, int write, pte_t entry) {
        return fault_present(mm, vma, address, ptep, dir, write, entry);
    }
    static int write(mm_struct *mm, vm_area_struct *vma, unsigned long address, pte_t *ptep) {
        return fault_anon_write(mm, vma, address, ptep);
    }
    static int read(mm_struct *mm, vm_area_struct *vma, unsigned long address, pte_t *ptep) {
        return fault_anon_read(mm, vma, address, ptep);
    }
    static int file_read(mm_struct *mm, vm_area_struct *vma, unsigned long address, pte_t *ptep,
                         unsigned long pgoff, pte_t orig) {
        return fault_file_read(mm, vma, address, ptep, pgoff, 0, orig);
    }
};

// The entry read, the kind's step called.
template <class Kinds = fault_kinds_calls>
__attribute__((always_inline)) static inline int fault_dispatch_data(mm_struct *mm,
                                                                     vm_area_struct *vma,
                                                                     unsigned long address,
                                                                     int write, pgd_t *dir) {
    pte_t *ptep = pgd_table(*dir) + pte_index(address);
    pte_t entry = *ptep;

    if (pte_present(entry))
        return Kinds::present(mm, vma, address, ptep, dir, write, entry);
    if (!pte_none(entry))
        return fault_not_present(mm, vma, address, ptep, dir, write, entry);
    if (vma->ops && vma->ops->fault) {
        unsigned long pgoff = linear_page_index(vma, address & PAGE_MASK);
        if (!write)
            return Kinds::file_read(mm, vma, address, ptep, pgoff, entry);
        return fault_file_write(mm, vma, address, ptep, pgoff, fault_req_write, entry);
    }
    if (write)
        return Kinds::write(mm, vma, address, ptep);
    return Kinds::read(mm, vma, address, ptep);
}

// mm_resolve_fault in line.
template <class Kinds = fault_kinds_calls>
__attribute__((always_inline)) static inline int mm_resolve_fault_inline(mm_struct *mm,
                                                                         vm_area_struct *vma,
                                                                         unsigned long address,
                                                                         int write) {
    current->run_state = TASK_RUNNING;
    fault_vm_event_inc<vm_pgfault>();

    pgd_t *dir = mm->page_dir + pgd_index(address);
    if (unlikely(!pgd_present(*dir)))
        return fault_table_new(mm, vma, address, write, dir);
    return fault_dispatch_data<Kinds>(mm, vma, address, write, dir);
}
