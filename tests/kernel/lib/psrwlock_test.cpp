// Priority-sifting reader-writer lock: readers of every class on a free
// lock and past a writer that has not subscribed yet, refused trylocks
// that leave the words as they were, the context warnings, the masking a
// slow-path writer holds, failed and interrupted writers, and the
// hand-over on a writer's release to a sleeping writer or reader.
#include <xumel/errno.h>
#include <xumel/string.h>
#include "psrwlock_fixture.h"

static psrwlock psrw_test_lock;

static void psrw_fresh(psrwlock *rw, u32 rctx, u32 wctx) {
    memset(rw, 0x5a, sizeof(*rw));
    __psrwlock_init(rw, "psrw_test_lock", nullptr, rctx, wctx);
}

static bool psrw_counters_are(psrwlock *rw, u32 c0, u32 c1, u32 c2, u32 c3) {
    return rw->prio[0] == c0 && rw->prio[1] == c1 && rw->prio[2] == c2 && rw->prio[3] == c3;
}

static void psrw_init_state(xtest *t) {
    psrwlock *rw = &psrw_test_lock;
    psrw_fresh(rw, PSR_PTHREAD_MASK | PSR_BH_MASK, PSR_BH);
    XT_EXPECT_EQ(t, rw->uc, 0u);
    XT_EXPECT_EQ(t, rw->ws, 0u);
    XT_EXPECT(t, psrw_counters_are(rw, 0, 0, 0, 0));
    XT_EXPECT_EQ(t, rw->rctx_bitmap, 5u);
    XT_EXPECT_EQ(t, rw->wctx, 2u);
    XT_EXPECT(t, list_empty(&rw->wait_q_r) && list_empty(&rw->wait_q_w));
}

struct psrw_read_op {
    const char *name;
    int (*fn)(u32, psrwlock *);
    u32 cls;
    psrw_ctx ctx; // the context the form belongs in
    int ok;       // its result when it got the lock
};

static const psrw_read_op psrw_read_ops[] = {
    { "lock", _psread_lock_slow, PSR_PTHREAD, CTX_THREAD, 1 },
    { "lock_interruptible", _psread_lock_interruptible_slow, PSR_PTHREAD, CTX_THREAD, 0 },
    { "lock_inatomic", _psread_lock_slow_inatomic, PSR_NPTHREAD, CTX_THREAD, 1 },
    { "lock_bh", _psread_lock_slow_bh, PSR_BH, CTX_BH, 1 },
    { "lock_irq", _psread_lock_slow_irq, PSR_IRQ, CTX_IRQOFF, 1 },
    { "trylock", _psread_trylock_slow, PSR_PTHREAD, CTX_THREAD, 1 },
    { "trylock_inatomic", _psread_trylock_slow_inatomic, PSR_NPTHREAD, CTX_THREAD, 1 },
    { "trylock_bh", _psread_trylock_slow_bh, PSR_BH, CTX_BH, 1 },
    { "trylock_irq", _psread_trylock_slow_irq, PSR_IRQ, CTX_IRQOFF, 1 },
};

// Every form, from its own context: two readers in on a free lock without
// touching the writer word or the class counters; then past a writer that
// has entered the slow path but not subscribed, through registration,
// which leaves the counter as it was.
static void psrw_readers_body(xtest *t) {
    psrwlock *rw = &psrw_test_lock;
    u32 mark = log_mark();
    for (const psrw_read_op &op : psrw_read_ops) {
        psrw_fresh(rw, 1u << op.cls, PSR_PTHREAD);
        {
            psrw_ctx_guard g(op.ctx);
            XT_EXPECT_EQ(t, op.fn(psrw_word(&rw->uc), rw), op.ok);
            XT_EXPECT_EQ(t, op.fn(psrw_word(&rw->uc), rw), op.ok);
        }
        XT_EXPECT_EQ(t, rw->uc, 2 * UC_READER_OFFSET);
        XT_EXPECT_EQ(t, rw->ws, 0u);
        XT_EXPECT(t, psrw_counters_are(rw, 0, 0, 0, 0));
        psrw_fast_read_unlock(rw);
        psrw_fast_read_unlock(rw);
        XT_EXPECT_EQ(t, rw->uc, 0u);

        rw->uc = UC_SLOW_WRITER;
        {
            psrw_ctx_guard g(op.ctx);
            XT_EXPECT_EQ(t, op.fn(UC_SLOW_WRITER, rw), op.ok);
        }
        XT_EXPECT_EQ(t, rw->uc, UC_SLOW_WRITER + UC_READER_OFFSET);
        XT_EXPECT(t, psrw_counters_are(rw, 0, 0, 0, 0));
        XT_EXPECT(t, list_empty(&rw->wait_q_r) && list_empty(&rw->wait_q_w));
        if (psrw_warnings_since(mark))
            xtest_fail(t, __FILE__, __LINE__, "%s warned in its own context", op.name);
    }
}
static void psrw_readers(xtest *t) { psrw_run_in_thread(t, psrw_readers_body); }

struct psrw_refusal {
    const char *name;
    u32 op;       // index into psrw_read_ops
    u32 uc;       // the word as found
    u32 sub;      // writers subscribed to the op's class
    int want;     // the trylock's result
    u32 uc_after; // the word after it
};

static const psrw_refusal psrw_refusals[] = {
    { "fast writer", 5, UC_WRITER, 0, 0, UC_WRITER },
    { "fast writer inatomic", 6, UC_WRITER, 0, 0, UC_WRITER },
    { "fast writer bh", 7, UC_WRITER, 0, 0, UC_WRITER },
    { "fast writer irq", 8, UC_WRITER, 0, 0, UC_WRITER },
    { "class subscribed", 5, UC_SLOW_WRITER, 1, 0, UC_SLOW_WRITER },
    { "class subscribed irq", 8, UC_SLOW_WRITER, 2, 0, UC_SLOW_WRITER },
    { "preemptible limit", 5, RC_PTHREAD_LMASK, 0, 0, RC_PTHREAD_LMASK },
    { "non-preemptible under its limit", 6, RC_PTHREAD_LMASK, 0, 1,
      RC_PTHREAD_LMASK + UC_READER_OFFSET },
    { "non-preemptible limit", 6, RC_NPTHREAD_LMASK, 0, 0, RC_NPTHREAD_LMASK },
    { "softirq limit", 7, RC_BH_LMASK, 0, 0, RC_BH_LMASK },
    { "irq under its limit", 8, RC_BH_LMASK, 0, 1, RC_BH_LMASK + UC_READER_OFFSET },
};

// A refused trylock leaves every word as it found it.
static void psrw_read_refused_body(xtest *t) {
    psrwlock *rw = &psrw_test_lock;
    u32 mark = log_mark();
    for (const psrw_refusal &c : psrw_refusals) {
        const psrw_read_op &op = psrw_read_ops[c.op];
        psrw_fresh(rw, 1u << op.cls, PSR_PTHREAD);
        rw->uc = c.uc;
        rw->prio[op.cls] = c.sub;
        int got;
        {
            psrw_ctx_guard g(op.ctx);
            got = op.fn(c.uc, rw);
        }
        u32 want_prio[PSRW_NR_PRIO] = {};
        want_prio[op.cls] = c.sub;
        if (got != c.want || rw->uc != c.uc_after || rw->ws != 0 ||
            memcmp(rw->prio, want_prio, sizeof(want_prio)) != 0)
            xtest_fail(t, __FILE__, __LINE__, "%s: got %d uc %#x ws %#x counter %#x", c.name,
                       got, rw->uc, rw->ws, rw->prio[op.cls]);
    }
    XT_EXPECT_EQ(t, psrw_warnings_since(mark), 0);
}
static void psrw_read_refused(xtest *t) { psrw_run_in_thread(t, psrw_read_refused_body); }

struct psrw_misuse {
    const char *name;
    psrw_ctx ctx;
    u32 rctx;
    u32 wctx;
    int (*read)(u32, psrwlock *); // null: a writer of class wctx
};

static const psrw_misuse psrw_misuses[] = {
    { "irq read undeclared", CTX_IRQOFF, PSR_PTHREAD_MASK, PSR_PTHREAD, _psread_lock_slow_irq },
    { "softirq read undeclared", CTX_BH, PSR_PTHREAD_MASK, PSR_PTHREAD, _psread_lock_slow_bh },
    { "softirq read in a thread", CTX_THREAD, PSR_PTHREAD_MASK, PSR_PTHREAD,
      _psread_lock_slow_bh },
    { "irq writer in a thread", CTX_THREAD, PSR_PTHREAD_MASK, PSR_IRQ, nullptr },
    { "softirq writer in a thread", CTX_THREAD, PSR_PTHREAD_MASK, PSR_BH, nullptr },
};

// Each misuse warns the first time only and still gets the lock.
static void psrw_context_warnings_body(xtest *t) {
    psrwlock *rw = &psrw_test_lock;
    for (const psrw_misuse &m : psrw_misuses) {
        for (int round = 0; round < 2; round++) {
            psrw_fresh(rw, m.rctx, m.wctx);
            u32 mark = log_mark();
            int got;
            if (m.read) {
                rw->uc = UC_SLOW_WRITER; // off the fast path
                {
                    psrw_ctx_guard g(m.ctx);
                    got = m.read(UC_SLOW_WRITER, rw);
                }
                XT_EXPECT_EQ(t, rw->uc, UC_SLOW_WRITER + UC_READER_OFFSET);
            } else {
                psrw_ctx_guard g(m.ctx);
                psrw_fast_write_mask(rw);
                got = _pswrite_lock_slow(0, rw);
                XT_EXPECT_EQ(t, rw->ws, WS_LOCK_MUTEX + WS_OFFSET);
                _pswrite_unlock_slow(psrw_word(&rw->uc), rw);
                XT_EXPECT_EQ(t, rw->uc, 0u);
                XT_EXPECT_EQ(t, rw->ws, 0u);
            }
            int warned = psrw_warnings_since(mark);
            if (got != 1 || warned != (round == 0 ? 1 : 0))
                xtest_fail(t, __FILE__, __LINE__, "%s round %d: got %d, %d warnings", m.name,
                           round, got, warned);
        }
    }
}
static void psrw_context_warnings(xtest *t) { psrw_run_in_thread(t, psrw_context_warnings_body); }

struct psrw_mask_row {
    const char *name;
    psrw_ctx ctx;
    u32 rctx;
    u32 wctx;
    int bh_held;  // softirq-disable units the held lock adds to the context's
    bool irq_held; // interrupts off while held
};

static const psrw_mask_row psrw_mask_rows[] = {
    { "thread, softirq readers", CTX_THREAD, PSR_PTHREAD_MASK | PSR_BH_MASK, PSR_PTHREAD, 1,
      false },
    { "thread, irq readers", CTX_THREAD, PSR_PTHREAD_MASK | PSR_IRQ_MASK, PSR_PTHREAD, 0, true },
    { "thread, every class", CTX_THREAD, 0xf, PSR_PTHREAD, 1, true },
    { "non-preemptible readers only", CTX_THREAD, PSR_NPTHREAD_MASK, PSR_PTHREAD, 0, false },
    { "irq writer, every class", CTX_IRQOFF, 0xf, PSR_IRQ, 1, true },
    { "softirq writer", CTX_BH, PSR_PTHREAD_MASK | PSR_BH_MASK, PSR_BH, 0, false },
};

static int psrw_bh_units(void) { return (int)(softirq_count() / SOFTIRQ_OFFSET); }

// A slow-path writer holds the lock with one subscription to each allowed
// class and the masking those classes need; a second writer's trylock
// fails without disturbing it; the release gives everything back.
static void psrw_writer_masking_body(xtest *t) {
    psrwlock *rw = &psrw_test_lock;
    u32 mark = log_mark();
    for (const psrw_mask_row &m : psrw_mask_rows) {
        psrw_fresh(rw, m.rctx, m.wctx);
        psrw_ctx_guard g(m.ctx);
        int bh0 = psrw_bh_units();
        bool irq0 = irqs_disabled();
        u32 held_prio[PSRW_NR_PRIO];
        for (u32 k = 0; k < PSRW_NR_PRIO; k++)
            held_prio[k] = (m.rctx >> k) & 1;

        psrw_fast_write_mask(rw);
        int got = _pswrite_lock_slow(0, rw);
        bool held_ok = got == 1 && rw->uc == UC_SLOW_WRITER &&
                       rw->ws == WS_LOCK_MUTEX + WS_OFFSET &&
                       memcmp(rw->prio, held_prio, sizeof(held_prio)) == 0 &&
                       psrw_bh_units() == bh0 + m.bh_held && irqs_disabled() == (irq0 || m.irq_held);

        // Interrupt masking does not nest: only a writer that keeps them
        // on can be followed by another on this processor.
        bool still_ok = true;
        if (irq0 || !m.irq_held) {
            psrw_fast_write_mask(rw);
            int second = _pswrite_trylock_slow(psrw_word(&rw->uc), rw);
            still_ok = second == 0 && rw->uc == UC_SLOW_WRITER &&
                       rw->ws == WS_LOCK_MUTEX + WS_OFFSET &&
                       memcmp(rw->prio, held_prio, sizeof(held_prio)) == 0 &&
                       psrw_bh_units() == bh0 + m.bh_held && irqs_disabled() == irq0;
        }

        _pswrite_unlock_slow(psrw_word(&rw->uc), rw);
        bool released_ok = rw->uc == 0 && rw->ws == 0 && psrw_counters_are(rw, 0, 0, 0, 0) &&
                           psrw_bh_units() == bh0 && irqs_disabled() == irq0;
        if (!held_ok || !still_ok || !released_ok)
            xtest_fail(t, __FILE__, __LINE__, "%s: held %d, trylock %d, released %d", m.name,
                       held_ok, still_ok, released_ok);
    }
    XT_EXPECT_EQ(t, psrw_warnings_since(mark), 0);
}
static void psrw_writer_masking(xtest *t) { psrw_run_in_thread(t, psrw_writer_masking_body); }

struct psrw_busy_row {
    const char *name;
    u32 rctx;
    u32 uc;
    u32 cls; // a reader registered in this class, or PSRW_NR_PRIO for none
};

static const psrw_busy_row psrw_busy_rows[] = {
    { "fast reader", PSR_PTHREAD_MASK, UC_READER_OFFSET, PSRW_NR_PRIO },
    { "fast writer", PSR_PTHREAD_MASK, UC_WRITER, PSRW_NR_PRIO },
    { "registered softirq reader", PSR_PTHREAD_MASK | PSR_BH_MASK, 0, PSR_BH },
    { "registered irq reader", 0xf, 0, PSR_IRQ },
    { "fast reader, every class", 0xf, 2 * UC_READER_OFFSET, PSRW_NR_PRIO },
};

// A writer's trylock against a busy lock takes back every step: the
// subscriptions, the writer count, the slow-writer bit and the masking.
static void psrw_writer_trylock_busy_body(xtest *t) {
    psrwlock *rw = &psrw_test_lock;
    u32 mark = log_mark();
    for (const psrw_busy_row &b : psrw_busy_rows) {
        psrw_fresh(rw, b.rctx, PSR_PTHREAD);
        rw->uc = b.uc;
        u32 want_prio[PSRW_NR_PRIO] = {};
        if (b.cls < PSRW_NR_PRIO)
            want_prio[b.cls] = rw->prio[b.cls] = CTX_ROFFSET;
        psrw_fast_write_mask(rw);
        int got = _pswrite_trylock_slow(b.uc, rw);
        if (got != 0 || rw->uc != b.uc || rw->ws != 0 ||
            memcmp(rw->prio, want_prio, sizeof(want_prio)) != 0 || psrw_bh_units() != 0 ||
            irqs_disabled())
            xtest_fail(t, __FILE__, __LINE__, "%s: got %d uc %#x ws %#x", b.name, got, rw->uc,
                       rw->ws);
    }
    XT_EXPECT_EQ(t, psrw_warnings_since(mark), 0);
}
static void psrw_writer_trylock_busy(xtest *t) { psrw_run_in_thread(t, psrw_writer_trylock_busy_body); }

// Waiting tasks of the sleeping cases.
struct psrw_sleeper {
    psrwlock *rw;
    task_struct *target; // the task to signal
    bool saw_asleep;
    int result;
    u32 uc_held; // the word just after it got the lock
};

static void psrw_signaller(test_thread *th) {
    psrw_sleeper *s = (psrw_sleeper *)th->arg;
    s->saw_asleep = psrw_yield_until([s] {
        return s->target->state == TASK_INTERRUPTIBLE && !list_empty(&s->rw->wait_q_w);
    });
    ti_flags_set(task_stack_info(s->target), _TIF_SIGPENDING);
    wake_up_process(s->target);
}

// An interruptible writer that sleeps behind a reader and is signalled
// leaves as if it had never come; an interruptible reader behind a
// writer's subscription gives up the same way.
static void psrw_interrupted_body(xtest *t) {
    psrwlock *rw = &psrw_test_lock;
    psrw_fresh(rw, PSR_PTHREAD_MASK, PSR_PTHREAD);
    XT_ASSERT(t, psrw_fast_read(rw, RC_PTHREAD_LMASK, _psread_lock_slow) == 1);
    psrw_sleeper s = { rw, current, false, 0, 0 };
    test_thread *sig = psrw_spawn(1, psrw_signaller, &s, "psrw-signal");
    XT_EXPECT_EQ(t, _pswrite_lock_interruptible_slow(psrw_word(&rw->uc), rw), -EINTR);
    XT_EXPECT(t, psrw_yield_until([sig] { return sig->done != 0; }));
    XT_EXPECT(t, s.saw_asleep);
    ti_flags_clear(current_thread_info(), _TIF_SIGPENDING);
    XT_EXPECT_EQ(t, rw->uc, UC_READER_OFFSET);
    XT_EXPECT_EQ(t, rw->ws, 0u);
    XT_EXPECT(t, psrw_counters_are(rw, 0, 0, 0, 0));
    XT_EXPECT(t, list_empty(&rw->wait_q_w) && list_empty(&rw->wait_q_r));
    XT_EXPECT_EQ(t, current->state, (long)TASK_RUNNING);
    psrw_fast_read_unlock(rw);

    XT_ASSERT(t, _pswrite_lock_slow(0, rw) == 1);
    ti_flags_set(current_thread_info(), _TIF_SIGPENDING);
    XT_EXPECT_EQ(t, _psread_lock_interruptible_slow(psrw_word(&rw->uc), rw), -EINTR);
    ti_flags_clear(current_thread_info(), _TIF_SIGPENDING);
    XT_EXPECT(t, psrw_counters_are(rw, CTX_WOFFSET, 0, 0, 0));
    XT_EXPECT_EQ(t, rw->uc, UC_SLOW_WRITER);
    _pswrite_unlock_slow(psrw_word(&rw->uc), rw);
    XT_EXPECT_EQ(t, rw->uc, 0u);
    XT_EXPECT(t, psrw_counters_are(rw, 0, 0, 0, 0));
}
static void psrw_interrupted(xtest *t) { psrw_run_in_thread(t, psrw_interrupted_body); }

static void psrw_sleeping_reader(test_thread *th) {
    psrw_sleeper *s = (psrw_sleeper *)th->arg;
    s->result = psrw_fast_read(s->rw, RC_PTHREAD_LMASK, _psread_lock_slow);
    s->uc_held = psrw_word(&s->rw->uc);
    psrw_fast_read_unlock(s->rw);
}

static void psrw_sleeping_writer(test_thread *th) {
    psrw_sleeper *s = (psrw_sleeper *)th->arg;
    s->result = _pswrite_lock_slow(psrw_word(&s->rw->uc), s->rw);
    s->uc_held = psrw_word(&s->rw->uc);
    _pswrite_unlock_slow(psrw_word(&s->rw->uc), s->rw);
}

static bool psrw_asleep(test_thread *th) { return th->task.state == TASK_UNINTERRUPTIBLE; }

// The last slow-path writer's release clears the slow-writer bit and wakes
// the reader sleeping behind its subscription.
static void psrw_release_wakes_reader_body(xtest *t) {
    psrwlock *rw = &psrw_test_lock;
    psrw_fresh(rw, PSR_PTHREAD_MASK, PSR_PTHREAD);
    XT_ASSERT(t, _pswrite_lock_slow(0, rw) == 1);
    psrw_sleeper r = { rw, nullptr, false, 0, 0 };
    test_thread *rt = psrw_spawn(1, psrw_sleeping_reader, &r, "psrw-reader");
    XT_ASSERT(t, psrw_yield_until([rt, rw] { return psrw_asleep(rt) && !list_empty(&rw->wait_q_r); }));
    XT_EXPECT_EQ(t, rw->uc, UC_SLOW_WRITER | UC_WQ_ACTIVE);

    {
        irq_off_guard g; // no preemption before the checks
        _pswrite_unlock_slow(psrw_word(&rw->uc), rw);
        XT_EXPECT_EQ(t, rw->uc & UC_SLOW_WRITER, 0u);
        XT_EXPECT_EQ(t, rt->task.state, (long)TASK_RUNNING);
    }
    XT_ASSERT(t, psrw_yield_until([rt] { return rt->done != 0; }));
    XT_EXPECT_EQ(t, r.result, 1);
    XT_EXPECT_EQ(t, r.uc_held, UC_READER_OFFSET);
    XT_EXPECT_EQ(t, rw->uc, 0u);
    XT_EXPECT_EQ(t, rw->ws, 0u);
    XT_EXPECT(t, psrw_counters_are(rw, 0, 0, 0, 0));
}
static void psrw_release_wakes_reader(xtest *t) { psrw_run_in_thread(t, psrw_release_wakes_reader_body); }

// With a writer queued as well, the release wakes that writer only and the
// slow-writer bit stays; the reader follows on the writer's release.
static void psrw_release_prefers_writer_body(xtest *t) {
    psrwlock *rw = &psrw_test_lock;
    psrw_fresh(rw, PSR_PTHREAD_MASK, PSR_PTHREAD);
    XT_ASSERT(t, _pswrite_lock_slow(0, rw) == 1);
    psrw_sleeper r = { rw, nullptr, false, 0, 0 }, w = r;
    test_thread *rt = psrw_spawn(1, psrw_sleeping_reader, &r, "psrw-reader");
    XT_ASSERT(t, psrw_yield_until([rt] { return psrw_asleep(rt); }));
    test_thread *wt = psrw_spawn(2, psrw_sleeping_writer, &w, "psrw-writer");
    XT_ASSERT(t, psrw_yield_until([wt, rw] { return psrw_asleep(wt) && !list_empty(&rw->wait_q_w); }));
    XT_EXPECT_EQ(t, rw->ws & WS_MASK, 2 * WS_OFFSET);

    {
        irq_off_guard g;
        _pswrite_unlock_slow(psrw_word(&rw->uc), rw);
        XT_EXPECT(t, rw->uc & UC_SLOW_WRITER);
        XT_EXPECT_EQ(t, wt->task.state, (long)TASK_RUNNING);
        XT_EXPECT(t, psrw_asleep(rt));
    }
    XT_ASSERT(t, psrw_yield_until([rt, wt] { return rt->done && wt->done; }));
    XT_EXPECT_EQ(t, w.result, 1);
    XT_EXPECT_EQ(t, w.uc_held & ~UC_WQ_ACTIVE, UC_SLOW_WRITER);
    XT_EXPECT_EQ(t, r.result, 1);
    XT_EXPECT_EQ(t, r.uc_held, UC_READER_OFFSET);
    XT_EXPECT_EQ(t, rw->uc, 0u);
    XT_EXPECT_EQ(t, rw->ws, 0u);
    XT_EXPECT(t, psrw_counters_are(rw, 0, 0, 0, 0));
}
static void psrw_release_prefers_writer(xtest *t) {
    psrw_run_in_thread(t, psrw_release_prefers_writer_body);
}

// The warnings are once per boot: their case runs first.
XTEST_SUITE(psrwlock, XTEST_CASE(psrw_context_warnings), XTEST_CASE(psrw_init_state),
            XTEST_CASE(psrw_readers), XTEST_CASE(psrw_read_refused),
            XTEST_CASE(psrw_writer_masking), XTEST_CASE(psrw_writer_trylock_busy),
            XTEST_CASE(psrw_interrupted), XTEST_CASE(psrw_release_wakes_reader),
            XTEST_CASE(psrw_release_prefers_writer));
