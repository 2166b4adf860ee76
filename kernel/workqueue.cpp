// Work queues.
//
// Least form until the work-queue layer exists: the shared queue "events"
// with its one worker thread, which runs the items in queueing order.
#include <xumel/bitops.h>
#include <xumel/completion.h>
#include <xumel/err.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/kthread.h>
#include <xumel/sched.h>
#include <xumel/spinlock.h>
#include <xumel/wait.h>
#include <xumel/workqueue.h>

static DEFINE_SPINLOCK(events_lock);
static LIST_HEAD(events_list);
static DECLARE_WAIT_QUEUE_HEAD(events_wait);
static task_struct *events_thread;
static unsigned long events_queued, events_done; // items queued and run, under events_lock

extern "C" int schedule_work(work_item *work) {
    if (test_and_set_bit(WORK_PENDING_BIT, &work->data))
        return 0;
    irq_spin_guard g(&events_lock);
    list_add_tail(&work->entry, &events_list);
    events_queued++;
    wake_up(&events_wait);
    return 1;
}
EXPORT_KSYM(schedule_work);

static int events_worker(void *unused) {
    // Real-time from its first run on, so its waker is not preempted.
    sched_setscheduler_kernel(current, SCHED_FIFO, 1);
    for (;;) {
        wait_event_interruptible(events_wait, !list_empty(&events_list));
        unsigned long flags;
        spin_lock_irqsave(&events_lock, flags);
        while (!list_empty(&events_list)) {
            work_item *w = list_first_entry(&events_list, work_item, entry);
            list_del_init(&w->entry);
            clear_bit(WORK_PENDING_BIT, &w->data);
            spin_unlock_irqrestore(&events_lock, flags);
            w->func(w);
            spin_lock_irqsave(&events_lock, flags);
            events_done++;
            wake_up_all(&events_wait);
        }
        spin_unlock_irqrestore(&events_lock, flags);
    }
    return 0;
}

extern "C" void flush_scheduled_work(void) {
    unsigned long target;
    {
        irq_spin_guard g(&events_lock);
        target = events_queued;
    }
    // Before the worker exists (or from the worker itself) run what waits here.
    if (!events_thread || current == events_thread) {
        unsigned long flags;
        spin_lock_irqsave(&events_lock, flags);
        while (!list_empty(&events_list)) {
            work_item *w = list_first_entry(&events_list, work_item, entry);
            list_del_init(&w->entry);
            clear_bit(WORK_PENDING_BIT, &w->data);
            spin_unlock_irqrestore(&events_lock, flags);
            w->func(w);
            spin_lock_irqsave(&events_lock, flags);
            events_done++;
        }
        spin_unlock_irqrestore(&events_lock, flags);
        return;
    }
    wait_event(events_wait, (long)(events_done - target) >= 0);
}
EXPORT_KSYM(flush_scheduled_work);

static int __init events_queue_init(void) {
    task_struct *t = kthread_create(events_worker, nullptr, "events/%d", 0);
    if (IS_ERR(t))
        return PTR_ERR(t);
    events_thread = t;
    wake_up_process(t);
    return 0;
}
early_initcall(events_queue_init);
