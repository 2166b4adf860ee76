// Work queues: deferred functions run in process context by a kernel
// thread of their queue (kernel/workqueue.cpp). The shared queue "events"
// serves schedule_work and the other schedule forms.
#pragma once

#include <xumel/list.h>
#include <xumel/timer.h>
#include <xumel/types.h>

struct work_item;
typedef void (*work_func_t)(work_item *work);

// The data word: bit 0 pending (queued or timer armed), bit 1 kept across
// every update, the upper bits the per-CPU queue record last queued on.
struct work_item {
    unsigned long data;
    list_head entry;
    work_func_t func;
};
static_assert(sizeof(work_item) == 16);

#define WORK_PENDING_BIT 0
#define WORK_STRUCT_FLAG_MASK 3ul

struct delayed_work {
    work_item work;
    timer_list timer;
};

struct execute_work {
    work_item work;
};

struct workqueue;

static inline void INIT_WORK(work_item *w, work_func_t fn) {
    w->data = 0;
    INIT_LIST_HEAD(&w->entry);
    w->func = fn;
}
#define DECLARE_WORK(name, fn) work_item name = { 0, LIST_HEAD_INIT(name.entry), (fn) }

extern "C" void delayed_work_timer_fn(unsigned long data);
static inline void INIT_DELAYED_WORK(delayed_work *w, work_func_t fn) {
    INIT_WORK(&w->work, fn);
    setup_timer(&w->timer, delayed_work_timer_fn, (unsigned long)w);
}

static inline bool work_pending(const work_item *w) { return w->data & 1; }

extern "C" {
workqueue *__create_workqueue_key(const char *name, int singlethread, int freezeable, int rt,
                                  void *key, const char *lock_name);
void destroy_workqueue(workqueue *wq);
// 1 when queued, 0 when the item was already pending; any context.
int queue_work(workqueue *wq, work_item *work);
int queue_work_on(int cpu, workqueue *wq, work_item *work);
int queue_delayed_work(workqueue *wq, delayed_work *dwork, unsigned long delay);
int queue_delayed_work_on(int cpu, workqueue *wq, delayed_work *dwork, unsigned long delay);
int schedule_work(work_item *work);
int schedule_work_on(int cpu, work_item *work);
int schedule_delayed_work(delayed_work *dwork, unsigned long delay);
int schedule_delayed_work_on(int cpu, delayed_work *dwork, unsigned long delay);
// Waits until every item queued before the call has run.
void flush_workqueue(workqueue *wq);
void flush_scheduled_work(void);
// Waits for one item, queued or running; 1 when it waited.
int flush_work(work_item *work);
void flush_delayed_work(delayed_work *dwork);
// Unqueues the item and waits for a running instance; 1 when it was pending.
int cancel_work_sync(work_item *work);
int cancel_delayed_work_sync(delayed_work *dwork);
// Stops the timer of an item not yet queued: 1 when it was waiting (the
// caller then owns it), 0 when it was queued, running or idle.
int cancel_delayed_work(delayed_work *dwork);
// Runs fn now outside interrupt context (0), else on "events" (1).
int execute_in_process_context(work_func_t fn, execute_work *ew);
int work_run_on_each_cpu(work_func_t fn);
// Whether the caller is the worker of "events": it cannot wait for that queue.
int current_is_keventd(void);
int workqueue_set_prio(workqueue *wq, int policy, int rt_priority, int nice);
// Before the initcalls: the shared queue "events".
void workqueues_init_events(void);
}

#define create_workqueue(name) __create_workqueue_key((name), 0, 0, 0, nullptr, (name))
#define create_rt_workqueue(name) __create_workqueue_key((name), 0, 0, 1, nullptr, (name))
#define create_freezeable_workqueue(name) __create_workqueue_key((name), 1, 1, 0, nullptr, (name))
#define create_singlethread_workqueue(name) __create_workqueue_key((name), 1, 0, 0, nullptr, (name))
