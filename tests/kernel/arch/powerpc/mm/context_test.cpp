// Context numbers: the maps for both kinds of MMU, round-robin assignment,
// stealing once every number is taken, release, and the stale-entry flush.
#include <arch/powerpc/mm/mmu_internal.h>
#include <asm/cputable.h>
#include <asm/mmu.h>
#include <asm/mmu_context.h>
#include <asm/reg.h>
#include <asm/setup.h>
#include <asm/tlbflush.h>
#include <xumel/bitops.h>
#include <xumel/kernel.h>
#include <xumel/printk.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

#include <tests/kernel/framework/log_text.h>
#include "tlb_probe.h"
#include <arch/powerpc/kernel/head_fsl_booke_internal.h>

static mm_struct spaces[257];

// Fresh maps and address spaces that never ran.
static void ctx_fresh(void) {
    mmu_context_maps_init();
    for (auto &mm : spaces)
        mmu_context_init(&mm);
}

static void ctx_done(void) {
    mmu_pid_set(0);
    ctx_fresh();
}

static void mmu_context_maps(xtest *t) {
    static const struct {
        u32 features;
        unsigned first, last;
        const char *line;
    } cases[] = {
        { 0, 1, 255, "<6>MMU: Allocated 1088 bytes of context maps for 255 contexts\n" },
        { MMU_FTR_16_CONTEXTS, 0, 15, "<6>MMU: Allocated 72 bytes of context maps for 16 contexts\n" },
    };
    u32 saved = cur_cpu_spec->mmu_features;
    for (auto &c : cases) {
        cur_cpu_spec->mmu_features = saved | c.features;
        mmu_context_maps_init();
        XT_EXPECT_EQ(t, ctx_first, c.first);
        XT_EXPECT_EQ(t, ctx_last, c.last);
        XT_EXPECT_EQ(t, ctx_next, c.first);
        XT_EXPECT_EQ(t, ctx_free_count, c.last - c.first + 1);
        XT_EXPECT_EQ(t, ctx_map[0], (1ul << c.first) - 1);
        XT_EXPECT(t, log_contains(c.line));
    }
    cur_cpu_spec->mmu_features = saved;
    XT_EXPECT(t, kernel_mm.cpu_vm_mask & 1);
    XT_EXPECT_EQ(t, kernel_mm.context.id, 0);
    ctx_done();
}

static void mmu_context_assign_and_steal(xtest *t) {
    ctx_fresh();
    for (int i = 0; i < 255; i++) {
        switch_mmu_context(nullptr, &spaces[i]);
        if (spaces[i].context.id != i + 1 || mfspr(SPRN_PID) != (unsigned long)i + 1) {
            xtest_fail(t, __FILE__, __LINE__, "space %d got %d, PID %lu", i, spaces[i].context.id,
                       mfspr(SPRN_PID));
            break;
        }
    }
    XT_EXPECT_EQ(t, ctx_free_count, 0u);

    // A space that has its number keeps it.
    switch_mmu_context(nullptr, &spaces[7]);
    XT_EXPECT_EQ(t, spaces[7].context.id, 8);
    XT_EXPECT_EQ(t, mfspr(SPRN_PID), 8ul);

    // The 256th takes the number at the cursor, flushing its owner's entries.
    tlb0_plant(0x10000000, 1, 0);
    switch_mmu_context(nullptr, &spaces[255]);
    XT_EXPECT_EQ(t, spaces[255].context.id, 1);
    XT_EXPECT_EQ(t, spaces[0].context.id, MMU_NO_CONTEXT);
    XT_EXPECT(t, ctx_owner[1] == &spaces[255]);
    XT_EXPECT(t, !tlb_search(0x10000000, 1));
    XT_EXPECT_EQ(t, mfspr(SPRN_PID), 1ul);

    // The robbed space gets the next number on its next switch.
    switch_mmu_context(nullptr, &spaces[0]);
    XT_EXPECT_EQ(t, spaces[0].context.id, 2);
    XT_EXPECT_EQ(t, spaces[1].context.id, MMU_NO_CONTEXT);
    XT_EXPECT_EQ(t, ctx_free_count, 0u);
    ctx_done();
}

static void mmu_context_release(xtest *t) {
    ctx_fresh();
    // Destroying a space that never ran changes nothing.
    mmu_context_destroy(&spaces[0]);
    XT_EXPECT_EQ(t, ctx_free_count, 255u);
    XT_EXPECT_EQ(t, ctx_map[0], 1ul);

    for (int i = 0; i < 3; i++)
        switch_mmu_context(nullptr, &spaces[i]);
    mmu_context_destroy(&spaces[1]);
    XT_EXPECT_EQ(t, spaces[1].context.id, MMU_NO_CONTEXT);
    XT_EXPECT(t, ctx_owner[2] == nullptr);
    XT_EXPECT(t, !test_bit(2, ctx_map));
    XT_EXPECT_EQ(t, ctx_free_count, 253u);

    // The cursor moves on; the freed number is found after wrapping.
    for (int i = 3; i < 255; i++)
        switch_mmu_context(nullptr, &spaces[i]);
    XT_EXPECT_EQ(t, spaces[3].context.id, 4);
    XT_EXPECT_EQ(t, spaces[254].context.id, 255);
    switch_mmu_context(nullptr, &spaces[255]);
    XT_EXPECT_EQ(t, spaces[255].context.id, 2);
    XT_EXPECT_EQ(t, ctx_free_count, 0u);
    XT_EXPECT_EQ(t, spaces[0].context.id, 1); // nothing was stolen
    ctx_done();
}

static void mmu_context_stale_flush(xtest *t) {
    ctx_fresh();
    switch_mmu_context(nullptr, &spaces[0]);
    tlb0_plant(0x10000000, 1, 0);
    switch_mmu_context(nullptr, &spaces[0]);
    XT_EXPECT(t, tlb_search(0x10000000, 1)); // not stale: kept

    __set_bit(1, ctx_stale);
    switch_mmu_context(nullptr, &spaces[0]);
    XT_EXPECT(t, !tlb_search(0x10000000, 1));
    XT_EXPECT(t, !test_bit(1, ctx_stale));
    ctx_done();
}

XTEST_SUITE(mmu_context,
            XTEST_CASE(mmu_context_maps),
            XTEST_CASE(mmu_context_assign_and_steal),
            XTEST_CASE(mmu_context_release),
            XTEST_CASE(mmu_context_stale_flush));
