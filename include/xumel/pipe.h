// Pipes (fs/pipe.cpp): the ring of 16 page buffers behind anonymous pipes,
// FIFOs and the splice calls, its buffer records and their operations.
#pragma once

#include <xumel/fs.h>
#include <xumel/types.h>
#include <xumel/wait.h>

struct page;
struct fasync_struct;
struct pipe_info;
struct pipe_buf_ops;

#define PIPE_BUFFERS 16

enum : u32 {
    PIPE_BUF_FLAG_LRU = 0x1,    // stolen from the page cache: its taker puts it back on the LRU
    PIPE_BUF_FLAG_ATOMIC = 0x2, // mapped atomically
    PIPE_BUF_FLAG_GIFT = 0x4,   // given away by vmsplice
};

// One filled slot of the ring.
struct pipe_buf {
    page *page;
    u32 offset, len;
    const pipe_buf_ops *ops;
    u32 flags;
    unsigned long private_;
};

// The operations of a buffer: 7 slots in this order.
struct pipe_buf_ops {
    int can_merge; // later writes may append into the page
    void *(*map)(pipe_info *pipe, pipe_buf *buf, int atomic);
    void (*unmap)(pipe_info *pipe, pipe_buf *buf, void *addr);
    int (*confirm)(pipe_info *pipe, pipe_buf *buf);
    void (*release)(pipe_info *pipe, pipe_buf *buf);
    int (*steal)(pipe_info *pipe, pipe_buf *buf);
    void (*get)(pipe_info *pipe, pipe_buf *buf);
};

// A pipe. The filled slots are (curbuf + i) & 15 for i below nrbufs.
struct pipe_info {
    wait_queue_head_t wait; // readers and writers of both ends
    unsigned int nrbufs, curbuf;
    page *tmp_page; // kept for the next write
    unsigned int readers, writers;
    unsigned int waiting_writers;
    unsigned int r_counter, w_counter; // opens of each end, from 1
    fasync_struct *fasync_readers, *fasync_writers;
    inode *inode; // none for a task's splice pipe
    pipe_buf bufs[PIPE_BUFFERS];
};

extern "C" {
extern const file_operations pipe_read_end_fops;
extern const file_operations pipe_write_end_fops;
extern const file_operations pipe_rw_fops;
extern const file_operations fifo_inode_fops;
extern const pipe_buf_ops pipe_anon_buf_ops;

void pipe_lock(pipe_info *pipe);
void pipe_unlock(pipe_info *pipe);
void pipe_sleep_unlocked(pipe_info *pipe);

void pipe_info_free(pipe_info *pipe);

void *generic_pipe_buf_map(pipe_info *pipe, pipe_buf *buf, int atomic);
void generic_pipe_buf_unmap(pipe_info *pipe, pipe_buf *buf, void *addr);
int generic_pipe_buf_confirm(pipe_info *pipe, pipe_buf *buf);
int generic_pipe_buf_steal(pipe_info *pipe, pipe_buf *buf);
void generic_pipe_buf_get(pipe_info *pipe, pipe_buf *buf);

file *pipe_file_create_write_end(int flags);
file *pipe_file_open_read_end(file *wrf, int flags);
void pipe_file_free_write_end(file *f);

long sys_pipe(int *fildes);
long sys_pipe2(int *fildes, int flags);
}

static inline bool pipe_full(const pipe_info *pipe) { return pipe->nrbufs >= PIPE_BUFFERS; }
// The slot a write fills next.
static inline unsigned int pipe_next_slot(const pipe_info *pipe) {
    return (pipe->curbuf + pipe->nrbufs) & (PIPE_BUFFERS - 1);
}
