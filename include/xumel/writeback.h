// Dirty accounting, write-back throttling and the write-back of pages
// (mm/page_writeback.cpp), and the write-back of inodes by the per-device
// flusher threads (fs/fs-writeback.cpp).
#pragma once

#include <xumel/backing-dev.h>
#include <xumel/completion.h>
#include <xumel/fs.h>
#include <xumel/list.h>
#include <xumel/spinlock.h>
#include <xumel/types.h>

struct page;
struct inode;
struct address_space;
struct backing_dev_info;
struct bdi_writeback;
struct super_block;
struct sysctl_table;
struct task_struct;

enum : int {
    WB_SYNC_NONE = 0, // do not wait
    WB_SYNC_ALL = 1,  // data integrity: wait for every page
};

// Mode bits of a request.
enum : u32 {
    WB_NONBLOCKING = 0x80000000,
    WB_FOR_BACKGROUND = 0x40000000,
    WB_FOR_KUPDATE = 0x20000000, // periodic write-back of old data
    WB_CONGESTED = 0x10000000,   // a congested queue was met
    WB_FOR_RECLAIM = 0x08000000,
    WB_RANGE_CYCLIC = 0x04000000,
    WB_MORE_IO = 0x02000000,
    WB_NO_NRWRITE_INDEX_UPDATE = 0x01000000,
};

// What a write-back caller asks of writepages and writepage.
struct writeback_request {
    int sync_mode;
    unsigned long *older_than_this; // write only inodes dirtied before this tick
    unsigned long wb_start;         // tick the pass started
    long nr_to_write;               // page budget
    long pages_skipped;             // pages a writer redirtied instead
    loff_t range_start, range_end;  // inclusive
    u32 flags;
};

extern "C" {
// Guards every inode's state and list link, with the backing devices'
// dirty, io and more-io lists of inodes (fs/inode.cpp).
extern spinlock_t inode_table_lock;
}

// The dirty-memory settings (/proc/sys/vm).
extern "C" {
extern int dirty_background_ratio;
extern unsigned long dirty_background_bytes;
extern int vm_dirty_ratio;
extern unsigned long vm_dirty_bytes;
extern unsigned int dirty_writeback_interval; // centiseconds
extern unsigned int dirty_expire_interval;    // centiseconds
extern int nr_pdflush_threads;
extern int laptop_mode; // ticks
extern int block_dump;
extern int vm_highmem_is_dirtyable;
extern int dirty_ratelimit_pages;
// Pages dirtied since the last balancing check.
extern unsigned long dirty_pages_since_check;
extern unsigned int bdi_min_ratio_sum;

// The settings' sysctl handlers: the generic parsing and bounds, then the
// side effect of a successful write.
int dirty_background_ratio_sysctl(sysctl_table *table, int write, void *buffer, size_t *lenp,
                                  loff_t *ppos);
int dirty_background_bytes_sysctl(sysctl_table *table, int write, void *buffer, size_t *lenp,
                                  loff_t *ppos);
int dirty_ratio_sysctl(sysctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int dirty_bytes_sysctl(sysctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int dirty_writeback_sysctl(sysctl_table *table, int write, void *buffer, size_t *lenp,
                           loff_t *ppos);

void dirty_limits_compute(unsigned long *pbackground, unsigned long *pdirty);
void page_writeback_init(void);
void balance_dirty_pages_ratelimited_nr(address_space *mapping, unsigned long nr_pages_dirtied);
int bdi_set_max_ratio(backing_dev_info *bdi, unsigned int max_ratio);
void bdi_writeout_inc(backing_dev_info *bdi);

int write_cache_pages(address_space *mapping, writeback_request *wbc,
                      int (*writepage)(page *p, writeback_request *wbc, void *data), void *data);
// The same with batch_end(data) called after each batch of pages the loop
// looked up and passed to writepage, before their references go.
int write_cache_pages_batched(address_space *mapping, writeback_request *wbc,
                              int (*writepage)(page *p, writeback_request *wbc, void *data),
                              void (*batch_end)(void *data), void *data);
int generic_writepages(address_space *mapping, writeback_request *wbc);
int mapping_writepages_call(address_space *mapping, writeback_request *wbc);
int write_one_page(page *p, int wait);
int mapping_tagged(address_space *mapping, int tag);

void bdi_arm_laptop_timer(backing_dev_info *bdi);
void bdi_cancel_laptop_timers(void);
}

// Pages dirtied between balancing checks: fewer while the device is over
// its share.
static inline unsigned long dirty_ratelimit(const address_space *mapping) {
    return mapping->backing_dev_info->dirty_exceeded ? 8 : (unsigned long)dirty_ratelimit_pages;
}

// One page dirtied: counted in line, the check made out of line when due.
static inline void balance_dirty_pages_ratelimited(address_space *mapping) {
    if (likely(dirty_pages_since_check + 1 < dirty_ratelimit(mapping))) {
        dirty_pages_since_check++;
        return;
    }
    balance_dirty_pages_ratelimited_nr(mapping, 1);
}

// A job queued for a device's flusher.
struct writeback_job {
    long nr_pages;
    super_block *sb; // null: every super block of the device
    int sync_mode;
    u32 flags;       // WB_JOB_ bits
    list_head list;
    completion *done; // null: the flusher frees the job
};

enum : u32 {
    WB_JOB_KUPDATE = 0x80000000,
    WB_JOB_CYCLIC = 0x40000000,
    WB_JOB_BACKGROUND = 0x20000000,
};

extern "C" {
void bdi_queue_flush_pages(backing_dev_info *bdi, long nr_pages);
void bdi_queue_background_flush(backing_dev_info *bdi);
void flusher_threads_wake_all(long nr_pages);
int bdi_writeback_active(backing_dev_info *bdi);
long wb_process_work_list(bdi_writeback *wb, int force_wait);
void writeback_queued_inodes(bdi_writeback *wb, writeback_request *wbc);
int flusher_thread_main(void *data);
}
