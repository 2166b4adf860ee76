// Counting semaphores: units taken and given back, the inverted sense of
// down_trylock, and the sleeping forms that end at once.
#include <xumel/errno.h>
#include <xumel/semaphore.h>
#include <tests/kernel/framework/xtest.h>
#include <tests/kernel/kernel/sync_fixture.h>

static void semaphore_counting(xtest *t) {
    DEFINE_SEMAPHORE(sem, 2);
    XT_EXPECT_EQ(t, down_trylock(&sem), 0);
    down(&sem);
    XT_EXPECT_EQ(t, sem.count, 0u);
    XT_EXPECT_EQ(t, down_trylock(&sem), 1);
    XT_EXPECT_EQ(t, sem.count, 0u);
    up(&sem);
    up(&sem);
    up(&sem);
    XT_EXPECT_EQ(t, sem.count, 3u);
    XT_EXPECT_EQ(t, down_timeout(&sem, 5), 0);
    XT_EXPECT_EQ(t, sem.count, 2u);

    // A count too large for the signed test never hands out a unit.
    sem.count = 0x80000000u;
    XT_EXPECT_EQ(t, down_trylock(&sem), 1);
    XT_EXPECT_EQ(t, sem.count, 0x80000000u);
}

static void semaphore_no_sleep(xtest *t) {
    semaphore sem;
    sema_init(&sem, 0);
    XT_EXPECT_EQ(t, down_timeout(&sem, 0), -ETIME);
    XT_EXPECT(t, list_empty(&sem.wait_list));
    {
        sigpending_guard s;
        XT_EXPECT_EQ(t, down_interruptible(&sem), -EINTR);
        XT_EXPECT(t, list_empty(&sem.wait_list));
        // The count is tested before signals.
        up(&sem);
        XT_EXPECT_EQ(t, down_interruptible(&sem), 0);
        up(&sem);
        XT_EXPECT_EQ(t, down_killable(&sem), 0);
    }
    XT_EXPECT_EQ(t, sem.count, 0u);
    XT_EXPECT_EQ(t, current->state, (long)TASK_RUNNING);
}

XTEST_SUITE(semaphore, XTEST_CASE(semaphore_counting), XTEST_CASE(semaphore_no_sleep));
