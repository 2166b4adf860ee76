// Loop devices (drivers/block/loop.cpp): block devices on major 7 backed
// by a file or another block device, one worker thread each, the device
// record and the table of transfer functions that other code may extend.
#pragma once

#include <xumel/loopio.h>
#include <xumel/mutex.h>
#include <xumel/spinlock.h>
#include <xumel/types.h>
#include <xumel/wait.h>

struct bio;
struct blkdev_queue;
struct block_device;
struct file;
struct gendisk;
struct module;
struct page;
struct task_struct;

#define LOOP_MAJOR 7

struct loop_dev;

// Transfer commands.
enum : int { LOOP_READ = 0, LOOP_WRITE = 1 };

// Moves count bytes between the backing side and the bio side: on a read
// from the backing page to the bio page, on a write the other way. block
// is the 512-byte block of the backing file the bytes start in. 0 on
// success.
typedef int loop_transfer_fn(loop_dev *lo, int cmd, page *back_page, unsigned back_off, page *bio_page,
                             unsigned bio_off, int count, u64 block);

// A registered transfer, owned by its registrant.
struct loop_transfer_entry {
    int number;
    loop_transfer_fn *transfer;
    int (*init)(loop_dev *lo, const loop_status_wide *info); // may refuse
    int (*release)(loop_dev *lo);
    int (*ioctl)(loop_dev *lo, int cmd, unsigned long arg); // commands the driver does not know
    module *owner;
};

enum : int { LOOP_UNBOUND = 0, LOOP_BOUND = 1, LOOP_RUNDOWN = 2 };

struct loop_dev {
    int lo_number;
    int lo_open_count; // under lo_ctl_mutex
    s64 lo_offset;
    s64 lo_size_limit; // 0: to the end of the file
    int lo_flags;
    char lo_file_name[LOOP_NAME_SIZE];
    char lo_cipher_name[LOOP_NAME_SIZE];
    u8 lo_key[LOOP_KEY_SIZE];
    int lo_key_size;
    uid_t lo_key_owner;
    u32 lo_init[2];

    // Changed under lo_ctl_mutex and lo_lock; the worker reads them under lo_lock.
    loop_transfer_fn *lo_transfer;
    loop_transfer_entry *lo_entry;
    int (*lo_ioctl)(loop_dev *lo, int cmd, unsigned long arg);

    file *lo_backing_file;
    block_device *lo_device;
    unsigned lo_blocksize;
    gfp_t lo_saved_gfp; // the backing mapping's mask before binding

    spinlock_t lo_lock;
    bio *lo_bio_head GUARDED_BY(lo_lock);
    bio *lo_bio_tail GUARDED_BY(lo_lock);
    int lo_state; // changed under lo_ctl_mutex and lo_lock

    mutex lo_ctl_mutex; // open, release and every ioctl
    task_struct *lo_thread;
    wait_queue_head_t lo_event;
    blkdev_queue *lo_queue;
    gendisk *lo_disk;
    list_head lo_list; // under the device-list mutex
};

extern "C" {
// 0, or -EINVAL for a number of 20 or more or a taken slot.
int loop_register_transfer(loop_transfer_entry *entry);
// Empties slot number (1 to 19) and drops the entry from every device
// using it; those stay bound and fail their I/O with -EIO.
int loop_unregister_transfer(int number);
}
