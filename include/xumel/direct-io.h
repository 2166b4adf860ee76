// Direct I/O (fs/direct-io.cpp): data moved between user memory and a
// file's disk blocks in bios, past the page cache.
#pragma once

#include <xumel/buffer_head.h>
#include <xumel/types.h>

struct kiocb;
struct inode;
struct iovec;
struct block_device;

// Locking modes.
enum : int {
    // Reads hold i_mutex while mapping; both directions hold i_alloc_sem
    // (read side) until completion; writes only overwrite blocks inside
    // the file size.
    DIO_LOCK_FULL = 1,
    // No locks; no block is ever created (block devices).
    DIO_LOCK_NONE = 2,
    // The file system locks: the caller holds i_mutex, which reads drop
    // while flushing cached pages; writes may create blocks.
    DIO_LOCK_OWN = 3,
};

// Called once all I/O is done and some bytes moved: the request, its
// offset, the bytes transferred and the owner word of the last mapping.
typedef void dio_iodone_t(kiocb *iocb, loff_t offset, ssize_t bytes, void *owner_data);

extern "C" {
// rw 0 reads, 1 writes. The bytes transferred, -EIOCBQUEUED when an
// asynchronous request completes later through aio_complete, or an error
// (-EINVAL for misalignment). A write that meets a hole stops there and
// returns the bytes done before it.
ssize_t __blockdev_direct_IO(int rw, kiocb *iocb, inode *ino, block_device *bdev,
                             const iovec *iov, loff_t offset, unsigned long nr_segs,
                             get_block_t *get_block, dio_iodone_t *end_io, int lock_mode);
}
