// Event descriptors: a counter under its wait queue's lock. A read takes
// the whole count (or 1 in semaphore mode) and waits while it is 0; a
// write adds and waits while the sum would reach 2^64 - 1.
#include <asm/uaccess.h>
#include <xumel/anon_inodes.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/eventfd.h>
#include <xumel/export.h>
#include <xumel/fcntl.h>
#include <xumel/kref.h>
#include <xumel/poll.h>
#include <xumel/sched_signal.h>
#include <xumel/slab.h>
#include <xumel/uaccess.h>

// Implements a descriptor whose file, kernel users and sleeping tasks share one eventfd_ctx.
// eventfd_file_new creates it with the file holding the first reference; the exported lookups hand
// out further ones, so the context can outlive its file. Reads, writes and eventfd_signal change
// the count under the queue's lock and, still holding it, wake whoever waits for the other
// direction. Readers, writers and pollers sit on that one queue, so a woken task has to test its
// condition again.
struct eventfd_ctx {
    kref ref;
    wait_queue_head_t wqh; // its lock guards count
    // From 0 to EFD_COUNT_MAX; writes stop one short of the top value, which only eventfd_signal
    // can reach.
    u64 count;
    // Consulted later only for EFD_SEMAPHORE; blocking is decided by the file's f_flags.
    unsigned flags;
};

#define EFD_FLAGS_SET (EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC)
#define EFD_COUNT_MAX (~0ULL)

extern "C" int eventfd_signal(eventfd_ctx *ctx, int n) {
    if (n < 0)
        return -EINVAL;
    irq_spin_guard g(&ctx->wqh.lock);
    // Never sleeps: what does not fit is cut off. With the count 3 below the maximum and n = 5, n
    // becomes 3, the count lands on the maximum and 3 is returned.
    if (EFD_COUNT_MAX - ctx->count < (u64)n)
        n = (int)(EFD_COUNT_MAX - ctx->count);
    ctx->count += (u64)n;
    if (waitqueue_active(&ctx->wqh))
        wait_queue_wake_walk(&ctx->wqh, TASK_INTERRUPTIBLE, 1, 0, poll_key(POLLIN));
    return n;
}
EXPORT_KSYM_GPL(eventfd_signal);

static void eventfd_free(kref *ref) { kfree(container_of(ref, eventfd_ctx, ref)); }

extern "C" eventfd_ctx *eventfd_ctx_get(eventfd_ctx *ctx) {
    kref_get(&ctx->ref);
    return ctx;
}
EXPORT_KSYM_GPL(eventfd_ctx_get);

extern "C" void eventfd_ctx_put(eventfd_ctx *ctx) { kref_put(&ctx->ref, eventfd_free); }
EXPORT_KSYM_GPL(eventfd_ctx_put);

static int eventfd_file_release(inode *ino, file *f) {
    eventfd_ctx *ctx = (eventfd_ctx *)f->private_data;
    // The wake-up comes before the put, which may free the context and its queue.
    __wake_up(&ctx->wqh, TASK_NORMAL, 1, poll_key(POLLHUP));
    eventfd_ctx_put(ctx);
    return 0;
}

static unsigned eventfd_file_poll(file *f, poll_wait_table *wait) {
    eventfd_ctx *ctx = (eventfd_ctx *)f->private_data;
    // Queued before the count is sampled, so that a change after the sample still wakes the
    // poller.
    poll_wait(f, &ctx->wqh, wait);
    u64 count;
    {
        irq_spin_guard g(&ctx->wqh.lock);
        count = ctx->count;
    }
    unsigned events = 0;
    if (count > 0)
        events |= POLLIN;
    if (count == EFD_COUNT_MAX)
        events |= POLLERR;
    // Writable means that a write of 1 would fit: at EFD_COUNT_MAX - 1 it would have to wait.
    if (count < EFD_COUNT_MAX - 1)
        events |= POLLOUT;
    return events;
}

// Sleeps under the counter's lock until ready() holds; -ERESTARTSYS on a
// signal. The lock is held again on return.
template <typename Ready>
static int eventfd_wait_locked(eventfd_ctx *ctx, unsigned long *flags, Ready ready)
    NO_THREAD_SAFETY_ANALYSIS {
    // Lives on this stack frame, so both ways out of the loop must unlink it, under the lock.
    wait_queue_t wait;
    init_waitqueue_entry(&wait, current);
    list_add_tail(&wait.wq_link, &ctx->wqh.waiters);
    int res = 0;
    for (;;) {
        // Set before the lock is dropped: a wake-up between the unlock and schedule() makes the
        // task runnable again and is not lost.
        set_current_state(TASK_INTERRUPTIBLE);
        // Tested ahead of the signal, so a wait already satisfied succeeds even with a signal
        // pending.
        if (ready())
            break;
        if (signal_pending(current)) {
            res = -ERESTARTSYS;
            break;
        }
        spin_unlock_irqrestore(&ctx->wqh.lock, *flags);
        schedule();
        spin_lock_irqsave(&ctx->wqh.lock, *flags);
    }
    list_del_init(&wait.wq_link);
    __set_current_state(TASK_RUNNING);
    return res;
}

static ssize_t eventfd_file_read(file *f, char *buf, size_t count, loff_t *ppos) {
    eventfd_ctx *ctx = (eventfd_ctx *)f->private_data;
    if (count < sizeof(u64))
        return -EINVAL;
    unsigned long flags;
    spin_lock_irqsave(&ctx->wqh.lock, flags);
    int res = 0;
    if (!ctx->count) {
        if (f->f_flags & O_NONBLOCK)
            res = -EAGAIN;
        else
            res = eventfd_wait_locked(ctx, &flags, [ctx] { return ctx->count != 0; });
    }
    u64 ucnt = 0;
    if (!res) {
        // With a count of 3, semaphore mode returns 1 and leaves 2; otherwise 3 is returned and 0
        // left.
        ucnt = (ctx->flags & EFD_SEMAPHORE) ? 1 : ctx->count;
        ctx->count -= ucnt;
        if (waitqueue_active(&ctx->wqh))
            wait_queue_wake_walk(&ctx->wqh, TASK_INTERRUPTIBLE, 1, 0, poll_key(POLLOUT));
    }
    spin_unlock_irqrestore(&ctx->wqh.lock, flags);
    if (res)
        return res;
    // Done after the unlock, since a user access may fault and sleep.
    if (put_user(ucnt, (u64 *)buf))
        return -EFAULT;
    return sizeof(ucnt);
}

static ssize_t eventfd_file_write(file *f, const char *buf, size_t count, loff_t *ppos) {
    eventfd_ctx *ctx = (eventfd_ctx *)f->private_data;
    if (count < sizeof(u64))
        return -EINVAL;
    u64 ucnt;
    if (copy_from_user(&ucnt, buf, sizeof(ucnt)))
        return -EFAULT;
    // Could not fit even on a count of 0, so a blocking write would wait without end.
    if (ucnt == EFD_COUNT_MAX)
        return -EINVAL;
    unsigned long flags;
    spin_lock_irqsave(&ctx->wqh.lock, flags);
    // Subtracts rather than adds, as the sum could wrap. With the count 5 below the maximum, 4
    // fits and 5 waits.
    auto fits = [ctx, ucnt] { return EFD_COUNT_MAX - ctx->count > ucnt; };
    int res = 0;
    if (!fits()) {
        if (f->f_flags & O_NONBLOCK)
            res = -EAGAIN;
        else
            res = eventfd_wait_locked(ctx, &flags, fits);
    }
    if (!res) {
        ctx->count += ucnt;
        if (waitqueue_active(&ctx->wqh))
            wait_queue_wake_walk(&ctx->wqh, TASK_INTERRUPTIBLE, 1, 0, poll_key(POLLIN));
    }
    spin_unlock_irqrestore(&ctx->wqh.lock, flags);
    return res ? res : (ssize_t)sizeof(ucnt);
}

static const file_operations eventfd_fops = {
    .read = eventfd_file_read,
    .write = eventfd_file_write,
    .poll = eventfd_file_poll,
    .release = eventfd_file_release,
};

extern "C" file *eventfd_fget(int fd) {
    file *f = fget((unsigned)fd);
    if (!f)
        return (file *)ERR_PTR(-EBADF);
    // The operations table is what proves that private_data is an eventfd_ctx.
    if (f->f_op != &eventfd_fops) {
        fput(f);
        return (file *)ERR_PTR(-EINVAL);
    }
    // The caller owns the file reference and drops it with fput.
    return f;
}
EXPORT_KSYM_GPL(eventfd_fget);

extern "C" eventfd_ctx *eventfd_ctx_fileget(file *f) {
    if (f->f_op != &eventfd_fops)
        return (eventfd_ctx *)ERR_PTR(-EINVAL);
    return eventfd_ctx_get((eventfd_ctx *)f->private_data);
}
EXPORT_KSYM_GPL(eventfd_ctx_fileget);

extern "C" eventfd_ctx *eventfd_ctx_fdget(int fd) {
    file *f = eventfd_fget(fd);
    if (IS_ERR(f))
        return (eventfd_ctx *)f;
    // Taken while the file is still held, because the file's own reference keeps the context alive
    // until then.
    eventfd_ctx *ctx = eventfd_ctx_get((eventfd_ctx *)f->private_data);
    fput(f);
    return ctx;
}
EXPORT_KSYM_GPL(eventfd_ctx_fdget);

static file *eventfd_file_new(unsigned int count, int flags) {
    if (flags & ~EFD_FLAGS_SET)
        return (file *)ERR_PTR(-EINVAL);
    eventfd_ctx *ctx = (eventfd_ctx *)kmalloc(sizeof(*ctx), GFP_KERNEL);
    if (!ctx)
        return (file *)ERR_PTR(-ENOMEM);
    kref_init(&ctx->ref);
    init_waitqueue_head(&ctx->wqh);
    ctx->count = count;
    ctx->flags = (unsigned)flags;
    // The O_ masks pick out bits checked under their EFD_ names, so the two sets must have equal
    // values.
    file *f = anon_inode_getfile("[eventfd]", &eventfd_fops, ctx,
                                 O_RDWR | (flags & (O_CLOEXEC | O_NONBLOCK)));
    // No file took over the context, so it is freed directly, not through a put.
    if (IS_ERR(f))
        kfree(ctx);
    return f;
}

extern "C" long sys_eventfd2(unsigned int count, int flags) {
    int fd = fd_alloc_from(0, flags & EFD_CLOEXEC);
    if (fd < 0)
        return fd;
    file *f = eventfd_file_new(count, flags);
    if (IS_ERR(f)) {
        put_unused_fd((unsigned)fd);
        return PTR_ERR(f);
    }
    // Last, when nothing can fail any more: from here other threads can use the descriptor.
    fd_install((unsigned)fd, f);
    return fd;
}
EXPORT_KSYM(sys_eventfd2);

extern "C" long sys_eventfd(unsigned int count) { return sys_eventfd2(count, 0); }
EXPORT_KSYM(sys_eventfd);
