// A kernel load from a user address with no mapping, at an instruction
// without a fix-up: the fault is an oops, and the run ends in the panic.
#include <xumel/printk.h>
#include <tests/kernel/framework/xtest.h>

#include "mm_fixture.h"

static void fault_kernel_no_fixup(xtest *t) {
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    XT_ASSERT(t, mm_fixture_map(mm, 0x10000000, 0x10001000, MAPF_READ | MAPF_WRITE, nullptr,
                                nullptr, 0));
    mm_switch_guard g(mm);
    volatile u32 *p = (volatile u32 *)0x10001010;
    u32 v = *p;
    printk("xtest: the load returned %u\n", v);
    xtest_fail(t, __FILE__, __LINE__, "the load returned");
}

XTEST_SUITE(mm_fault_oops, XTEST_CASE(fault_kernel_no_fixup));
