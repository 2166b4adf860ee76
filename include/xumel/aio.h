// I/O requests (fs/aio.cpp): the kiocb that a file's async_read and
// async_write operations receive, in its synchronous form.
//
// Only synchronous requests exist until asynchronous I/O is built.
#pragma once

#include <xumel/fs.h>
#include <xumel/sched.h>
#include <xumel/uio.h>
#include <xumel/wait.h>

struct kioctx;

#define KIOCB_SYNC_KEY (~0U)
#define KIF_KICKED 1

struct kiocb {
    unsigned long ki_flags; // bit KIF_KICKED
    int ki_users;
    unsigned ki_key; // KIOCB_SYNC_KEY for a synchronous request
    file *ki_filp;
    kioctx *ki_ctx; // null for a synchronous request
    int (*ki_cancel)(kiocb *iocb, void *res);
    ssize_t (*ki_retry)(kiocb *iocb);
    void (*ki_dtor)(kiocb *iocb);
    union {
        void *user;
        task_struct *tsk;
    } ki_obj;
    s64 ki_user_data; // the result of a completed synchronous request
    loff_t ki_pos;
    void *private_data;
    unsigned short ki_opcode;
    size_t ki_nbytes; // total bytes
    char *ki_buf;
    size_t ki_left; // bytes remaining
    iovec ki_inline_vec;
    iovec *ki_iovec;
    unsigned long ki_nr_segs;
    unsigned long ki_cur_seg;
    list_head ki_list;
};

static inline bool is_sync_kiocb(const kiocb *iocb) { return iocb->ki_key == KIOCB_SYNC_KEY; }

static inline void init_sync_kiocb(kiocb *iocb, file *f) {
    __builtin_memset(iocb, 0, sizeof(*iocb));
    iocb->ki_users = 1;
    iocb->ki_key = KIOCB_SYNC_KEY;
    iocb->ki_filp = f;
    iocb->ki_obj.tsk = current;
}

extern "C" {
// Sleeps until a queued synchronous request completed; its result.
ssize_t wait_on_sync_kiocb(kiocb *iocb);
// Sleeps until the request is kicked, unless it already was.
void sync_kiocb_wait_kick(kiocb *iocb);
// Completes a request with its result and wakes its owner.
int aio_complete(kiocb *iocb, long res, long res2);
}
