// Allocation before and after the general allocator is up: boot memory
// comes line aligned, and the zeroing form is zero either way.
#include <asm/setup.h>
#include <xumel/gfp.h>
#include <xumel/kernel.h>
#include <xumel/slab.h>
#include <tests/kernel/framework/xtest.h>
#include <arch/powerpc/lib/alloc_internal.h>

static void early_alloc_blocks(xtest *t) {
    static const unsigned long sizes[] = { 1, 31, 32, 100, 4096 };
    for (unsigned long size : sizes) {
        u8 *z = (u8 *)zalloc_maybe_early(size, GFP_KERNEL);
        u8 *p = (u8 *)alloc_maybe_early(size, GFP_KERNEL);
        XT_ASSERT(t, z && p && z != p);
        bool zero = true;
        for (unsigned long i = 0; i < size; i++)
            zero = zero && z[i] == 0;
        XT_EXPECT(t, zero);
        if (!slab_allocator_ready()) {
            XT_EXPECT(t, IS_ALIGNED((unsigned long)z, 32));
            XT_EXPECT(t, IS_ALIGNED((unsigned long)p, 32));
        }
    }
}

XTEST_SUITE(early_alloc, XTEST_CASE(early_alloc_blocks));
