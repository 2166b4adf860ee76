// A kernel thread borrowing a process's address space reads and writes
// its pages, keeps it loaded after giving it back, and holds exactly one
// reference on it while it is loaded.
#include <tests/kernel/kernel/task_fixture.h>

#include <xumel/mm.h>
#include <xumel/mman.h>
#include <xumel/mmu_context.h>
#include <xumel/sched.h>
#include <xumel/uaccess.h>

#include "mm_fixture.h"

static const unsigned long BASE = 0x20000000;

static void borrow_and_return(xtest *t) {
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    {
        mm_switch_guard g(mm);
        XT_ASSERT(t, mm_fixture_mmap(nullptr, BASE, PAGE_SIZE, PROT_READ | PROT_WRITE,
                                     MAP_PRIVATE | MAP_ANONYMOUS, 0) == (long)BASE);
        XT_ASSERT(t, put_user((u32)0x5eed, (u32 *)BASE) == 0);
    }
    int refs = atomic_read(&mm->refs);
    run_in_thread([&]() {
        task_borrow_mm(mm);
        XT_EXPECT(t, current->addr_space == mm && current->active_addr_space == mm);
        XT_EXPECT_EQ(t, atomic_read(&mm->refs), refs + 1);
        u32 v = 0;
        XT_EXPECT_EQ(t, get_user(v, (const u32 *)BASE), 0);
        XT_EXPECT_EQ(t, v, 0x5eedu);
        XT_EXPECT_EQ(t, put_user((u32)0xfeed, (u32 *)BASE), 0);
        // Borrowing what is borrowed already takes nothing more.
        task_borrow_mm(mm);
        XT_EXPECT_EQ(t, atomic_read(&mm->refs), refs + 1);
        task_return_mm(mm);
        XT_EXPECT(t, !current->addr_space && current->active_addr_space == mm);
        XT_EXPECT_EQ(t, atomic_read(&mm->refs), refs + 1);
    });
    // Once the thread has switched away, the space it left loaded passes to
    // the kernel threads that run after it, this one at last.
    for (int i = 0; i < 100; i++) {
        mm_fixture_unborrow(mm);
        if (atomic_read(&mm->refs) == refs)
            break;
        yield();
    }
    XT_EXPECT_EQ(t, atomic_read(&mm->refs), refs);
    {
        mm_switch_guard g(mm);
        u32 v = 0;
        XT_EXPECT_EQ(t, get_user(v, (const u32 *)BASE), 0);
        XT_EXPECT_EQ(t, v, 0xfeedu);
    }
    mm_fixture_destroy(mm);
}

XTEST_SUITE(mm_mmu_context, XTEST_CASE(borrow_and_return));
