// Asynchronous I/O (fs/aio.cpp): the kiocb that a file's async_read and
// async_write operations receive, synchronous or part of a process's
// context; the user's request and completion records.
#pragma once

#include <xumel/fs.h>
#include <xumel/rcupdate.h>
#include <xumel/sched.h>
#include <xumel/uio.h>
#include <xumel/wait.h>
#include <xumel/workqueue.h>

struct kioctx;
struct eventfd_ctx;
struct mm_struct;

#define KIOCB_SYNC_KEY (~0U)
// Bits of ki_flags.
#define KIF_KICKED 1
#define KIF_CANCELLED 2

// The user's request: 64 bytes.
struct iocb {
    u64 aio_data;
    u32 aio_reserved1;
    u32 aio_key;
    u16 aio_lio_opcode;
    s16 aio_reqprio;
    u32 aio_fildes;
    u64 aio_buf;
    u64 aio_nbytes;
    s64 aio_offset;
    u64 aio_reserved2;
    u32 aio_flags;
    u32 aio_resfd;
};
static_assert(sizeof(iocb) == 64);

enum : u16 {
    IOCB_CMD_PREAD = 0,
    IOCB_CMD_PWRITE = 1,
    IOCB_CMD_FSYNC = 2,
    IOCB_CMD_FDSYNC = 3,
    IOCB_CMD_PREADV = 7,
    IOCB_CMD_PWRITEV = 8,
};
#define IOCB_FLAG_RESFD 1

// A completion: 32 bytes.
struct io_event {
    u64 data;
    u64 obj;
    s64 res;
    s64 res2;
};
static_assert(sizeof(io_event) == 32);

// The ring's header in the process's memory; the events follow it.
struct aio_ring_header {
    u32 id;
    u32 nr;
    u32 head;
    u32 tail;
    u32 magic;
    u32 compat_features;
    u32 incompat_features;
    u32 header_length;
};
static_assert(sizeof(aio_ring_header) == 32);
#define AIO_RING_MAGIC 0xa10a10a1
#define AIO_RING_COMPAT_FEATURES 1
#define AIO_RING_INCOMPAT_FEATURES 0
#define AIO_RING_PAGES 8

struct aio_ring_info {
    unsigned long mmap_base;
    unsigned long mmap_size;
    page **ring_pages;
    spinlock_t ring_lock;
    long nr_pages;
    unsigned nr, tail;
    page *internal_pages[AIO_RING_PAGES];
};

struct kioctx {
    atomic_t users;
    int dead;
    mm_struct *mm;
    unsigned long user_id; // the ring's address
    list_head list;        // on mm->aio_contexts
    wait_queue_head_t wait;
    spinlock_t ctx_lock;
    int reqs_active;
    list_head active_reqs;
    list_head run_list;
    unsigned max_reqs;
    aio_ring_info ring_info;
    delayed_work wq;
    rcu_head rcu_head;
};

struct kiocb {
    list_head ki_run_list;
    unsigned long ki_flags; // KIF_KICKED, KIF_CANCELLED
    int ki_users;
    unsigned ki_key; // KIOCB_SYNC_KEY for a synchronous request, else 0
    file *ki_filp;
    kioctx *ki_ctx; // null for a synchronous request
    int (*ki_cancel)(kiocb *iocb, io_event *res);
    ssize_t (*ki_retry)(kiocb *iocb);
    void (*ki_dtor)(kiocb *iocb);
    union {
        void *user; // the user's iocb
        task_struct *tsk;
    } ki_obj;
    s64 ki_user_data; // the result of a completed synchronous request
    wait_queue_t ki_wait;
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
    list_head ki_list; // on the context's active requests
    eventfd_ctx *ki_eventfd;
};

static inline bool is_sync_kiocb(const kiocb *iocb) { return iocb->ki_key == KIOCB_SYNC_KEY; }

// Field by field: a read or write prepares one per call, and a call to
// clear the whole record costs more than the stores. The fields only a
// submitted request uses (its lists, vector, operation code, event file)
// are left to the submission, which sets them; nothing reads them for a
// synchronous one. Nor the result, which the completion stores before the
// wait reads it, nor the private pointer, which no operation uses.
static inline void init_sync_kiocb(kiocb *iocb, file *f) {
    task_struct *me = current;
    iocb->ki_flags = 0;
    iocb->ki_users = 1;
    iocb->ki_key = KIOCB_SYNC_KEY;
    iocb->ki_filp = f;
    iocb->ki_ctx = nullptr;
    iocb->ki_cancel = nullptr;
    iocb->ki_retry = nullptr;
    iocb->ki_dtor = nullptr;
    iocb->ki_obj.tsk = me;
    iocb->ki_wait.wq_flags = 0;
    iocb->ki_wait.waiter = me;
    iocb->ki_wait.wake_fn = autoremove_wake_function;
    INIT_LIST_HEAD(&iocb->ki_wait.wq_link);
    iocb->ki_pos = 0;
    iocb->ki_nbytes = 0;
    iocb->ki_left = 0;
}

extern "C" {
// "aio-nr" and "aio-max-nr": events reserved by all contexts, and their
// limit.
extern unsigned long aio_nr;
extern unsigned long aio_max_nr;

// Sleeps until a queued synchronous request completed; its result.
ssize_t wait_on_sync_kiocb(kiocb *iocb);
// Completes a request with its result: the event written, the waiters
// woken; 1 when the last reference went. Callable from interrupts.
int aio_complete(kiocb *iocb, long res, long res2);
int aio_put_req(kiocb *iocb);
// Asks for another retry step of a request.
void kick_iocb(kiocb *iocb);
// The end of an address space: its contexts go.
void exit_aio(mm_struct *mm);

long sys_io_setup(unsigned nr_events, unsigned long *ctxp);
long sys_io_destroy(unsigned long ctx);
long sys_io_getevents(unsigned long ctx_id, long min_nr, long nr, io_event *events,
                      timespec *timeout);
long sys_io_submit(unsigned long ctx_id, long nr, iocb **iocbpp);
long sys_io_cancel(unsigned long ctx_id, iocb *uiocb, io_event *result);
}
