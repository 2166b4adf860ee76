// The loop driver's own pieces, for its suites.
#pragma once

#include <xumel/loop.h>

struct kobject;

extern "C" {
extern int loop_max_loop, loop_max_part;

// The layout the parameters ask for: the partition shift, the devices
// made at start-up and the device numbers claimed; -EINVAL when they do
// not fit the minor numbers.
int loop_layout(int max_loop, int max_part, int *part_shift, int *nr, unsigned long *range);
// The device of that number, made when missing; null without memory.
loop_dev *loop_find(int number);

loop_transfer_fn loop_copy_transfer, loop_xor_transfer;
int loop_xor_setup(loop_dev *lo, const loop_status_wide *info);

int loop_submit_bio(blkdev_queue *q, bio *b);
void loop_queue_unplug(blkdev_queue *q);
int loop_blk_open(block_device *bdev, unsigned mode);
int loop_blk_release(gendisk *disk, unsigned mode);
int loop_blk_ioctl(block_device *bdev, unsigned mode, unsigned cmd, unsigned long arg);
// Waits until the worker has carried out every bio queued before; with a
// file, makes it the backing file between two bios. 0, or -EIO when the
// device is not bound.
int loop_switch_file(loop_dev *lo, file *f);

int loop_start(void);
void loop_stop(void);
}
