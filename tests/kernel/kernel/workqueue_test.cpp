// Work queues: queueing once while pending, order, flushes and cancels of
// queued and running items, delayed items, the queue threads' names and
// priorities, and the report of an item that leaks atomic state.
#include <xumel/completion.h>
#include <xumel/jiffies.h>
#include <xumel/kernel.h>
#include <xumel/irqflags.h>
#include <xumel/sched.h>
#include <xumel/spinlock.h>
#include <xumel/string.h>
#include <xumel/timer.h>
#include <xumel/workqueue.h>
#include <tests/kernel/framework/xtest.h>

#include <tests/kernel/framework/log_text.h>
#include <tests/kernel/kernel/task_fixture.h>
#include <kernel/kernel_internal.h>

// Items that note the order they ran in.
struct noted_work {
    work_item work;
    int id;
};
static int ran[8], nran;
static void note_fn(work_item *w) {
    if (nran < 8)
        ran[nran++] = container_of(w, noted_work, work)->id;
}

static void wq_queue_order_and_flush_body(xtest *t) {
    workqueue *wq = create_singlethread_workqueue("xtwq");
    XT_ASSERT(t, wq);
    static noted_work a, b;
    INIT_WORK(&a.work, note_fn);
    INIT_WORK(&b.work, note_fn);
    a.id = 1;
    b.id = 2;
    nran = 0;
    XT_EXPECT_EQ(t, flush_work(&a.work), 0); // never queued
    XT_EXPECT_EQ(t, queue_work(wq, &a.work), 1);
    XT_EXPECT_EQ(t, queue_work(wq, &b.work), 1);
    XT_EXPECT_EQ(t, queue_work(wq, &a.work), 0); // pending: stays where it is
    XT_EXPECT(t, work_pending(&a.work));
    XT_EXPECT_EQ(t, flush_work(&b.work), 1);
    XT_EXPECT_EQ(t, nran, 2);
    XT_EXPECT(t, ran[0] == 1 && ran[1] == 2);
    XT_EXPECT(t, !work_pending(&a.work));
    XT_EXPECT_EQ(t, flush_work(&a.work), 0); // ran, idle again
    // A pending item is unqueued by cancel and never runs.
    XT_EXPECT_EQ(t, queue_work(wq, &a.work), 1);
    XT_EXPECT_EQ(t, cancel_work_sync(&a.work), 1);
    flush_workqueue(wq);
    XT_EXPECT_EQ(t, nran, 2);
    XT_EXPECT_EQ(t, cancel_work_sync(&a.work), 0);
    destroy_workqueue(wq);
}

// An item that sleeps while the test cancels it: cancel waits for it.
static completion slow_started;
static int slow_done;
static void slow_fn(work_item *w) {
    complete(&slow_started);
    msleep(5);
    slow_done = 1;
}

static void wq_cancel_running_body(xtest *t) {
    static work_item w;
    INIT_WORK(&w, slow_fn);
    init_completion(&slow_started);
    slow_done = 0;
    XT_EXPECT_EQ(t, schedule_work(&w), 1);
    wait_for_completion(&slow_started);
    XT_EXPECT_EQ(t, cancel_work_sync(&w), 0);
    XT_EXPECT_EQ(t, slow_done, 1);
    // flush_work of a running item waits too.
    slow_done = 0;
    init_completion(&slow_started);
    schedule_work(&w);
    wait_for_completion(&slow_started);
    XT_EXPECT_EQ(t, flush_work(&w), 1);
    XT_EXPECT_EQ(t, slow_done, 1);
}

static void count_fn(work_item *w) { nran++; }

static void wq_delayed_body(xtest *t) {
    static delayed_work d;
    INIT_DELAYED_WORK(&d, count_fn);
    nran = 0;
    // Delay 0 queues at once, without the timer.
    XT_EXPECT_EQ(t, schedule_delayed_work(&d, 0), 1);
    XT_EXPECT(t, !timer_pending(&d.timer));
    flush_scheduled_work();
    XT_EXPECT_EQ(t, nran, 1);
    unsigned long start = jiffies;
    XT_EXPECT_EQ(t, schedule_delayed_work(&d, 5), 1);
    XT_EXPECT(t, timer_pending(&d.timer));
    XT_EXPECT_EQ(t, schedule_delayed_work(&d, 5), 0);
    while (nran < 2 && time_before(jiffies, start + 100))
        msleep(1);
    XT_EXPECT_EQ(t, nran, 2);
    XT_EXPECT(t, time_after_eq(jiffies, start + 5));
    // Cancelled while its timer waits: it never runs.
    XT_EXPECT_EQ(t, schedule_delayed_work(&d, 5), 1);
    XT_EXPECT_EQ(t, cancel_delayed_work_sync(&d), 1);
    msleep(10);
    XT_EXPECT_EQ(t, nran, 2);
    // flush_delayed_work runs it now.
    XT_EXPECT_EQ(t, schedule_delayed_work(&d, 1000), 1);
    flush_delayed_work(&d);
    XT_EXPECT_EQ(t, nran, 3);
    XT_EXPECT(t, !timer_pending(&d.timer));
}

static task_struct *seen_thread;
static void self_fn(work_item *w) { seen_thread = current; }

// The thread that runs a queue's items.
static task_struct *worker_of(workqueue *wq) {
    static work_item w;
    INIT_WORK(&w, self_fn);
    seen_thread = nullptr;
    queue_work(wq, &w);
    flush_workqueue(wq);
    return seen_thread;
}

static void wq_threads_body(xtest *t) {
    static const struct {
        const char *name;
        bool single, rt;
        const char *comm;
        int policy, rt_priority;
    } cases[] = {
        { "xtsingle", true, false, "xtsingle", SCHED_NORMAL, 0 },
        { "xtmulti", false, false, "xtmulti/0", SCHED_NORMAL, 0 },
        { "xtrt", false, true, "xtrt/0", SCHED_FIFO, 99 },
    };
    for (const auto &c : cases) {
        workqueue *wq = __create_workqueue_key(c.name, c.single, 0, c.rt, nullptr, c.name);
        XT_ASSERT(t, wq);
        task_struct *p = worker_of(wq);
        XT_ASSERT(t, p);
        XT_EXPECT_STREQ(t, p->comm, c.comm);
        XT_EXPECT_EQ(t, (int)p->policy, c.policy);
        XT_EXPECT_EQ(t, (int)p->rt_level, c.rt_priority);
        destroy_workqueue(wq);
    }
    // "events" runs at FIFO priority 1 with nice -20.
    static work_item w;
    INIT_WORK(&w, self_fn);
    seen_thread = nullptr;
    schedule_work(&w);
    flush_scheduled_work();
    XT_ASSERT(t, seen_thread);
    XT_EXPECT_STREQ(t, seen_thread->comm, "events/0");
    XT_EXPECT_EQ(t, (int)seen_thread->policy, (int)SCHED_FIFO);
    XT_EXPECT_EQ(t, (int)seen_thread->rt_level, 1);
    XT_EXPECT_EQ(t, task_nice(seen_thread), -20);
    XT_EXPECT(t, events_queue_ready());
}

// An item that returns with the softirq count raised, a spin lock held or
// interrupts off is reported, once, with the preemption word; the next
// item puts things back.
static DEFINE_SPINLOCK(leak_lock);
static void leak_fn(work_item *w) { current_thread_info()->preempt_count += 0x100; }
static void unleak_fn(work_item *w) { current_thread_info()->preempt_count -= 0x100; }
static void leak_lock_fn(work_item *w) NO_THREAD_SAFETY_ANALYSIS { spin_lock(&leak_lock); }
static void unleak_lock_fn(work_item *w) NO_THREAD_SAFETY_ANALYSIS { spin_unlock(&leak_lock); }
static void leak_irqs_fn(work_item *w) { local_irq_disable(); }
static void unleak_irqs_fn(work_item *w) {}

static void wq_leak_report_body(xtest *t) {
    static const struct {
        work_func_t leak, unleak;
        const char *name;
        u32 word;
    } cases[] = {
        { leak_fn, unleak_fn, "leak_fn", 0x100 },
        { leak_lock_fn, unleak_lock_fn, "leak_lock_fn", 0 },
        { leak_irqs_fn, unleak_irqs_fn, "leak_irqs_fn", 0 },
    };
    workqueue *wq = create_singlethread_workqueue("xtleak");
    XT_ASSERT(t, wq);
    task_struct *p = worker_of(wq);
    for (const auto &c : cases) {
        static work_item a, b;
        INIT_WORK(&a, c.leak);
        INIT_WORK(&b, c.unleak);
        u32 mark = log_mark();
        queue_work(wq, &a);
        queue_work(wq, &b);
        flush_workqueue(wq);
        static char want[96];
        snprintf(want, sizeof(want), "BUG: workqueue leaked lock or atomic: xtleak/0x%08x/%d\n",
                 c.word, p ? p->pid : -1);
        XT_EXPECT(t, log_contains(mark, want));
        snprintf(want, sizeof(want), "    last function: %s", c.name);
        XT_EXPECT(t, log_contains(mark, want));
        static char text[2048];
        XT_EXPECT_EQ(t, count_substr(log_since(mark, text, sizeof(text)), "BUG: workqueue leaked"), 1);
    }
    XT_EXPECT(t, !spin_is_locked(&leak_lock));
    destroy_workqueue(wq);
}

// Each case runs in a thread of its own: it sleeps.
static void wq_queue_order_and_flush(xtest *t) { run_in_thread([t] { wq_queue_order_and_flush_body(t); }); }
static void wq_cancel_running(xtest *t) { run_in_thread([t] { wq_cancel_running_body(t); }); }
static void wq_delayed(xtest *t) { run_in_thread([t] { wq_delayed_body(t); }); }
static void wq_threads(xtest *t) { run_in_thread([t] { wq_threads_body(t); }); }
static void wq_leak_report(xtest *t) { run_in_thread([t] { wq_leak_report_body(t); }); }

XTEST_SUITE(workqueue, XTEST_CASE(wq_queue_order_and_flush), XTEST_CASE(wq_cancel_running),
            XTEST_CASE(wq_delayed), XTEST_CASE(wq_threads), XTEST_CASE(wq_leak_report));
