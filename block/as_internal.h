// The anticipatory scheduler's records (block/as-iosched.cpp), for its
// suites.
#pragma once

#include <xumel/blkdev.h>
#include <xumel/iocontext.h>
#include <xumel/rbtree.h>
#include <xumel/timer.h>
#include <xumel/workqueue.h>

// Fixes the states, limits and per-queue record that the anticipatory scheduler works with. One
// antic_data ties a queue to its sorted and FIFO request lists, the batch timing, and the wait
// state with its timer and work item.
enum : int { ANT_NONE = 0, ANT_WAIT_DONE = 1, ANT_WAIT_NEXT = 2, ANT_OVER = 3 };
// The value 3 is left free, so code must not walk these as a dense range.
enum : unsigned long { AR_NEW = 0, AR_QUEUED = 1, AR_DISPATCHED = 2, AR_IN_DRIVER = 4, AR_MERGED = 5, AR_DONE = 6 };

#define AS_MAX_THINKTIME 20
// At 512 bytes a sector, 1048576 sectors are 512 MiB.
#define AS_MAX_BACK 1048576ull // sectors a request may lie behind the head
#define AS_BACK_PENALTY 2

// Index by sync class: 0 asynchronous, 1 synchronous.
struct antic_data {
    blkdev_queue *q;
    rb_tree_root sort_list[2];
    list_head fifo_list[2];
    request *next_rq[2];
    u64 last_sector[2];
    unsigned long exit_prob;
    unsigned long exit_no_coop;
    unsigned long new_ttime_total;
    unsigned long new_ttime_mean;
    u64 new_seek_total;
    u64 new_seek_mean;
    unsigned long current_batch_expires;
    unsigned long last_check_fifo[2];
    int changed_batch;
    int new_batch;
    int batch_data_dir;
    int write_batch_count;
    int current_write_count;
    int write_batch_idled;
    int antic_status;
    unsigned long antic_start;
    timer_list antic_timer;
    work_item antic_work;
    io_context *io_context;
    int ioc_finished;
    int nr_dispatched;
    unsigned long fifo_expire[2];
    unsigned long batch_expire[2];
    unsigned long antic_expire;
};

extern "C" atomic_t antic_context_count;
