// Backing devices (mm/backing-dev.cpp): the device behind a set of
// mappings, with its read-ahead size, its dirty accounting and write-back
// capabilities, its congestion state, its share of the dirty limits and the
// write-back state of its dirty inodes.
#pragma once

#include <xumel/list.h>
#include <xumel/proportions.h>
#include <xumel/spinlock.h>
#include <xumel/timer.h>
#include <xumel/types.h>
#include <xumel/wait.h>

struct page;
struct device;
struct dentry;
struct task_struct;
struct address_space;
struct backing_dev_info;
struct seq_file;

// State bits.
enum : int {
    BDI_pending = 0,          // a flusher thread is being created or stopped
    BDI_async_congested = 2,  // the write queue is congested
    BDI_sync_congested = 3,   // the read queue is congested
    BDI_registered = 4,
    BDI_writeback_running = 5,
};

// Capability bits.
enum : unsigned {
    BDI_CAP_NO_ACCT_DIRTY = 0x1,
    BDI_CAP_NO_WRITEBACK = 0x2,
    BDI_CAP_MAP_COPY = 0x4,
    BDI_CAP_MAP_DIRECT = 0x8,
    BDI_CAP_READ_MAP = 0x10,
    BDI_CAP_WRITE_MAP = 0x20,
    BDI_CAP_EXEC_MAP = 0x40,
    BDI_CAP_NO_ACCT_WB = 0x80,
    BDI_CAP_SWAP_BACKED = 0x100,
    BDI_CAP_NO_ACCT_AND_WRITEBACK = 0x83,
};

// Statistics.
enum : int {
    BDI_RECLAIMABLE = 0, // dirty pages
    BDI_WRITEBACK = 1,   // pages under write-back
    NR_BDI_STAT_ITEMS = 2,
};

// The write-back state of a device: its flusher and its dirty inodes.
struct bdi_writeback {
    backing_dev_info *bdi;
    unsigned int nr;
    unsigned long last_old_flush; // ticks
    unsigned long last_active;    // ticks
    task_struct *task;            // the flusher, or null
    timer_list wakeup_timer;
    list_head b_dirty;   // newest at the head
    list_head b_io;      // being written, taken from the tail
    list_head b_more_io; // to retry at the next refill
};

struct backing_dev_info {
    list_head bdi_list;
    unsigned long ra_pages;
    unsigned long state;
    unsigned int capabilities;
    int (*congested_fn)(void *data, int bits);
    void *congested_data;
    void (*unplug_io_fn)(backing_dev_info *bdi, page *p);
    void *unplug_io_data;
    const char *name;
    s64 stat[NR_BDI_STAT_ITEMS];
    proportion_local_percpu completions;
    int dirty_exceeded;
    unsigned int min_ratio;
    unsigned int max_ratio, max_prop_frac;
    bdi_writeback wb;
    spinlock_t wb_lock; // guards the flusher task pointer
    list_head work_list;
    device *dev;
    timer_list laptop_mode_wb_timer;
    dentry *debug_dir;
    dentry *debug_stats;
};

extern "C" {
extern backing_dev_info default_backing_dev_info;
extern backing_dev_info noop_backing_dev_info;
extern spinlock_t bdi_list_lock;
extern list_head bdi_registry;

int bdi_init(backing_dev_info *bdi);
void bdi_destroy(backing_dev_info *bdi);
__printf(3, 4) int bdi_register(backing_dev_info *bdi, device *parent, const char *fmt, ...);
int bdi_register_dev(backing_dev_info *bdi, dev_t dev);
void bdi_unregister(backing_dev_info *bdi);
void default_unplug_io_fn(backing_dev_info *bdi, page *p);

void set_bdi_congested(backing_dev_info *bdi, int sync);
void clear_bdi_congested(backing_dev_info *bdi, int sync);
// The tasks in congestion_wait, a queue for each of sync 0 and 1.
extern wait_queue_head_t congestion_wqh[2];
long congestion_wait(int sync, long timeout);

int bdi_has_dirty_lists(backing_dev_info *bdi);
void bdi_arm_flush_timer(backing_dev_info *bdi);

}

static inline bool bdi_cap_writeback_dirty(const backing_dev_info *bdi) {
    return !(bdi->capabilities & BDI_CAP_NO_WRITEBACK);
}
static inline bool bdi_cap_account_dirty(const backing_dev_info *bdi) {
    return !(bdi->capabilities & BDI_CAP_NO_ACCT_DIRTY);
}
static inline bool bdi_cap_account_writeback(const backing_dev_info *bdi) {
    return !(bdi->capabilities & (BDI_CAP_NO_ACCT_WB | BDI_CAP_NO_WRITEBACK));
}
static inline bool bdi_cap_swap_backed(const backing_dev_info *bdi) {
    return bdi->capabilities & BDI_CAP_SWAP_BACKED;
}

static inline bool bdi_congested(backing_dev_info *bdi, int bits) {
    if (bdi->congested_fn)
        return bdi->congested_fn(bdi->congested_data, bits);
    return bdi->state & bits;
}
static inline bool bdi_read_congested(backing_dev_info *bdi) {
    return bdi_congested(bdi, 1 << BDI_sync_congested);
}
static inline bool bdi_write_congested(backing_dev_info *bdi) {
    return bdi_congested(bdi, 1 << BDI_async_congested);
}

// clear_bdi_congested for sync 0 or 1, in line: nothing to do when the
// bit is clear and nobody waits.
static_assert(BDI_sync_congested == BDI_async_congested + 1);
static inline __attribute__((always_inline)) void clear_bdi_congested_inline(backing_dev_info *bdi, int sync) {
    if ((READ_ONCE(bdi->state) & 1UL << (BDI_async_congested + sync)) || waitqueue_active(&congestion_wqh[sync]))
        clear_bdi_congested(bdi, sync);
}

// Statistics change with interrupts off: completions run from interrupts.
static inline void __inc_bdi_stat(backing_dev_info *bdi, int item) { bdi->stat[item]++; }
static inline void __dec_bdi_stat(backing_dev_info *bdi, int item) { bdi->stat[item]--; }
static inline s64 bdi_stat(const backing_dev_info *bdi, int item) {
    s64 v = bdi->stat[item];
    return v < 0 ? 0 : v;
}
