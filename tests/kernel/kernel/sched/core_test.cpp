// The scheduler core: sleeping and signals, the wake-up rules, the
// voluntary reschedule points, and the reports on scheduling in atomic
// context or from the idle task.
#include "sched_fixture.h"

#include <asm/time.h>
#include <xumel/console.h>
#include <xumel/mm_types.h>
#include <xumel/sched_clock.h>

#include <xumel/spinlock.h>
#include <arch/powerpc/kernel/time_internal.h>
#include <kernel/sched/sched_internal.h>

// The thread sets the state in arg, has the signal the test asks for
// pending, and calls schedule; seen is its state after the return.
static void sleep_with_signal(test_thread *th) {
    stack_thread_info *ti = current_thread_info();
    ti_flags_set(ti, _TIF_SIGPENDING);
    if (th->ticks) // the test asks for SIGKILL
        sigaddset(&current->private_pending.signal, SIGKILL);
    set_current_state(th->arg);
    schedule();
    th->seen = current->run_state;
    ti_flags_clear(ti, _TIF_SIGPENDING);
    sigdelset(&current->private_pending.signal, SIGKILL);
}

static void core_sleep_and_signals(xtest *t) {
    struct {
        long state;
        int sigkill;
        bool dequeued;
    } cases[] = {
        { RS_INTERRUPTIBLE, 0, false },   // any signal ends an interruptible sleep
        { RS_UNINTERRUPTIBLE, 1, true },  // not even SIGKILL
        { RS_KILLABLE, 1, false },        // SIGKILL does
        { RS_KILLABLE, 0, true },         // another signal does not
    };
    // Only the sleeper runs: what the tick woke goes first, and no tick
    // wakes more meanwhile.
    while (sched_nr_running())
        yield();
    real_tick_pause();
    for (auto &c : cases) {
        test_thread *s = test_thread_create(0, sleep_with_signal, "sleeper");
        s->arg = c.state;
        s->ticks = c.sigkill;
        test_thread_start(s);
        unsigned long running = sched_nr_running();
        schedule(); // runs it to its sleep or through it
        if (c.dequeued) {
            XT_EXPECT(t, !s->done);
            XT_EXPECT(t, !s->task.se.queued);
            XT_EXPECT_EQ(t, sched_nr_running(), running - 1);
            XT_EXPECT_EQ(t, wake_up_process(&s->task), 1);
        }
        test_threads_run();
        XT_EXPECT(t, s->done);
        XT_EXPECT_EQ(t, s->seen, (long)RS_RUNNING);
        XT_EXPECT_EQ(t, s->task.voluntary_switches, c.dequeued ? 2ul : 1ul);
    }
    real_tick_resume();
}

static void core_wakeup_rules(xtest *t) {
    // The test init waits for the suites in an uninterruptible sleep.
    unsigned long sleeping = runqueue.nr_uninterruptible;
    test_thread *s = test_thread_create(0, [](test_thread *) {}, "sleeper");
    test_thread_start_asleep(s, RS_UNINTERRUPTIBLE);
    task_struct *p = &s->task;
    // The state does not match the mask: nothing changes.
    XT_EXPECT_EQ(t, task_wake_if_state(p, RS_INTERRUPTIBLE), 0);
    XT_EXPECT_EQ(t, p->run_state, (long)RS_UNINTERRUPTIBLE);
    XT_EXPECT(t, !p->se.queued);
    // A lock sleeper keeps its sleep bits and is queued.
    XT_EXPECT_EQ(t, wake_up_process_mutex(p), 1);
    XT_EXPECT_EQ(t, p->run_state, 5L);
    XT_EXPECT(t, p->se.queued);
    // Already queued: 0, but the state becomes running.
    XT_EXPECT_EQ(t, wake_up_process(p), 0);
    XT_EXPECT_EQ(t, p->run_state, (long)RS_RUNNING);
    XT_EXPECT_EQ(t, p->se.nr_wakeups, 1ull);
    test_threads_run();
    XT_EXPECT(t, s->done);
    XT_EXPECT_EQ(t, runqueue.nr_uninterruptible, sleeping);
    XT_EXPECT_EQ(t, sched_nr_running(), 0ul);
}

static void core_cond_resched(xtest *t) {
    clear_tsk_need_resched(current);
    XT_EXPECT_EQ(t, _cond_resched(), 0);
    DEFINE_SPINLOCK(lock);
    spin_lock(&lock);
    XT_EXPECT_EQ(t, __cond_resched_lock(&lock), 0);
    set_tsk_need_resched(current);
    XT_EXPECT_EQ(t, __cond_resched_lock(&lock), 1);
    XT_EXPECT(t, spin_is_locked(&lock));
    XT_EXPECT(t, !test_tsk_need_resched(current));
    spin_unlock(&lock);
    // A task woken by a resched point stays queued while it is still
    // setting up its sleep: the switch is involuntary.
    test_thread *s = test_thread_create(0, [](test_thread *th) {
        set_current_state(RS_UNINTERRUPTIBLE);
        set_tsk_need_resched(current);
        th->seen = _cond_resched();
        __set_current_state(RS_RUNNING);
    }, "resched");
    test_thread *o = test_thread_create(1, [](test_thread *) {}, "other");
    test_thread_start(s);
    test_thread_start(o);
    test_threads_run();
    XT_EXPECT_EQ(t, s->seen, 1L);
    XT_EXPECT_EQ(t, s->task.involuntary_switches, 1ul);
    XT_EXPECT(t, o->done);
    XT_EXPECT_EQ(t, s->task.voluntary_switches, 1ul); // its exit
}

// Scheduling in atomic context is reported and still switches; the idle
// task trying to sleep is reported and keeps running.
static void core_bad_contexts(xtest *t) {
    test_thread *s = test_thread_create(0, [](test_thread *th) {
        current_thread_info()->preempt_count += 1;
        schedule();
        current_thread_info()->preempt_count -= 1;
        th->seen = 1;
    }, "atomic");
    test_thread *o = test_thread_create(1, [](test_thread *th) { th->seen = 1; }, "other");
    test_thread_start(s);
    test_thread_start(o);
    test_threads_run();
    XT_EXPECT(t, s->done && o->done);

    // The runner is the idle task here. The report waits in the log: its
    // output on the serial console would wake another task, and the idle
    // task, still asleep by its state, would be asked to switch again.
    suspend_console();
    u32 goidle = runqueue.sched_goidle;
    set_current_state(RS_UNINTERRUPTIBLE);
    schedule();
    XT_EXPECT(t, runqueue.curr == current);
    XT_EXPECT(t, runqueue.sched_goidle > goidle);
    __set_current_state(RS_RUNNING);
    resume_console();
}

// A kernel thread runs on the address space it borrows: one reference
// while a kernel thread runs, none while a task with its own space runs,
// however they alternate. Thread 0 has the runner's space as its own.
static test_thread *borrow_threads[3];
static mm_struct *borrow_mm;

static void borrow_round_robin(test_thread *th) {
    test_thread *peer = borrow_threads[(th->arg + 1) % 3];
    for (int round = 0; round < 3; round++) {
        int refs = atomic_read(&borrow_mm->refs);
        if (current->active_addr_space != borrow_mm)
            th->seen = -1;
        else if (th->seen >= 0 && th->seen != refs && round)
            th->seen = -2; // changed between rounds
        else if (th->seen >= 0)
            th->seen = refs;
        set_current_state(RS_UNINTERRUPTIBLE);
        wake_up_process(&peer->task);
        schedule();
    }
    wake_up_process(&peer->task);
}

static void core_borrowed_address_space(xtest *t) {
    borrow_mm = current->active_addr_space;
    int refs = atomic_read(&borrow_mm->refs);
    for (int i = 0; i < 3; i++) {
        borrow_threads[i] = test_thread_create(i, borrow_round_robin, "borrow");
        borrow_threads[i]->arg = i;
    }
    task_struct *own = &borrow_threads[0]->task;
    own->addr_space = own->active_addr_space = borrow_mm;
    test_thread_start(borrow_threads[0]);
    test_thread_start_asleep(borrow_threads[1], RS_UNINTERRUPTIBLE);
    test_thread_start_asleep(borrow_threads[2], RS_UNINTERRUPTIBLE);
    test_threads_run();
    for (test_thread *th : borrow_threads)
        XT_EXPECT(t, th->done);
    XT_EXPECT_EQ(t, borrow_threads[0]->seen, (long)refs - 1);
    XT_EXPECT_EQ(t, borrow_threads[1]->seen, (long)refs);
    XT_EXPECT_EQ(t, borrow_threads[2]->seen, (long)refs);
    XT_EXPECT(t, !borrow_threads[1]->task.active_addr_space);
    XT_EXPECT(t, !borrow_threads[2]->task.active_addr_space);
    XT_EXPECT(t, !runqueue.mm_to_drop);
    XT_EXPECT_EQ(t, atomic_read(&borrow_mm->refs), refs);
    own->addr_space = nullptr;
}

// On the time base the clock reads what the full conversion reads, from
// its own copy of the factors: near the boot's time base and with a start
// past it, whose difference fills both words; a factor with a low word
// takes the full product.
static void core_clock_time_base(xtest *t) {
    unsigned long flags;
    local_irq_save(flags);
    int was = sched_clock_running;
    u64 scale = tb_ns_scale;
    u32 boot = boot_timebase;
    const struct {
        u64 scale;
        u32 boot;
        int running;
    } cases[] = {
        { scale, boot, 1 },
        { scale, (u32)get_tbl() + 0x40000000u, 1 },
        { scale | 1, boot, 2 },
    };
    for (const auto &c : cases) {
        tb_ns_scale = c.scale;
        boot_timebase = c.boot;
        sched_clock_mark_running();
        XT_EXPECT_EQ(t, sched_clock_running, c.running);
        u64 before = timebase_sched_clock_ns(), now = sched_clock_read(0),
            after = timebase_sched_clock_ns();
        if (now < before || now > after)
            xtest_fail(t, __FILE__, __LINE__, "scale %llx from %x: %llu ns outside %llu..%llu",
                       c.scale, c.boot, now, before, after);
    }
    tb_ns_scale = scale;
    boot_timebase = boot;
    sched_clock_mark_running();
    sched_clock_running = was;
    local_irq_restore(flags);
}

XTEST_SUITE_BOOT(sched_core,
            XTEST_CASE(core_sleep_and_signals),
            XTEST_CASE(core_wakeup_rules),
            XTEST_CASE(core_cond_resched),
            XTEST_CASE(core_borrowed_address_space),
            XTEST_CASE(core_bad_contexts),
            XTEST_CASE(core_clock_time_base));
