// Kernel page tables: the TLB words a refill derives from an entry, the
// user protections, kernel_page_map and the lookup, the fixed slots, the
// ioremap family before the page allocator runs, table allocation, and the
// execute filter. Nothing here touches an address mapped through page
// tables: only the tables themselves are read.
#include <arch/powerpc/mm/mmu_internal.h>
#include <asm/fixmap.h>
#include <asm/mmu.h>
#include <asm/pgalloc.h>
#include <asm/pgtable.h>
#include <asm/ptrace.h>
#include <asm/tlbflush.h>
#include <xumel/bitops.h>
#include <xumel/bootmem.h>
#include <xumel/gfp.h>
#include <xumel/highmem.h>
#include <xumel/kernel.h>
#include <xumel/mm.h>
#include <xumel/mm_types.h>
#include <xumel/mmzone.h>
#include <xumel/printk.h>
#include <xumel/sched.h>
#include <xumel/string.h>
#include <xumel/uaccess.h>
#include <tests/kernel/framework/xtest.h>

#include <tests/kernel/framework/log_text.h>
#include "tlb_probe.h"
#include <arch/powerpc/mm/fsl_booke_mmu_internal.h>
#include <arch/powerpc/mm/pgtable_32_internal.h>
#include <mm/highmem_internal.h>
#include <arch/powerpc/mm/tlb_nohash_internal.h>

static pte_t *kernel_entry_of(unsigned long va) {
    pte_t *ptep = nullptr;
    if (!mm_pte_lookup(&kernel_mm, va, &ptep, nullptr))
        return nullptr;
    return ptep;
}

static void mmu_pte_tlb_words(xtest *t) {
    static const struct {
        const char *what;
        pte_t pte;
        u32 mas2, mas3, mas7;
    } cases[] = {
        { "kernel data", pfn_pte(0x1234, PAGE_KERNEL), 0x10000000, 0x01234005, 0 },
        { "kernel text", pfn_pte(0x1234, PAGE_KERNEL_TEXT), 0x10000000, 0x01234011, 0 },
        { "36-bit frame, uncached", pfn_pte(0xfe0004, PAGE_KERNEL_NOCACHE), 0x1000000a, 0xe0004005, 0xf },
        { "shared, clean", pfn_pte(0x80, PAGE_SHARED), 0x10000000, 0x00080003, 0 },
        { "shared, dirty", pfn_pte(0x80, PAGE_SHARED | _PAGE_DIRTY), 0x10000000, 0x0008000f, 0 },
        { "executable", pfn_pte(0x80, PAGE_SHARED_X | _PAGE_DIRTY), 0x10000000, 0x0008002f, 0 },
        { "write-through, little-endian", pfn_pte(0x80, PAGE_READONLY | _PAGE_W | _PAGE_E), 0x10000011, 0x00080003, 0 },
    };
    for (auto &c : cases) {
        pte_tlb_words w = pte_tlb_words_of(c.pte, 0x10000abc);
        if (w.mas2 != c.mas2 || w.mas3 != c.mas3 || w.mas7 != c.mas7)
            xtest_fail(t, __FILE__, __LINE__, "%s: MAS2/3/7 %08x %08x %x, want %08x %08x %x", c.what,
                       w.mas2, w.mas3, w.mas7, c.mas2, c.mas3, c.mas7);
    }
}

// Every user protection is accessed and clean, and grants only what its
// row allows once the page is dirty.
static void mmu_user_protections(xtest *t) {
    for (unsigned i = 0; i < 16; i++) {
        u32 prot = protection_map[i];
        bool shared_write = (i & 0xa) == 0xa, exec = i & 4, any = i & 7;
        XT_EXPECT_EQ(t, prot & (_PAGE_ACCESSED | _PAGE_DIRTY | _PAGE_PRESENT), (u32)(_PAGE_ACCESSED | _PAGE_PRESENT));
        u32 perms = pte_tlb_words_of(pfn_pte(1, prot | _PAGE_DIRTY), 0).mas3 & 0x3f;
        u32 want = (any ? MAS3_UR | MAS3_SR : 0) | (shared_write ? MAS3_UW | MAS3_SW : 0) |
                   (exec ? MAS3_UX : 0);
        if (perms != want)
            xtest_fail(t, __FILE__, __LINE__, "row %u: permissions 0x%x, want 0x%x", i, perms, want);
    }
}

static void mmu_kernel_page_map(xtest *t) {
    // A 2 MB region of the vmalloc space that nothing else uses in the tests.
    const unsigned long va = 0xf8000000;
    XT_EXPECT(t, kernel_entry_of(va) == nullptr);

    // Flags 0 only builds the table.
    XT_EXPECT_EQ(t, kernel_page_map(va, 0, 0), 0);
    pte_t *ptep = kernel_entry_of(va);
    XT_ASSERT(t, ptep != nullptr);
    XT_EXPECT(t, pte_none(*ptep));
    pgd_t dir = swapper_pg_dir[va >> 21];
    XT_EXPECT(t, pgd_present(dir));
    XT_EXPECT(t, cam_virt_to_phys(dir) != 0); // table pages live in low memory
    for (int i = 0; i < PTRS_PER_PTE; i++)
        XT_EXPECT_EQ(t, pgd_table(dir)[i], 0ull);

    XT_EXPECT_EQ(t, kernel_page_map(va + 0x3000, 0xfe0004000ull, PAGE_KERNEL_NOCACHE), 0);
    ptep = kernel_entry_of(va + 0x3000);
    XT_ASSERT(t, ptep == pgd_table(dir) + 3);
    const u32 *words = (const u32 *)ptep;
    XT_EXPECT_EQ(t, words[0], 0x0000fe00u); // high word first: the frame above its low 8 bits
    XT_EXPECT_EQ(t, words[1], 0x04000000u | PAGE_KERNEL_NOCACHE);
    XT_EXPECT_EQ(t, pte_pfn(*ptep), 0xfe0004ul);

    pgd_t *dir_entry = nullptr;
    XT_EXPECT_EQ(t, mm_pte_lookup(&kernel_mm, va + 0x3fff, &ptep, &dir_entry), 1);
    XT_EXPECT(t, dir_entry == &swapper_pg_dir[va >> 21]);
    XT_EXPECT(t, ptep == pgd_table(dir) + 3);
    XT_EXPECT_EQ(t, mm_pte_lookup(&kernel_mm, va + PGDIR_SIZE, &ptep, &dir_entry), 0);
}

static void mmu_fixmap_slots(xtest *t) {
    XT_EXPECT_EQ(t, fix_to_virt(FIX_HOLE), 0xfffff000ul);
    XT_EXPECT_EQ(t, fix_to_virt(FIX_KMAP_END), 0xffff0000ul);
    XT_EXPECT_EQ(t, FIXADDR_START, 0xfffef000ul);
    XT_EXPECT_EQ(t, kmap_prot, (u32)PAGE_KERNEL);

    // An atomic kmap leaves its entry until the slot's next use: empty it,
    // as the slot may have served a program's high page already.
    pte_t *slot_pte = kernel_entry_of(fix_to_virt(FIX_KMAP_BEGIN + 4));
    XT_ASSERT(t, slot_pte != nullptr);
    pte_clear(slot_pte);
    tlb_inval_va(fix_to_virt(FIX_KMAP_BEGIN + 4), 0);
    unsigned long before = fixmap_count;
    fixmap_set(FIX_KMAP_BEGIN + 4, 0x2000, PAGE_KERNEL);
    XT_EXPECT_EQ(t, fixmap_count, before + 1);
    pte_t *ptep = kernel_entry_of(0xffffa000);
    XT_ASSERT(t, ptep != nullptr);
    XT_EXPECT_EQ(t, *ptep, pfn_pte(2, PAGE_KERNEL));
    // Higher slots lie below the slot-1 entry.
    XT_EXPECT(t, ptep == kernel_entry_of(fix_to_virt(FIX_KMAP_BEGIN)) - 4);
}

// Checks the entries behind an early mapping of npages pages at pa.
static void expect_mapped(xtest *t, void *v, phys_addr_t pa, int npages, u32 flags) {
    unsigned long page_va = (unsigned long)v & PAGE_MASK;
    for (int i = 0; i < npages; i++) {
        pte_t *ptep = kernel_entry_of(page_va + i * PAGE_SIZE);
        if (!ptep) {
            xtest_fail(t, __FILE__, __LINE__, "no table for 0x%lx", page_va + i * PAGE_SIZE);
            return;
        }
        pte_t want = pfn_pte((unsigned long)(pa >> PAGE_SHIFT) + i, flags);
        if (*ptep != want)
            xtest_fail(t, __FILE__, __LINE__, "entry for 0x%lx is 0x%llx, want 0x%llx",
                       page_va + i * PAGE_SIZE, *ptep, want);
    }
}

static void mmu_ioremap_early(xtest *t) {
    // The early window, as before memory is up. The boot allocator gave its
    // memory away, so the tables of the pages used here are made first.
    unsigned long bot = ioremap_bot;
    for (unsigned long a = bot - 16 * PAGE_SIZE; a < bot; a += PAGE_SIZE)
        XT_ASSERT(t, kernel_pte_table_alloc(&swapper_pg_dir[pgd_index(a)], a) == 0);
    mem_phase saved_phase = mem_phase_current;
    mem_phase_current = mem_phase_bootmem;

    // Device pages come from the early window, uncached and guarded, without M.
    void *v = ioremap(0xf00000123ull, 0x1000);
    XT_EXPECT_EQ(t, ioremap_bot, bot - 0x2000); // the range spans two pages
    XT_EXPECT_EQ(t, (unsigned long)v, bot - 0x2000 + 0x123);
    expect_mapped(t, v, 0xf00000000ull, 2, PAGE_KERNEL | _PAGE_I | _PAGE_G);

    v = __ioremap(0xf00010000ull, 0x1000, PAGE_KERNEL | _PAGE_I | _PAGE_M);
    expect_mapped(t, v, 0xf00010000ull, 1, PAGE_KERNEL | _PAGE_I);
    v = __ioremap(0xf00011000ull, 0x1000, PAGE_KERNEL | _PAGE_M);
    expect_mapped(t, v, 0xf00011000ull, 1, PAGE_KERNEL | _PAGE_M);

    // Kernel-only: user rights are dropped, a write right becomes SW with DIRTY.
    v = ioremap_flags(0xf00020000ull, 0x1000, PAGE_SHARED_X | _PAGE_I);
    expect_mapped(t, v, 0xf00020000ull, 1,
                  (PAGE_SHARED_X & ~(_PAGE_UR | _PAGE_UW | _PAGE_UX)) | _PAGE_I | _PAGE_DIRTY);

    // Low memory is already mapped by the CAM entries.
    bot = ioremap_bot;
    v = ioremap(0x00100010, 0x100);
    XT_EXPECT_EQ(t, (unsigned long)v, 0xc0100010ul);
    XT_EXPECT_EQ(t, ioremap_bot, bot);

    XT_EXPECT(t, ioremap(0xf00030000ull, 0) == nullptr);

    // iounmap leaves CAM and early mappings in place.
    void *early = ioremap(0xf00040000ull, 0x1000);
    iounmap(early);
    iounmap(v);
    expect_mapped(t, early, 0xf00040000ull, 1, PAGE_KERNEL | _PAGE_I | _PAGE_G);
    mem_phase_current = saved_phase;
}

// Once memory is up, RAM below high memory is refused with a message.
static void mmu_ioremap_refuses_ram(xtest *t) {
    void *saved_high = high_memory;
    unsigned long bot = ioremap_bot;
    mem_phase saved_phase = mem_phase_current;
    mem_phase_current = mem_phase_pages;
    high_memory = (void *)(KERNELBASE + (unsigned long)lowmem_end);
    void *v = ioremap(0x00200000, 0x1000);
    mem_phase_current = saved_phase;
    high_memory = saved_high;

    XT_EXPECT(t, v == nullptr);
    XT_EXPECT_EQ(t, ioremap_bot, bot);
    XT_EXPECT(t, log_contains("__ioremap(): phys addr 0x200000 is RAM lr "));
}

// A user table freed with its entries cleared comes back for the next
// table asked for, all zero, both words of every entry, out of the count
// while it waits.
static void mmu_table_spare_reused(xtest *t) {
    // The tables kept before, taken first: the freed one is then kept.
    pte_t *kept[16];
    int nkept = 0;
    while (nkept < 16 && (kept[nkept] = pte_page_spare_take()))
        nkept++;
    XT_EXPECT(t, nkept < 16);
    pte_t *table = pte_page_alloc(nullptr, 0x10000000);
    XT_ASSERT(t, table != nullptr);
    page *p = alloc_page(GFP_KERNEL);
    XT_ASSERT(t, p != nullptr);
    const int slots[] = { 0, 1, 255, PTRS_PER_PTE - 1 };
    for (int i : slots)
        pte_store(&table[i], pfn_pte(page_to_pfn(p), PAGE_READONLY));
    for (int i : slots) {
        pte_clear(&table[i]);
        XT_EXPECT_EQ(t, table[i], (pte_t)0);
    }
    long before = global_page_state(vm_nr_page_table_pages);
    pte_page_free(nullptr, table);
    XT_EXPECT_EQ(t, global_page_state(vm_nr_page_table_pages), before - 1);
    pte_t *again = pte_page_alloc(nullptr, 0x10400000);
    XT_ASSERT(t, again != nullptr);
    XT_EXPECT_EQ(t, global_page_state(vm_nr_page_table_pages), before);
    XT_EXPECT(t, again == table);
    bool zero = true;
    for (int i = 0; i < PTRS_PER_PTE; i++)
        zero &= again[i] == 0;
    XT_EXPECT(t, zero);
    XT_EXPECT_EQ(t, page_count(virt_to_page(again)), 1);
    pte_page_free(nullptr, again);
    __free_page(p);
    while (nkept)
        pte_page_free(nullptr, kept[--nkept]);
}

static void mmu_table_pages(xtest *t) {
    pgd_t *dir = pgd_table_alloc(nullptr);
    XT_ASSERT(t, dir != nullptr);
    XT_EXPECT_EQ(t, (unsigned long)dir & (PAGE_SIZE - 1), 0ul);
    XT_EXPECT(t, cam_virt_to_phys((unsigned long)dir + 2 * PAGE_SIZE - 1) != 0);
    bool zero = true;
    for (int i = 0; i < PTRS_PER_PGD; i++)
        zero &= dir[i] == 0;
    XT_EXPECT(t, zero);

    pte_t *tables[2] = { pte_page_alloc(nullptr, 0x10000000), pte_page_alloc_kernel(&kernel_mm, 0xf9000000) };
    for (pte_t *table : tables) {
        XT_ASSERT(t, table != nullptr);
        XT_EXPECT_EQ(t, (unsigned long)table & (PAGE_SIZE - 1), 0ul);
        XT_EXPECT(t, cam_virt_to_phys((unsigned long)table) != 0);
        zero = true;
        for (int i = 0; i < PTRS_PER_PTE; i++)
            zero &= table[i] == 0;
        XT_EXPECT(t, zero);
    }

    // A user table page is counted in its zone and globally until freed;
    // kernel tables are not counted.
    mm_struct *mms[2] = { nullptr, &kernel_mm };
    zone *z = page_zone(virt_to_page(tables[0]));
    long zone_before = zone_page_state(z, vm_nr_page_table_pages);
    long before = global_page_state(vm_nr_page_table_pages);
    pte_t *more = pte_page_alloc(nullptr, 0x10200000);
    XT_ASSERT(t, more != nullptr);
    XT_EXPECT_EQ(t, global_page_state(vm_nr_page_table_pages), before + 1);
    XT_EXPECT_EQ(t, zone_page_state(z, vm_nr_page_table_pages), zone_before + 1);
    for (int i = 0; i < 2; i++)
        pte_page_free(mms[i], tables[i]);
    pte_page_free(nullptr, more);
    XT_EXPECT_EQ(t, global_page_state(vm_nr_page_table_pages), before - 1);
    XT_EXPECT_EQ(t, zone_page_state(z, vm_nr_page_table_pages), zone_before - 1);
    // A table page still referenced elsewhere leaves the count at the
    // table's free and stays allocated until its last reference goes.
    more = pte_page_alloc(nullptr, 0x10200000);
    XT_ASSERT(t, more != nullptr);
    page *held = virt_to_page(more);
    get_page(held);
    pte_page_free(nullptr, more);
    XT_EXPECT_EQ(t, global_page_state(vm_nr_page_table_pages), before - 1);
    XT_EXPECT_EQ(t, zone_page_state(z, vm_nr_page_table_pages), zone_before - 1);
    XT_EXPECT_EQ(t, page_count(held), 1);
    // Nor is it handed out again while held.
    pte_t *next = pte_page_alloc(nullptr, 0x10200000);
    XT_ASSERT(t, next != nullptr);
    XT_EXPECT(t, next != more);
    pte_page_free(nullptr, next);
    __free_page(held);
    pgd_table_free(nullptr, dir);
}

// Directories freed with entries still written (without an address space,
// or from one that still counts a table) come back whole and zeroed, more
// of them than are kept for reuse, each its own.
static void mmu_directory_reuse(xtest *t) {
    constexpr int n = 6;
    pgd_t *dirs[n];
    static mm_struct counting;
    counting.pte_table_count = 1;
    mm_struct *owners[] = { nullptr, &counting };
    for (mm_struct *owner : owners) {
        for (int round = 0; round < 2; round++) {
            for (int i = 0; i < n; i++) {
                dirs[i] = pgd_table_alloc(owner);
                XT_ASSERT(t, dirs[i] != nullptr);
                XT_EXPECT_EQ(t, (unsigned long)dirs[i] & (2 * PAGE_SIZE - 1), 0ul);
                bool zero = true;
                for (int k = 0; k < PTRS_PER_PGD; k++)
                    zero &= dirs[i][k] == 0;
                XT_EXPECT(t, zero);
                for (int j = 0; j < i; j++)
                    XT_EXPECT(t, dirs[j] != dirs[i]);
            }
            for (int i = 0; i < n; i++) {
                dirs[i][0] = 0x1000;
                dirs[i][PTRS_PER_PGD / 2] = 0x3000;
                dirs[i][PTRS_PER_PGD - 1] = 0x2000;
                pgd_table_free(owner, dirs[i]);
            }
        }
    }
}

// A user address space of one table over a fixture page map; the filter
// runs against the page of a real kernel buffer so cleaning it is real.
struct filter_fixture {
    alignas(4096) u8 buf[4096];
    mm_struct mm;
    vm_area_struct vma;
    exception_frame frame;
    page *saved_map;
    unsigned long saved_mapnr;
    exception_frame *saved_regs;
    unsigned long pfn;
    pte_t *ptep;

    void setup() {
        pfn = __pa(buf) >> PAGE_SHIFT;
        saved_map = mem_map;
        saved_mapnr = max_mapnr;
        saved_regs = current->thread.regs;
        // The tables come from the page allocator, which needs the real map.
        mm.page_dir = pgd_table_alloc(&mm);
        pte_t *table = pte_page_alloc(&mm, 0x10000000);
        mem_map = (page *)bootmem_alloc((pfn + 1) * sizeof(page), 8, 0);
        max_mapnr = pfn + 1;
        spin_lock_init(&mm.page_table_lock);
        mm.context = { 7, 0 };
        mm.page_dir[0x10000000 >> 21] = (pgd_t)table;
        ptep = table + pte_index(0x10000000);
        vma = { &mm, 0x10000000, 0x10200000, nullptr, nullptr, PAGE_READONLY_X, MAPF_READ | MAPF_EXEC };
        memset(&frame, 0, sizeof(frame));
    }
    void teardown() {
        mem_map = saved_map;
        max_mapnr = saved_mapnr;
        current->thread.regs = saved_regs;
    }
    // A fault of the current thread; an instruction fault's instruction is
    // at nip.
    void fault(unsigned long trap, unsigned long nip = 0x10000000) {
        frame.trap = trap;
        frame.nip = nip;
        current->thread.regs = &frame;
    }
    page *pg() { return &mem_map[pfn]; }
};

static filter_fixture ff;

static void mmu_execute_filter(xtest *t) {
    ff.setup();
    const pte_t exec = pfn_pte(ff.pfn, PAGE_READONLY_X);

    // A store (data fault) to an executable page not yet clean: no UX.
    ff.fault(0x300);
    pte_install_filtered(&ff.mm, 0x10000000, ff.ptep, exec);
    XT_EXPECT_EQ(t, *ff.ptep, exec & ~(pte_t)_PAGE_UX);
    XT_EXPECT(t, !test_bit(pgf_arch, &ff.pg()->flags));

    // The instruction fault that follows cleans the page and adds UX.
    ff.fault(0x400);
    {
        spin_guard g(&ff.mm.page_table_lock);
        XT_EXPECT_EQ(t, pte_access_flags_update(&ff.vma, 0x10000000, ff.ptep,
                                                exec & ~(pte_t)_PAGE_UX, 0), 1);
    }
    XT_EXPECT_EQ(t, *ff.ptep, exec);
    XT_EXPECT(t, test_bit(pgf_arch, &ff.pg()->flags));
    // Nothing left to widen.
    XT_EXPECT_EQ(t, pte_access_flags_update(&ff.vma, 0x10000000, ff.ptep, exec, 0), 0);

    // A clean page keeps UX on a data fault; so does a frame without a page.
    ff.fault(0x300);
    pte_clear(ff.ptep);
    pte_install_filtered(&ff.mm, 0x10000000, ff.ptep, exec);
    XT_EXPECT_EQ(t, *ff.ptep, exec);
    pte_clear(ff.ptep);
    ff.pg()->flags = 0;
    pte_install_filtered(&ff.mm, 0x10000000, ff.ptep, pfn_pte(ff.pfn + 1, PAGE_READONLY_X));
    XT_EXPECT_EQ(t, *ff.ptep, pfn_pte(ff.pfn + 1, PAGE_READONLY_X));

    // Reserved and special frames are not filtered either.
    pte_clear(ff.ptep);
    ff.pg()->flags = 1u << pgf_reserved;
    pte_install_filtered(&ff.mm, 0x10000000, ff.ptep, exec);
    XT_EXPECT_EQ(t, *ff.ptep, exec);
    pte_clear(ff.ptep);
    ff.pg()->flags = 0;
    pte_install_filtered(&ff.mm, 0x10000000, ff.ptep, exec | _PAGE_SPECIAL);
    XT_EXPECT_EQ(t, *ff.ptep, exec | _PAGE_SPECIAL);
    ff.teardown();
}

// While an instruction fault's frame is current (its signal being
// delivered, the fatal-signal report reading the stack), the kernel's data
// accesses to other user pages are no executions: a data page is widened
// without UX and without a warning, an executable page stored without it.
static void mmu_execute_filter_data_after_instruction_fault(xtest *t) {
    ff.setup();
    ff.fault(0x400, 0x20000100);
    const pte_t ro = pfn_pte(ff.pfn, PAGE_READONLY & ~_PAGE_ACCESSED);
    const pte_t exec = pfn_pte(ff.pfn, PAGE_READONLY_X);
    vm_area_struct data = ff.vma;
    data.vm_flags = MAPF_READ;
    pte_store(ff.ptep, ro);
    u32 mark = log_mark();
    {
        spin_guard g(&ff.mm.page_table_lock);
        XT_EXPECT_EQ(t, pte_access_flags_update(&data, 0x10000000, ff.ptep,
                                                ro | _PAGE_ACCESSED, 0), 1);
    }
    XT_EXPECT_EQ(t, *ff.ptep, ro | _PAGE_ACCESSED);
    XT_EXPECT(t, !log_contains(mark, "Badness at "));
    pte_clear(ff.ptep);
    pte_install_filtered(&ff.mm, 0x10000000, ff.ptep, exec);
    XT_EXPECT_EQ(t, *ff.ptep, exec & ~(pte_t)_PAGE_UX);
    XT_EXPECT(t, !test_bit(pgf_arch, &ff.pg()->flags));
    pte_clear(ff.ptep);
    ff.teardown();
}

// Cleaning a high page for execution goes through the instruction-cache
// atomic slot, which is left empty afterwards: no kernel alias of the user
// page stays behind, in the table or the TLB (on the 1 GB board).
static void mmu_execute_filter_high_page(xtest *t) {
    if (!highmem_free_pages())
        return; // this board has no high memory
    page *p = alloc_page(GFP_KERNEL | __GFP_HIGHMEM);
    XT_ASSERT(t, p && PageHighMem(p));
    mm_struct mm = {};
    pte_t *table = pte_page_alloc(&mm, 0x10000000);
    XT_ASSERT(t, table != nullptr);
    exception_frame frame = {};
    frame.trap = 0x400;
    frame.nip = 0x10000000;
    exception_frame *saved_regs = current->thread.regs;
    current->thread.regs = &frame;
    const pte_t exec = pfn_pte(page_to_pfn(p), PAGE_READONLY_X);
    pte_install_filtered(&mm, 0x10000000, table, exec);
    current->thread.regs = saved_regs;

    XT_EXPECT_EQ(t, table[0], exec);
    XT_EXPECT(t, test_bit(pgf_arch, &p->flags));
    unsigned long slot = fix_to_virt(FIX_KMAP_BEGIN + (unsigned)km_icache);
    XT_EXPECT(t, !pte_present(*(kmap_pte - km_icache)));
    XT_EXPECT(t, !tlb_search(slot, 0));
    XT_EXPECT(t, !pagefaults_disabled());
    pte_clear(table);
    pte_page_free(&mm, table);
    __free_page(p);
}

// Widening ORs dirty, accessed, write and execute bits in; it never narrows.
static void mmu_access_flags_widen(xtest *t) {
    ff.setup();
    ff.fault(0x300);
    const pte_t ro = pfn_pte(ff.pfn, PAGE_READONLY & ~_PAGE_ACCESSED);
    pte_store(ff.ptep, ro);
    spin_guard g(&ff.mm.page_table_lock);
    pte_t wider = pfn_pte(ff.pfn, PAGE_SHARED | _PAGE_DIRTY);
    XT_EXPECT_EQ(t, pte_access_flags_update(&ff.vma, 0x10000000, ff.ptep, wider, 1), 1);
    XT_EXPECT_EQ(t, *ff.ptep, wider);
    XT_EXPECT_EQ(t, pte_access_flags_update(&ff.vma, 0x10000000, ff.ptep, ro, 1), 1);
    XT_EXPECT_EQ(t, *ff.ptep, wider);
    XT_EXPECT_EQ(t, pte_access_flags_update(&ff.vma, 0x10000000, ff.ptep, wider, 1), 0);
    ff.teardown();
}

XTEST_SUITE(mmu_pgtable,
            XTEST_CASE(mmu_pte_tlb_words),
            XTEST_CASE(mmu_user_protections),
            XTEST_CASE(mmu_kernel_page_map),
            XTEST_CASE(mmu_fixmap_slots),
            XTEST_CASE(mmu_ioremap_early),
            XTEST_CASE(mmu_ioremap_refuses_ram),
            XTEST_CASE(mmu_table_pages),
            XTEST_CASE(mmu_table_spare_reused),
            XTEST_CASE(mmu_directory_reuse),
            XTEST_CASE(mmu_execute_filter),
            XTEST_CASE(mmu_execute_filter_high_page),
            XTEST_CASE(mmu_execute_filter_data_after_instruction_fault),
            XTEST_CASE(mmu_access_flags_widen));
