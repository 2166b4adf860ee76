// Semaphore sets: the refusals of semop, all-or-nothing arrays, waiters
// woken by the operations and settings that let them through, time-outs
// and removal, SEM_UNDO applied when the last task of a process ends, and
// the value and control commands.
#include "ipc_fixture.h"

#include <xumel/errno.h>
#include <xumel/rcupdate.h>
#include <xumel/workqueue.h>

static long ops(int id, const sembuf *b, unsigned n, const timespec *to = nullptr) {
    return sem_timed_op_syscall(id, (sembuf *)b, n, to);
}

static void sem_op_refusals(xtest *t) {
    long id = sem_get_syscall(IPC_PRIVATE, 2, 0600);
    XT_ASSERT(t, id >= 0);
    static sembuf many[40];
    for (auto &b : many)
        b = { 0, 1, 0 };
    XT_EXPECT_EQ(t, ops((int)id, many, 32), 0L);
    XT_EXPECT_EQ(t, semval((int)id, 0), 32L);
    XT_EXPECT_EQ(t, ops((int)id, many, 33), (long)-E2BIG);
    XT_EXPECT_EQ(t, ops((int)id, many, 0), (long)-EINVAL);
    XT_EXPECT_EQ(t, sem_control_syscall((int)id, 0, SETVAL, 32767), 0L);
    static const timespec bad_ns = { 0, 1000000000 };
    static const struct {
        const char *name;
        int id;
        sembuf op[2];
        unsigned n;
        const timespec *to;
        long want;
    } cases[] = {
        { "number equal to the count", 0, { { 2, 1, 0 } }, 1, nullptr, -EFBIG },
        { "past the maximum value", 0, { { 0, 1, 0 } }, 1, nullptr, -ERANGE },
        // +1 on 1 then -3 on 1 (at 0): the +1 is taken back.
        { "second operation blocks", 0, { { 1, 1, 0 }, { 1, -3, IPC_NOWAIT } }, 2, nullptr,
          -EAGAIN },
        { "zero wait on a non-zero value", 0, { { 0, 0, IPC_NOWAIT } }, 1, nullptr, -EAGAIN },
        { "1e9 nanoseconds", 0, { { 1, 1, 0 } }, 1, &bad_ns, -EINVAL },
        { "negative id", -1, { { 0, 1, 0 } }, 1, nullptr, -EINVAL },
        { "no such set", IPCMNI - 1, { { 0, 1, 0 } }, 1, nullptr, -EINVAL },
    };
    for (const auto &c : cases) {
        long got = ops(c.id ? c.id : (int)id, c.op, c.n, c.to);
        if (got != c.want)
            xtest_fail(t, __FILE__, __LINE__, "%s: got %ld, want %ld", c.name, got, c.want);
    }
    XT_EXPECT_EQ(t, semval((int)id, 0), 32767L);
    XT_EXPECT_EQ(t, semval((int)id, 1), 0L);
    XT_EXPECT_EQ(t, ops((int)id, many, 1, (const timespec *)0x20000000), (long)-EFAULT);
    XT_EXPECT_EQ(t, ops((int)id, (const sembuf *)0x20000000, 1), (long)-EFAULT);
    // Undo adjustments have a range of their own.
    sembuf undo_up = { 1, 32767, SEM_UNDO };
    XT_EXPECT_EQ(t, ops((int)id, &undo_up, 1), 0L);
    XT_EXPECT_EQ(t, sem_control_syscall((int)id, 1, SETVAL, 0), 0L);
    undo_up.sem_op = 1;
    XT_EXPECT_EQ(t, ops((int)id, &undo_up, 1), 0L);
    XT_EXPECT_EQ(t, ops((int)id, &undo_up, 1), 0L); // adjustment -2: SETVAL cleared it
    XT_EXPECT_EQ(t, sem_control_syscall((int)id, 0, IPC_RMID, 0), 0L);
    XT_EXPECT_EQ(t, semop1((int)id, 0, 1, SEM_UNDO), (long)-EINVAL);
    sem_exit_undo(current); // the record of the removed set is gone already
    XT_EXPECT(t, current->sem_undo == nullptr);
}

// Sleepers: an array that cannot go through waits whole; a zero-waiter
// goes when the value comes to 0; counts of the waiting operations.

static long sem_sleeper(utask *u) {
    static sembuf arrays[3][2] = {
        { { 0, 1, 0 }, { 1, -2, 0 } }, // +1 on 0, -2 on 1
        { { 1, 0, 0 } },               // wait for 1 to be 0
        { { 0, -1, 0 } },
    };
    int which = (int)u->arg2;
    return ops((int)u->arg, arrays[which], which == 0 ? 2 : 1);
}

static void sem_sleepers(xtest *t) {
    long id = sem_get_syscall(IPC_PRIVATE, 2, 0600);
    XT_ASSERT(t, id >= 0);
    XT_EXPECT_EQ(t, sem_control_syscall((int)id, 1, SETVAL, 1), 0L);
    utask both, zero;
    both.arg = zero.arg = id;
    both.arg2 = 0;
    zero.arg2 = 1;
    XT_ASSERT(t, utask_start(&both, nullptr, sem_sleeper, 0, "sem-both") == 0);
    XT_EXPECT(t, utask_asleep(&both));
    XT_EXPECT_EQ(t, semval((int)id, 0), 0L); // nothing of the array applied
    XT_EXPECT_EQ(t, sem_control_syscall((int)id, 1, GETNCNT, 0), 1L);
    XT_ASSERT(t, utask_start(&zero, nullptr, sem_sleeper, 0, "sem-zero") == 0);
    XT_EXPECT_EQ(t, sem_control_syscall((int)id, 1, GETZCNT, 0), 1L);

    // 1 -> 2 lets the array through, which brings 1 to 0 for the zero-waiter.
    XT_EXPECT_EQ(t, semop1((int)id, 1, 1), 0L);
    utask_settle();
    XT_EXPECT(t, both.done && both.result == 0);
    XT_EXPECT(t, zero.done && zero.result == 0);
    XT_EXPECT_EQ(t, semval((int)id, 0), 1L);
    XT_EXPECT_EQ(t, semval((int)id, 1), 0L);
    XT_EXPECT_EQ(t, sem_control_syscall((int)id, 0, GETPID, 0), (long)both.task->task_id);
    XT_EXPECT_EQ(t, sem_control_syscall((int)id, 1, GETNCNT, 0), 0L);
    utask_reap(&both);
    utask_reap(&zero);

    // SETVAL wakes too.
    utask dec;
    dec.arg = id;
    dec.arg2 = 2;
    XT_EXPECT_EQ(t, sem_control_syscall((int)id, 0, SETVAL, 0), 0L);
    XT_ASSERT(t, utask_start(&dec, nullptr, sem_sleeper, 0, "sem-dec") == 0);
    XT_EXPECT(t, utask_asleep(&dec));
    XT_EXPECT_EQ(t, sem_control_syscall((int)id, 0, SETVAL, 3), 0L);
    utask_settle();
    XT_EXPECT(t, dec.done && dec.result == 0);
    XT_EXPECT_EQ(t, semval((int)id, 0), 2L);
    utask_reap(&dec);
    XT_EXPECT_EQ(t, sem_control_syscall((int)id, 0, IPC_RMID, 0), 0L);
}

// What else ends a wait: a signal, the time-out (-EAGAIN), the removal.
static void sem_wait_endings(xtest *t) {
    static const struct {
        const char *name;
        int how; // 0 signal, 1 time-out, 2 removal
        long want;
    } cases[] = {
        { "signal", 0, -EINTR },
        { "time-out", 1, -EAGAIN },
        { "removal", 2, -EIDRM },
    };
    for (const auto &c : cases) {
        long id = sem_get_syscall(IPC_PRIVATE, 1, 0600);
        XT_ASSERT(t, id >= 0);
        utask u;
        u.arg = id;
        u.arg2 = c.how;
        XT_ASSERT(t, utask_start(&u, nullptr, [](utask *x) -> long {
            static const timespec ms2 = { 0, 2000000 };
            sembuf b = { 0, -1, SEM_UNDO };
            return ops((int)x->arg, &b, 1, x->arg2 == 1 ? &ms2 : nullptr);
        }, 0, "sem-waiter") == 0);
        bool slept = utask_asleep(&u);
        if (c.how == 0)
            utask_signal(&u, SIGUSR1);
        else if (c.how == 2)
            sem_control_syscall((int)id, 0, IPC_RMID, 0);
        utask_settle_until_done(&u);
        if (!slept || !u.done || u.result != c.want)
            xtest_fail(t, __FILE__, __LINE__, "%s: slept %d, result %ld", c.name, slept,
                       u.result);
        XT_EXPECT_EQ(t, sem_control_syscall((int)id, 0, GETNCNT, 0),
                     c.how == 2 ? (long)-EINVAL : 0L);
        utask_reap(&u); // its undo list goes with it
        if (c.how != 2)
            XT_EXPECT_EQ(t, sem_control_syscall((int)id, 0, IPC_RMID, 0), 0L);
    }
}

// SEM_UNDO: what a process did is taken back when its last task ends,
// clamped to 0..32767; SETVAL and SETALL clear the adjustments; a shared
// undo list is applied by the last of its tasks only.

static long undo_body(utask *u) {
    sembuf b = { 0, (s16)u->arg2, SEM_UNDO };
    long r = ops((int)u->arg, &b, 1);
    if (r)
        return r;
    // The test's go-ahead: a plain semaphore 1 that it raises.
    sembuf go = { 1, -1, 0 };
    return ops((int)u->arg, &go, 1);
}

static void sem_undo_at_exit(xtest *t) {
    static const struct {
        const char *name;
        int start, op;
        int between; // while it runs: 1 SETVAL 5, 2 -2, 3 SETALL 7, 4 +2
        int after;
    } cases[] = {
        { "+1 taken back", 0, 1, 0, 0 },
        { "-2 taken back", 5, -2, 0, 5 },
        { "cleared by SETVAL", 0, 1, 1, 5 },
        { "cleared by SETALL", 0, 1, 3, 7 },
        { "clamped at 0", 0, 3, 2, 0 },
        { "clamped at 32767", 32767, -2, 4, 32767 },
    };
    for (const auto &c : cases) {
        long id = sem_get_syscall(IPC_PRIVATE, 2, 0600);
        XT_ASSERT(t, id >= 0);
        XT_EXPECT_EQ(t, sem_control_syscall((int)id, 0, SETVAL, c.start), 0L);
        utask u;
        u.arg = id;
        u.arg2 = c.op;
        XT_ASSERT(t, utask_start(&u, nullptr, undo_body, 0, "sem-undo") == 0);
        XT_EXPECT(t, utask_asleep(&u));
        if (c.between == 1)
            sem_control_syscall((int)id, 0, SETVAL, 5);
        else if (c.between == 2)
            semop1((int)id, 0, -2);
        else if (c.between == 4)
            semop1((int)id, 0, 2);
        else if (c.between == 3) {
            u16 vals[2] = { 7, 0 };
            sem_control_syscall((int)id, 0, SETALL, (unsigned long)vals);
        }
        semop1((int)id, 1, 1);
        utask_wait_exit(&u);
        long after = semval((int)id, 0);
        if (!u.done || u.result || after != c.after)
            xtest_fail(t, __FILE__, __LINE__, "%s: result %ld, value %ld, want %d", c.name,
                       u.result, after, c.after);
        if (c.between == 0)
            XT_EXPECT_EQ(t, sem_control_syscall((int)id, 0, GETPID, 0), (long)u.task->task_id);
        utask_reap(&u);
        XT_EXPECT_EQ(t, sem_control_syscall((int)id, 0, IPC_RMID, 0), 0L);
    }

    // A list shared at creation: the first task's end leaves it alone.
    long id = sem_get_syscall(IPC_PRIVATE, 2, 0600);
    XT_ASSERT(t, id >= 0);
    utask a, b;
    b.arg = id;
    XT_ASSERT(t, utask_start(&b, nullptr, [](utask *x) -> long {
        sembuf go = { 1, -1, 0 };
        return ops((int)x->arg, &go, 1);
    }, 0, "sem-sharer") == 0);
    a.arg = id;
    a.arg2 = (long)b.task;
    XT_ASSERT(t, utask_start(&a, nullptr, [](utask *x) -> long {
        sembuf up = { 0, 1, SEM_UNDO };
        long r = ops((int)x->arg, &up, 1);
        return r ? r : sem_undo_share(SPAWN_SYSVSEM, (task_struct *)x->arg2);
    }, 0, "sem-first") == 0);
    utask_wait_exit(&a);
    XT_EXPECT(t, a.done && a.result == 0);
    XT_EXPECT_EQ(t, semval((int)id, 0), 1L);
    semop1((int)id, 1, 1);
    utask_wait_exit(&b);
    XT_EXPECT_EQ(t, semval((int)id, 0), 0L);
    utask_reap(&a);
    utask_reap(&b);
    XT_EXPECT_EQ(t, sem_control_syscall((int)id, 0, IPC_RMID, 0), 0L);
}

// The value and control commands: SETVAL and SETALL ranges, GETALL and
// SETALL beyond the stack buffer, both layouts of IPC_STAT, the limits
// and usage, and the refusals of IPC_SET.
static void sem_control_commands(xtest *t) {
    long id = sem_get_syscall(0x99, 4, IPC_CREAT | 0640);
    XT_ASSERT(t, id >= 0);
    XT_EXPECT_EQ(t, sem_get_syscall(0x99, 5, 0), (long)-EINVAL); // more than it has
    XT_EXPECT_EQ(t, sem_get_syscall(0x99, 3, 0), id);
    XT_EXPECT_EQ(t, sem_control_syscall((int)id, 0, SETVAL, 40000), (long)-ERANGE);
    XT_EXPECT_EQ(t, sem_control_syscall((int)id, 0, SETVAL, (unsigned long)-1), (long)-ERANGE);
    XT_EXPECT_EQ(t, sem_control_syscall((int)id, 4, SETVAL, 1), (long)-EINVAL);
    XT_EXPECT_EQ(t, sem_control_syscall((int)id, -1, GETVAL, 0), (long)-EINVAL);
    u16 vals[4] = { 1, 2, 3, 32768 };
    XT_EXPECT_EQ(t, sem_control_syscall((int)id, 0, SETALL, (unsigned long)vals), (long)-ERANGE);
    vals[3] = 4;
    XT_EXPECT_EQ(t, sem_control_syscall((int)id, 0, SETALL, (unsigned long)vals), 0L);
    u16 got[4] = {};
    XT_EXPECT_EQ(t, sem_control_syscall((int)id, 0, GETALL, (unsigned long)got), 0L);
    XT_EXPECT(t, !memcmp(got, vals, sizeof(vals)));

    semid64_ds ds;
    XT_ASSERT(t, sem_control_syscall((int)id, 0, IPC_STAT | IPC_64, (unsigned long)&ds) == 0);
    XT_EXPECT(t, ds.sem_perm.key == 0x99 && ds.sem_perm.mode == 0640 && ds.sem_nsems == 4);
    semid_old_ds old;
    XT_ASSERT(t, sem_control_syscall((int)id, 0, IPC_STAT, (unsigned long)&old) == 0);
    XT_EXPECT(t, old.sem_perm.key == 0x99 && old.sem_nsems == 4 && old.sem_ctime == ds.sem_ctime);
    XT_EXPECT_EQ(t, sem_control_syscall((int)(id % IPCMNI), 0, SEM_STAT_BY_SLOT | IPC_64,
                                        (unsigned long)&ds),
                 id);
    seminfo info;
    long highest = sem_control_syscall(0, 0, IPC_LIMITS, (unsigned long)&info);
    XT_EXPECT_EQ(t, highest, (long)(id % IPCMNI));
    XT_EXPECT(t, info.semmap == 32000 && info.semmni == 128 && info.semmns == 32000 &&
                     info.semmnu == 32000 && info.semmsl == 250 && info.semopm == 32 &&
                     info.semume == 32 && info.semusz == 20 && info.semvmx == 32767 &&
                     info.semaem == 32767);
    XT_EXPECT_EQ(t, sem_control_syscall(0, 0, SEM_USAGE, (unsigned long)&info), highest);
    XT_EXPECT(t, info.semusz == 1 && info.semaem == 4);
    static const int bad_cmds[] = { 20, 4, 10, -1 };
    for (int cmd : bad_cmds)
        XT_EXPECT_EQ(t, sem_control_syscall((int)id, 0, cmd, 0), (long)-EINVAL);
    XT_EXPECT_EQ(t, sem_control_syscall(-1, 0, GETVAL, 0), (long)-EINVAL);

    utask u;
    u.arg = id;
    XT_ASSERT(t, utask_start(&u, nullptr, [](utask *x) -> long {
        if (become(ident_user(1000)))
            return -ENOMEM;
        semid64_ds d = {};
        long set = sem_control_syscall((int)x->arg, 0, IPC_SET | IPC_64, (unsigned long)&d);
        long rm = sem_control_syscall((int)x->arg, 0, IPC_RMID, 0);
        long rd = sem_control_syscall((int)x->arg, 0, GETVAL, 0);
        return set == -EPERM && rm == -EPERM && rd == -EACCES;
    }, 0, "sem-other") == 0);
    utask_reap(&u);
    XT_EXPECT_EQ(t, u.result, 1L);
    ds.sem_perm.mode = 0604;
    XT_EXPECT_EQ(t, sem_control_syscall((int)id, 0, IPC_SET | IPC_64, (unsigned long)&ds), 0L);
    XT_ASSERT(t, sem_control_syscall((int)id, 0, IPC_STAT | IPC_64, (unsigned long)&ds) == 0);
    XT_EXPECT_EQ(t, ds.sem_perm.mode, 0604u);
    XT_EXPECT_EQ(t, sem_control_syscall((int)id, 0, IPC_RMID, 0), 0L);

    // More semaphores than the stack buffers hold, in a set too big for a
    // page (its memory comes from the area allocator and is given back by
    // a work item after the grace period).
    long sems[4];
    ipc_setting("sem", 0, sems, 4);
    long more[4] = { 600, sems[1], sems[2], sems[3] };
    ipc_setting("sem", 1, more, 4);
    id = sem_get_syscall(IPC_PRIVATE, 600, 0600);
    XT_ASSERT(t, id >= 0);
    static u16 big[600], back[600];
    for (int i = 0; i < 600; i++)
        big[i] = (u16)(i * 50);
    XT_EXPECT_EQ(t, sem_control_syscall((int)id, 0, SETALL, (unsigned long)big), 0L);
    XT_EXPECT_EQ(t, sem_control_syscall((int)id, 0, GETALL, (unsigned long)back), 0L);
    XT_EXPECT(t, !memcmp(big, back, sizeof(big)));
    XT_EXPECT_EQ(t, semval((int)id, 599), 29950L);
    XT_EXPECT_EQ(t, sem_control_syscall((int)id, 0, IPC_RMID, 0), 0L);
    ipc_setting("sem", 1, sems, 4);
    XT_ASSERT(t, utask_start(&u, nullptr, [](utask *) -> long {
        rcu_barrier(); // the grace period, then the work item that frees it
        flush_scheduled_work();
        return 0;
    }, 0, "sem-free") == 0);
    utask_reap(&u);
}

XTEST_SUITE_BOOT(ipc_sem, XTEST_CASE(sem_op_refusals), XTEST_CASE(sem_sleepers),
            XTEST_CASE(sem_wait_endings), XTEST_CASE(sem_undo_at_exit),
            XTEST_CASE(sem_control_commands));
