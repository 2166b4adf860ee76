// The fair class: the weighted arithmetic, slices, sharing by nice value
// and wake-up preemption.
#include "sched_fixture.h"
#include <tests/kernel/lib/rbtree_check.h>

#include <kernel/sched/fair_internal.h>
#include <xumel/kernel.h>
#include <xumel/string.h>
#include <kernel/hrtimer_internal.h>
#include <kernel/sched/sched_internal.h>

static void fair_weighted_delta_cases(xtest *t) {
    struct {
        u32 delta, weight, load, inverse, want;
    } cases[] = {
        { 1000000, 1024, 88761, 48388, 11537 },      // nice -20: 1 ms of run time
        { 1000000, 1024, 1024, 4194304, 1000000 },   // nice 0 is the identity
        { 100000000, 1024, 2048, 0, 49975586 },      // two nice-0 tasks share 100 ms
        { 100000000, 88761, 88761, 0, 99997933 },    // two-step rounding of a large product
        { 120000000, 1024, 6144, 0, 19996748 },      // six tasks, 6 x 20 ms period
    };
    for (auto &c : cases) {
        load_weight lw = { c.load, c.inverse };
        XT_EXPECT_EQ(t, weighted_delta(c.delta, c.weight, &lw), c.want);
    }
    // The inverse is computed once and kept.
    load_weight lw = { 2048, 0 };
    weighted_delta(1, 1, &lw);
    XT_EXPECT_EQ(t, lw.weight_inverse, 1 + (0xffffffffu - 1024) / 2049);
    // A result beyond 31 bits is clamped.
    load_weight big = { 3, 0x55555555 };
    XT_EXPECT_EQ(t, weighted_delta(50000000, 88761, &big), 0x7fffffffu);
    load_weight two = { 2048, 0 };
    XT_EXPECT_EQ(t, weighted_delta(5000000, 1024, &two), 2498779u);
}

// weight_scale_keeping called as its inline callers call it, with every
// register it must keep set to a known value: *bad collects what changed.
static u32 weight_scale_checked(u32 delta, load_weight *lw, u32 *bad) {
    u32 out, diff;
    u32 (*fn)(u32, u32, load_weight *) = weighted_delta;
    asm volatile("mr 3, %2\n\t"
                 "li 4, 1024\n\t"
                 "mr 5, %3\n\t"
                 "mr 12, %4\n\t"
                 "lis 0, 0x1234\n\t"
                 "ori 0, 0, 0x5678\n\t"
                 "mtcrf 0xff, 0\n\t"
                 "lis 0, 0x2000\n\t" // the carry bit
                 "mtxer 0\n\t"
                 "li 0, 0x10c\n\t"
                 "mtctr 0\n\t"
                 "li 0, 0x100\n\t"
                 "li 6, 0x106\n\t"
                 "li 7, 0x107\n\t"
                 "li 8, 0x108\n\t"
                 "li 9, 0x109\n\t"
                 "li 10, 0x10a\n\t"
                 "li 11, 0x10b\n\t"
                 "bl weight_scale_keeping\n\t"
                 "mr %0, 3\n\t"
                 "mfcr 4\n\t"
                 "xoris 3, 4, 0x1234\n\t"
                 "xori 3, 3, 0x5678\n\t"
                 "mfxer 4\n\t"
                 "xoris 4, 4, 0x2000\n\t"
                 "or 3, 3, 4\n\t"
                 "mfctr 4\n\t"
                 "xori 4, 4, 0x10c\n\t"
                 "or 3, 3, 4\n\t"
                 "xori 4, 0, 0x100\n\t"
                 "or 3, 3, 4\n\t"
                 "xor 4, 5, %3\n\t"
                 "or 3, 3, 4\n\t"
                 "xori 4, 6, 0x106\n\t"
                 "or 3, 3, 4\n\t"
                 "xori 4, 7, 0x107\n\t"
                 "or 3, 3, 4\n\t"
                 "xori 4, 8, 0x108\n\t"
                 "or 3, 3, 4\n\t"
                 "xori 4, 9, 0x109\n\t"
                 "or 3, 3, 4\n\t"
                 "xori 4, 10, 0x10a\n\t"
                 "or 3, 3, 4\n\t"
                 "xori 4, 11, 0x10b\n\t"
                 "or 3, 3, 4\n\t"
                 "xor 4, 12, %4\n\t"
                 "or %1, 3, 4"
                 : "=&r"(out), "=&r"(diff)
                 : "r"(delta), "r"(lw), "r"(fn)
                 : "r0", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11", "r12", "ctr",
                   "xer", "lr", "cr0", "cr1", "cr2", "cr3", "cr4", "cr5", "cr6", "cr7", "memory");
    *bad = diff;
    return out;
}

// The keeping scaling by a weight gives weighted_delta's result on its own
// path and on each way out to it, and keeps the registers it must.
static void fair_weight_scale_cases(xtest *t) {
    struct {
        u32 delta, load, inverse;
    } cases[] = {
        { 1000000, 88761, 48388 },      // nice -20
        { 1000000, 9548, 449829 },      // nice -10
        { 0, 1024, 4194304 },           // nothing to scale
        { 4194303, 15, 286331153 },     // nice 19, the largest delta worked out inline
        { 4194304, 15, 286331153 },     // a product of 2^32: weighted_delta's
        { 5000000, 2048, 0 },           // no inverse yet: weighted_delta's, which keeps it
        { 3000000, 1, 0xffffffff },     // a result beyond 31 bits: clamped
    };
    for (auto &c : cases) {
        load_weight lw = { c.load, c.inverse }, ref = lw;
        u32 want = weighted_delta(c.delta, 1024, &ref);
        u32 bad = 1;
        XT_EXPECT_EQ(t, weight_scale_checked(c.delta, &lw, &bad), want);
        XT_EXPECT_EQ(t, bad, 0u);
        XT_EXPECT_EQ(t, lw.weight_inverse, ref.weight_inverse);
    }
}

// The timeline keeps its leftmost entity and stays a valid red-black tree
// as entities come and go (the insert balances only under a red parent,
// the removal only a black leaf or a node with two children): a lone root,
// the leftmost leaving with and without a right subtree, inner nodes,
// equal keys (queued after their equals), keys around the clock's wrap,
// and a larger tree whose removals take every form.
static void fair_tree_leftmost_cases(xtest *t) {
    static const struct {
        const char *name;
        u64 min;
        u64 keys[16];
        int n;
        int order[16]; // removal order, by index into keys
    } cases[] = {
        { "lone root", 0, { 5 }, 1, { 0 } },
        { "ascending, leftmost each time", 0, { 1, 2, 3, 4, 5, 6, 7 }, 7, { 0, 1, 2, 3, 4, 5, 6 } },
        { "descending, leftmost each time", 0, { 7, 6, 5, 4, 3, 2, 1 }, 7, { 6, 5, 4, 3, 2, 1, 0 } },
        { "mixed, inner nodes first", 0, { 40, 20, 60, 10, 30, 50, 70, 25 }, 8,
          { 1, 0, 7, 3, 6, 4, 2, 5 } },
        { "equal keys", 0, { 3, 3, 1, 3, 1 }, 5, { 2, 4, 0, 1, 3 } },
        { "across the wrap", ~0ull - 2, { ~0ull, 1, ~0ull - 1, 3 }, 4, { 2, 0, 1, 3 } },
        { "sixteen, scrambled", 0,
          { 80, 40, 120, 20, 60, 100, 140, 10, 30, 50, 70, 90, 110, 130, 150, 65 }, 16,
          { 15, 7, 4, 1, 14, 2, 9, 0, 12, 3, 11, 8, 13, 5, 10, 6 } },
    };
    for (const auto &c : cases) {
        cfs_rq q = {};
        q.min_vruntime = c.min;
        fair_entity se[16] = {};
        for (int i = 0; i < c.n; i++) {
            se[i].vruntime = c.keys[i];
            fair_tree_insert(&q, &se[i]);
            if (q.leftmost != rb_first(&q.timeline))
                xtest_fail(t, __FILE__, __LINE__, "%s: leftmost wrong after insert %d", c.name, i);
            if (!rb_shape_valid(&q.timeline))
                xtest_fail(t, __FILE__, __LINE__, "%s: tree broken after insert %d", c.name, i);
        }
        bool gone[16] = {};
        for (int k = 0; k < c.n; k++) {
            int i = c.order[k];
            fair_tree_remove(&q, &se[i]);
            gone[i] = true;
            // The leftmost is the first of the entities still queued, in
            // key order and, among equals, in queueing order.
            fair_entity *want = nullptr;
            for (int j = 0; j < c.n; j++)
                if (!gone[j] && (!want || time_diff(se[j].vruntime, want->vruntime) < 0))
                    want = &se[j];
            rb_tree_node *first = rb_first(&q.timeline);
            if (q.leftmost != first || (want ? &want->tree_node : nullptr) != first)
                xtest_fail(t, __FILE__, __LINE__, "%s: leftmost wrong after removing %d", c.name,
                           i);
            if (!rb_shape_valid(&q.timeline))
                xtest_fail(t, __FILE__, __LINE__, "%s: tree broken after removing %d", c.name, i);
        }
        XT_EXPECT(t, RB_EMPTY_ROOT(&q.timeline));
    }
}

static void fair_slice_cases(xtest *t) {
    fair_entity se = {};
    se.load = { 1024, 0 };
    se.queued = 1;
    cfs_rq q = {};
    q.nr_running = 2;
    q.load = { 2048, 0 };
    XT_EXPECT_EQ(t, fair_slice(&q, &se), 49975586ull);
    q.nr_running = 6;
    q.load = { 6144, 0 };
    XT_EXPECT_EQ(t, fair_slice(&q, &se), 19996748ull);
    // Alone and not yet queued: the load counts it in; 99 ticks of slice.
    se.queued = 0;
    q.nr_running = 0;
    q.load = { 0, 0 };
    XT_EXPECT_EQ(t, fair_slice(&q, &se), 99902439ull);
}

// A new task's placement at fork, by the set-up fork itself runs: a slice
// past the queue's floor with the start debit (the floor alone without),
// never behind its creator; run first, it takes the creator's time, which
// takes its place, and the creator is marked to reschedule. With only test
// ticks the clock stands still, so the creator's charge is 0. The creator
// is set a little (or far) past the floor for each case.
static void fair_fork_placement_cases(xtest *t) {
    struct {
        u32 runs_first;
        bool debit;
        bool ahead; // the creator a hundred slices past the floor
        bool swapped;
    } cases[] = {
        { 1, true, false, true },   // the default: the child runs first
        { 0, true, false, false },  // placed a slice on, the creator kept
        { 1, true, true, false },   // the creator ahead: the child at its time
        { 1, false, false, false }, // no debit: at the creator's time, no swap
    };
    u32 saved_first = sysctl_sched_child_runs_first, saved_feat = sysctl_sched_features;
    real_tick_pause();
    cfs_rq *q = &runqueue.fair_q;
    fair_entity *cur = &current->se;
    for (auto &c : cases) {
        u64 saved_v;
        {
            irq_spin_guard g(&runqueue.lock);
            update_rq_clock(&runqueue);
            update_current(&runqueue);
            saved_v = cur->vruntime;
            cur->vruntime = q->min_vruntime + (c.ahead ? 100 * (u64)sysctl_sched_latency : 1000);
            clear_tsk_need_resched(current);
        }
        sysctl_sched_child_runs_first = c.runs_first;
        sysctl_sched_features = c.debit ? saved_feat | SF_START_DEBIT : saved_feat & ~SF_START_DEBIT;
        u64 cv = cur->vruntime, floor = q->min_vruntime;
        test_thread *th = test_thread_create(0, nullptr, "forked");
        fair_entity *se = &th->task.se;
        fair_entity probe = {};
        probe.load = se->load;
        u64 placed = floor + (c.debit ? virtual_delta(slice_of(q, &probe, false), &probe) : 0);
        if (time_diff(placed, cv) < 0)
            placed = cv;
        bool marked = test_tsk_need_resched(current);
        sysctl_sched_child_runs_first = saved_first;
        sysctl_sched_features = saved_feat;
        {
            irq_spin_guard g(&runqueue.lock);
            XT_EXPECT_EQ(t, se->vruntime, c.swapped ? cv : placed);
            XT_EXPECT_EQ(t, cur->vruntime, c.swapped ? placed : cv);
            XT_EXPECT_EQ(t, marked, c.swapped);
            XT_EXPECT_EQ(t, (long)th->task.run_state, (long)RS_WAKING);
            cur->vruntime = saved_v;
            clear_tsk_need_resched(current);
        }
    }
    real_tick_resume();
}

static void fair_latency_tunables(xtest *t) {
    u32 lat = sysctl_sched_latency, gran = sysctl_sched_min_granularity;
    XT_EXPECT_EQ(t, sched_latency_set(&sysctl_sched_min_granularity, 0), -EINVAL);
    XT_EXPECT_EQ(t, sysctl_sched_min_granularity, gran);
    XT_EXPECT_EQ(t, sched_latency_set(&sysctl_sched_latency, 150000000), 0);
    XT_EXPECT_EQ(t, fair_latency_nr, 8u);
    // The spread check's limit follows the latency: 3 x 150 ms is within,
    // a nanosecond more is over.
    const u64 spreads[] = { 450000000ULL, 450000001ULL };
    for (u64 d : spreads) {
        cfs_rq q = {};
        fair_entity se = {};
        se.vruntime = d;
        spread_check(&q, &se);
        XT_EXPECT_EQ(t, q.nr_spread_over, d > 450000000ULL ? 1u : 0u);
    }
    sched_latency_set(&sysctl_sched_latency, lat);
    XT_EXPECT_EQ(t, fair_latency_nr, 5u);
    XT_EXPECT_EQ(t, fair_spread_limit, 3 * lat);
}

static const unsigned long share_ticks = 3000;
static unsigned long share_total;

static void spin_share(test_thread *th) {
    while (share_total < share_ticks) {
        th->ticks++;
        share_total++;
        test_tick();
        cond_resched();
    }
}

// Two runnable tasks share the processor in the ratio of their weights.
static void fair_share_by_nice(xtest *t) {
    struct {
        int nice_a, nice_b;
    } cases[] = { { 0, 0 }, { 0, 5 }, { -3, 2 } };
    for (auto &c : cases) {
        share_total = 0;
        test_thread *a = test_thread_create(0, spin_share, "share-a");
        test_thread *b = test_thread_create(1, spin_share, "share-b");
        set_user_nice(&a->task, c.nice_a);
        set_user_nice(&b->task, c.nice_b);
        XT_EXPECT_EQ(t, task_nice(&b->task), c.nice_b);
        test_thread_start(a);
        test_thread_start(b);
        test_threads_run();
        XT_ASSERT(t, a->done && b->done);
        u64 wa = nice_weight_table[c.nice_a + 20], wb = nice_weight_table[c.nice_b + 20];
        // want a/b = wa/wb within 5 % of the total
        u64 want_a = share_ticks * wa / (wa + wb);
        s64 off = (s64)a->ticks - (s64)want_a;
        if (off < 0)
            off = -off;
        XT_EXPECT(t, off * 20 <= (s64)share_ticks);
        XT_EXPECT_EQ(t, a->ticks + b->ticks, share_ticks);
        XT_EXPECT(t, a->task.involuntary_switches > 0);
    }
}

// Wake-up preemption. The runner runs alone for a few ticks, wakes the
// other task (placed at the runner's virtual time), runs on and then wakes
// the sleeper, which lands at the queue's floor: far enough behind the
// runner only when the other task holds the floor down. A sleeper left
// ahead of the runner keeps its own time and does not preempt.
static test_thread *sleeper, *other;
static bool sleeper_ahead;

static void quiet_fn(test_thread *th) {}

static void runner_fn(test_thread *th) {
    for (int i = 0; i < 5; i++)
        test_tick();
    if (other)
        wake_up_process(&other->task);
    for (long i = 0; i < th->arg; i++)
        test_tick();
    if (test_tsk_need_resched(current)) {
        th->seen = 3; // the tick asked for a switch: the case proves nothing
        return;
    }
    if (sleeper_ahead) {
        irq_off_guard g;
        sleeper->task.se.vruntime = current->se.vruntime + 100000000ULL;
    }
    wake_up_process(&sleeper->task);
    th->seen = test_tsk_need_resched(current) ? 1 : 2;
}

static void fair_wakeup_preemption(xtest *t) {
    struct {
        unsigned runner_policy, sleeper_policy;
        int with_other;
        long want; // 1 preempted, 2 not
        u32 feat_on, feat_off; // the feature word's changes for the case
        bool ahead;            // the sleeper's time set 100 ms past the runner's
    } cases[] = {
        { SCHED_NORMAL, SCHED_NORMAL, 1, 1 }, // 30 ms ahead of the floor: preempted
        { SCHED_NORMAL, SCHED_BATCH, 1, 2 },  // batch never preempts at wake-up
        { SCHED_NORMAL, SCHED_NORMAL, 0, 2 }, // alone: the sleeper lands on the runner
        { SCHED_IDLE, SCHED_NORMAL, 0, 1 },   // an idle-policy runner always yields
        { SCHED_NORMAL, SCHED_NORMAL, 1, 2, 0, SF_WAKEUP_PREEMPT }, // preemption off
        { SCHED_NORMAL, SCHED_NORMAL, 1, 1, SF_NEXT_BUDDY },        // the lag still decides
        { SCHED_NORMAL, SCHED_NORMAL, 0, 1, SF_WAKEUP_OVERLAP },    // short overlaps: at once
        { SCHED_NORMAL, SCHED_NORMAL, 1, 2, 0, 0, true },           // ahead of the floor: kept
    };
    u32 saved = sysctl_sched_features;
    // Only test ticks count: a real one would lengthen the runner's run.
    real_tick_pause();
    for (auto &c : cases) {
        // A real tick in the runner's window asks for a switch on its own;
        // such a round proves nothing and runs again.
        test_thread *r;
        for (int round = 0; round < 4; round++) {
            r = test_thread_create(0, runner_fn, "runner");
            sleeper = test_thread_create(1, quiet_fn, "sleeper");
            other = c.with_other ? test_thread_create(2, quiet_fn, "other") : nullptr;
            r->arg = 30;
            XT_EXPECT_EQ(t, sched_setscheduler_kernel(&r->task, c.runner_policy, 0), 0);
            XT_EXPECT_EQ(t, sched_setscheduler_kernel(&sleeper->task, c.sleeper_policy, 0), 0);
            test_thread_start_asleep(sleeper, RS_INTERRUPTIBLE);
            if (other)
                test_thread_start_asleep(other, RS_INTERRUPTIBLE);
            sysctl_sched_features = (saved | c.feat_on) & ~c.feat_off;
            sleeper_ahead = c.ahead;
            test_thread_start(r);
            test_threads_run();
            sysctl_sched_features = saved;
            sleeper_ahead = false;
            if (r->seen == 3) {
                wake_up_process(&sleeper->task);
                test_threads_run();
                continue;
            }
            XT_EXPECT(t, r->done && sleeper->done);
            break;
        }
        XT_EXPECT_EQ(t, r->seen, c.want);
    }
    real_tick_resume();
}

// HRTICK: a fair task picked while another waits gets the end of its
// slice as a high-resolution timer, whose expiry asks for the switch; with
// the feature off (the default) nothing is armed.
static void note_slice_timer(test_thread *th) {
    th->seen = hrtimer_active(&runqueue.slice_timer);
    if (th->arg) {
        irq_off_guard g;
        clear_tsk_need_resched(current);
        slice_timer_fire(&runqueue.slice_timer);
        th->ticks = test_tsk_need_resched(current);
    }
}

static void fair_hrtick_slice_timer(xtest *t) {
    XT_ASSERT(t, hrtimer_hres_active());
    u32 saved = sysctl_sched_features;
    for (int on = 0; on < 2; on++) {
        sysctl_sched_features = on ? saved | SF_HRTICK : saved & ~SF_HRTICK;
        test_thread *a = test_thread_create(0, note_slice_timer, "hrtick-a");
        test_thread *b = test_thread_create(1, quiet_fn, "hrtick-b");
        a->arg = on;
        test_thread_start(a);
        test_thread_start(b);
        test_threads_run();
        XT_ASSERT(t, a->done && b->done);
        XT_EXPECT_EQ(t, a->seen, on);
        if (on)
            XT_EXPECT_EQ(t, a->ticks, 1ul);
        hrtimer_cancel(&runqueue.slice_timer);
    }
    sysctl_sched_features = saved;
}

// The spread check on a private queue: exact at the limit (3 x latency),
// on both sides of min_vruntime and across the 32-bit words.
static void fair_spread_check_cases(xtest *t) {
    const u64 lim = 3ULL * sysctl_sched_latency, base = 0x100000000ULL * 7 + 5;
    struct {
        s64 offset;
        bool over;
    } cases[] = {
        { 0, false },
        { (s64)lim, false },
        { (s64)lim + 1, true },
        { -(s64)lim, false },
        { -(s64)lim - 1, true },
        { 0xffffffffLL, true },           // high word 0, low word beyond the limit
        { -0x100000000LL, true },         // high word -1, low word 0
        { -0x100000000LL + 1, true },     // high word -1, far below
        { 0x100000000LL, true },          // high word 1
        { -0x200000000LL, true },
    };
    for (auto &c : cases) {
        cfs_rq q = {};
        fair_entity se = {};
        q.min_vruntime = base;
        se.vruntime = base + (u64)c.offset;
        spread_check(&q, &se);
        XT_EXPECT_EQ(t, q.nr_spread_over, c.over ? 1u : 0u);
    }
}

// The spread check made with the floor, on the values in hand, against
// the steps in order: a woken entity's placement at the floor, and the
// floor made for a running entity leaving the queue, with no leftmost
// entity, one behind it and one ahead. The times lie on both sides of
// the floor, at the limit and past it, across the words, and at the
// difference that is its own negation; and the charge that makes them.
static void fair_floor_spread_cases(xtest *t) NO_THREAD_SAFETY_ANALYSIS {
    const u64 lim = fair_spread_limit, base = 0x100000000ULL * 7 + 5;
    const u64 offsets[] = { 0, 1, (u64)-1, lim, lim + 1, (u64)-lim, (u64)-lim - 1,
                            0xffffffffULL, 0x100000000ULL, (u64)-0x100000000LL,
                            1ULL << 63, (1ULL << 63) - 1 };
    for (u64 off : offsets) {
        cfs_rq q = {}, want = {};
        fair_entity se = {}, want_se = {};
        q.min_vruntime = want.min_vruntime = base;
        se.vruntime = want_se.vruntime = base + off;
        time_raise(&want_se.vruntime, want.min_vruntime);
        spread_check(&want, &want_se, lim);
        XT_EXPECT_EQ(t, place_woken_spread(&q, &se, &fair_spread_limit), want_se.vruntime);
        XT_EXPECT_EQ(t, se.vruntime, want_se.vruntime);
        XT_EXPECT_EQ(t, q.min_vruntime, want.min_vruntime);
        XT_EXPECT_EQ(t, q.nr_spread_over, want.nr_spread_over);
    }
    // The woken task's enqueue, with the sleeper features off (by default)
    // and on, places it and checks its spread as the steps in order do.
    static rq q_rq;
    static task_struct woken;
    const u32 feats[] = { SCHED_FEATURES_DEFAULT, SCHED_FEATURES_DEFAULT | SF_FAIR_SLEEPERS };
    for (u32 feat : feats) {
        for (u64 off : offsets) {
            memset(&q_rq, 0, sizeof(q_rq));
            INIT_LIST_HEAD(&q_rq.fair_q.entity_list);
            q_rq.spread_limit = lim;
            q_rq.fair_q.min_vruntime = base;
            memset(&woken, 0, sizeof(woken));
            woken.se.load.weight = 1024;
            woken.se.vruntime = base + off;
            cfs_rq want = {};
            want.min_vruntime = base;
            fair_entity want_se = woken.se;
            place_entity(&want, &want_se, 0, feat);
            spread_check(&want, &want_se, lim);
            u64 placed = ~want_se.vruntime;
            fair_enqueue(&q_rq, &woken, 1, 0, feat, base, false, &placed);
            XT_EXPECT_EQ(t, woken.se.vruntime, want_se.vruntime);
            XT_EXPECT_EQ(t, placed, want_se.vruntime);
            XT_EXPECT_EQ(t, q_rq.fair_q.nr_spread_over, want.nr_spread_over);
            XT_EXPECT(t, q_rq.fair_q.leftmost == &woken.se.tree_node);
        }
    }
    static fair_entity left;
    for (u64 voff : offsets) {
        for (int l = -1; l < (int)ARRAY_SIZE(offsets); l++) {
            cfs_rq q = {}, want = {};
            q.min_vruntime = want.min_vruntime = base;
            if (l >= 0) {
                left.vruntime = base + offsets[l];
                q.leftmost = want.leftmost = &left.tree_node;
            }
            u64 v = base + voff;
            update_min_vruntime_running(&want, v);
            spread_check_diff(&want, v - want.min_vruntime, lim);
            update_min_vruntime_running_spread(&q, v, lim);
            XT_EXPECT_EQ(t, q.min_vruntime, want.min_vruntime);
            XT_EXPECT_EQ(t, q.nr_spread_over, want.nr_spread_over);
        }
    }
    // The charge of an entity leaving the queue makes its floor and spread
    // check whether it charges or not, behind a leftmost entity or not.
    static task_struct p, want_p;
    const u32 deltas[] = { 0, 100 };
    const u64 left_offsets[] = { 0, lim + 1 };
    for (u32 delta : deltas) {
        for (u64 voff : offsets) {
            for (u64 loff : left_offsets) {
                cfs_rq q = {}, want = {};
                q.min_vruntime = want.min_vruntime = base;
                left.vruntime = base + loff;
                q.leftmost = want.leftmost = &left.tree_node;
                task_struct *both[] = { &p, &want_p };
                for (task_struct *tp : both) {
                    tp->se = {};
                    tp->se.load.weight = 1024;
                    tp->se.vruntime = base + voff;
                    tp->se.exec_start = 1000;
                    tp->group_sig = nullptr;
                }
                q.cur_entity = &p.se;
                want.cur_entity = &want_p.se;
                if (!update_current(&want, &want_p.se, 1000 + delta))
                    update_min_vruntime_running(&want, want_p.se.vruntime);
                spread_check(&want, &want_p.se, lim);
                XT_EXPECT_EQ(t, update_current(&q, &p.se, 1000 + delta, true, lim), delta);
                XT_EXPECT_EQ(t, p.se.vruntime, want_p.se.vruntime);
                XT_EXPECT_EQ(t, q.min_vruntime, want.min_vruntime);
                XT_EXPECT_EQ(t, q.nr_spread_over, want.nr_spread_over);
            }
        }
    }
}

// The statistics' maxima compare 64-bit values by the borrow of their
// difference: equal values, a difference in either word alone, a low word
// whose borrow decides, and the extremes.
static void fair_stat_max_cases(xtest *t) {
    const struct {
        u64 max, v, want;
    } cases[] = {
        { 5, 5, 5 },
        { 5, 6, 6 },
        { 6, 5, 6 },
        { 0x100000000ULL, 0xffffffffULL, 0x100000000ULL }, // low word larger, high smaller
        { 0xffffffffULL, 0x100000000ULL, 0x100000000ULL },
        { 0x200000005ULL, 0x100000009ULL, 0x200000005ULL },
        { 0x100000009ULL, 0x100000005ULL, 0x100000009ULL }, // high words equal
        { 0x100000005ULL, 0x100000009ULL, 0x100000009ULL },
        { 0, ~0ULL, ~0ULL },
        { ~0ULL, 0, ~0ULL },
        { 0x8000000000000000ULL, 0x7fffffffffffffffULL, 0x8000000000000000ULL }, // unsigned
    };
    for (auto &c : cases) {
        u64 max = c.max;
        stat_max64(&max, c.v);
        if (max != c.want)
            xtest_fail(t, __FILE__, __LINE__, "max %llx, %llx: %llx, not %llx", c.max, c.v, max,
                       c.want);
        XT_EXPECT_EQ(t, u64_greater(c.v, c.max), c.v > c.max);
    }
}

// The 64-bit counts raise the high word only when the low one wraps.
static void fair_stat_inc_cases(xtest *t) {
    const u64 counts[] = { 0ULL, 5ULL, 0xfffffffeULL, 0xffffffffULL, 0x1ffffffffULL, ~0ULL };
    for (u64 v : counts) {
        u64 c = v;
        stat_inc64(&c);
        XT_EXPECT_EQ(t, c, v + 1);
    }
}

// The wake-up preemption test on its own, against its rule written out
// plainly: the lag, the adaptive bound (run since the pick against twice
// the woken entity's wake-up average per queued task), the signed
// minimum with the granularity, and the scaling by a weight other than
// nice 0's.
static int preempts_by_rule(fair_entity *curr, fair_entity *se, u32 feat, cfs_rq *q) {
    s64 vdiff = (s64)(curr->vruntime - se->vruntime);
    if (vdiff <= 0)
        return -1;
    s64 gran = sysctl_sched_wakeup_granularity;
    if (q->cur_entity && (feat & SF_ADAPTIVE_GRAN)) {
        u64 run = curr->sum_exec_runtime - curr->sum_at_pick;
        u64 expected = 2 * se->avg_wakeup * q->nr_running;
        s64 g = run < expected ? (s64)(expected - run) : 0;
        if (g < gran)
            gran = g;
    }
    fair_entity *scale = (feat & SF_ASYM_GRAN) ? se : curr;
    if (scale->load.weight != 1024) {
        load_weight lw = scale->load;
        gran = weighted_delta((u32)gran, 1024, &lw);
    }
    return vdiff > gran ? 1 : 0;
}

static void fair_wakeup_preempts_cases(xtest *t) {
    const u64 ms = 1000000;
    const u32 adaptive = SF_ADAPTIVE_GRAN, asym = SF_ASYM_GRAN;
    struct {
        u64 curr_v, se_v;
        u64 run, avg_wakeup; // curr's run since its pick, se's wake-up average
        u32 curr_w, se_w, feat;
        int want;
    } cases[] = {
        { 10 * ms, 11 * ms, 0, 0, 1024, 1024, adaptive, -1 },      // woken task ahead
        { 10 * ms, 10 * ms, 0, 0, 1024, 1024, adaptive, -1 },      // level
        { 0, 1ull << 32, 0, 0, 1024, 1024, 0, -1 },                // ahead by a high word
        { 0, 1ull << 63, 0, 0, 1024, 1024, 0, -1 },                // lag -2^63: not positive
        { (1ull << 63) - 1, 0, 0, 0, 1024, 1024, 0, 1 },           // the greatest lag
        { 100, ~0ull - 999, 0, ms, 1024, 1024, 0, 0 },             // lag of 1100 across the wrap
        { 4 * ms, 0, 0, 0, 1024, 1024, 0, 0 },                     // within 5 ms
        { 6 * ms, 0, 0, 0, 1024, 1024, 0, 1 },                     // past 5 ms
        { 1ull << 32, 0, 0, ~0ull / 4, 1024, 1024, adaptive, 1 },  // lag of a high word
        { 1, 0, 5 * ms, ms, 1024, 1024, adaptive, 1 },             // run past the bound: 0
        { ms, 0, 3 * ms, ms, 1024, 1024, adaptive, 0 },            // bound 1 ms, lag 1 ms
        { ms + 1, 0, 3 * ms, ms, 1024, 1024, adaptive, 1 },        // just past it
        { 4 * ms, 0, 0, 1ull << 31, 1024, 1024, adaptive, 0 },     // bound past 2^32: 5 ms
        { 1, 0, 0, 1ull << 61, 1024, 1024, adaptive, 1 },          // bound past 2^63: negative
        { ms, 0, 0, (1ull << 61) + ms, 1024, 512, adaptive | asym, 0 }, // its low word scaled
        { 3 * ms, 0, 0, 0, 1024, 2048, asym, 1 },                  // 5 ms scaled for se: 2.5
        { 3 * ms, 0, 0, 0, 2048, 1024, asym, 0 },                  // se at nice 0: 5 ms
        { 6 * ms, 0, 0, 0, 512, 1024, 0, 0 },                      // scaled for curr: 10 ms
        { 6 * ms, 0, 0, 10 * ms, 1024, 1024, adaptive, 1 },        // past 5 ms, bound 40 ms
        { 6 * ms, 0, 0, 10 * ms, 512, 1024, adaptive, 0 },         // the same scaled: 10 ms
    };
    for (auto &c : cases) {
        fair_entity curr = {}, se = {};
        curr.vruntime = c.curr_v;
        se.vruntime = c.se_v;
        curr.sum_at_pick = 7 * ms;
        curr.sum_exec_runtime = 7 * ms + c.run;
        se.avg_wakeup = c.avg_wakeup;
        curr.load.weight = c.curr_w;
        se.load.weight = c.se_w;
        cfs_rq q = {};
        q.cur_entity = &curr;
        q.nr_running = 2;
        int got = fair_wakeup_preempts(&curr, &se, c.feat, &q);
        int rule = preempts_by_rule(&curr, &se, c.feat, &q);
        if (got != c.want || rule != c.want)
            xtest_fail(t, __FILE__, __LINE__, "lag %llx, run %llx, avg %llx: %d (rule %d), not %d",
                       c.curr_v - c.se_v, c.run, c.avg_wakeup, got, rule, c.want);
        // No running entity: the bound is not taken.
        q.cur_entity = nullptr;
        XT_EXPECT_EQ(t, fair_wakeup_preempts(&curr, &se, c.feat, &q),
                     preempts_by_rule(&curr, &se, c.feat, &q));
    }
}

// The charge of the running entity: its longest charge, run time, the
// queue's run time, its virtual time scaled by its weight with the carry
// into the high word, and the queue's floor raised to it, over a table.
static void fair_charge_cases(xtest *t) {
    const u64 big = 1ull << 32;
    struct {
        u64 exec_max, vruntime, min_v;
        u32 weight, delta;
        u64 want_max, want_v, want_min;
    } cases[] = {
        { 50, 1000, 900, 1024, 0, 50, 1000, 900 },                   // nothing to charge
        { 50, 1000, 900, 1024, 100, 100, 1100, 1100 },               // a longer charge
        { 500, 1000, 900, 1024, 100, 500, 1100, 1100 },              // a shorter one
        { big + 5, 1000, 900, 1024, 100, big + 5, 1100, 1100 },      // longest past 32 bits
        { 0, big - 10, 0, 1024, 100, 100, big + 90, big + 90 },      // the carry
        { 0, 1000, 5000, 1024, 100, 100, 1100, 5000 },               // the floor stays
        { 0, 1000, 900, 2048, 100, 100, 1050, 1050 },                // twice nice 0's weight
    };
    static task_struct p;
    for (auto &c : cases) {
        fair_entity *se = &p.se;
        *se = {};
        se->load.weight = c.weight;
        se->exec_max = c.exec_max;
        se->vruntime = c.vruntime;
        se->exec_start = 7 * big + 1000;
        se->sum_exec_runtime = 3;
        p.group_sig = nullptr;
        cfs_rq q = {};
        q.cur_entity = se;
        q.min_vruntime = c.min_v;
        q.exec_clock = 11;
        u64 now = se->exec_start + c.delta;
        XT_EXPECT_EQ(t, update_current(&q, now), c.delta); // the time charged
        XT_EXPECT_EQ(t, se->exec_max, c.want_max);
        XT_EXPECT_EQ(t, se->vruntime, c.want_v);
        XT_EXPECT_EQ(t, q.min_vruntime, c.want_min);
        XT_EXPECT_EQ(t, se->sum_exec_runtime, 3 + (u64)c.delta);
        XT_EXPECT_EQ(t, q.exec_clock, 11 + (u64)c.delta);
        XT_EXPECT_EQ(t, se->exec_start, c.delta ? now : 7 * big + 1000);
    }
    // A group's total is charged too while its timers run, and only then
    // (the queue counting another group's).
    static thread_group_signal sig;
    spin_lock_init(&sig.cputimer.lock);
    for (int running = 0; running < 2; running++) {
        sig.cputimer.running = running;
        sig.cputimer.totals.sum_exec_runtime = 5;
        p.group_sig = &sig;
        cfs_rq q = {};
        q.group_timers_running = 1;
        q.cur_entity = &p.se;
        p.se = {};
        p.se.load.weight = 1024;
        XT_EXPECT_EQ(t, update_current(&q, 40), 40u);
        XT_EXPECT_EQ(t, sig.cputimer.totals.sum_exec_runtime, running ? 45ull : 5ull);
    }
    p.group_sig = nullptr;
}

// The fair queue's running entity across a switch: the put-back leaves
// its pointer to the pick, so a switch to a real-time task must clear it
// (a stale one would be charged the real-time task's time), and a switch
// back to a fair task makes it that task's.
static test_thread *running_fair, *running_rt, *running_sleeper;
static void fair_running_entity_at_switch(xtest *t) {
    running_fair = test_thread_create(0, [](test_thread *th) {
        wake_up_process(&running_rt->task);
        schedule(); // still runnable: the real-time task comes first
        th->seen = runqueue.fair_q.cur_entity == &current->se;
    }, "fair");
    running_rt = test_thread_create(1, [](test_thread *th) {
        th->seen = runqueue.fair_q.cur_entity == nullptr;
        u64 sum = running_fair->task.se.sum_exec_runtime;
        test_tick();
        // A fair enqueue charges the queue's running entity, if any.
        wake_up_process(&running_sleeper->task);
        th->arg = running_fair->task.se.sum_exec_runtime == sum;
    }, "fifo");
    running_sleeper = test_thread_create(2, [](test_thread *) {}, "sleeper");
    XT_EXPECT_EQ(t, sched_setscheduler_kernel(&running_rt->task, SCHED_FIFO, 10), 0);
    test_thread_start_asleep(running_rt, RS_UNINTERRUPTIBLE);
    test_thread_start_asleep(running_sleeper, RS_UNINTERRUPTIBLE);
    test_thread_start(running_fair);
    test_threads_run();
    XT_ASSERT(t, running_fair->done && running_rt->done && running_sleeper->done);
    XT_EXPECT_EQ(t, running_rt->seen, 1L);
    XT_EXPECT_EQ(t, running_rt->arg, 1L);
    XT_EXPECT_EQ(t, running_fair->seen, 1L);
}

// The pick among the leftmost entity and the buddies: a buddy within the
// wake-up granularity of the leftmost one is taken over it, the last buddy
// over the next, and only the buddy picked is cleared; a stale running
// entity is replaced by the pick.
static task_struct buddy_tasks[3];
static void fair_pick_buddy_cases(xtest *t) NO_THREAD_SAFETY_ANALYSIS {
    const u64 ms = 1000000;
    const u64 gran = sysctl_sched_wakeup_granularity;
    struct {
        const char *name;
        u64 ahead[2]; // the next and the last candidates' virtual time past the leftmost's
        bool next, last;  // which of them are buddies
        int want;         // 0 the leftmost, 1 the next, 2 the last
    } cases[] = {
        { "no buddy", { ms, ms }, false, false, 0 },
        { "next within the granularity", { ms, 0 }, true, false, 1 },
        { "next at the granularity", { gran, 0 }, true, false, 1 },
        { "next past it", { gran + 1, 0 }, true, false, 0 },
        { "last within it", { 0, 2 * ms }, false, true, 2 },
        { "last past it", { 0, 10 * ms }, false, true, 0 },
        { "both within it: the last", { ms, 2 * ms }, true, true, 2 },
        { "last past it, next within it", { ms, 10 * ms }, true, true, 1 },
        { "both past it", { 10 * ms, 10 * ms }, true, true, 0 },
    };
    static rq q_rq;
    for (const auto &c : cases) {
        memset(&q_rq, 0, sizeof(q_rq));
        memset(buddy_tasks, 0, sizeof(buddy_tasks));
        cfs_rq *q = &q_rq.fair_q;
        q->min_vruntime = 100 * ms;
        fair_entity *se[3];
        for (int i = 0; i < 3; i++) {
            se[i] = &buddy_tasks[i].se;
            se[i]->load.weight = 1024;
            se[i]->vruntime = q->min_vruntime + (i ? c.ahead[i - 1] + 1 : 0);
            se[i]->queued = 1;
            fair_tree_insert(q, se[i]);
            q->nr_running++;
            q_rq.load.weight += 1024;
        }
        // The buddies' lags are measured from the leftmost entity.
        for (int i = 1; i < 3; i++)
            se[i]->vruntime = se[0]->vruntime + c.ahead[i - 1];
        q->next_buddy = c.next ? se[1] : nullptr;
        q->last_buddy = c.last ? se[2] : nullptr;
        q->cur_entity = se[0]; // stale: put back already
        task_struct *p = fair_pick_next(&q_rq, 0, 200 * ms, true);
        if (p != &buddy_tasks[c.want])
            xtest_fail(t, __FILE__, __LINE__, "%s: picked %d, not %d", c.name,
                       (int)(p - buddy_tasks), c.want);
        XT_EXPECT(t, q->cur_entity == &p->se);
        XT_EXPECT(t, q->next_buddy == (c.next && c.want != 1 ? se[1] : nullptr));
        XT_EXPECT(t, q->last_buddy == (c.last && c.want != 2 ? se[2] : nullptr));
        XT_EXPECT(t, q->leftmost != &p->se.tree_node);
    }
}

XTEST_SUITE_BOOT(sched_fair,
            XTEST_CASE(fair_weighted_delta_cases),
            XTEST_CASE(fair_weight_scale_cases),
            XTEST_CASE(fair_tree_leftmost_cases), XTEST_CASE(fair_pick_buddy_cases),
            XTEST_CASE(fair_slice_cases), XTEST_CASE(fair_fork_placement_cases),
            XTEST_CASE(fair_spread_check_cases), XTEST_CASE(fair_floor_spread_cases),
            XTEST_CASE(fair_stat_inc_cases),
            XTEST_CASE(fair_stat_max_cases),
            XTEST_CASE(fair_latency_tunables),
            XTEST_CASE(fair_share_by_nice),
            XTEST_CASE(fair_wakeup_preemption),
            XTEST_CASE(fair_wakeup_preempts_cases),
            XTEST_CASE(fair_charge_cases),
            XTEST_CASE(fair_running_entity_at_switch),
            XTEST_CASE(fair_hrtick_slice_timer));
