// Network block devices' records (drivers/block/nbd.cpp), for its suites.
#pragma once

#include <xumel/blkdev.h>
#include <xumel/list.h>
#include <xumel/mutex.h>
#include <xumel/nbd-abi.h>
#include <xumel/spinlock.h>
#include <xumel/types.h>
#include <xumel/wait.h>

struct file;
struct gendisk;
struct socket;

struct nbd_unit {
    int harderror; // what ended the last session
    socket *sock;
    file *file; // keeps the socket
    int tag;
    spinlock_t queue_lock; // the two lists
    list_head queue_head;    // sent, awaiting their replies; newest first
    list_head waiting_queue; // fetched, not yet sent
    request *active_req;     // being sent
    wait_queue_head_t active_wq;
    wait_queue_head_t waiting_wq;
    mutex tx_lock; // sending, the ioctls
    gendisk *disk;
    int blksize;
    u64 bytesize;
    pid_t pid; // inside "do-it"; 0 none
    int xmit_timeout; // jiffies; 0 none
};

extern "C" {
extern int nbds_max;
extern nbd_unit *nbd_dev;
int nbd_ioctl(block_device *bdev, unsigned mode, unsigned cmd, unsigned long arg);
int nbd_send_request(nbd_unit *lo, request *req);
int nbd_start(void);
void nbd_stop(void);
}
