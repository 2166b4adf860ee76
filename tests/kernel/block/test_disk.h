// The test disk: an in-kernel block driver of the test image that drives a
// request queue the way a disk driver would, for the block suites and for
// the storage drivers' and file systems' suites that come after them.
//
// A test disk is a gendisk with its block device (and partitions, each a
// block device of its own), a request-function queue and a medium:
//   - pages: a memory medium of cfg.sectors sectors, zero at creation;
//   - a region disk: a RAM range that the test's device tree reserves and
//     names (a node "xumel,test-region-disk" with reg and label, made by
//     tools/mkdts.py --region-disk LABEL@ADDR:SIZE). tests/tools/run_board.py
//     --load IMAGE@ADDR fills it from a host image through QEMU's loader
//     before the boot and --region-save FILE@ADDR:SIZE saves it after the
//     run (pmemsave over QMP), so host tools can make media and check what
//     the kernel wrote.
//   - a power cut: after its N-th write request (cfg.cut_after, the
//     region node's "cut-after-writes" made by --region-disk
//     LABEL@ADDR:SIZE:cut=N, or test_disk_cut_after) the disk loses power:
//     what its volatile cache held is lost, it stores nothing more and it
//     prints "test disk: NAME lost power after write N". The runner's
//     --power-cut saves the regions at that line and ends the run; the
//     next boot loads the saved image (xumel_power_cut_test in
//     tests/CMakeLists.txt chains the boots and the host's check).
//
// Its behaviour is set by test_disk_config:
//   - how requests complete: inline from the request function, through the
//     BLOCK softirq, held until the suite completes them (td_complete_held),
//     or after a delay from a timer;
//   - limits (set on d->q after creation with the blk_queue_* setters),
//     tags (blk_queue_start_tag instead of blk_start_request), discard;
//   - the ordered mode of its barriers, with a volatile write cache: writes
//     stay in the cache until a flush (or a write with forced unit access)
//     commits them, and test_disk_power_cut drops what was not committed;
//   - injected errors (a sector whose requests fail), and time-outs (held
//     requests and the answer the time-out handler gives).
// Every request the driver takes is logged (kind, sector, bytes, flags).
//
// The queue lock is the disk's own lock (d->lock); suites that look at the
// queue's state take it with interrupts off.
#pragma once

#include <xumel/bio.h>
#include <xumel/blkdev.h>
#include <xumel/completion.h>
#include <xumel/elevator.h>
#include <xumel/fs.h>
#include <xumel/genhd.h>
#include <xumel/spinlock.h>
#include <xumel/timer.h>

enum td_mode : int {
    TD_COMPLETE_NOW = 0, // the request function completes each request
    TD_COMPLETE_SOFTIRQ, // blk_complete_request, finished in the softirq
    TD_HOLD,             // started and kept until td_complete_held
    TD_DELAY,            // kept, then completed from a timer after delay_ticks
};

enum td_kind : u8 { TD_READ, TD_WRITE, TD_FLUSH, TD_DISCARD, TD_OTHER };

// The command byte of the flush requests the prepare-flush hook makes.
#define TD_FLUSH_OPCODE 0x35

struct test_disk_config {
    u64 sectors;             // size of a page medium
    const char *region;      // label of a region disk instead, or null
    int mode;                // td_mode
    unsigned delay_ticks;    // TD_DELAY
    bool no_data;            // the driver moves no data (benchmarks)
    bool no_entropy;         // the disk feeds no timing to the entropy pool
    bool write_cache;        // volatile write cache
    unsigned ordered;        // ORD_* mode set at creation
    int tags;                // tag depth, 0 for none
    bool discard;            // QF_DISCARD
    unsigned timeout;        // request time-out in ticks; 0: no handler
    int timeout_answer;      // what the handler answers
    bool wide_partitions;    // room for 3 partitions
    bool scsi;               // packet requests are SCSI commands (test_disk_scsi.cpp)
    unsigned cut_after;      // lose power after this write request; 0: never
};

struct td_cmd {
    u8 kind;
    u64 sector;
    u32 bytes;
    u32 flags;
};

#define TD_LOG 512
#define TD_HELD 512
#define TD_MAX_PARTS 4

struct test_disk {
    spinlock_t lock; // the queue lock
    test_disk_config cfg;
    blkdev_queue *q;
    gendisk disk;
    block_device bdev;                         // the whole disk
    block_device part_bdev[TD_MAX_PARTS];      // index = partition number
    inode host_inode[TD_MAX_PARTS];            // sizes of the devices
    u64 sectors;
    u8 *medium;     // what survives a power cut
    u8 *cache;      // the volatile cache's data
    unsigned long *dirty; // sectors whose data is in the cache only
    bool medium_vmalloced;
    bool registered;

    td_cmd log[TD_LOG];
    int nlog;
    td_cmd last; // the last request taken, logged or not
    request *held[TD_HELD];
    int nheld;
    timer_list delay_timer;

    u64 fail_sector;   // requests covering it fail with fail_error
    int fail_error;
    int requests;      // taken by the request function
    unsigned writes;   // write requests stored
    unsigned cut_at;   // the write after which power goes; 0: none armed
    bool powered_off;  // past the cut: nothing is stored any more
    int flushes;
    int timeouts;      // calls of the time-out handler
    int prep_calls;
    gendisk *flush_disk; // the disk of the last flush request prepared
    u32 scsi_timeout;    // of the last SCSI command
    u8 scsi_opcode;
};

// 0, or an error when the disk could not be made.
int test_disk_create(test_disk *d, const test_disk_config *cfg);
void test_disk_destroy(test_disk *d);
// The disk's device in sysfs (/sys/devices/NAME) with its "queue".
int test_disk_register(test_disk *d, const char *name);
void test_disk_unregister(test_disk *d);
// Partition partno (1..3) from start for nr sectors.
int test_disk_add_partition(test_disk *d, int partno, u64 start, u64 nr);
void test_disk_power_cut(test_disk *d);
// Arms the cut n write requests from now (0: at once); the run ends there
// when the runner has --power-cut.
void test_disk_cut_after(test_disk *d, unsigned n);

// The held requests: complete the oldest n (all for -1) with error, moving
// their data first; the number completed.
int td_complete_held(test_disk *d, int n, int error);
// Pops the oldest held request without completing it.
request *td_take_held(test_disk *d);

// The medium's bytes, as a read would see them (cache first).
void td_peek(test_disk *d, u64 sector, void *buf, u32 bytes);
void td_poke(test_disk *d, u64 sector, const void *buf, u32 bytes);

// Bios. A batch counts bios in flight and collects their first error.
struct td_batch {
    atomic_t pending;
    int error;
    int done;
    completion all_done;
};
void td_batch_init(td_batch *b);
// Waits until every bio of the batch completed; its first error.
int td_batch_wait(td_batch *b);
// A bio of bytes (a multiple of 512, at most 16 pages) at sector, its pages
// filled with td_pattern(seed) for writes; completed into the batch.
bio *td_bio(block_device *bdev, u32 rw, u64 sector, u32 bytes, u32 seed, td_batch *batch);
// Submits b (made by td_bio without a batch) and waits for it; its error,
// with its status bits in *flags when asked. The bio stays the caller's,
// freed with td_bio_free.
int td_submit_wait(bio *b, u32 rw, u32 *flags);
void td_bio_free(bio *b);
// Reads or writes bytes at sector through the block layer and waits; 0 or
// the bio's error. Reads land in buf (may be null).
int td_rw(block_device *bdev, u32 rw, u64 sector, void *buf, u32 bytes);
// The pattern byte of a write seeded seed at byte offset off of its bio.
static inline u8 td_pattern(u32 seed, u32 off) { return (u8)(seed * 31 + off * 7 + (off >> 9)); }
// Checks bytes at sector against a write seeded seed; the first bad offset or -1.
long td_check_pattern(test_disk *d, u64 sector, u32 bytes, u32 seed);

// A SCSI packet request: its data moved, its status in rq->errors and its
// sense data; what the request completes with (0). Queue lock held.
int td_scsi_command(test_disk *d, request *rq);
void td_read_bytes(test_disk *d, u64 off, u8 *buf, u32 len);
void td_write_bytes(test_disk *d, u64 off, const u8 *buf, u32 len, bool through);

// Kinds and sectors of the log from index from, for order checks.
int td_log_find(test_disk *d, int from, u8 kind, u64 sector);
