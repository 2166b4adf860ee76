// Kernel page tables: directory and table pages, kernel_page_map, the
// fixed-address slots, the ioremap family, the entry lookup and the execute
// filter that keeps user pages out of the instruction cache until cleaned.
#include <asm/code-patching.h>
#include <asm/fixmap.h>
#include <asm/leaf_branch.h>
#include <asm/mmu.h>
#include <asm/page.h>
#include <asm/pgalloc.h>
#include <asm/pgtable.h>
#include <asm/ptrace.h>
#include <asm/pte_install.h>
#include <asm/tlbflush.h>
#include <xumel/bitops.h>
#include <xumel/bootmem.h>
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/gfp.h>
#include <xumel/highmem.h>
#include <xumel/irqflags.h>
#include <xumel/kernel.h>
#include <xumel/lmb.h>
#include <xumel/mm.h>
#include <xumel/mm_types.h>
#include <xumel/mmzone.h>
#include <xumel/sched.h>
#include <xumel/string.h>
#include <xumel/vmalloc.h>

#include "mmu_internal.h"
#include "fsl_booke_mmu_internal.h"
#include "pgtable_32_internal.h"
#include "tlb_nohash_internal.h"

// Indexed by the mapping's read (1), write (2), execute (4) and shared (8) flags.
extern "C" const u32 protection_map[16] = {
    PAGE_NONE,       PAGE_READONLY,   PAGE_READONLY,   PAGE_READONLY,
    PAGE_READONLY_X, PAGE_READONLY_X, PAGE_READONLY_X, PAGE_READONLY_X,
    PAGE_NONE,       PAGE_READONLY,   PAGE_SHARED,     PAGE_SHARED,
    PAGE_READONLY_X, PAGE_READONLY_X, PAGE_SHARED_X,   PAGE_SHARED_X,
};

extern "C" {
// The system's own reference keeps it: borrowers come and go around it.
mm_struct kernel_mm = {
    .page_dir = swapper_pg_dir,
    .refs = ATOMIC_INIT(1),
    .page_table_lock = __SPIN_LOCK_UNLOCKED(kernel_mm.page_table_lock),
    .swap_list_link = LIST_HEAD_INIT(kernel_mm.swap_list_link),
    .cpu_vm_mask = 0,
    .context = { 0, 0 }, // the kernel's translations carry TID 0
};

pte_t *kmap_pte;
u32 kmap_prot = PAGE_KERNEL;
unsigned long fixmap_count;

// The memory set-up and the PCI host bridges own these; until they exist
// high memory starts nowhere and the ISA window sits at 0.
__weak void *high_memory;
__weak phys_addr_t isa_mem_base;
}

// Table pages.

extern "C" void *early_table_page(void) {
    if (mem_phase_now() >= mem_phase_bootmem)
        return bootmem_alloc(PAGE_SIZE, PAGE_SIZE, 0);
    phys_addr_t pa = lmb_alloc_below(PAGE_SIZE, PAGE_SIZE, early_alloc_limit);
    return pa ? __va(pa) : nullptr;
}

static const gfp_t pte_gfp = GFP_KERNEL | __GFP_REPEAT | __GFP_ZERO;

// A few freed directories wait for the next address space, so that each
// exec and fork skips splitting and merging an order-1 block. A kept one
// is all zero: an address space's teardown frees every table it counts and
// clears their entries, so a directory whose space counts none comes back
// zero; any other is cleared before it is kept. The board has one
// processor: turning interrupts off guards them.
// The count and the slots share one record, reached from one base.
static constexpr int pgd_spare_max = 4;
static struct {
    int count;
    pgd_t *dir[pgd_spare_max];
} pgd_spare;

static inline decltype(pgd_spare) *pgd_spare_kept() {
    auto *s = &pgd_spare;
    asm("" : "+r"(s)); // made once for the count and the slot
    return s;
}

// Leaves with no frame while a kept directory serves or is kept: the
// page allocator's calls are branched to.
extern "C" __noinline pgd_t *pgd_table_alloc(mm_struct *mm) {
    auto *s = pgd_spare_kept();
    unsigned long irq = arch_local_irq_save();
    if (int n = s->count) {
        s->count = --n;
        pgd_t *dir = s->dir[n];
        arch_local_irq_restore(irq);
        return dir;
    }
    arch_local_irq_restore(irq);
    LEAF_BRANCH2(__get_free_pages, GFP_KERNEL | __GFP_ZERO, PGD_TABLE_ORDER);
}

// Whether dir was kept for a later allocation.
static inline bool pgd_spare_put(pgd_t *dir) {
    auto *s = pgd_spare_kept();
    unsigned long irq = arch_local_irq_save();
    int n = s->count;
    bool kept = n < pgd_spare_max;
    if (kept) {
        s->dir[n] = dir;
        s->count = n + 1;
    }
    arch_local_irq_restore(irq);
    return kept;
}

// A directory whose entries may not all be clear (a kernel one, or a space
// that still counts tables) is cleared before it is kept.
extern "C" __noinline void pgd_table_free_clear(mm_struct *mm, pgd_t *dir) {
    clear_pages(dir, PGD_TABLE_ORDER);
    if (!pgd_spare_put(dir))
        free_pages((unsigned long)dir, PGD_TABLE_ORDER);
}

extern "C" __noinline void pgd_table_free(mm_struct *mm, pgd_t *dir) {
    if (!mm || mm->pte_table_count)
        LEAF_BRANCH2(pgd_table_free_clear, mm, dir);
    if (!pgd_spare_put(dir))
        LEAF_BRANCH2(free_pages, dir, PGD_TABLE_ORDER);
}

extern "C" {
pte_spares pte_spare_rec;
}

static __always_inline pte_t *pte_spare_take(void) { return pte_page_spare_take_inline(); }

extern "C" pte_t *pte_page_spare_take(void) { return pte_spare_take(); }

extern "C" int pte_page_spares(void) { return READ_ONCE(pte_spare_rec.count); }

// Whether the user table at p was kept: not while anything else holds its
// page.
static inline bool pte_page_spare_put(pte_t *table, page *p) {
    pte_spares *s = &pte_spare_rec;
    asm("" : "+r"(s)); // made once for the count and the slot
    unsigned long irq = arch_local_irq_save();
    int n = s->count;
    bool kept = n < pte_spare_max && page_count(p) == 1;
    if (kept) {
        zone *z = page_zone(p);
        s->table[n] = table;
        s->table_zone[n] = z;
        s->count = n + 1;
        zone_page_state_add_irqs_off(z, vm_nr_page_table_pages, -1);
    }
    arch_local_irq_restore(irq);
    return kept;
}

// User tables are counted in the page-table statistics; kernel tables are not.
extern "C" __noinline pte_t *pte_page_alloc_fresh(mm_struct *mm) {
    pte_t *table = (pte_t *)__get_free_pages(pte_gfp, 0);
    if (table)
        zone_page_state_add(page_zone(virt_to_page(table)), vm_nr_page_table_pages, 1);
    return table;
}

// A kept table taken with no frame; a fresh one by a branch on.
extern "C" __noinline pte_t *pte_page_alloc(mm_struct *mm, unsigned long va) {
    if (pte_t *table = pte_spare_take())
        return table;
    LEAF_BRANCH1(pte_page_alloc_fresh, mm);
}

extern "C" pte_t *pte_page_alloc_kernel(mm_struct *mm, unsigned long va) {
    if (mem_phase_now() >= mem_phase_pages)
        return (pte_t *)__get_free_pages(pte_gfp, 0);
    void *p = early_table_page();
    if (p)
        memset(p, 0, PAGE_SIZE);
    return (pte_t *)p;
}

// A table is a page of the linear map: its page straight to the page
// allocator, by a branch from a leaf with no frame.
extern "C" __noinline void pte_page_free(mm_struct *mm, pte_t *table) {
    page *p = virt_to_page(table);
    asm("" : "+r"(p)); // made once, not again for each use
    if (mm == &kernel_mm)
        LEAF_BRANCH2(__free_pages, p, 0);
    if (pte_page_spare_put(table, p))
        return;
    LEAF_BRANCH1(page_table_page_free, p);
}

// The same for a table its caller knows to be a user one.
extern "C" __noinline void pte_page_free_user(pte_t *table) {
    page *p = virt_to_page(table);
    asm("" : "+r"(p));
    if (pte_page_spare_put(table, p))
        return;
    LEAF_BRANCH1(page_table_page_free, p);
}

extern "C" int kernel_page_map(unsigned long va, phys_addr_t pa, unsigned long flags) {
    pgd_t *dir_entry = &swapper_pg_dir[pgd_index(va)];
    if (!pgd_present(*dir_entry)) {
        int err = kernel_pte_table_alloc(dir_entry, va);
        if (err)
            return err;
    }
    pte_t *ptep = pgd_table(*dir_entry) + pte_index(va);
    BUG_ON(pte_present(*ptep) && flags);
    pte_store(ptep, pfn_pte((unsigned long)(pa >> PAGE_SHIFT), flags));
    return 0;
}

extern "C" void fixmap_set(unsigned slot, phys_addr_t pa, unsigned long flags) {
    BUG_ON(slot >= __end_of_fixed_addresses);
    kernel_page_map(fix_to_virt(slot), pa, flags);
    fixmap_count++;
}

// Table pages lie in low memory, so the entry is reached at its direct address.
extern "C" int mm_pte_lookup(mm_struct *mm, unsigned long va, pte_t **ptep, pgd_t **dir_entry) {
    pgd_t *d = mm->page_dir + pgd_index(va);
    if (!pgd_present(*d))
        return 0;
    *ptep = pgd_table(*d) + pte_index(va);
    if (dir_entry)
        *dir_entry = d;
    return 1;
}

extern "C" void pte_lock_assert(mm_struct *mm, unsigned long va) {
    pte_lock_assert_inline(mm, va);
}

// Physical ranges in kernel space.

extern "C" void *ioremap_core(phys_addr_t pa, unsigned long size, unsigned long flags,
                              void *caller) {
    if (!(flags & _PAGE_PRESENT))
        flags |= PAGE_KERNEL;
    if (flags & _PAGE_I)
        flags &= ~_PAGE_M;

    phys_addr_t p = pa & ~(phys_addr_t)(PAGE_SIZE - 1);
    unsigned long offset = (unsigned long)(pa - p);
    unsigned long sz = (unsigned long)(ALIGN(pa + size, (phys_addr_t)PAGE_SIZE) - p);
    if (p < ISA_MEM_LIMIT)
        p += isa_mem_base;

    if (mem_phase_now() >= mem_phase_pages && p < __pa(high_memory)) {
        printk("__ioremap(): phys addr 0x%llx is RAM lr %p\n", (unsigned long long)p, caller);
        return nullptr;
    }
    if (!sz)
        return nullptr;

    unsigned long v = cam_phys_to_virt(p);
    if (v)
        return (void *)(v + offset);

    vm_struct *area = nullptr;
    if (mem_phase_now() >= mem_phase_pages) {
        area = vm_area_reserve(sz, VM_IOREMAP, caller);
        if (!area)
            return nullptr;
        v = (unsigned long)area->addr;
    } else {
        ioremap_bot -= sz;
        v = ioremap_bot;
    }
    for (unsigned long o = 0; o < sz; o += PAGE_SIZE) {
        if (kernel_page_map(v + o, p + o, flags)) {
            if (area)
                vunmap(area->addr);
            return nullptr;
        }
    }
    return (void *)(v + offset);
}

extern "C" void *ioremap(phys_addr_t pa, unsigned long size) {
    return ioremap_core(pa, size, _PAGE_I | _PAGE_G, __builtin_return_address(0));
}

// Kernel-only: no user right survives, and a user write right becomes the
// supervisor's.
extern "C" void *ioremap_flags(phys_addr_t pa, unsigned long size, unsigned long flags) {
    if (flags & _PAGE_RW)
        flags |= _PAGE_DIRTY | _PAGE_SW;
    flags &= ~(_PAGE_UX | _PAGE_UR | _PAGE_UW | _PAGE_SR);
    flags |= _PAGE_SR;
    return ioremap_core(pa, size, flags, __builtin_return_address(0));
}

extern "C" void *__ioremap(phys_addr_t pa, unsigned long size, unsigned long flags) {
    return ioremap_core(pa, size, flags, __builtin_return_address(0));
}

// Only vmalloc-space mappings are undone; CAM and early mappings stay.
extern "C" void iounmap(volatile void *addr) {
    unsigned long a = (unsigned long)addr;
    if (mem_phase_now() >= mem_phase_pages && a > (unsigned long)high_memory && a < ioremap_bot)
        vunmap((void *)(a & PAGE_MASK));
}

// The execute filter: a user page becomes executable only once its data
// cache has been written back and the instruction cache invalidated over it.

extern "C" page *pte_ram_page(pte_t pte) { return pte_ram_page_inline(pte); }

// High pages go through the instruction-cache atomic slot, emptied again
// afterwards: the user page may be freed and reused, and no kernel alias
// of it stays behind.
static void page_icache_sync(page *p) {
    irq_off_guard g; // the slot is ours until the sync is done
    unsigned long va = (unsigned long)kmap_atomic(p, km_icache);
    __flush_icache_range(va, va + PAGE_SIZE);
    if (PageHighMem(p)) {
        pte_clear(kmap_pte - km_icache);
        tlb_inval_va(va, 0);
    }
    kunmap_atomic((void *)va, km_icache);
}

void page_clean_for_exec(page *p) {
    page_icache_sync(p);
    set_bit(pgf_arch, &p->flags);
}

void pte_install_unclean(mm_struct *mm, unsigned long va, pte_t *ptep, pte_t pte, page *p,
                         bool replacing) {
    if (exec_fault_in_progress(va)) {
        page_clean_for_exec(p);
    } else {
        pte &= ~(pte_t)_PAGE_UX;
    }
    pte_install(mm, va, ptep, pte, replacing);
}

extern "C" void pte_install_filtered(mm_struct *mm, unsigned long va, pte_t *ptep, pte_t pte) {
    pte_install_checked(mm, va, ptep, pte, false);
}

extern "C" int pte_access_flags_update(vm_area_struct *vma, unsigned long va, pte_t *ptep,
                                       pte_t entry, int dirty) {
    return pte_access_flags_update_inline(vma, va, ptep, entry, dirty);
}
