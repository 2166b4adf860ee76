// Per-task I/O contexts (block/blk-ioc.cpp): what the block layer and the
// schedulers remember of a task's I/O, shared by the tasks that share I/O.
#pragma once

#include <xumel/atomic.h>
#include <xumel/gfp.h>
#include <xumel/list.h>
#include <xumel/rbtree.h>
#include <xumel/spinlock.h>

struct task_struct;

struct io_context {
    atomic_t refcount;
    atomic_t nr_tasks;
    spinlock_t lock; // the schedulers' data
    u16 ioprio;
    u16 ioprio_changed;
    unsigned long last_waited; // tick of the last wait for a request
    int nr_batch_requests;     // requests left to take as a batcher
    void *aic;                 // the anticipatory scheduler's record
    rb_tree_root cic_root;     // the CFQ scheduler's records
    list_head cic_list;
    void *ioc_data;
};

extern "C" {
io_context *io_context_new(gfp_t gfp, int node);
// The current task's context, made when it has none; null when that fails.
io_context *io_context_current(gfp_t gfp, int node);
// 1 when ioc was null or freed.
int put_io_context(io_context *ioc);
void task_io_context_exit(task_struct *tsk);
void blk_ioc_cache_init(void);
}
