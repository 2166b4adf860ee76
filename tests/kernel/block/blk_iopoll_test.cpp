// Interrupt polling: a new poller is disabled until enabled; the softirq's
// budget of 256 ends a run after 4 full-weight calls; a poller with less
// work takes itself off; one with its disable pending is taken off by the
// softirq; pollers with full weight take turns.
#include <xumel/blk-iopoll.h>
#include <xumel/softirq.h>

#include "block_fixture.h"

struct xt_poller {
    blk_poller p;
    int calls;
    int work;          // completions each call does, at most the budget
    int full_calls;    // calls with full work before it runs dry
    int id;
};

static int poll_log[32];
static int poll_log_len;

static int xt_poll(blk_poller *iop, int budget) {
    xt_poller *x = container_of(iop, xt_poller, p);
    x->calls++;
    if (poll_log_len < 32)
        poll_log[poll_log_len++] = x->id;
    int done = x->calls <= x->full_calls ? budget : x->work;
    if (done < budget)
        blk_iopoll_complete(iop);
    return done;
}

static void xt_poller_init(xt_poller *x, int id, int full_calls, int work) {
    blk_iopoll_init(&x->p, 64, xt_poll);
    x->calls = 0;
    x->id = id;
    x->full_calls = full_calls;
    x->work = work;
}

static void sched(xt_poller *x) {
    if (blk_iopoll_sched_prep(&x->p))
        blk_iopoll_sched(&x->p);
}

static const u32 iopoll_bit = 1u << BLOCK_IOPOLL_SOFTIRQ;

// Runs the softirq's handler here, its thread kept out by the softirq
// count; the pending mark it leaves is reported and cleared.
static bool run_here(void) {
    {
        irq_off_guard g;
        softirq_pending_mask &= ~iopoll_bit;
    }
    blk_iopoll_run(nullptr);
    irq_off_guard g;
    bool pending = softirq_pending_mask & iopoll_bit;
    softirq_pending_mask &= ~iopoll_bit;
    return pending;
}

static void disabled_until_enabled(xtest *t) {
    static xt_poller x;
    xt_poller_init(&x, 1, 0, 3);
    XT_EXPECT(t, test_bit(IOPOLL_F_SCHED, &x.p.state));
    XT_EXPECT(t, !blk_iopoll_sched_prep(&x.p));
    blk_iopoll_enable(&x.p);
    XT_EXPECT(t, !test_bit(IOPOLL_F_SCHED, &x.p.state));
    local_bh_disable();
    sched(&x);
    XT_EXPECT(t, softirq_pending_mask & iopoll_bit);
    // Less than its weight: off the list by its own hand, not touched again.
    XT_EXPECT(t, !run_here());
    local_bh_enable();
    XT_EXPECT_EQ(t, x.calls, 1);
    XT_EXPECT(t, x.p.list.next == (list_head *)0x100100);
    XT_EXPECT(t, x.p.list.prev == (list_head *)0x200200);
    XT_EXPECT(t, !test_bit(IOPOLL_F_SCHED, &x.p.state));
    blk_iopoll_disable(&x.p);
    XT_EXPECT(t, test_bit(IOPOLL_F_SCHED, &x.p.state));
}

static void budget_ends_run(xtest *t) {
    static xt_poller x;
    xt_poller_init(&x, 1, 1000, 0);
    blk_iopoll_enable(&x.p);
    local_bh_disable();
    sched(&x);
    bool rearmed = run_here();
    XT_EXPECT(t, rearmed);
    // 4 calls of 64 spend the budget (fewer only if a tick passed).
    XT_EXPECT_EQ(t, x.calls, 4);
    // Dry from the next call: it takes itself off in the next run.
    x.full_calls = x.calls;
    XT_EXPECT(t, !run_here());
    local_bh_enable();
    XT_EXPECT_EQ(t, x.calls, 5);
    XT_EXPECT(t, !test_bit(IOPOLL_F_SCHED, &x.p.state));
}

// Full weight with its disable pending: the softirq takes it off, and the
// disable then returns at once, leaving it disabled.
static void disable_pending(xtest *t) {
    static xt_poller x;
    xt_poller_init(&x, 1, 1000, 0);
    blk_iopoll_enable(&x.p);
    local_bh_disable();
    sched(&x);
    set_bit(IOPOLL_F_DISABLE, &x.p.state);
    XT_EXPECT(t, !run_here());
    local_bh_enable();
    XT_EXPECT_EQ(t, x.calls, 1);
    XT_EXPECT(t, !test_bit(IOPOLL_F_SCHED, &x.p.state));
    blk_iopoll_disable(&x.p);
    XT_EXPECT(t, test_bit(IOPOLL_F_SCHED, &x.p.state));
    XT_EXPECT(t, !test_bit(IOPOLL_F_DISABLE, &x.p.state));
}

// Two busy pollers take turns; the run still ends with the budget.
static void busy_pollers_rotate(xtest *t) {
    static xt_poller a, b;
    xt_poller_init(&a, 1, 1000, 0);
    xt_poller_init(&b, 2, 1000, 0);
    blk_iopoll_enable(&a.p);
    blk_iopoll_enable(&b.p);
    poll_log_len = 0;
    local_bh_disable();
    sched(&a);
    sched(&b);
    XT_EXPECT(t, run_here());
    XT_EXPECT_EQ(t, poll_log_len, 4);
    static const int want[] = { 1, 2, 1, 2 };
    for (int i = 0; i < 4; i++)
        XT_EXPECT_EQ(t, poll_log[i], want[i]);
    a.full_calls = a.calls;
    b.full_calls = b.calls;
    XT_EXPECT(t, !run_here());
    local_bh_enable();
    XT_EXPECT_EQ(t, a.calls + b.calls, 6);
}

XTEST_SUITE(blk_iopoll, XTEST_CASE(disabled_until_enabled), XTEST_CASE(budget_ends_run),
            XTEST_CASE(disable_pending), XTEST_CASE(busy_pollers_rotate));
