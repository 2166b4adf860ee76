// Owner-less reader-writer semaphores: the grant rules of the trylocks,
// the hand-off order on release and downgrade (on a queue of waiter
// records built by hand), and the held test.
#include <xumel/rwsem.h>
#include <tests/kernel/framework/xtest.h>
#include <tests/kernel/kernel/sync_fixture.h>

static void rwsem_trylock_rules(xtest *t) NO_THREAD_SAFETY_ANALYSIS {
    DECLARE_ANON_RWSEM(sem);
    XT_EXPECT_EQ(t, anon_rwsem_is_locked(&sem), 0);
    XT_EXPECT_EQ(t, anon_down_read_trylock(&sem), 1);
    XT_EXPECT_EQ(t, anon_down_read_trylock(&sem), 1);
    XT_EXPECT_EQ(t, sem.activity, 2);
    XT_EXPECT_EQ(t, anon_down_write_trylock(&sem), 0);
    XT_EXPECT_EQ(t, anon_rwsem_is_locked(&sem), 1);
    anon_up_read(&sem);
    anon_up_read(&sem);
    XT_EXPECT_EQ(t, sem.activity, 0);
    anon_down_write(&sem);
    XT_EXPECT_EQ(t, sem.activity, -1);
    XT_EXPECT_EQ(t, anon_down_read_trylock(&sem), 0);
    XT_EXPECT_EQ(t, anon_down_write_trylock(&sem), 0);
    anon_downgrade_write(&sem);
    XT_EXPECT_EQ(t, sem.activity, 1);
    anon_up_read(&sem);
    anon_down_read(&sem);
    XT_EXPECT_EQ(t, sem.activity, 1);
    anon_up_read(&sem);

    // A busy wait lock counts as held.
    anon_rwsem other;
    init_anon_rwsem(&other);
    spin_lock(&other.wait_lock);
    XT_EXPECT_EQ(t, anon_rwsem_is_locked(&other), 1);
    spin_unlock(&other.wait_lock);
    XT_EXPECT_EQ(t, anon_rwsem_is_locked(&other), 0);
}

// Waiter records as a sleeping task leaves them; the task is the running
// one, which a grant's wake-up leaves running.
struct fake_waiters {
    anon_rwsem_waiter w[6];
    int n = 0;
    anon_rwsem_waiter *add(anon_rwsem *sem, u32 kind) {
        anon_rwsem_waiter *x = &w[n++];
        x->task = current;
        x->flags = kind;
        __atomic_fetch_add(&current->usage.counter, 1, __ATOMIC_SEQ_CST);
        list_add_tail(&x->list, &sem->wait_list);
        return x;
    }
};

static bool granted(const anon_rwsem_waiter *w) { return w->task == nullptr; }

// Writer holds; R1, R2, W, R3 queue. Its release lets R1 and R2 in
// together, W follows both, R3 follows W. No reader overtakes W.
static void rwsem_handoff_order(xtest *t) NO_THREAD_SAFETY_ANALYSIS {
    DECLARE_ANON_RWSEM(sem);
    int usage = current->usage.counter;
    sem.activity = -1;
    fake_waiters q;
    auto *r1 = q.add(&sem, RWSEM_WAITING_FOR_READ);
    auto *r2 = q.add(&sem, RWSEM_WAITING_FOR_READ);
    auto *w = q.add(&sem, RWSEM_WAITING_FOR_WRITE);
    auto *r3 = q.add(&sem, RWSEM_WAITING_FOR_READ);
    XT_EXPECT_EQ(t, anon_down_read_trylock(&sem), 0);

    anon_up_write(&sem);
    XT_EXPECT(t, granted(r1) && granted(r2) && !granted(w) && !granted(r3));
    XT_EXPECT_EQ(t, sem.activity, 2);
    XT_EXPECT_EQ(t, anon_down_read_trylock(&sem), 0);
    anon_up_read(&sem);
    XT_EXPECT(t, !granted(w));
    XT_EXPECT_EQ(t, sem.activity, 1);
    anon_up_read(&sem);
    XT_EXPECT(t, granted(w) && !granted(r3));
    XT_EXPECT_EQ(t, sem.activity, -1);
    anon_up_write(&sem);
    XT_EXPECT(t, granted(r3));
    XT_EXPECT_EQ(t, sem.activity, 1);
    XT_EXPECT(t, list_empty(&sem.wait_list));
    anon_up_read(&sem);
    XT_EXPECT_EQ(t, sem.activity, 0);
    XT_EXPECT_EQ(t, current->usage.counter, usage);
}

// A writer at the front of the queue stays queued on downgrade; readers
// at the front come in with the downgraded holder.
static void rwsem_downgrade(xtest *t) NO_THREAD_SAFETY_ANALYSIS {
    {
        DECLARE_ANON_RWSEM(sem);
        sem.activity = -1;
        fake_waiters q;
        auto *w = q.add(&sem, RWSEM_WAITING_FOR_WRITE);
        auto *r = q.add(&sem, RWSEM_WAITING_FOR_READ);
        anon_downgrade_write(&sem);
        XT_EXPECT_EQ(t, sem.activity, 1);
        XT_EXPECT(t, !granted(w) && !granted(r));
        anon_up_read(&sem);
        XT_EXPECT(t, granted(w) && !granted(r));
        anon_up_write(&sem);
        XT_EXPECT(t, granted(r));
        anon_up_read(&sem);
    }
    {
        DECLARE_ANON_RWSEM(sem);
        sem.activity = -1;
        fake_waiters q;
        auto *r1 = q.add(&sem, RWSEM_WAITING_FOR_READ);
        auto *r2 = q.add(&sem, RWSEM_WAITING_FOR_READ);
        auto *w = q.add(&sem, RWSEM_WAITING_FOR_WRITE);
        anon_downgrade_write(&sem);
        XT_EXPECT(t, granted(r1) && granted(r2) && !granted(w));
        XT_EXPECT_EQ(t, sem.activity, 3);
        anon_up_read(&sem);
        anon_up_read(&sem);
        anon_up_read(&sem);
        XT_EXPECT(t, granted(w));
        anon_up_write(&sem);
        XT_EXPECT_EQ(t, sem.activity, 0);
    }
}

XTEST_SUITE(rwsem, XTEST_CASE(rwsem_trylock_rules), XTEST_CASE(rwsem_handoff_order),
            XTEST_CASE(rwsem_downgrade));
