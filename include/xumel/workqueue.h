// Work queues: deferred functions run in process context by a kernel
// thread (kernel/workqueue.cpp). The shared queue "events" serves
// schedule_work.
#pragma once

#include <xumel/list.h>
#include <xumel/types.h>

struct work_item;
typedef void (*work_func_t)(work_item *work);

struct work_item {
    unsigned long data; // bit 0: pending
    list_head entry;
    work_func_t func;
};
static_assert(sizeof(work_item) == 16);

#define WORK_PENDING_BIT 0

static inline void INIT_WORK(work_item *w, work_func_t fn) {
    w->data = 0;
    INIT_LIST_HEAD(&w->entry);
    w->func = fn;
}

extern "C" {
// 1 when queued, 0 when it was already pending; any context.
int schedule_work(work_item *work);
// Waits until every item queued before the call has run.
void flush_scheduled_work(void);
}
