// The TLB-miss refill from the page tables: a kernel page mapped through
// swapper_pg_dir is loaded on first touch with the entry's permissions; a
// store to a read-only or not-yet-dirty page, and any access to an unmapped
// address, become storage exceptions that reach the fault fix-up.
#include <asm/mmu.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/reg.h>
#include <asm/tlbflush.h>
#include <asm/uaccess.h>
#include <xumel/mm_types.h>
#include <xumel/errno.h>
#include <xumel/kernel.h>
#include <tests/kernel/framework/xtest.h>
#include <arch/powerpc/mm/tlb_nohash_internal.h>

// A store that continues at the fix-up when it faults: 0 or -EFAULT.
static int probe_store(unsigned long addr, u32 val) {
    int err;
    asm volatile("1: stw %2,0(%1)\n\t"
                 "li %0,0\n"
                 "2:\n"
                 "\t.section .fixup,\"ax\"\n"
                 "3: li %0,%3\n\t"
                 "b 2b\n"
                 "\t.previous\n"
                 EX_TABLE_ASM("1b", "3b")
                 : "=&r"(err)
                 : "b"(addr), "r"(val), "i"(-EFAULT)
                 : "memory");
    return err;
}

static int probe_load(unsigned long addr, u32 *val) {
    int err;
    u32 v = 0;
    asm volatile("1: lwz %1,0(%2)\n\t"
                 "li %0,0\n"
                 "2:\n"
                 "\t.section .fixup,\"ax\"\n"
                 "3: li %0,%3\n\t"
                 "b 2b\n"
                 "\t.previous\n"
                 EX_TABLE_ASM("1b", "3b")
                 : "=&r"(err), "+r"(v)
                 : "b"(addr), "i"(-EFAULT)
                 : "memory");
    *val = v;
    return err;
}

struct tlb0_probe {
    bool found;
    u32 mas1, mas2, mas3, mas7;
};

static tlb0_probe tlb_search(unsigned long va) {
    mtspr(SPRN_MAS6, 0);
    isync();
    asm volatile("tlbsx 0,%0" ::"r"(va) : "memory");
    tlb0_probe p;
    p.mas1 = mfspr(SPRN_MAS1);
    p.found = p.mas1 & MAS1_VALID;
    p.mas2 = mfspr(SPRN_MAS2);
    p.mas3 = mfspr(SPRN_MAS3);
    p.mas7 = mfspr(SPRN_MAS7);
    return p;
}

static __aligned(4096) u32 target_page[1024];

static const unsigned long test_va = 0xf0000000;

static void tlbmiss_refill_loads_entry(xtest *t) {
    target_page[5] = 0x12345678;
    XT_ASSERT(t, kernel_page_map(test_va, __pa(target_page), PAGE_KERNEL) == 0);
    tlb_inval_va(test_va, 0);
    XT_EXPECT(t, !tlb_search(test_va).found);
    volatile u32 *p = (volatile u32 *)test_va;
    XT_EXPECT_EQ(t, p[5], 0x12345678u);
    p[6] = 0xcafef00d;
    XT_EXPECT_EQ(t, target_page[6], 0xcafef00du);
    tlb0_probe e = tlb_search(test_va);
    XT_ASSERT(t, e.found);
    XT_EXPECT_EQ(t, e.mas1 & 0x00ff0000, 0u); // global: TID 0
    XT_EXPECT_EQ(t, e.mas2, (u32)test_va);   // cached, no guard
    XT_EXPECT_EQ(t, e.mas3, (u32)__pa(target_page) | MAS3_SW | MAS3_SR);
    XT_EXPECT_EQ(t, e.mas7, 0u);
}

// Re-points the test page's entry and drops the stale translation.
static void remap(unsigned long flags) {
    pte_t *pte;
    mm_pte_lookup(&kernel_mm, test_va, &pte, nullptr);
    pte_store(pte, pfn_pte(__pa(target_page) >> PAGE_SHIFT, flags));
    tlb_inval_va(test_va, 0);
}

static void tlbmiss_permissions(xtest *t) {
    static const struct {
        const char *what;
        unsigned long flags;
        bool load_ok, store_ok;
        u32 mas3_perms;
    } cases[] = {
        { "read-write dirty", PAGE_KERNEL, true, true, MAS3_SR | MAS3_SW },
        { "read only", _PAGE_PRESENT | _PAGE_SR | _PAGE_PSIZE_4K | _PAGE_ACCESSED, true, false,
          MAS3_SR },
        // Writable but not yet dirty: no write permission until the fault
        // handler marks it.
        { "clean", _PAGE_PRESENT | _PAGE_SR | _PAGE_SW | _PAGE_PSIZE_4K | _PAGE_ACCESSED, true,
          false, MAS3_SR },
        { "not accessed", _PAGE_PRESENT | _PAGE_SR | _PAGE_SW | _PAGE_PSIZE_4K | _PAGE_DIRTY,
          false, false, 0 },
        { "not present", _PAGE_SR | _PAGE_SW | _PAGE_PSIZE_4K | _PAGE_DIRTY | _PAGE_ACCESSED,
          false, false, 0 },
        { "cache inhibited", PAGE_KERNEL | _PAGE_I | _PAGE_G, true, true, MAS3_SR | MAS3_SW },
    };
    for (auto &c : cases) {
        remap(c.flags);
        u32 v;
        int lerr = probe_load(test_va + 16, &v);
        if ((lerr == 0) != c.load_ok)
            xtest_fail(t, __FILE__, __LINE__, "%s: load result %d", c.what, lerr);
        if (c.load_ok) {
            tlb0_probe e = tlb_search(test_va);
            if (!e.found || (e.mas3 & 0x3f) != c.mas3_perms)
                xtest_fail(t, __FILE__, __LINE__, "%s: TLB perms 0x%x, want 0x%x", c.what,
                           e.mas3 & 0x3f, c.mas3_perms);
            if ((c.flags & _PAGE_I) && (e.mas2 & (MAS2_I | MAS2_G)) != (MAS2_I | MAS2_G))
                xtest_fail(t, __FILE__, __LINE__, "%s: WIMGE 0x%x", c.what, e.mas2 & 0x1f);
        }
        int serr = probe_store(test_va + 16, 0x55aa55aa);
        if ((serr == 0) != c.store_ok)
            xtest_fail(t, __FILE__, __LINE__, "%s: store result %d", c.what, serr);
    }
    remap(PAGE_KERNEL);
}

static void tlbmiss_unmapped_faults(xtest *t) {
    // No page table at all under this address, and a table without entry.
    u32 v;
    XT_EXPECT_EQ(t, probe_load(0xf8000000, &v), -EFAULT);
    XT_EXPECT_EQ(t, probe_store(0xf8000000, 1), -EFAULT);
    XT_EXPECT_EQ(t, probe_load(test_va + 0x1000, &v), -EFAULT);
    // A user address with no page directory for the start-up task.
    XT_EXPECT_EQ(t, probe_load(0x10000000, &v), -EFAULT);
}

XTEST_SUITE(tlbmiss,
            XTEST_CASE(tlbmiss_refill_loads_entry),
            XTEST_CASE(tlbmiss_permissions),
            XTEST_CASE(tlbmiss_unmapped_faults));
