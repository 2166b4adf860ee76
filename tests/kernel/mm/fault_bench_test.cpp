// The cost of page faults under -icount (shift=0: one instruction is 1 ns,
// 0.4 time-base ticks): a write to fresh anonymous memory (a zeroed page
// of its own), a read of fresh memory (the shared zero page), and a write
// to a page already mapped (no fault: the baseline).
#include <asm/time.h>
#include <xumel/printk.h>
#include <xumel/uaccess.h>
#include <xumel/xtest.h>

#include "mm_fixture.h"

static const unsigned long BASE = 0x20000000;
static const int PAGES = 64;

struct bench_run {
    u64 write_new, read_new, write_mapped;
    int errors;
};

static int fault_loops(void *arg) {
    bench_run *r = (bench_run *)arg;
    u32 v;
    u64 t0 = get_tb();
    for (int i = 0; i < PAGES; i++)
        r->errors += put_user((u32)i, (u32 *)(BASE + i * PAGE_SIZE)) != 0;
    u64 t1 = get_tb();
    for (int i = 0; i < PAGES; i++)
        r->errors += get_user(v, (const u32 *)(BASE + (PAGES + i) * PAGE_SIZE)) != 0;
    u64 t2 = get_tb();
    for (int i = 0; i < PAGES; i++)
        r->errors += put_user((u32)i, (u32 *)(BASE + i * PAGE_SIZE)) != 0;
    u64 t3 = get_tb();
    r->write_new = t1 - t0, r->read_new = t2 - t1, r->write_mapped = t3 - t2;
    return 0;
}

static void fault_bench(xtest *t) {
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    XT_ASSERT(t, mm_fixture_map(mm, BASE, BASE + 2 * PAGES * PAGE_SIZE,
                                vma_read | vma_write | vma_may_read | vma_may_write, nullptr,
                                nullptr, 0));
    bench_run r = {};
    XT_EXPECT_EQ(t, mm_fixture_run(mm, fault_loops, &r), 0);
    XT_EXPECT_EQ(t, r.errors, 0);
    XT_EXPECT_EQ(t, mm->mm_anon_pages, (long)PAGES);
    mm_fixture_destroy(mm);
    printk(KERN_INFO "bench: anonymous write fault: %lu instructions, zero-page read fault: %lu, "
                     "write to a mapped page: %lu\n",
           (unsigned long)(r.write_new * 5 / 2 / PAGES), (unsigned long)(r.read_new * 5 / 2 / PAGES),
           (unsigned long)(r.write_mapped * 5 / 2 / PAGES));
}

XTEST_SUITE(mm_fault_bench, XTEST_CASE(fault_bench));
