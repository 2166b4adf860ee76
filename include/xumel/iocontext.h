// Per-task I/O contexts (block/blk-ioc.cpp): what the block layer and the
// schedulers remember of a task's I/O, shared by the tasks that share I/O.
#pragma once

#include <xumel/atomic.h>
#include <xumel/gfp.h>
#include <xumel/list.h>
#include <xumel/radix-tree.h>
#include <xumel/rcupdate.h>
#include <xumel/spinlock.h>

struct task_struct;
struct io_context;
struct cfq_queue;

// The anticipatory scheduler's part of a context (block/as-iosched.cpp).
enum : unsigned long {
    AS_TASK_RUNNING = 0, // bit numbers of antic_io_context::state
    AS_TASK_IOSTARTED = 1,
    AS_TASK_IORUNNING = 2,
};

struct antic_io_context {
    spinlock_t lock;
    void (*dtor)(antic_io_context *aic);
    void (*exit)(antic_io_context *aic);
    unsigned long state;
    atomic_t nr_queued;
    atomic_t nr_dispatched;
    unsigned long last_end_request;
    unsigned long ttime_total;
    unsigned long ttime_samples;
    unsigned long ttime_mean;
    unsigned int seek_samples;
    u64 last_request_pos;
    u64 seek_total;
    u64 seek_mean;
};

// CFQ's link between a context and one scheduler instance
// (block/cfq-iosched.cpp).
struct cfq_io_context {
    void *key;      // the instance; null once it let go
    void *dead_key; // the former key, to leave the context's tree
    cfq_queue *cfqq[2];
    io_context *ioc;
    unsigned long last_end_request;
    unsigned long ttime_total;
    unsigned long ttime_samples;
    unsigned long ttime_mean;
    list_head queue_list; // the instance's contexts
    list_head cic_list;   // the io_context's contexts
    void (*dtor)(io_context *ioc);
    void (*exit)(io_context *ioc);
    rcu_head rcu_head;
};

struct io_context {
    atomic_t refcount;
    atomic_t nr_tasks;
    spinlock_t lock; // the schedulers' data
    u16 ioprio;
    u16 ioprio_changed;
    unsigned long last_waited; // tick of the last wait for a request
    int nr_batch_requests;     // requests left to take as a batcher
    antic_io_context *aic;
    radix_tree radix_root; // CFQ's contexts by instance address
    list_head cic_list;
    cfq_io_context *ioc_data; // the last one looked up
};

extern "C" {
io_context *io_context_new(gfp_t gfp, int node);
// The current task's context, made when it has none; null when that fails.
io_context *io_context_current(gfp_t gfp, int node);
// The current task's context with a reference of the caller's; null when
// it cannot be made.
io_context *get_io_context(gfp_t gfp, int node);
// 1 when ioc was null or freed.
int put_io_context(io_context *ioc);
// *pdst takes a reference on *psrc's context (when there is one) in place
// of its own.
void copy_io_context(io_context **pdst, io_context **psrc);
// A new task's context: the creator's shared with SPAWN_IO, else a new one
// when the creator set a priority class; 0 or -ENOMEM.
int task_io_context_fork(unsigned long clone_flags, task_struct *child);
void task_io_context_exit(task_struct *tsk);
}
