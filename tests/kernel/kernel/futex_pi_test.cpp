// Priority-inheriting and robust futexes between the threads of test
// processes: the word rules of lock, trylock and unlock, a chain of three
// tasks that boosts the owner, the requeue from a condition word onto a PI
// futex, the robust list and PI states of a thread that dies, and who may
// read another thread's robust list.
#include "futex_fixture.h"
#include "task_fixture.h"

#include <kernel/futex_internal.h>
#include <xumel/errno.h>
#include <xumel/string.h>
#include <xumel/uaccess.h>

static const int PRIV = FUTEX_PRIVATE_FLAG;

static u32 *word(int i) { return (u32 *)FUTEX_WORDS_BASE + i; }
static u32 tid_of(const utask *u) { return (u32)u->task->task_id; }

static long futex_op(int op, int i, u32 val = 0) {
    return sys_futex(word(i), op | PRIV, val, nullptr, nullptr, 0);
}

// Word 63 is the test's go-ahead: threads sleep on it until it is woken.
static void wait_for_go(void) {
    while (sys_futex(word(63), FUTEX_WAIT | PRIV, 0, nullptr, nullptr, 0) != 0)
        ;
}
static void go(futex_space *s) { futex_call(s, word(63), FUTEX_WAKE | PRIV, 100); }

static long park(utask *) {
    wait_for_go();
    return 0;
}

static bool pi_clean(task_struct *p) {
    return list_empty(&p->futex_pi_list) && plist_head_empty(&p->pi_waiter_list) &&
           !p->pi_waiting_on && p->prio == p->prio_normal;
}

// The word rules, run by one thread; another live thread is the owner the
// words name.

enum who : u8 { NOBODY, SELF, OTHER, GHOST };
static const u32 ghost_tid = 0x3ffffff0;

static const struct {
    const char *name;
    int op, w;
    who before;
    u32 before_bits;
    long want;
    who after;
    u32 after_bits;
} pi_steps[] = {
    { "lock a free word", FUTEX_LOCK_PI, 0, NOBODY, 0, 0, SELF, 0 },
    { "lock it again", FUTEX_LOCK_PI, 0, SELF, 0, -EDEADLK, SELF, 0 },
    { "unlock it", FUTEX_UNLOCK_PI, 0, SELF, 0, 0, NOBODY, 0 },
    { "unlock a free word", FUTEX_UNLOCK_PI, 0, NOBODY, 0, -EPERM, NOBODY, 0 },
    { "unlock another's", FUTEX_UNLOCK_PI, 1, OTHER, 0, -EPERM, OTHER, 0 },
    { "trylock another's", FUTEX_TRYLOCK_PI, 1, OTHER, 0, -EWOULDBLOCK, OTHER, FUTEX_WAITERS },
    { "lock, no id, owner died", FUTEX_LOCK_PI, 2, NOBODY, FUTEX_OWNER_DIED, 0, SELF,
      FUTEX_OWNER_DIED },
    { "lock, no id, owner died, waiters", FUTEX_LOCK_PI, 3, NOBODY,
      FUTEX_OWNER_DIED | FUTEX_WAITERS, 0, SELF, FUTEX_OWNER_DIED | FUTEX_WAITERS },
    { "lock, id of no task", FUTEX_LOCK_PI, 4, GHOST, 0, -ESRCH, GHOST, FUTEX_WAITERS },
    { "lock, robust owner gone", FUTEX_LOCK_PI, 5, GHOST, FUTEX_OWNER_DIED, 0, SELF,
      FUTEX_OWNER_DIED | FUTEX_WAITERS },
    { "unlock a word taken from the dead", FUTEX_UNLOCK_PI, 5, SELF,
      FUTEX_OWNER_DIED | FUTEX_WAITERS, 0, SELF, FUTEX_OWNER_DIED | FUTEX_WAITERS },
};
static long pi_rets[ARRAY_SIZE(pi_steps)];
static u32 pi_words[ARRAY_SIZE(pi_steps)];
static utask other;

static u32 tid_for(who w) {
    switch (w) {
    case SELF:
        return (u32)current->task_id;
    case OTHER:
        return tid_of(&other);
    case GHOST:
        return ghost_tid;
    default:
        return 0;
    }
}

static long pi_rules_body(utask *u) {
    for (unsigned i = 0; i < ARRAY_SIZE(pi_steps); i++) {
        const auto &st = pi_steps[i];
        (void)put_user(tid_for(st.before) | st.before_bits, word(st.w));
        pi_rets[i] = futex_op(st.op, st.w);
        (void)get_user(pi_words[i], word(st.w));
        pi_words[i] ^= tid_for(st.after) | st.after_bits; // 0 when as expected
    }
    return pi_clean(current);
}

static void futex_pi_word_rules(xtest *t) {
    futex_space s;
    XT_ASSERT(t, futex_space_create(&s, 1));
    XT_ASSERT(t, utask_start(&other, &s, park, 0, "pi-other") == 0);
    utask u;
    XT_ASSERT(t, utask_start(&u, &s, pi_rules_body, 0, "pi-rules") == 0);
    utask_settle_until_done(&u);
    XT_EXPECT_EQ(t, u.result, 1L);
    for (unsigned i = 0; i < ARRAY_SIZE(pi_steps); i++)
        if (pi_rets[i] != pi_steps[i].want || pi_words[i])
            xtest_fail(t, __FILE__, __LINE__, "%s: got %ld, want %ld; word off by %#x",
                       pi_steps[i].name, pi_rets[i], pi_steps[i].want, pi_words[i]);
    // The PI state the trylock made for the other thread went with its waiter.
    XT_EXPECT(t, pi_clean(other.task));
    go(&s);
    utask_reap(&other);
    utask_reap(&u);

    // Without a working user compare-and-exchange none of it is offered.
    XT_ASSERT(t, utask_start(&u, &s, [](utask *) -> long {
        int saved = futex_user_cmpxchg_ok;
        futex_user_cmpxchg_ok = 0;
        robust_list_head *h;
        size_t len;
        long r = (futex_op(FUTEX_LOCK_PI, 0) == -ENOSYS) +
                 (futex_op(FUTEX_UNLOCK_PI, 0) == -ENOSYS) +
                 (futex_op(FUTEX_CMP_REQUEUE_PI, 0, 1) == -ENOSYS) +
                 (sys_set_robust_list((robust_list_head *)word(32), 12) == -ENOSYS) +
                 (sys_get_robust_list(0, &h, &len) == -ENOSYS);
        futex_user_cmpxchg_ok = saved;
        return r;
    }, 0, "pi-nosys") == 0);
    utask_reap(&u);
    XT_EXPECT_EQ(t, u.result, 5L);
    futex_space_destroy(&s);
}

// A chain of three: T3 holds F1 (word 1); T2 (50) holds F2 (word 2) and
// waits for F1; T1 (10) waits for F2. T3 runs at 10 until it unlocks.

static long pi_prio_seen[3];

static long chain_t3(utask *u) {
    long r = futex_op(FUTEX_LOCK_PI, 1);
    wait_for_go();
    pi_prio_seen[2] = current->prio;
    return r ? r : futex_op(FUTEX_UNLOCK_PI, 1);
}

static long chain_t2(utask *u) {
    long r = futex_op(FUTEX_LOCK_PI, 2);
    if (!r)
        r = futex_op(FUTEX_LOCK_PI, 1);
    pi_prio_seen[1] = current->prio;
    if (!r)
        r = futex_op(FUTEX_UNLOCK_PI, 1);
    if (!r)
        r = futex_op(FUTEX_UNLOCK_PI, 2);
    return r;
}

static long chain_t1(utask *u) {
    long r = futex_op(FUTEX_LOCK_PI, 2);
    pi_prio_seen[0] = current->prio;
    return r ? r : futex_op(FUTEX_UNLOCK_PI, 2);
}

static void futex_pi_chain_boosts_owner(xtest *t) {
    futex_space s;
    XT_ASSERT(t, futex_space_create(&s, 1));
    utask u[3];
    XT_ASSERT(t, utask_start(&u[2], &s, chain_t3, 0, "pi-t3") == 0);
    XT_ASSERT(t, utask_start(&u[1], &s, chain_t2, 50, "pi-t2") == 0);
    XT_EXPECT_EQ(t, u[2].task->prio, 50);
    XT_ASSERT(t, utask_start(&u[0], &s, chain_t1, 10, "pi-t1") == 0);
    XT_EXPECT_EQ(t, u[2].task->prio, 10);
    XT_EXPECT_EQ(t, u[1].task->prio, 10);
    XT_EXPECT_EQ(t, futex_word(&s, word(1)), tid_of(&u[2]) | FUTEX_WAITERS);
    XT_EXPECT_EQ(t, futex_word(&s, word(2)), tid_of(&u[1]) | FUTEX_WAITERS);
    go(&s);
    for (auto &x : u)
        utask_settle_until_done(&x);
    for (int i = 0; i < 3; i++) {
        XT_EXPECT(t, u[i].done && u[i].result == 0);
        XT_EXPECT(t, pi_clean(u[i].task));
    }
    // Each held its lock at the priority of the most urgent task behind it.
    XT_EXPECT_EQ(t, pi_prio_seen[2], 10L);
    XT_EXPECT_EQ(t, pi_prio_seen[1], 10L);
    XT_EXPECT_EQ(t, pi_prio_seen[0], 10L);
    XT_EXPECT_EQ(t, futex_word(&s, word(1)), 0u);
    XT_EXPECT_EQ(t, futex_word(&s, word(2)), 0u);
    for (auto &x : u)
        utask_reap(&x);
    futex_space_destroy(&s);
}

// A waiter of a PI futex is handed the lock by an unlock only: the plain
// wake, requeue and wake-op refuse to touch it.
static long pi_hold_until_go(utask *) {
    long r = futex_op(FUTEX_LOCK_PI, 6);
    wait_for_go();
    return r ? r : futex_op(FUTEX_UNLOCK_PI, 6);
}

static long pi_lock_unlock(utask *) {
    long r = futex_op(FUTEX_LOCK_PI, 6);
    return r ? r : futex_op(FUTEX_UNLOCK_PI, 6);
}

static void futex_pi_waiter_refuses_plain_ops(xtest *t) {
    futex_space s;
    XT_ASSERT(t, futex_space_create(&s, 1));
    utask o, l;
    XT_ASSERT(t, utask_start(&o, &s, pi_hold_until_go, 0, "pi-holder") == 0);
    XT_ASSERT(t, utask_start(&l, &s, pi_lock_unlock, 0, "pi-locker") == 0);
    XT_EXPECT(t, utask_asleep(&l));
    static const struct {
        const char *name;
        int op;
        u32 val, val3;
    } ops[] = {
        { "wake", FUTEX_WAKE, 1, 0 },
        { "requeue", FUTEX_REQUEUE, 1, 0 },
        { "compare-requeue", FUTEX_CMP_REQUEUE, 0, 0 },
        { "wake-op", FUTEX_WAKE_OP, 1, FUTEX_OP(FUTEX_OP_ADD, 0, FUTEX_OP_CMP_EQ, 0) },
    };
    for (const auto &op : ops) {
        u32 val3 = op.op == FUTEX_CMP_REQUEUE ? futex_word(&s, word(6)) : op.val3;
        long got = futex_call(&s, word(6), op.op | PRIV, op.val, (void *)1, word(7), val3);
        utask_settle();
        if (got != -EINVAL || !utask_asleep(&l))
            xtest_fail(t, __FILE__, __LINE__, "%s: got %ld, waiter asleep %d", op.name, got,
                       utask_asleep(&l));
    }
    go(&s);
    utask_settle_until_done(&l);
    XT_EXPECT(t, o.done && o.result == 0);
    XT_EXPECT(t, l.done && l.result == 0);
    XT_EXPECT_EQ(t, futex_word(&s, word(6)), 0u);
    utask_reap(&o);
    utask_reap(&l);
    futex_space_destroy(&s);
}

// Requeue-PI: two threads wait on the condition word 0 for the PI futex
// word 1. The first is handed word 1 at once, the second queues on its rt
// mutex and is handed it by the first's unlock.

static u32 rq_word_seen[2];

static long requeue_pi_waiter(utask *u) {
    long r = sys_futex(word(0), FUTEX_WAIT_REQUEUE_PI | PRIV, 0, nullptr, word(1), 0);
    if (r)
        return r;
    (void)get_user(rq_word_seen[u->arg], word(1));
    return futex_op(FUTEX_UNLOCK_PI, 1);
}

static void futex_requeue_pi(xtest *t) {
    futex_space s;
    XT_ASSERT(t, futex_space_create(&s, 1));
    utask u[2];
    for (int i = 0; i < 2; i++) {
        u[i].arg = i;
        XT_ASSERT(t, utask_start(&u[i], &s, requeue_pi_waiter, 0, "rqpi-waiter") == 0);
    }
    // The pair goes together only.
    XT_EXPECT_EQ(t, futex_call(&s, word(0), FUTEX_WAKE | PRIV, 1), (long)-EINVAL);
    XT_EXPECT_EQ(t, futex_call(&s, word(0), FUTEX_REQUEUE | PRIV, 0, (void *)1, word(2)),
                 (long)-EINVAL);
    XT_EXPECT_EQ(t, futex_call(&s, word(0), FUTEX_CMP_REQUEUE_PI | PRIV, 1, (void *)1, word(2), 0),
                 (long)-EINVAL); // not the target they expect
    XT_EXPECT_EQ(t, futex_call(&s, word(0), FUTEX_CMP_REQUEUE_PI | PRIV, 1, (void *)1, word(1), 0),
                 2L);
    for (auto &x : u)
        utask_settle_until_done(&x);
    XT_EXPECT(t, u[0].done && u[0].result == 0);
    XT_EXPECT(t, u[1].done && u[1].result == 0);
    XT_EXPECT_EQ(t, rq_word_seen[0], tid_of(&u[0]) | FUTEX_WAITERS);
    XT_EXPECT_EQ(t, rq_word_seen[1], tid_of(&u[1]) | FUTEX_WAITERS);
    XT_EXPECT_EQ(t, futex_word(&s, word(1)), 0u);
    for (auto &x : u) {
        XT_EXPECT(t, pi_clean(x.task));
        utask_reap(&x);
    }

    // A requeue-PI waiter that a signal ends before any requeue.
    u[0].arg = 0;
    XT_ASSERT(t, utask_start(&u[0], &s, requeue_pi_waiter, 0, "rqpi-signalled") == 0);
    utask_signal(&u[0], SIGUSR1);
    utask_settle_until_done(&u[0]);
    XT_EXPECT_EQ(t, u[0].result, (long)-ERESTART_ALWAYS);
    utask_reap(&u[0]);
    futex_space_destroy(&s);
}

// Death of an owner. The robust list's plain futex gets the owner-died
// bit and one waiter woken; its PI futex keeps the waiters bit, and the PI
// exit hands the rt mutex on, so the waiter ends up owning a word that
// says the owner died. A cyclic list is walked to its limit, then the
// pending entry is handled.

struct robust_layout {
    robust_list_head head;   // at word 256
    robust_list entries[3];  // at word 272: plain, PI, pending
};
static const int plain_w = 10, pi_w = 11, pending_w = 12;
static robust_layout *user_layout() { return (robust_layout *)word(256); }

static long robust_owner(utask *u) {
    robust_layout *l = user_layout();
    bool cyclic = u->arg;
    u32 me = (u32)current->task_id;
    robust_layout k = {};
    long off = (long)((char *)word(plain_w) - (char *)&l->entries[0]);
    k.head.futex_offset = off;
    if (cyclic) {
        // Two entries pointing at each other, never back to the head.
        k.head.list.next = &l->entries[0];
        k.entries[0].next = &l->entries[1];
        k.entries[1].next = &l->entries[0];
    } else {
        k.head.list.next = &l->entries[0];
        k.entries[0].next = (robust_list *)((unsigned long)&l->entries[1] | 1); // PI
        k.entries[1].next = &l->head.list;
    }
    k.head.list_op_pending = &l->entries[2];
    if (copy_to_user(l, &k, sizeof(k)))
        return -EFAULT;
    (void)put_user(me, word(plain_w));
    (void)put_user(me, word(pending_w));
    long r = futex_op(FUTEX_LOCK_PI, pi_w);
    if (r)
        return r;
    long set = sys_set_robust_list(&l->head, sizeof(l->head));
    wait_for_go();
    return set;
}

static long plain_waiter(utask *u) {
    u32 v;
    (void)get_user(v, word(plain_w));
    (void)put_user(v | FUTEX_WAITERS, word(plain_w));
    // The owner's death wakes through a shared key.
    return sys_futex(word(plain_w), FUTEX_WAIT, v | FUTEX_WAITERS, nullptr, nullptr, 0);
}

static long pi_waiter(utask *u) { return futex_op(FUTEX_LOCK_PI, pi_w); }

static void futex_robust_owner_dies(xtest *t) {
    futex_space s;
    XT_ASSERT(t, futex_space_create(&s, 1));
    // Entries are 4 bytes apart and so are the words: one offset serves all.
    static_assert(sizeof(robust_list) == 4);
    utask o, pw, lw;
    o.arg = 0;
    XT_ASSERT(t, utask_start(&o, &s, robust_owner, 0, "robust-owner") == 0);
    XT_ASSERT(t, utask_start(&pw, &s, plain_waiter, 0, "robust-plain") == 0);
    XT_ASSERT(t, utask_start(&lw, &s, pi_waiter, 0, "robust-pi") == 0);
    XT_EXPECT(t, utask_asleep(&pw) && utask_asleep(&lw));
    go(&s); // the owner ends
    utask_wait_exit(&o);
    utask_settle_until_done(&pw);
    utask_settle_until_done(&lw);
    XT_EXPECT_EQ(t, o.result, 0L);
    XT_EXPECT(t, pw.done && pw.result == 0);
    XT_EXPECT(t, lw.done && lw.result == 0);
    XT_EXPECT_EQ(t, futex_word(&s, word(plain_w)), FUTEX_WAITERS | FUTEX_OWNER_DIED);
    XT_EXPECT_EQ(t, futex_word(&s, word(pi_w)),
                 tid_of(&lw) | FUTEX_WAITERS | FUTEX_OWNER_DIED);
    XT_EXPECT_EQ(t, futex_word(&s, word(pending_w)), FUTEX_OWNER_DIED);
    utask_reap(&pw);
    utask_reap(&lw);
    utask_reap(&o);

    // The cycle: the walk ends at its limit, then the pending entry.
    futex_word_set(&s, word(plain_w), 0);
    futex_word_set(&s, word(pi_w), 0);
    futex_word_set(&s, word(pending_w), 0);
    o.arg = 1;
    XT_ASSERT(t, utask_start(&o, &s, robust_owner, 0, "robust-cycle") == 0);
    go(&s);
    utask_wait_exit(&o);
    XT_EXPECT(t, o.task->run_state == RS_DEAD);
    XT_EXPECT_EQ(t, futex_word(&s, word(pending_w)), FUTEX_OWNER_DIED);
    XT_EXPECT_EQ(t, futex_word(&s, word(plain_w)), FUTEX_OWNER_DIED);
    utask_reap(&o);
    futex_space_destroy(&s);
}

// get_robust_list: the caller's own head, another's only for the same
// user or with the tracing capability, and a pid nobody has.
static robust_list_head *head_seen;
static size_t len_seen;
static int target_pid;

static long robust_reader(utask *u) {
    long own = sys_get_robust_list(0, &head_seen, &len_seen);
    if (own || len_seen != 12 || head_seen != current->robust_head)
        return -1000 + own;
    if (become(u->arg ? ident_user(1000) : ident_root))
        return -ENOMEM;
    return sys_get_robust_list(target_pid, &head_seen, &len_seen);
}

static void futex_get_robust_list_rules(xtest *t) {
    futex_space s;
    XT_ASSERT(t, futex_space_create(&s, 1));
    utask target, r;
    XT_ASSERT(t, utask_start(&target, &s, [](utask *) -> long {
        long ret = sys_set_robust_list((robust_list_head *)word(128), 12);
        wait_for_go();
        return ret;
    }, 0, "robust-target") == 0);
    static const struct {
        int pid; // 0: the target's
        long as_user;
        long want;
    } cases[] = { { 0, 1, -EPERM }, { 0, 0, 0 }, { 0x3ffffff0, 0, -ESRCH } };
    for (const auto &c : cases) {
        target_pid = c.pid ? c.pid : (int)tid_of(&target);
        head_seen = nullptr;
        r.arg = c.as_user;
        XT_ASSERT(t, utask_start(&r, &s, robust_reader, 0, "robust-reader") == 0);
        utask_reap(&r);
        XT_EXPECT_EQ(t, r.result, c.want);
        if (c.want == 0)
            XT_EXPECT(t, head_seen == (robust_list_head *)word(128));
    }
    go(&s);
    utask_reap(&target);
    XT_EXPECT_EQ(t, target.result, 0L);
    futex_space_destroy(&s);
}

XTEST_SUITE_BOOT(futex_pi, XTEST_CASE(futex_pi_word_rules), XTEST_CASE(futex_pi_chain_boosts_owner),
            XTEST_CASE(futex_pi_waiter_refuses_plain_ops),
            XTEST_CASE(futex_requeue_pi), XTEST_CASE(futex_robust_owner_dies),
            XTEST_CASE(futex_get_robust_list_rules));
