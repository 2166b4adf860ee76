// TLB invalidation on real entries: planted in TLB0 with tlbwe, looked for
// with tlbsx. The fixed TLB1 entries must survive every operation.
#include <arch/powerpc/mm/mmu_internal.h>
#include <arch/powerpc/mm/pgtable_32_internal.h>
#include <asm/fsl_soc.h>
#include <asm/mmu.h>
#include <asm/mmu_context.h>
#include <asm/setup.h>
#include <asm/tlbflush.h>
#include <asm/uaccess.h>
#include <tests/kernel/mm/mm_fixture.h>
#include <xumel/kernel.h>
#include <xumel/rmap.h>
#include <xumel/rwsem.h>
#include <tests/kernel/framework/xtest.h>

#include "tlb_probe.h"
#include <mm/mm_internal.h>
#include <arch/powerpc/mm/tlb_nohash_internal.h>

enum : unsigned { A = 1, B = 2, G = 4, ALL = A | B | G };
static const unsigned long va_a = 0x10000000, va_b = 0x10001000, va_g = 0x10002000;

static mm_struct mm_ctx5, mm_none;
static vm_area_struct vma5 = { &mm_ctx5, 0x10000000, 0x10100000 };
static unmap_batch batch_none = { &mm_none };

static void mmu_tlb_invalidation(xtest *t) {
    mm_ctx5.context.id = 5;
    mmu_context_init(&mm_none);
    static const struct {
        const char *what;
        void (*run)(void);
        unsigned left;
    } cases[] = {
        { "by address, other PID", [] { tlb_inval_va(va_a, 6); }, ALL },
        { "by address", [] { tlb_inval_va(va_a, 5); }, B | G },
        { "by address, global entry", [] { tlb_inval_va(va_g, 9); }, A | B },
        { "by PID", [] { tlb_inval_pid(5); }, 0 },
        { "everything", [] { tlb_inval_all(); }, 0 },
        { "space without context", [] { local_flush_tlb_mm(&mm_none); }, ALL },
        { "page of a space without context", [] { tlb_flush_mm_page(&mm_none, va_a); }, ALL },
        { "page without a space", [] { tlb_flush_mm_page(nullptr, va_g); }, A | B },
        { "page of a mapping", [] { local_flush_tlb_page(&vma5, va_b); }, A | G },
        { "range of a mapping", [] { flush_tlb_range(&vma5, va_a, va_b + 0x1000); }, 0 },
        { "unmap pass without context", [] { tlb_flush_vma_range(&batch_none); }, ALL },
        { "kernel range", [] { flush_tlb_kernel_range(0xf8000000, 0xf8001000); }, 0 },
        { "fixed entries by address", [] { tlb_inval_va(0xc0001000, 0); tlb_inval_va(CCSR_EARLY_VIRT, 0); }, ALL },
    };
    for (auto &c : cases) {
        tlb_inval_all();
        tlb0_plant(va_a, 5, 0);
        tlb0_plant(va_b, 5, 0x1000);
        tlb0_plant(va_g, 0, 0x2000);
        c.run();
        unsigned left = (tlb_search(va_a, 5) ? A : 0) | (tlb_search(va_b, 5) ? B : 0) |
                        (tlb_search(va_g, 5) ? G : 0);
        if (left != c.left)
            xtest_fail(t, __FILE__, __LINE__, "%s: entries left 0x%x, want 0x%x", c.what, left, c.left);
        for (int i = 0; i < cam_index; i++)
            if (!(tlb1_read(i).mas1 & MAS1_VALID))
                xtest_fail(t, __FILE__, __LINE__, "%s: CAM entry %d lost", c.what, i);
    }
    tlb_inval_all();
}

// The translation held for va under the current PID.
struct tlb_words {
    bool found;
    u32 mas1, mas2, mas3, mas7;
    bool operator==(const tlb_words &o) const {
        return found == o.found && mas1 == o.mas1 && mas2 == o.mas2 && mas3 == o.mas3 &&
               mas7 == o.mas7;
    }
};

static tlb_words tlb_words_of(unsigned long va) {
    tlb_words w;
    w.found = tlb_search(va, (unsigned)mfspr(SPRN_PID), &w.mas1);
    w.mas2 = (u32)mfspr(SPRN_MAS2);
    w.mas3 = (u32)mfspr(SPRN_MAS3);
    w.mas7 = (u32)mfspr(SPRN_MAS7);
    return w;
}

enum preload_how { by_write, by_read, by_unaccessed_store, by_widening };

struct preload_run {
    mm_struct *mm;
    unsigned long va;
    preload_how how;
    tlb_words after, refilled;
    int err;
};

// In the space: the access or the store of the entry, what the TLB holds
// then, and what it holds once the refill loaded the entry itself.
static int preload_body(void *arg) {
    preload_run *r = (preload_run *)arg;
    u32 v = 0;
    pte_t *ptep;
    switch (r->how) {
    case by_write:
        r->err = put_user(7u, (u32 *)r->va);
        break;
    case by_read:
        r->err = get_user(v, (const u32 *)r->va);
        break;
    case by_unaccessed_store:
        // A neighbour's fault makes the table; the entry is then stored as
        // it is, without ACCESSED.
        r->err = get_user(v, (const u32 *)(r->va + PAGE_SIZE));
        if (!mm_pte_lookup(r->mm, r->va, &ptep, nullptr))
            return -1;
        pte_install_filtered(r->mm, r->va, ptep,
                             pfn_pte(zero_page_frame, _PAGE_PRESENT | _PAGE_USER |
                                                          _PAGE_PSIZE_4K | _PAGE_SPECIAL));
        break;
    case by_widening: {
        // A written page made clean again, its read-only translation loaded
        // by a read; then the write's widening.
        r->err = put_user(7u, (u32 *)r->va);
        if (!mm_pte_lookup(r->mm, r->va, &ptep, nullptr))
            return -1;
        pte_t dirty = *ptep;
        ((volatile u32 *)ptep)[1] = pte_low(dirty) & ~_PAGE_DIRTY;
        tlb_inval_va(r->va, (unsigned)mfspr(SPRN_PID));
        r->err |= get_user(v, (const u32 *)r->va);
        if (tlb_words_of(r->va).mas3 & MAS3_SW)
            return -1;
        spin_guard g(&r->mm->page_table_lock);
        pte_access_flags_update(mm_find_vma_now(r->mm, r->va), r->va, ptep, dirty, 1);
        break;
    }
    }
    r->after = tlb_words_of(r->va);
    tlb_inval_va(r->va, (unsigned)mfspr(SPRN_PID));
    if (r->how != by_unaccessed_store)
        r->err |= get_user(v, (const u32 *)r->va);
    r->refilled = tlb_words_of(r->va);
    return 0;
}

// A resolved fault leaves in the TLB the entry the refill would load for
// the page, so that the access does not miss again, also when it widened
// an entry already loaded; an entry the refill would not load, or one
// stored in a table it does not walk now, leaves nothing.
static void mmu_tlb_fault_preload(xtest *t) {
    static const unsigned long base = 0x20000000;
    static const struct {
        const char *what;
        preload_how how;
        bool loaded, writable;
    } cases[] = {
        { "write fault", by_write, true, true },
        { "read fault, zero page", by_read, true, false },
        { "entry not accessed", by_unaccessed_store, false, false },
        { "widened to dirty", by_widening, true, true },
    };
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    XT_ASSERT(t, mm_fixture_map(mm, base, base + 0x100000,
                                MAPF_READ | MAPF_WRITE | MAPF_MAYREAD | MAPF_MAYWRITE, nullptr,
                                nullptr, 0));
    for (unsigned i = 0; i < ARRAY_SIZE(cases); i++) {
        const auto &c = cases[i];
        preload_run r = { mm, base + i * 2 * PAGE_SIZE, c.how, {}, {}, 0 };
        XT_EXPECT_EQ(t, mm_fixture_run(mm, preload_body, &r), 0);
        XT_EXPECT_EQ(t, r.err, 0);
        if (r.after.found != c.loaded)
            xtest_fail(t, __FILE__, __LINE__, "%s: loaded %d", c.what, r.after.found);
        if (c.loaded && !(r.after == r.refilled))
            xtest_fail(t, __FILE__, __LINE__, "%s: %08x %08x %08x %08x, refill %08x %08x %08x %08x",
                       c.what, r.after.mas1, r.after.mas2, r.after.mas3, r.after.mas7,
                       r.refilled.mas1, r.refilled.mas2, r.refilled.mas3, r.refilled.mas7);
        if (c.loaded && ((r.after.mas3 & MAS3_SW) != 0) != c.writable)
            xtest_fail(t, __FILE__, __LINE__, "%s: MAS3 %08x", c.what, r.after.mas3);
    }

    // Resolved from outside the space: its table is not the one walked now,
    // and nothing may land under this context's PID.
    unsigned long va = base + 0x80000;
    vm_area_struct *vma = mm_find_vma_now(mm, va);
    XT_ASSERT(t, vma);
    {
        rwsem_read_guard g(&mm->mmap_sem);
        XT_EXPECT_EQ(t, mm_resolve_fault(mm, vma, va, 1), 0);
    }
    XT_EXPECT(t, mm_fixture_pte(mm, va) & _PAGE_PRESENT);
    XT_EXPECT(t, !tlb_words_of(va).found);
    mm_fixture_destroy(mm);
}

struct cow_run {
    unsigned long va;
    tlb_words before, after, refilled;
    u32 seen;
    int err;
};

static int cow_fill(void *arg) {
    int err = 0;
    for (unsigned long i = 0; i < 2; i++)
        err |= put_user(0x5a5a0000u + (u32)i, (u32 *)(*(unsigned long *)arg + i * PAGE_SIZE));
    return err;
}

// The shared page's read-only translation loaded by a read, then the
// write that breaks the sharing, then a read of what was written.
static int cow_body(void *arg) {
    cow_run *r = (cow_run *)arg;
    u32 v;
    r->err = get_user(v, (const u32 *)r->va);
    r->before = tlb_words_of(r->va);
    r->err |= put_user(9u, (u32 *)r->va);
    r->after = tlb_words_of(r->va);
    r->err |= get_user(r->seen, (const u32 *)r->va);
    tlb_inval_va(r->va, (unsigned)mfspr(SPRN_PID));
    r->err |= get_user(v, (const u32 *)r->va);
    r->refilled = tlb_words_of(r->va);
    return 0;
}

struct cow_peek {
    unsigned long va;
    u32 v;
};

static int cow_read(void *arg) {
    cow_peek *p = (cow_peek *)arg;
    return get_user(p->v, (const u32 *)p->va);
}

// A copy-on-write break stores its copy over a present entry whose page
// another space keeps: no translation of the old page may survive it. In
// the space itself the copy's translation takes the old one's place; from
// outside, the old one is dropped.
static void mmu_tlb_cow_break(xtest *t) {
    static const unsigned long base = 0x30000000;
    const unsigned long flags = MAPF_READ | MAPF_WRITE | MAPF_MAYREAD | MAPF_MAYWRITE;
    mm_struct *parent = mm_fixture_create(), *child = mm_fixture_create();
    XT_ASSERT(t, parent && child);
    vm_area_struct *pv = mm_fixture_map(parent, base, base + 2 * PAGE_SIZE, flags, nullptr,
                                        nullptr, 0);
    vm_area_struct *cv = mm_fixture_map(child, base, base + 2 * PAGE_SIZE, flags, nullptr,
                                        nullptr, 0);
    XT_ASSERT(t, pv && cv);
    unsigned long va = base;
    XT_EXPECT_EQ(t, mm_fixture_run(parent, cow_fill, &va), 0);
    cv->anon_vma = pv->anon_vma;
    anon_vma_attach_vma(cv);
    XT_EXPECT_EQ(t, mm_copy_page_tables(child, parent, pv), 0);
    local_flush_tlb_mm(parent);

    cow_run r = { base, {}, {}, {}, 0, 0 };
    XT_EXPECT_EQ(t, mm_fixture_run(parent, cow_body, &r), 0);
    XT_EXPECT_EQ(t, r.err, 0);
    XT_EXPECT(t, r.before.found && !(r.before.mas3 & MAS3_SW));
    XT_EXPECT(t, r.after.found && (r.after.mas3 & MAS3_SW));
    XT_EXPECT(t, (r.after.mas3 & PAGE_MASK) != (r.before.mas3 & PAGE_MASK));
    XT_EXPECT(t, r.after == r.refilled);
    XT_EXPECT_EQ(t, r.seen, 9u);
    cow_peek kept = { base, 0 };
    XT_EXPECT_EQ(t, mm_fixture_run(child, cow_read, &kept), 0);
    XT_EXPECT_EQ(t, kept.v, 0x5a5a0000u);

    // From outside: the parent's read-only translation of the second page
    // stays in the TLB under its context until the break drops it.
    va = base + PAGE_SIZE;
    cow_peek second = { va, 0 };
    XT_EXPECT_EQ(t, mm_fixture_run(parent, cow_read, &second), 0);
    unsigned ctx = (unsigned)parent->context.id;
    XT_ASSERT(t, tlb_search(va, ctx));
    {
        rwsem_read_guard g(&parent->mmap_sem);
        XT_EXPECT_EQ(t, mm_resolve_fault(parent, pv, va, 1), fault_write);
    }
    XT_EXPECT(t, !tlb_search(va, ctx));
    XT_EXPECT(t, pte_pfn(mm_fixture_pte(parent, va)) != pte_pfn(mm_fixture_pte(child, va)));
    mm_fixture_destroy(child);
    mm_fixture_destroy(parent);
}

XTEST_SUITE(mmu_tlb, XTEST_CASE(mmu_tlb_invalidation), XTEST_CASE(mmu_tlb_fault_preload),
            XTEST_CASE(mmu_tlb_cow_break));
