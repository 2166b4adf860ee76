// Work queues: each queue has one worker thread on this one-processor
// build, which runs the queue's items in order in process context. Items
// are claimed by their pending bit before any lock, so queueing is allowed
// from any context; flushes and cancels wait on barrier items.
#include <xumel/bitops.h>
#include <xumel/bug.h>
#include <xumel/completion.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/kallsyms.h>
#include <xumel/kernel.h>
#include <xumel/kthread.h>
#include <xumel/preempt.h>
#include <xumel/printk.h>
#include <xumel/sched.h>
#include <xumel/slab.h>
#include <xumel/softirq.h>
#include <xumel/spinlock.h>
#include <xumel/wait.h>
#include <xumel/workqueue.h>
#include "time/tick_internal.h"
#include "kernel_internal.h"
#include "sched/sched_internal.h"

// The per-CPU side of a queue; there is one.
struct cpu_workqueue {
    spinlock_t lock;
    list_head worklist;      // pending items, oldest first
    wait_queue_head_t more_work;
    work_item *current_work; // running now, or null
    workqueue *wq;
    task_struct *thread;
};

struct workqueue {
    cpu_workqueue *cpu_wq;
    list_head list; // on the global list; multi-threaded queues only
    const char *name;
    int singlethread;
    int freezeable;
    int rt;
};

static DEFINE_SPINLOCK(workqueue_lock);
static LIST_HEAD(workqueues);
static workqueue *keventd_wq;

static cpu_workqueue *get_wq_data(const work_item *work) {
    return (cpu_workqueue *)(work->data & ~WORK_STRUCT_FLAG_MASK);
}

static void set_wq_data(work_item *work, cpu_workqueue *cwq) {
    work->data = (unsigned long)cwq | (1ul << WORK_PENDING_BIT) | (work->data & 2);
}

// With the lock held: the item goes in before position.
static void insert_work(cpu_workqueue *cwq, work_item *work, list_head *position) {
    BUG_ON(!test_bit(WORK_PENDING_BIT, &work->data));
    set_wq_data(work, cwq);
    list_add_tail(&work->entry, position);
    wake_up(&cwq->more_work);
}

static void __queue_work(cpu_workqueue *cwq, work_item *work) {
    irq_spin_guard g(&cwq->lock);
    insert_work(cwq, work, &cwq->worklist);
}

extern "C" int queue_work_on(int cpu, workqueue *wq, work_item *work) {
    if (test_and_set_bit(WORK_PENDING_BIT, &work->data))
        return 0;
    BUG_ON(!list_empty(&work->entry));
    __queue_work(wq->cpu_wq, work);
    return 1;
}
EXPORT_KSYM(queue_work_on);

extern "C" int queue_work(workqueue *wq, work_item *work) { return queue_work_on(0, wq, work); }
EXPORT_KSYM(queue_work);

extern "C" void delayed_work_timer_fn(unsigned long data) {
    delayed_work *dwork = (delayed_work *)data;
    __queue_work(get_wq_data(&dwork->work), &dwork->work);
}

extern "C" int queue_delayed_work_on(int cpu, workqueue *wq, delayed_work *dwork,
                                     unsigned long delay) {
    work_item *work = &dwork->work;
    timer_list *timer = &dwork->timer;
    if (test_and_set_bit(WORK_PENDING_BIT, &work->data))
        return 0;
    BUG_ON(timer_pending(timer));
    BUG_ON(!list_empty(&work->entry));
    set_wq_data(work, wq->cpu_wq);
    timer->expires = jiffies + delay;
    timer->data = (unsigned long)dwork;
    timer->function = delayed_work_timer_fn;
    if (cpu >= 0)
        add_timer_on(timer, cpu);
    else
        add_timer(timer);
    return 1;
}
EXPORT_KSYM(queue_delayed_work_on);

extern "C" int queue_delayed_work(workqueue *wq, delayed_work *dwork, unsigned long delay) {
    if (delay == 0)
        return queue_work(wq, &dwork->work);
    return queue_delayed_work_on(-1, wq, dwork, delay);
}
EXPORT_KSYM(queue_delayed_work);

extern "C" int schedule_work(work_item *work) { return queue_work(keventd_wq, work); }
EXPORT_KSYM(schedule_work);

extern "C" int schedule_work_on(int cpu, work_item *work) {
    return queue_work_on(cpu, keventd_wq, work);
}
EXPORT_KSYM(schedule_work_on);

extern "C" int schedule_delayed_work(delayed_work *dwork, unsigned long delay) {
    return queue_delayed_work(keventd_wq, dwork, delay);
}
EXPORT_KSYM(schedule_delayed_work);

extern "C" int schedule_delayed_work_on(int cpu, delayed_work *dwork, unsigned long delay) {
    return queue_delayed_work_on(cpu, keventd_wq, dwork, delay);
}
EXPORT_KSYM(schedule_delayed_work_on);

static void run_workqueue(cpu_workqueue *cwq) {
    spin_lock_irq(&cwq->lock);
    while (!list_empty(&cwq->worklist)) {
        work_item *work = list_entry(cwq->worklist.next, work_item, entry);
        work_func_t f = work->func;
        cwq->current_work = work;
        list_del_init(&work->entry);
        spin_unlock_irq(&cwq->lock);

        BUG_ON(get_wq_data(work) != cwq);
        clear_bit(WORK_PENDING_BIT, &work->data);
        f(work);
        // Spin locks leave the preemption word alone on this build: a
        // lock still held, or interrupts left off, is looked for apart.
        u32 count = (u32)preempt_count() & ~(u32)PC_SWITCHING;
        if (count || spin_locks_held || irqs_disabled()) {
            printk(KERN_ERR "BUG: workqueue leaked lock or atomic: %s/0x%08x/%d\n",
                   current->comm, count, current->pid);
            printk(KERN_ERR "    last function: ");
            __print_symbol("%s\n", (unsigned long)f);
            dump_stack();
        }
        spin_lock_irq(&cwq->lock);
        cwq->current_work = nullptr;
    }
    spin_unlock_irq(&cwq->lock);
}

static int worker_thread(void *arg) {
    cpu_workqueue *cwq = (cpu_workqueue *)arg;
    DEFINE_WAIT(wait);
    for (;;) {
        prepare_to_wait(&cwq->more_work, &wait, TASK_INTERRUPTIBLE);
        if (!kthread_should_stop() && list_empty(&cwq->worklist))
            schedule();
        finish_wait(&cwq->more_work, &wait);
        if (kthread_should_stop())
            return 0;
        run_workqueue(cwq);
    }
}

// A barrier item, on the flushing task's stack, completes when it runs.
struct wq_barrier {
    work_item work;
    completion done;
};

static void wq_barrier_func(work_item *work) {
    complete(&container_of(work, wq_barrier, work)->done);
}

// With the lock held.
static void insert_wq_barrier(cpu_workqueue *cwq, wq_barrier *barr, list_head *position) {
    INIT_WORK(&barr->work, wq_barrier_func);
    __set_bit(WORK_PENDING_BIT, &barr->work.data);
    init_completion(&barr->done);
    insert_work(cwq, &barr->work, position);
}

static bool flush_cpu_workqueue(cpu_workqueue *cwq) {
    WARN_ON(cwq->thread == current);
    wq_barrier barr;
    bool active = false;
    {
        irq_spin_guard g(&cwq->lock);
        if (!list_empty(&cwq->worklist) || cwq->current_work) {
            insert_wq_barrier(cwq, &barr, &cwq->worklist);
            active = true;
        }
    }
    if (active)
        wait_for_completion(&barr.done);
    return active;
}

extern "C" void flush_workqueue(workqueue *wq) { flush_cpu_workqueue(wq->cpu_wq); }
EXPORT_KSYM(flush_workqueue);

extern "C" void flush_scheduled_work(void) { flush_workqueue(keventd_wq); }
EXPORT_KSYM(flush_scheduled_work);

extern "C" int flush_work(work_item *work) {
    cpu_workqueue *cwq = get_wq_data(work);
    if (!cwq)
        return 0;
    wq_barrier barr;
    {
        irq_spin_guard g(&cwq->lock);
        list_head *position;
        if (!list_empty(&work->entry)) {
            if (get_wq_data(work) != cwq)
                return 0;
            position = work->entry.next;
        } else if (cwq->current_work == work) {
            position = cwq->worklist.next;
        } else {
            return 0;
        }
        insert_wq_barrier(cwq, &barr, position);
    }
    wait_for_completion(&barr.done);
    return 1;
}
EXPORT_KSYM(flush_work);

extern "C" void flush_delayed_work(delayed_work *dwork) {
    if (del_timer_sync(&dwork->timer))
        __queue_work(keventd_wq->cpu_wq, &dwork->work);
    flush_work(&dwork->work);
}
EXPORT_KSYM(flush_delayed_work);

// 1: taken off its queue; 0: it was idle (now claimed); -1: busy, try again.
static int try_to_grab_pending(work_item *work) {
    if (!test_and_set_bit(WORK_PENDING_BIT, &work->data))
        return 0;
    cpu_workqueue *cwq = get_wq_data(work);
    if (!cwq)
        return -1;
    irq_spin_guard g(&cwq->lock);
    if (!list_empty(&work->entry) && get_wq_data(work) == cwq) {
        list_del_init(&work->entry);
        return 1;
    }
    return -1;
}

static void wait_on_work(work_item *work) {
    cpu_workqueue *cwq = get_wq_data(work);
    if (!cwq)
        return;
    wq_barrier barr;
    bool running = false;
    {
        irq_spin_guard g(&cwq->lock);
        if (cwq->current_work == work) {
            insert_wq_barrier(cwq, &barr, cwq->worklist.next);
            running = true;
        }
    }
    if (running)
        wait_for_completion(&barr.done);
}

static int cancel_work_timer(work_item *work, timer_list *timer) {
    int ret;
    do {
        ret = timer && del_timer(timer) ? 1 : try_to_grab_pending(work);
        wait_on_work(work);
    } while (ret < 0);
    clear_bit(WORK_PENDING_BIT, &work->data);
    return ret;
}

extern "C" int cancel_work_sync(work_item *work) { return cancel_work_timer(work, nullptr); }
EXPORT_KSYM(cancel_work_sync);

extern "C" int cancel_delayed_work_sync(delayed_work *dwork) {
    return cancel_work_timer(&dwork->work, &dwork->timer);
}
EXPORT_KSYM(cancel_delayed_work_sync);

extern "C" int cancel_delayed_work(delayed_work *dwork) {
    int ret = del_timer_sync(&dwork->timer);
    if (ret)
        clear_bit(WORK_PENDING_BIT, &dwork->work.data);
    return ret;
}
EXPORT_KSYM(cancel_delayed_work);

extern "C" int execute_in_process_context(work_func_t fn, execute_work *ew) {
    if (!in_interrupt()) {
        fn(&ew->work);
        return 0;
    }
    INIT_WORK(&ew->work, fn);
    schedule_work(&ew->work);
    return 1;
}
EXPORT_KSYM(execute_in_process_context);

extern "C" int work_run_on_each_cpu(work_func_t fn) {
    work_item *work = (work_item *)kzalloc(sizeof(*work), GFP_KERNEL);
    if (!work)
        return -ENOMEM;
    INIT_WORK(work, fn);
    if (current_is_keventd()) {
        fn(work);
    } else {
        schedule_work(work);
        flush_work(work);
    }
    kfree(work);
    return 0;
}
EXPORT_KSYM(work_run_on_each_cpu);

extern "C" int events_queue_ready(void) { return keventd_wq != nullptr; }

extern "C" int current_is_keventd(void) {
    return keventd_wq && current == keventd_wq->cpu_wq->thread;
}

extern "C" void destroy_workqueue(workqueue *wq) {
    {
        irq_spin_guard g(&workqueue_lock);
        list_del_init(&wq->list);
    }
    cpu_workqueue *cwq = wq->cpu_wq;
    if (cwq->thread) {
        flush_cpu_workqueue(cwq);
        kthread_stop(cwq->thread);
        cwq->thread = nullptr;
    }
    kfree(cwq);
    kfree(wq);
}
EXPORT_KSYM(destroy_workqueue);

extern "C" workqueue *__create_workqueue_key(const char *name, int singlethread, int freezeable,
                                             int rt, void *key, const char *lock_name) {
    workqueue *wq = (workqueue *)kzalloc(sizeof(*wq), GFP_KERNEL);
    cpu_workqueue *cwq = (cpu_workqueue *)kzalloc(sizeof(*cwq), GFP_KERNEL);
    if (!wq || !cwq) {
        kfree(wq);
        kfree(cwq);
        return nullptr;
    }
    wq->cpu_wq = cwq;
    INIT_LIST_HEAD(&wq->list);
    wq->name = name;
    wq->singlethread = singlethread;
    wq->freezeable = freezeable;
    wq->rt = rt;
    cwq->wq = wq;
    spin_lock_init(&cwq->lock);
    INIT_LIST_HEAD(&cwq->worklist);
    init_waitqueue_head(&cwq->more_work);

    task_struct *p = singlethread ? kthread_create(worker_thread, cwq, "%s", name)
                                  : kthread_create(worker_thread, cwq, "%s/%d", name, 0);
    if (IS_ERR(p)) {
        destroy_workqueue(wq);
        return nullptr;
    }
    if (rt)
        sched_setscheduler_kernel(p, SCHED_FIFO, MAX_RT_PRIO - 1);
    cwq->thread = p;
    if (!singlethread) {
        {
            irq_spin_guard g(&workqueue_lock);
            list_add(&wq->list, &workqueues);
        }
        kthread_bind(p, 0);
    }
    wake_up_process(p);
    return wq;
}
EXPORT_KSYM(__create_workqueue_key);

extern "C" int workqueue_set_prio(workqueue *wq, int policy, int rt_priority, int nice) {
    irq_spin_guard g(&workqueue_lock);
    task_struct *p;
    {
        irq_spin_guard c(&wq->cpu_wq->lock);
        p = wq->cpu_wq->thread;
    }
    set_user_nice(p, nice);
    WARN_ON(sched_setscheduler_kernel(p, policy, rt_priority));
    return 0;
}
EXPORT_KSYM(workqueue_set_prio);

extern "C" void workqueues_init_events(void) {
    keventd_wq = create_workqueue("events");
    BUG_ON(!keventd_wq);
    workqueue_set_prio(keventd_wq, SCHED_FIFO, 1, -20);
}
