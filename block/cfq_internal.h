// The CFQ scheduler's records (block/cfq-iosched.cpp), for its suites.
#pragma once

#include <xumel/blkdev.h>
#include <xumel/iocontext.h>
#include <xumel/rbtree.h>
#include <xumel/timer.h>
#include <xumel/workqueue.h>

// Lays out the state the CFQ scheduler works on. A cfq_sched_data belongs to one block queue and
// roots the service tree and the priority trees; a cfq_queue hangs in those trees by its own
// nodes, keeps its requests in a sort tree and a fifo, and points back through cfqd. The four
// functions and the counter at the end are exported with C linkage so that code outside the
// scheduler can reach them.
#define CFQ_PRIO_LISTS 8
#define CFQ_IDLE_DELAY 200
#define CFQ_FRONT_OFFSET 1000
#define CFQQ_SEEK_THR 8192ull
#define CFQ_MIN_TT 2
#define CFQ_HW_QUEUE_MIN 5
#define IOPRIO_NORM 4

// Single bits of cfq_queue.flags, so they can be set together; a new flag has to take a free bit,
// such as 0x400.
enum : unsigned {
    CFQQ_BUSY = 0x001,
    CFQQ_WAIT_REQUEST = 0x002,
    CFQQ_MUST_DISPATCH = 0x004,
    CFQQ_MUST_ALLOC_SLICE = 0x008,
    CFQQ_FIFO_CHECKED = 0x010,
    CFQQ_IDLE_WINDOW = 0x020,
    CFQQ_PRIO_CHANGED = 0x040,
    CFQQ_SLICE_NEW = 0x080,
    CFQQ_SYNC = 0x100,
    CFQQ_SHARED = 0x200,
};

struct cfq_sched_data;

struct cfq_queue {
    atomic_t ref;
    unsigned int flags;
    cfq_sched_data *cfqd;
    rb_tree_node rb_node;
    unsigned long rb_key;
    rb_tree_node p_node;
    // The root p_node hangs from, kept because unlinking a tree node needs its root and there are
    // CFQ_PRIO_LISTS candidates.
    rb_tree_root *p_root;
    rb_tree_root sort_list;
    request *next_rq;
    int queued[2];    // async, sync
    int allocated[2]; // read, write
    list_head fifo;
    unsigned long slice_end;
    long slice_resid;
    unsigned int slice_dispatch;
    int meta_pending;
    int dispatched;
    u16 ioprio, org_ioprio;
    u16 ioprio_class, org_ioprio_class;
    unsigned int seek_samples;
    u64 seek_total;
    u64 seek_mean;
    u64 last_request_pos;
    unsigned long seeky_start;
    pid_t pid;
    cfq_queue *new_cfqq;
};

// The service tree with its leftmost node cached.
struct cfq_rb_root {
    rb_tree_root rb;
    rb_tree_node *left;
};

struct cfq_sched_data {
    blkdev_queue *queue;
    cfq_rb_root service_tree;
    rb_tree_root prio_trees[CFQ_PRIO_LISTS];
    unsigned int busy_queues;
    int rq_in_driver[2];
    int sync_flight;
    int rq_queued;
    int hw_tag;
    int hw_tag_samples;
    int rq_in_driver_peak;
    timer_list idle_slice_timer;
    work_item unplug_work;
    cfq_queue *active_queue;
    cfq_io_context *active_cic;
    cfq_queue *async_cfqq[2][CFQ_PRIO_LISTS];
    cfq_queue *async_idle_cfqq;
    u64 last_position;
    unsigned int cfq_quantum;
    unsigned int cfq_fifo_expire[2];
    unsigned int cfq_back_penalty;
    unsigned int cfq_back_max;
    unsigned int cfq_slice[2];
    unsigned int cfq_slice_async_rq;
    unsigned int cfq_slice_idle;
    unsigned int cfq_latency;
    list_head cic_list;
    // Embedded, not pointed to: it exists as soon as the record does, needs no allocation and must
    // not be freed by itself.
    cfq_queue oom_cfqq;
    unsigned long last_end_sync_rq;
};

extern "C" {
extern atomic_t cfq_context_count;
cfq_io_context *cfq_context_lookup(cfq_sched_data *cfqd, io_context *ioc);
cfq_queue *cfq_close_cooperator(cfq_sched_data *cfqd, cfq_queue *cur);
void cfq_setup_merge(cfq_queue *cfqq, cfq_queue *new_cfqq);
}
