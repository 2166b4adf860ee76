// Load figures and the load average in fixed point, and the tick's CPU-time
// accounting.
#include "sched/sched_fixture.h"

#include <xumel/jiffies.h>
#include <kernel/kernel_internal.h>
#include <kernel/sched/sched_internal.h>

// A private runqueue that nothing else sees: no lock held.
static void load_cpu_load_converges(xtest *t) NO_THREAD_SAFETY_ANALYSIS {
    // Static storage starts as zeros, so the averages climb from 0 and the update count starts at
    // 0.
    static rq q;
    q.load.weight = 1024;
    q.load_sample_due = jiffies + 0x40000000; // no sample in this test
    for (int i = 0; i < 200; i++)
        load_tick_update(&q);
    for (int i = 0; i < 5; i++)
        XT_EXPECT_EQ(t, q.cpu_load[i], 1024ul);
    load_tick_update(&q);
    for (int i = 0; i < 5; i++)
        XT_EXPECT_EQ(t, q.cpu_load[i], 1024ul); // and stays there
    XT_EXPECT_EQ(t, q.nr_load_updates, 201ul);
    q.load.weight = 0;
    load_tick_update(&q);
    // Index 0 takes the new load at once; index 1 goes half the way: (1024 + 0) / 2 = 512.
    XT_EXPECT_EQ(t, q.cpu_load[0], 0ul);
    XT_EXPECT_EQ(t, q.cpu_load[1], 512ul);
}

static void load_avenrun_fixed_point(xtest *t) {
    unsigned long saved[3] = { avenrun[0], avenrun[1], avenrun[2] };
    long saved_total = load_active_total;
    unsigned long saved_due = load_avg_due;

    avenrun[0] = avenrun[1] = avenrun[2] = 0;
    load_active_total = 1;
    load_avg_due = jiffies - 10;
    avenrun_update();
    // With 2048 as 1.0 and a decay factor of 1884, one active task gives (0 * 1884 + 2048 * 164)
    // >> 11 = 164.
    XT_EXPECT_EQ(t, avenrun[0], 164ul); // 0.08
    XT_EXPECT_EQ(t, avenrun[1], 34ul);
    XT_EXPECT_EQ(t, avenrun[2], 11ul);
    // The next due time counts from the old one, not from the moment of the update, so lateness
    // does not add up.
    XT_EXPECT_EQ(t, load_avg_due, jiffies - 10 + 5001);
    avenrun_update(); // not due again
    XT_EXPECT_EQ(t, avenrun[0], 164ul);
    for (int i = 0; i < 300; i++) {
        load_avg_due = jiffies - 10;
        avenrun_update();
    }
    // The shift rounds down, so the average settles just short of 2048: at 2036 the gap adds 12 *
    // 164 = 1968, less than the 2048 needed for one more step.
    XT_EXPECT(t, avenrun[0] >= 2030 && avenrun[0] <= 2048);
    // A negative total counts as none.
    load_active_total = -3;
    unsigned long before = avenrun[0];
    load_avg_due = jiffies - 10;
    avenrun_update();
    XT_EXPECT_EQ(t, avenrun[0], before * 1884 >> 11);
    unsigned long out[3];
    avenrun_copy(out, 5, 1);
    XT_EXPECT_EQ(t, out[0], (avenrun[0] + 5) << 1);

    avenrun[0] = saved[0];
    avenrun[1] = saved[1];
    avenrun[2] = saved[2];
    load_active_total = saved_total;
    load_avg_due = saved_due;
}

// A task sleeping uninterruptibly counts as active; the sample adds only
// the change.
static void load_active_sample_counts(xtest *t) NO_THREAD_SAFETY_ANALYSIS {
    static rq q;
    long total = load_active_total;
    q.nr_running = 2;
    q.nr_uninterruptible = 1;
    q.load_active_seen = 0;
    // 2 running + 1 uninterruptible = 3, against 0 seen before: the total grows by 3.
    load_active_sample(&q);
    XT_EXPECT_EQ(t, q.load_active_seen, 3L);
    XT_EXPECT_EQ(t, load_active_total, total + 3);
    q.nr_running = 1;
    // The unsigned sum wraps to 1 - 1 = 0, so the change is 0 - 3 = -3 and the total is back where
    // it started.
    q.nr_uninterruptible = (unsigned long)-1; // transiently below zero
    load_active_sample(&q);
    XT_EXPECT_EQ(t, load_active_total, total);
    load_active_total = total;
}

__attribute__((aligned(THREAD_SIZE))) static thread_stack acct_stack;
static task_struct acct_task;

// Each call wipes the same static task, so its times start at 0 and an earlier pointer sees the
// new state. The preempt count lives in the stack's info, outside the task, and is set separately.
static task_struct *acct_fixture(int nice, u32 preempt, unsigned aux) {
    acct_task = task_struct{};
    acct_task.kernel_stack = &acct_stack;
    acct_task.prio_static = NICE_TO_PRIO(nice);
    acct_task.aux_flags = aux;
    acct_stack.info.preempt_count = preempt;
    return &acct_task;
}

// The tick is itself a hard interrupt: one PC_HARDIRQ_UNIT means it hit plain kernel code, two
// mean it hit another interrupt. A thread flagged for interrupt or softirq work is charged to that
// bucket even at one unit.
static void acct_tick_buckets(xtest *t) {
    struct {
        int user, nice;
        u32 preempt;
        unsigned aux;
        u64 cpu_time_stat::*bucket;
        bool system;
    } cases[] = {
        { 1, 0, 0, 0, &cpu_time_stat::user, false },
        { 1, 1, 0, 0, &cpu_time_stat::nice, false },
        { 0, 0, PC_HARDIRQ_UNIT, 0, &cpu_time_stat::system, true },
        { 0, 0, PC_HARDIRQ_UNIT * 2, 0, &cpu_time_stat::irq, true },      // nested interrupt
        { 0, 0, PC_HARDIRQ_UNIT, AUX_IRQ_THREAD, &cpu_time_stat::irq, true },
        { 0, 0, PC_HARDIRQ_UNIT | 0x100, 0, &cpu_time_stat::softirq, true },
        { 0, 0, PC_HARDIRQ_UNIT, AUX_SOFTIRQ_THREAD, &cpu_time_stat::softirq, true },
    };
    for (auto &c : cases) {
        task_struct *p = acct_fixture(c.nice, c.preempt, c.aux);
        cpu_time_stat before = cpu_times;
        sched_account_tick(p, c.user);
        XT_EXPECT_EQ(t, cpu_times.*c.bucket, before.*c.bucket + 1);
        XT_EXPECT_EQ(t, p->sys_time, c.system ? 1ull : 0ull);
        XT_EXPECT_EQ(t, p->user_time, c.system ? 0ull : 1ull);
    }
    // The idle task interrupted directly by the tick: idle, or iowait
    // while a task sleeps for I/O.
    u32 saved = current_thread_info()->preempt_count;
    current_thread_info()->preempt_count = PC_HARDIRQ_UNIT;
    cpu_time_stat before = cpu_times;
    sched_account_tick(runqueue.idle_thread, 0);
    runqueue.nr_io_waiting.counter = 1;
    sched_account_tick(runqueue.idle_thread, 0);
    runqueue.nr_io_waiting.counter = 0;
    // Put back before the checks, so that a failure is not reported while this thread still
    // appears to be in an interrupt.
    current_thread_info()->preempt_count = saved;
    XT_EXPECT_EQ(t, cpu_times.idle, before.idle + 1);
    XT_EXPECT_EQ(t, cpu_times.iowait, before.iowait + 1);
    XT_EXPECT_EQ(t, sched_nr_iowait(), 0ul);
}

static void acct_scaled_times(xtest *t) {
    task_struct *p = acct_fixture(0, 0, 0);
    // 2500 ms of runtime in nanoseconds, split by the 3 to 1 ticks: 2500 * 3 / 4 = 1875 user, the
    // remaining 625 system.
    p->se.sum_exec_runtime = 2500ull * 1000000;
    p->user_time = 3;
    p->sys_time = 1;
    XT_EXPECT_EQ(t, task_scaled_utime(p), 1875ull);
    XT_EXPECT_EQ(t, task_scaled_stime(p), 625ull);
    // The even split alone would give 1250; the larger value reported before is kept, so user time
    // does not go backwards.
    p->sys_time = 3; // more system ticks: the reported user time stays
    XT_EXPECT_EQ(t, task_scaled_utime(p), 1875ull);
    p = acct_fixture(0, 0, 0);
    p->se.sum_exec_runtime = 7000000;
    XT_EXPECT_EQ(t, task_scaled_utime(p), 7ull); // no ticks: all user time
    XT_EXPECT_EQ(t, task_scaled_stime(p), 0ull);
}

XTEST_SUITE_BOOT(sched_load,
            XTEST_CASE(load_cpu_load_converges),
            XTEST_CASE(load_avenrun_fixed_point),
            XTEST_CASE(load_active_sample_counts),
            XTEST_CASE(acct_tick_buckets),
            XTEST_CASE(acct_scaled_times));
