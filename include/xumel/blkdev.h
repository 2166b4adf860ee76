// The block layer's interface (block/): request queues and requests, the
// request pool, bio submission, the driver's request interface, completion
// and time-outs, limits, ordered sequences, tags; and the block-device
// record as far as the block layer reads it.
#pragma once

#include <xumel/atomic.h>
#include <xumel/backing-dev.h>
#include <xumel/bio.h>
#include <xumel/genhd.h>
#include <xumel/gfp.h>
#include <xumel/kobject.h>
#include <xumel/list.h>
#include <xumel/mutex.h>
#include <xumel/rbtree.h>
#include <xumel/spinlock.h>
#include <xumel/timer.h>
#include <xumel/types.h>
#include <xumel/wait.h>
#include <xumel/workqueue.h>

struct request;
struct blkdev_queue;
struct elv_instance;
struct inode;
struct super_block;
struct scatterlist;
struct mempool;
struct blk_tag_map;

// A block device: a disk or one of its partitions. Block-device files
// (fs/block_dev.cpp) allocate it with the inode of the "bdev" file system
// that follows it, whose page cache is the device's own cache.
struct block_device {
    dev_t bd_devnum;
    inode *bd_host_inode;        // its size in bytes is the device's, 0 = unknown
    super_block *bd_sb;          // mounted from it, if any
    int bd_open_count;
    mutex bd_mutex;              // open, close, sizes and holder links
    list_head bd_alias_inodes;   // device-node inodes pointing here
    void *bd_claimer;
    int bd_claim_count;
    list_head bd_holder_links;   // bdev_holder_link records
    block_device *bd_whole;      // itself for a whole disk; null while closed
    unsigned bd_blocksize;       // soft block size, 512 to 4096
    disk_partition *bd_partition;
    int bd_part_open_count;      // partition opens counted on a whole disk
    int bd_needs_rescan;         // re-read the partition table at next open
    gendisk *bd_gendisk;         // null while closed
    list_head bd_all_link;
    unsigned long bd_owner_word; // the claimer's
    int bd_freeze_count;
    mutex bd_fsfreeze_mutex;
};

typedef void request_fn_proc(blkdev_queue *q);
typedef int make_request_fn(blkdev_queue *q, bio *b);
typedef int prep_rq_fn(blkdev_queue *q, request *rq);
typedef void unplug_fn(blkdev_queue *q);
// What a driver accepts of a segment added to a bio.
struct segment_merge_query {
    block_device *dev;
    u64 sector;
    u32 size;
    u32 rw;
};
typedef int merge_bvec_fn(blkdev_queue *q, segment_merge_query *query, biovec *v);
typedef void prepare_flush_fn(blkdev_queue *q, request *rq);
typedef void softirq_done_fn(request *rq);
typedef int rq_timed_out_fn(request *rq);
typedef int dma_drain_needed_fn(request *rq);
typedef int lld_busy_fn(blkdev_queue *q);
typedef void rq_end_io_fn(request *rq, int error);

// Command types.
enum : int {
    RQT_FS = 1,
    RQT_PACKET = 2,
    RQT_PM_RESUME = 5,
    RQT_SPECIAL = 7,
};

// Request command flags.
enum : u32 {
    RQ_WRITE = 1u << 0,
    RQ_FF_DEVICE = 1u << 1,
    RQ_FF_TRANSPORT = 1u << 2,
    RQ_FF_DRIVER = 1u << 3,
    RQ_DISCARD = 1u << 4,
    RQ_IN_SCHED = 1u << 5,
    RQ_SOFT_BARRIER = 1u << 6,
    RQ_HARD_BARRIER = 1u << 7,
    RQ_FORCE_UNIT_ACCESS = 1u << 8,
    RQ_NO_MERGE = 1u << 9,
    RQ_STARTED = 1u << 10,
    RQ_PREPPED = 1u << 11,
    RQ_TAGGED = 1u << 12,
    RQ_SCHED_DATA = 1u << 13,
    RQ_QUIET = 1u << 15,
    RQ_ORDER_COLOUR = 1u << 17,
    RQ_SYNC = 1u << 18,
    RQ_FROM_POOL = 1u << 19,
    RQ_META = 1u << 20,
    RQ_BOUNCE_COPY = 1u << 21,
    RQ_NO_IDLE = 1u << 23,
    RQ_ACCOUNTED = 1u << 24,
    RQ_MIXED_MERGE = 1u << 25,
};
#define RQ_FAILFAST_MASK (RQ_FF_DEVICE | RQ_FF_TRANSPORT | RQ_FF_DRIVER)
#define RQ_NOMERGE_FLAGS (RQ_SOFT_BARRIER | RQ_HARD_BARRIER | RQ_NO_MERGE | RQ_STARTED)
static_assert(RQ_NOMERGE_FLAGS == 0x6c0);
static_assert((u32)RQ_WRITE == (u32)IOF_WRITE && (u32)RQ_FAILFAST_MASK == (u32)IOF_FAILFAST_MASK);

// Queue flags.
enum : u32 {
    QF_TAGGED = 1u << 1,
    QF_STOPPED = 1u << 2,
    QF_SYNC_FULL = 1u << 3,
    QF_ASYNC_FULL = 1u << 4,
    QF_DEAD = 1u << 5,
    QF_IN_DISPATCH = 1u << 6,
    QF_PLUGGED = 1u << 7,
    QF_SCHED_BYPASS = 1u << 8,
    QF_NO_MERGES = 1u << 10,
    QF_SAME_CPU = 1u << 11,
    QF_STACKABLE = 1u << 13,
    QF_NON_ROTATIONAL = 1u << 14,
    QF_IO_STATS = 1u << 15,
    QF_HW_QUEUING = 1u << 16,
    QF_DISCARD = 1u << 17,
};
#define QF_DEFAULT (QF_SAME_CPU | QF_STACKABLE | QF_IO_STATS)
static_assert(QF_DEFAULT == 0xa800);

// Per-class arrays: 0 asynchronous, 1 synchronous.
enum : int { BLK_ASYNC = 0, BLK_SYNC = 1 };

// Ordered modes.
enum : unsigned {
    ORD_BY_DRAIN = 0x01,
    ORD_BY_TAG = 0x02,
    ORD_PREFLUSH = 0x10,
    ORD_BARRIER = 0x20,
    ORD_POSTFLUSH = 0x40,
    ORD_FUA = 0x80,
    ORD_NONE = 0x00,
    ORD_DRAIN = ORD_BY_DRAIN | ORD_BARRIER,
    ORD_TAG = ORD_BY_TAG | ORD_BARRIER,
    ORD_DRAIN_FLUSH = ORD_DRAIN | ORD_PREFLUSH | ORD_POSTFLUSH,
    ORD_TAG_FLUSH = ORD_TAG | ORD_PREFLUSH | ORD_POSTFLUSH,
    ORD_DRAIN_FUA = ORD_DRAIN | ORD_PREFLUSH | ORD_FUA,
    ORD_TAG_FUA = ORD_TAG | ORD_PREFLUSH | ORD_FUA,
};

// Stages of an ordered sequence.
enum : unsigned {
    OSTAGE_STARTED = 0x01,
    OSTAGE_DRAIN = 0x02,
    OSTAGE_PREFLUSH = 0x04,
    OSTAGE_BARRIER = 0x08,
    OSTAGE_POSTFLUSH = 0x10,
    OSTAGE_DONE = 0x20,
};

// Prepare-hook answers.
enum : int { PREP_OK = 0, PREP_KILL = 1, PREP_DEFER = 2 };

// Time-out handler answers.
enum : int { TIMEOUT_NOT_HANDLED = 0, TIMEOUT_HANDLED = 1, TIMEOUT_RESET = 2 };

// The completion link: the list node of the block softirq, in a record with
// room for a cross-processor call that one processor never makes. Inside a
// FIFO scheduler its first word holds the request's expiry tick.
struct rq_completion_link {
    list_head list;
    void (*func)(void *info);
    void *info;
    u16 flags;
    u16 priv;
};

#define BLK_MAX_CDB 16

struct request {
    list_head queuelist;
    rq_completion_link csd;
    int cpu;
    blkdev_queue *q;
    u32 cmd_flags;
    int cmd_type;
    unsigned long atomic_flags; // bit 0: completion claimed
    u64 __sector;
    u32 __data_len;
    bio *bio, *biotail;
    hlist_node hash; // null back-pointer: not hashed
    rb_tree_node rb_node;
    void *elevator_private[2];
    gendisk *rq_disk;
    unsigned long start_time;
    u16 nr_phys_segments;
    u16 ioprio;
    void *special; // driver data: never merged
    char *buffer;
    int tag;
    int errors;
    int ref_count;
    u16 cmd_len;
    u8 __cmd[BLK_MAX_CDB];
    u8 *cmd;
    u32 extra_len;
    u32 sense_len;
    u32 resid_len;
    void *sense;
    unsigned long deadline;
    list_head timeout_list;
    u32 timeout;
    int retries;
    rq_end_io_fn *end_io;
    void *end_io_data;
    request *next_rq;
};

#define RQ_ATOM_COMPLETE 0

static inline u64 blk_rq_pos(const request *rq) { return rq->__sector; }
static inline u32 blk_rq_bytes(const request *rq) { return rq->__data_len; }
static inline u32 blk_rq_sectors(const request *rq) { return rq->__data_len >> 9; }
static inline bool rq_is_write(const request *rq) { return rq->cmd_flags & RQ_WRITE; }
static inline bool rq_is_discard(const request *rq) { return rq->cmd_flags & RQ_DISCARD; }
// Reads are always synchronous.
static inline bool rq_is_sync(const request *rq) {
    return !(rq->cmd_flags & RQ_WRITE) || (rq->cmd_flags & RQ_SYNC);
}
// rq_is_sync as a word, without a condition: the sync bit or a clear write bit.
static_assert(RQ_WRITE == 1 && BLK_SYNC == 1 && BLK_ASYNC == 0);
static inline int rq_sync_index(const request *rq) {
    u32 f = rq->cmd_flags;
    return (int)(((f >> __builtin_ctz(RQ_SYNC)) | ~f) & 1);
}
static inline bool rq_is_fs_or_discard(const request *rq) {
    return rq->cmd_type == RQT_FS || (rq->cmd_flags & RQ_DISCARD);
}
static inline bool rq_mergeable(const request *rq) {
    return !(rq->cmd_flags & RQ_NOMERGE_FLAGS) && rq_is_fs_or_discard(rq);
}
static inline bool rq_in_flight_counted(const request *rq) {
    return (rq->cmd_flags & RQ_STARTED) && rq_is_fs_or_discard(rq);
}
static inline u64 rq_end_sector(const request *rq) { return rq->__sector + (rq->__data_len >> 9); }
// The current segment: the first bio's current vector, its size without
// vectors, 0 without bios.
static inline u32 blk_rq_cur_bytes(const request *rq) {
    return rq->bio ? bio_cur_bytes(rq->bio) : 0;
}
#define __rq_for_each_bio(b, rq) for (b = (rq)->bio; b; b = b->io_next)

// A queue's transfer limits.
struct blk_limits {
    unsigned long bounce_pfn;
    unsigned long seg_boundary_mask;
    unsigned int max_hw_sectors;
    unsigned int max_sectors;
    unsigned int max_segment_size;
    unsigned int physical_block_size;
    unsigned int alignment_offset;
    unsigned int io_min;
    unsigned int io_opt;
    unsigned int max_discard_sectors;
    unsigned short logical_block_size;
    unsigned short max_hw_segments;
    unsigned short max_phys_segments;
    unsigned char misaligned;
    unsigned char cluster;
};

struct request_pool {
    int count[2];
    int starved[2];
    int elvpriv; // requests carrying scheduler data
    mempool *rq_pool;
    wait_queue_head_t wait[2];
};

struct blkdev_queue {
    list_head queue_head; // the dispatch list
    request *last_merge;  // the one-hit merge candidate
    elv_instance *elevator;
    request_pool rq;

    request_fn_proc *request_fn;
    make_request_fn *make_request_fn;
    prep_rq_fn *prep_rq_fn;
    unplug_fn *unplug_fn;
    merge_bvec_fn *merge_bvec_fn;
    prepare_flush_fn *prepare_flush_fn;
    softirq_done_fn *softirq_done_fn;
    rq_timed_out_fn *rq_timed_out_fn;
    dma_drain_needed_fn *dma_drain_needed;
    lld_busy_fn *lld_busy_fn;

    u64 end_sector;
    request *boundary_rq;

    timer_list unplug_timer;
    int unplug_thresh;
    unsigned long unplug_delay;
    work_item unplug_work;

    backing_dev_info backing_dev_info;
    gfp_t bounce_gfp;
    u32 queue_flags;

    spinlock_t __queue_lock;
    spinlock_t *queue_lock;

    kobject kobj;

    unsigned long nr_requests;
    unsigned int nr_congestion_on;
    unsigned int nr_congestion_off;
    unsigned int nr_batching;

    void *dma_drain_buffer;
    unsigned int dma_drain_size;
    unsigned int dma_pad_mask;
    unsigned int dma_alignment;

    blk_tag_map *queue_tags;
    list_head tag_busy_list;

    unsigned int nr_sorted;
    unsigned int in_flight[2];

    unsigned int rq_timeout;
    timer_list timeout;
    list_head timeout_list;

    blk_limits limits;

    unsigned int sg_timeout;
    unsigned int sg_reserved_size;
    int node;
    void *queuedata; // the driver's

    unsigned int ordered, next_ordered, ordseq;
    int orderr, ordcolor;
    request pre_flush_rq, bar_rq, post_flush_rq;
    request *orig_bar_rq;

    mutex sysfs_lock;
};

static inline bool blk_queue_flag(const blkdev_queue *q, u32 flag) { return q->queue_flags & flag; }
// Flags change under the queue lock.
static inline void queue_flag_set(u32 flag, blkdev_queue *q) { q->queue_flags |= flag; }
static inline void queue_flag_clear(u32 flag, blkdev_queue *q) { q->queue_flags &= ~flag; }
// Not both non-rotational and queuing in hardware.
static inline bool blk_queue_may_plug(const blkdev_queue *q) {
    return (q->queue_flags & (QF_NON_ROTATIONAL | QF_HW_QUEUING)) !=
           (QF_NON_ROTATIONAL | QF_HW_QUEUING);
}
static inline unsigned short queue_logical_block_size(const blkdev_queue *q) {
    return q && q->limits.logical_block_size ? q->limits.logical_block_size : 512;
}

// A tag map: one request pointer per tag and a bitmap of the busy ones.
struct blk_tag_map {
    request **tag_index;
    unsigned long *tag_map;
    int busy;
    int max_depth;  // tags handed out are below it
    int real_max_depth;
    atomic_t refcnt;
};

extern "C" {
extern unsigned long blk_max_low_pfn, blk_highest_pfn;
extern workqueue *kblockd_workqueue;

// Queues and requests.
blkdev_queue *blk_alloc_queue(gfp_t gfp);
blkdev_queue *blk_alloc_queue_node(gfp_t gfp, int node);
blkdev_queue *blk_init_queue(request_fn_proc *fn, spinlock_t *lock);
blkdev_queue *blk_init_queue_node(request_fn_proc *fn, spinlock_t *lock, int node);
// 1 when the queue is dead (no reference taken), else 0.
int blk_get_queue(blkdev_queue *q);
void blk_put_queue(blkdev_queue *q);
void blk_sync_queue(blkdev_queue *q);
void blk_cleanup_queue(blkdev_queue *q);
void blk_rq_init(blkdev_queue *q, request *rq);
request *blk_get_request(blkdev_queue *q, int rw, gfp_t gfp);
void __blk_put_request(blkdev_queue *q, request *rq);
void blk_put_request(request *rq);
void blk_queue_prep_rq(blkdev_queue *q, prep_rq_fn *fn);
void blk_queue_merge_bvec(blkdev_queue *q, merge_bvec_fn *fn);
void blk_queue_softirq_done(blkdev_queue *q, softirq_done_fn *fn);
void blk_queue_rq_timeout(blkdev_queue *q, unsigned int timeout);
void blk_queue_rq_timed_out(blkdev_queue *q, rq_timed_out_fn *fn);
void blk_queue_lld_busy(blkdev_queue *q, lld_busy_fn *fn);
int blk_lld_busy(blkdev_queue *q);
backing_dev_info *blk_get_backing_dev_info(block_device *bdev);
int kblockd_schedule_work(blkdev_queue *q, work_item *work);

// Bio submission.
void submit_bio(u32 rw, bio *b);
void generic_make_request(bio *b);
int blk_default_make_request(blkdev_queue *q, bio *b);
void blk_request_from_bio(request *rq, bio *b);
void blk_request_attach_bio(blkdev_queue *q, request *rq, bio *b);
void blk_account_queued(request *rq, int new_io);

// Plugging, running the queue and the driver's interface.
void blk_plug_device(blkdev_queue *q);
void blk_plug_device_unlocked(blkdev_queue *q);
int blk_remove_plug(blkdev_queue *q);
void blk_unplug_now(blkdev_queue *q);
void generic_unplug_device(blkdev_queue *q);
void blk_unplug(blkdev_queue *q);
void __blk_run_queue(blkdev_queue *q);
void blk_run_queue(blkdev_queue *q);
void blk_stop_queue(blkdev_queue *q);
void blk_start_queue(blkdev_queue *q);
request *blk_peek_request(blkdev_queue *q);
void blk_start_request(request *rq);
request *blk_fetch_request(blkdev_queue *q);
void blk_requeue_request(blkdev_queue *q, request *rq);
void blk_insert_request(blkdev_queue *q, request *rq, int at_head, void *data);
void blk_dump_rq_flags(request *rq, const char *msg);

// Completion and time-outs.
bool blk_update_request(request *rq, int error, u32 nr_bytes);
void blk_request_finish(request *rq, int error);
bool __blk_end_request(request *rq, int error, u32 nr_bytes);
bool __blk_end_request_all(request *rq, int error);
bool __blk_end_request_cur(request *rq, int error);
bool __blk_end_request_err(request *rq, int error);
bool blk_end_request(request *rq, int error, u32 nr_bytes);
bool blk_end_request_all(request *rq, int error);
bool blk_end_request_cur(request *rq, int error);
bool blk_end_request_err(request *rq, int error);
bool blk_end_request_pair(request *rq, int error, u32 nr_bytes, u32 partner_bytes);
u32 blk_rq_err_bytes(const request *rq);
void part_round_stats(int cpu, disk_partition *part);
void blk_complete_request(request *rq);
void blk_abort_request(request *rq);
void blk_abort_queue(blkdev_queue *q);

// Merging and scatter lists.
void blk_recount_segments(blkdev_queue *q, bio *b);
int blk_rq_map_sg(blkdev_queue *q, request *rq, scatterlist *sglist);

// Limits.
void blk_set_default_limits(blk_limits *lim);
void blk_queue_make_request(blkdev_queue *q, make_request_fn *fn);
void blk_queue_max_sectors(blkdev_queue *q, unsigned int max_sectors);
void blk_queue_max_hw_sectors(blkdev_queue *q, unsigned int max_sectors);
void blk_queue_max_discard_sectors(blkdev_queue *q, unsigned int max_discard);
void blk_queue_logical_block_size(blkdev_queue *q, unsigned short size);
void blk_queue_physical_block_size(blkdev_queue *q, unsigned int size);
void blk_queue_alignment_offset(blkdev_queue *q, unsigned int offset);
void blk_limits_io_min(blk_limits *lim, unsigned int min);
void blk_queue_io_min(blkdev_queue *q, unsigned int min);
void blk_limits_io_opt(blk_limits *lim, unsigned int opt);
void blk_queue_io_opt(blkdev_queue *q, unsigned int opt);
void blk_queue_dma_pad(blkdev_queue *q, unsigned int mask);
void blk_queue_update_dma_pad(blkdev_queue *q, unsigned int mask);
void blk_queue_dma_alignment(blkdev_queue *q, int mask);
void blk_queue_update_dma_alignment(blkdev_queue *q, int mask);
void blk_queue_segment_boundary(blkdev_queue *q, unsigned long mask);
void blk_queue_max_segment_size(blkdev_queue *q, unsigned int max_size);
void blk_queue_max_hw_segments(blkdev_queue *q, unsigned short max_segments);
void blk_queue_max_phys_segments(blkdev_queue *q, unsigned short max_segments);
int blk_queue_dma_drain(blkdev_queue *q, dma_drain_needed_fn *fn, void *buf, unsigned int size);
void blk_queue_bounce_limit(blkdev_queue *q, u64 dma_addr);
int blk_stack_limits(blk_limits *t, blk_limits *b, u64 offset);
int bdev_stack_limits(blk_limits *t, block_device *bdev, u64 start);
void disk_stack_limits(gendisk *disk, block_device *bdev, u64 offset);
void blk_queue_stack_limits(blkdev_queue *t, blkdev_queue *b);

// Ordered sequences, flush and discard.
int blk_queue_ordered(blkdev_queue *q, unsigned ordered, prepare_flush_fn *fn);
int blkdev_issue_flush(block_device *bdev, u64 *error_sector);
int blkdev_issue_discard(block_device *bdev, u64 sector, u64 nr_sects, gfp_t gfp, unsigned flags);

// Tags.
int init_tag_map(blkdev_queue *q, blk_tag_map *map, int depth);
blk_tag_map *blk_init_tags(int depth);
int blk_queue_init_tags(blkdev_queue *q, int depth, blk_tag_map *map);
int blk_queue_resize_tags(blkdev_queue *q, int depth);
request *blk_queue_find_tag(blkdev_queue *q, int tag);
int blk_queue_start_tag(blkdev_queue *q, request *rq);
void blk_queue_end_tag(blkdev_queue *q, request *rq);
void blk_queue_invalidate_tags(blkdev_queue *q);
void blk_queue_free_tags(blkdev_queue *q);
void blk_free_tags(blk_tag_map *map);

// Bounce buffers (mm/bounce.cpp): pages above the queue's bounce limit are
// copied; the ISA pool serves devices that reach only the DMA zone.
// Packet requests (block/blk-map.cpp, blk-exec.cpp): buffers mapped in,
// executed, unmapped; clones for another queue.
struct rq_map_data;
struct iovec;
struct bioset;
int blk_request_append_bio(blkdev_queue *q, request *rq, bio *b);
int blk_rq_map_user(blkdev_queue *q, request *rq, rq_map_data *map, void *ubuf, unsigned long len, gfp_t gfp);
int blk_rq_map_user_iov(blkdev_queue *q, request *rq, rq_map_data *map, const iovec *iov, int count,
                        unsigned long len, gfp_t gfp);
int blk_rq_map_kern(blkdev_queue *q, request *rq, void *kbuf, unsigned len, gfp_t gfp);
int blk_rq_unmap_user(bio *b);
void blk_execute_rq_nowait(blkdev_queue *q, gendisk *disk, request *rq, int at_head, rq_end_io_fn *done);
// 0, or -EIO when the driver left errors set.
int blk_execute_rq(blkdev_queue *q, gendisk *disk, request *rq, int at_head);
int blk_rq_prep_clone(request *rq, request *src, bioset *bs, gfp_t gfp, int (*bio_ctr)(bio *b, bio *src_bio, void *data),
                      void *data);
void blk_rq_unprep_clone(request *rq);
int blk_rq_check_limits(blkdev_queue *q, request *rq);
int blk_insert_cloned_request(blkdev_queue *q, request *rq);
// SCSI commands through block devices (block/scsi_ioctl.cpp).
struct sg_io_header;
int scsi_cmd_blk_ioctl(block_device *bdev, unsigned mode, unsigned cmd, unsigned long arg);
int scsi_verify_blk_ioctl(block_device *bdev, unsigned cmd);
int scsi_cmd_ioctl(blkdev_queue *q, gendisk *disk, unsigned mode, unsigned cmd, void *arg);
// 0 or -EPERM: the opcode is safe for the caller.
int blk_verify_command(const unsigned char *cmd, int has_write_perm);
int sg_scsi_ioctl(blkdev_queue *q, gendisk *disk, unsigned mode, void *arg);
int blk_sg_io_exec(blkdev_queue *q, gendisk *disk, sg_io_header *h, unsigned mode);
void blk_queue_bounce(blkdev_queue *q, bio **bio_orig);
int bounce_isa_pool_init(void);
}

// bio_phys_segments without the call while the count is valid.
// A bio of one vector has one segment of its length: counted without the
// walk; false for other bios.
static inline bool bio_count_one_vector(bio *b) {
    if (b->io_vec_count != b->io_vec_index + 1)
        return false;
    u32 len = b->io_vecs[b->io_vec_index].bv_len;
    if (len > b->io_front_seg_size)
        b->io_front_seg_size = len;
    if (len > b->io_back_seg_size)
        b->io_back_seg_size = len;
    b->io_phys_segments = 1;
    b->io_flags |= IOF_SEG_VALID;
    return true;
}

static inline int __bio_phys_segments(blkdev_queue *q, bio *b) {
    if (unlikely(!bio_flagged(b, IOF_SEG_VALID)) && !bio_count_one_vector(b))
        blk_recount_segments(q, b);
    return (int)b->io_phys_segments;
}

// Discard flags.
enum : unsigned { DISCARD_FL_WAIT = 0x1, DISCARD_FL_BARRIER = 0x2 };

static inline void blk_queue_lock(blkdev_queue *q)
    ACQUIRE(q->queue_lock) { spin_lock_irq(q->queue_lock); }
static inline void blk_queue_unlock(blkdev_queue *q)
    RELEASE(q->queue_lock) { spin_unlock_irq(q->queue_lock); }
// The queue of a device's disk, null without one.
static inline blkdev_queue *bdev_get_queue(block_device *bdev) {
    return bdev && bdev->bd_gendisk ? bdev->bd_gendisk->queue : nullptr;
}

// Block-device files (fs/block_dev.cpp). Modes are a file's mode bits.
struct buffer_head;
struct file_operations;
struct page;
extern "C" {
extern super_block *bdev_fs_super;
extern const file_operations bdev_file_ops;
// Records: bdget and bdev_from_inode return a reference (bdput), or null
// without memory; lookup_bdev a reference or an error value.
block_device *bdget(dev_t dev);
void bdput(block_device *bdev);
block_device *bdev_hold(block_device *bdev);
block_device *I_BDEV(inode *ino);
block_device *bdev_from_inode(inode *ino);
void bdev_inode_detach(inode *ino);
block_device *lookup_bdev(const char *path);
// Opening takes over the caller's reference, dropped on failure; closing
// drops it and returns the driver's release result.
int blkdev_get(block_device *bdev, unsigned mode);
int blkdev_put(block_device *bdev, unsigned mode);
block_device *open_by_devnum(dev_t dev, unsigned mode);
block_device *open_bdev_exclusive(const char *path, unsigned mode, void *holder);
void close_bdev_exclusive(block_device *bdev, unsigned mode);
// Claims: 0 or -EBUSY.
int bd_claim(block_device *bdev, void *holder);
void bd_release(block_device *bdev);
int bd_claim_by_disk(block_device *bdev, void *holder, gendisk *disk);
void bd_release_from_disk(block_device *bdev, gendisk *disk);
// Sizes: set_blocksize 0 or -EINVAL, sb_set_blocksize the size or 0.
void bd_set_size(block_device *bdev, loff_t size);
int set_blocksize(block_device *bdev, int size);
int sb_set_blocksize(super_block *sb, int size);
int sb_min_blocksize(super_block *sb, int size);
int fsync_bdev(block_device *bdev);
// Media change and resize.
int __invalidate_device(block_device *bdev);
int check_disk_change(block_device *bdev);
void check_disk_size_change(gendisk *disk, block_device *bdev);
int revalidate_disk(gendisk *disk);
unsigned long bdev_count_cached_pages(void);
void emergency_thaw_queue(void);
int ioctl_by_bdev(block_device *bdev, unsigned cmd, unsigned long arg);
// The block ioctls (block/ioctl.cpp).
int blkdev_ioctl(block_device *bdev, unsigned mode, unsigned cmd, unsigned long arg);
// The driver's ioctl slots, else -ENOTTY; the partition operations.
int __blkdev_driver_ioctl(block_device *bdev, unsigned mode, unsigned cmd, unsigned long arg);
struct bdio_partition_op;
int blkdev_partition_op(block_device *bdev, bdio_partition_op *uarg);
// The get_block functions of a device's cache: one block, and as many as
// b_size asks for.
int bdev_map_block(inode *ino, u64 block, buffer_head *bh, int create);
int bdev_map_blocks(inode *ino, u64 block, buffer_head *bh, int create);
int bdev_release_page(page *p, gfp_t gfp);
}
