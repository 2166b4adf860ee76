// Disk blocks held in pages (fs/buffer.cpp): the buffer_head record and
// the get_block callback through which a disk file system maps file
// blocks to device blocks.
#pragma once

#include <xumel/atomic.h>
#include <xumel/list.h>
#include <xumel/types.h>

struct page;
struct inode;
struct address_space;
struct block_device;

// b_state bits.
enum : int {
    BHS_UPTODATE = 0,
    BHS_DIRTY = 1,
    BHS_LOCKED = 2,
    BHS_REQUESTED = 3,
    BHS_PAGE_DONE_LOCK = 4,
    BHS_MAPPED = 5,
    BHS_NEW = 6,
    BHS_ASYNC_READ = 7,
    BHS_ASYNC_WRITE = 8,
    BHS_DELAYED = 9,
    BHS_BOUNDARY = 10,
    BHS_WRITE_ERROR = 11,
    BHS_ORDERED = 12,
    BHS_UNSUPPORTED = 13,
    BHS_UNWRITTEN = 14,
    BHS_QUIET = 15,
};

struct buffer_head {
    u32 b_state;
    buffer_head *b_next_in_page;
    page *b_home_page;
    u64 b_blocknr; // in units of b_size; all ones while unmapped
    u32 b_size;
    char *b_addr;
    block_device *b_dev;
    void (*b_done)(buffer_head *bh, int uptodate);
    void *b_owner_data;
    list_head b_assoc_link;
    address_space *b_assoc_owner;
    atomic_t b_refs;
};

static inline bool buffer_mapped(const buffer_head *bh) { return bh->b_state >> BHS_MAPPED & 1; }

// Maps file block iblock of ino (create 0 or 1) through bh; 0 or an error.
typedef int get_block_t(inode *ino, u64 iblock, buffer_head *bh, int create);

extern "C" {
// The default set-dirty operation of mappings whose pages may carry buffers.
int __set_page_dirty_buffers(page *p);
// 1 when the page's buffers were freed (none busy or dirty).
int try_to_free_buffers(page *p);
// Drops the page's buffers from offset on.
void block_invalidatepage(page *p, unsigned long offset);
// Set while buffer heads take too much low memory: reclaim strips the
// private data of the pages it puts back.
extern int bh_limit_exceeded;
}
