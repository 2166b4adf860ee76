// Splice (fs/splice.cpp): moving page references between files, pipes and
// user memory through a pipe's buffer ring.
#pragma once

#include <xumel/pipe.h>
#include <xumel/types.h>
#include <xumel/uio.h>

struct file;
struct page;

enum : unsigned {
    SPLICE_F_MOVE = 0x1,
    SPLICE_F_NONBLOCK = 0x2,
    SPLICE_F_MORE = 0x4,
    SPLICE_F_GIFT = 0x8,
};

// One transfer out of a pipe, on the caller's stack.
struct splice_request {
    unsigned int len;       // of the current piece
    unsigned int total_len; // still wanted
    unsigned int flags;
    union {
        void *userptr;
        file *file;
        void *data;
    } u;
    loff_t pos;
    size_t num_spliced;
    bool need_wakeup;
};

struct splice_partial_page {
    unsigned int offset;
    unsigned int len;
    unsigned long private_;
};

// Pages to put into a pipe, on the caller's stack.
struct splice_page_batch {
    page *pages[PIPE_BUFFERS];
    splice_partial_page partial[PIPE_BUFFERS];
    int nr_pages;
    unsigned int flags;
    const pipe_buf_ops *ops;
    void (*spd_release)(splice_page_batch *spd, unsigned int i); // a page the pipe did not take
};

// Consumes from one buffer: the bytes taken (at most sd->len), 0 or
// -ENODATA to stop quietly, or an error.
typedef int(splice_actor)(pipe_info *pipe, pipe_buf *buf, splice_request *sd);
typedef int(splice_direct_actor_fn)(pipe_info *pipe, splice_request *sd);

extern "C" {
extern const pipe_buf_ops splice_page_cache_buf_ops;

ssize_t splice_to_pipe(pipe_info *pipe, splice_page_batch *spd);
ssize_t __splice_from_pipe(pipe_info *pipe, splice_request *sd, splice_actor *actor);
ssize_t splice_pipe_to_actor(pipe_info *pipe, file *out, loff_t *ppos, size_t len,
                             unsigned int flags, splice_actor *actor);
void splice_from_pipe_begin(splice_request *sd);
int splice_from_pipe_next(pipe_info *pipe, splice_request *sd);
int splice_from_pipe_feed(pipe_info *pipe, splice_request *sd, splice_actor *actor);
void splice_from_pipe_end(pipe_info *pipe, splice_request *sd);
ssize_t splice_direct_to_actor(file *in, splice_request *sd, splice_direct_actor_fn *actor);
// Copies len bytes of in from *ppos to out at out's own position through
// the task's private pipe; the bytes moved or an error (sendfile).
ssize_t splice_file_to_file(file *in, loff_t *ppos, file *out, size_t len, unsigned flags);

ssize_t generic_file_splice_read(file *in, loff_t *ppos, pipe_info *pipe, size_t len,
                                 unsigned int flags);
ssize_t default_file_splice_read(file *in, loff_t *ppos, pipe_info *pipe, size_t len,
                                 unsigned int flags);
ssize_t generic_file_splice_write(pipe_info *pipe, file *out, loff_t *ppos, size_t len,
                                  unsigned int flags);
ssize_t splice_default_write(pipe_info *pipe, file *out, loff_t *ppos, size_t len,
                             unsigned int flags);
ssize_t generic_splice_sendpage(pipe_info *pipe, file *out, loff_t *ppos, size_t len,
                                unsigned int flags);
int pipe_to_file(pipe_info *pipe, pipe_buf *buf, splice_request *sd);

long sys_splice(int fd_in, loff_t *off_in, int fd_out, loff_t *off_out, size_t len,
                unsigned int flags);
long sys_tee(int fdin, int fdout, size_t len, unsigned int flags);
long sys_vmsplice(int fd, const iovec *iov, unsigned long nr_segs, unsigned int flags);
}
