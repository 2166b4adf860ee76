// Timer descriptors: the timer's expiry only counts a tick and wakes the
// readers; a periodic timer is re-armed by whoever reads the count (read,
// gettime), which adds the intervals that passed meanwhile. So a short
// interval costs nothing while nobody reads.
#include <asm/uaccess.h>
#include <xumel/anon_inodes.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fcntl.h>
#include <xumel/hrtimer.h>
#include <xumel/poll.h>
#include <xumel/sched_signal.h>
#include <xumel/slab.h>
#include <xumel/timerfd.h>
#include <xumel/uaccess.h>

struct timerfd_context {
    hrtimer tmr;
    ktime tintv;          // the interval; zero for a one-shot timer
    wait_queue_head_t wqh; // its lock guards the context
    u64 ticks;            // expirations not yet read
    int expired;
    int clockid;
};

#define TFD_SETTIME_FLAGS TFD_TIMER_ABSTIME
#define TFD_CREATE_FLAGS (TFD_CLOEXEC | TFD_NONBLOCK)

static hrtimer_restart timerfd_expired(hrtimer *htmr) {
    timerfd_context *ctx = container_of(htmr, timerfd_context, tmr);
    irq_spin_guard g(&ctx->wqh.lock);
    ctx->expired = 1;
    ctx->ticks++;
    wait_queue_wake_walk(&ctx->wqh, TASK_NORMAL, 1, 0, poll_key(POLLIN));
    return HRTIMER_NORESTART;
}

static ktime timerfd_remaining(timerfd_context *ctx) {
    ktime remaining = ktime_sub(hrtimer_get_expires(&ctx->tmr), ctx->tmr.base->get_time());
    return remaining.tv64 < 0 ? ktime{} : remaining;
}

// Moves a fired periodic timer past now and starts it again: the
// intervals passed beyond the one already counted. A clock set back
// behind the expiry forwards nothing: no more intervals have passed.
static u64 timerfd_rearm(timerfd_context *ctx) {
    u64 orun = hrtimer_forward(&ctx->tmr, ctx->tmr.base->get_time(), ctx->tintv);
    hrtimer_start(&ctx->tmr, hrtimer_get_expires(&ctx->tmr), HRTIMER_MODE_ABS);
    return orun ? orun - 1 : 0;
}

static void timerfd_setup(timerfd_context *ctx, int flags, const itimerspec *ktmr) {
    hrtimer_mode mode = (flags & TFD_TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
    ktime texp = timespec_to_ktime(ktmr->it_value);
    ctx->expired = 0;
    ctx->ticks = 0;
    ctx->tintv = timespec_to_ktime(ktmr->it_interval);
    hrtimer_init(&ctx->tmr, ctx->clockid, mode);
    hrtimer_set_expires(&ctx->tmr, texp);
    ctx->tmr.function = timerfd_expired;
    if (texp.tv64 != 0)
        hrtimer_start(&ctx->tmr, texp, mode);
}

static int timerfd_file_release(inode *ino, file *f) {
    timerfd_context *ctx = (timerfd_context *)f->private_data;
    hrtimer_cancel(&ctx->tmr);
    kfree(ctx);
    return 0;
}

static unsigned timerfd_file_poll(file *f, poll_wait_table *wait) {
    timerfd_context *ctx = (timerfd_context *)f->private_data;
    poll_wait(f, &ctx->wqh, wait);
    irq_spin_guard g(&ctx->wqh.lock);
    return ctx->ticks ? POLLIN : 0;
}

static ssize_t timerfd_file_read(file *f, char *buf, size_t count, loff_t *ppos) {
    timerfd_context *ctx = (timerfd_context *)f->private_data;
    if (count < sizeof(u64))
        return -EINVAL;
    spin_lock_irq(&ctx->wqh.lock);
    int res = 0;
    if (!ctx->ticks) {
        if (f->f_flags & O_NONBLOCK) {
            res = -EAGAIN;
        } else {
            wait_queue_t wait;
            init_waitqueue_entry(&wait, current);
            list_add_tail(&wait.wq_link, &ctx->wqh.waiters);
            for (;;) {
                set_current_state(TASK_INTERRUPTIBLE);
                if (ctx->ticks)
                    break;
                if (signal_pending(current)) {
                    res = -ERESTARTSYS;
                    break;
                }
                spin_unlock_irq(&ctx->wqh.lock);
                schedule();
                spin_lock_irq(&ctx->wqh.lock);
            }
            list_del_init(&wait.wq_link);
            __set_current_state(TASK_RUNNING);
        }
    }
    u64 ticks = 0;
    if (!res) {
        ticks = ctx->ticks;
        if (ctx->expired && ctx->tintv.tv64)
            ticks += timerfd_rearm(ctx);
        ctx->expired = 0;
        ctx->ticks = 0;
    }
    spin_unlock_irq(&ctx->wqh.lock);
    if (res)
        return res;
    return put_user(ticks, (u64 *)buf) ? -EFAULT : (ssize_t)sizeof(ticks);
}

static const file_operations timerfd_fops = {
    .read = timerfd_file_read,
    .poll = timerfd_file_poll,
    .release = timerfd_file_release,
};

// The file of a timer descriptor: -EBADF, or -EINVAL for another file.
static file *timerfd_lookup(int fd) {
    file *f = fget((unsigned)fd);
    if (!f)
        return (file *)ERR_PTR(-EBADF);
    if (f->f_op != &timerfd_fops) {
        fput(f);
        return (file *)ERR_PTR(-EINVAL);
    }
    return f;
}

extern "C" long sys_timerfd_create(int clockid, int flags) {
    if ((flags & ~TFD_CREATE_FLAGS) || (clockid != CLOCK_MONOTONIC && clockid != CLOCK_REALTIME))
        return -EINVAL;
    timerfd_context *ctx = (timerfd_context *)kzalloc(sizeof(*ctx), GFP_KERNEL);
    if (!ctx)
        return -ENOMEM;
    init_waitqueue_head(&ctx->wqh);
    ctx->clockid = clockid;
    hrtimer_init(&ctx->tmr, clockid, HRTIMER_MODE_ABS);
    int fd = anon_inode_getfd("[timerfd]", &timerfd_fops, ctx, O_RDWR | (flags & TFD_CREATE_FLAGS));
    if (fd < 0)
        kfree(ctx);
    return fd;
}
EXPORT_KSYM(sys_timerfd_create);

extern "C" long sys_timerfd_settime(int ufd, int flags, const itimerspec *utmr, itimerspec *otmr) {
    itimerspec ktmr;
    if (copy_from_user(&ktmr, utmr, sizeof(ktmr)))
        return -EFAULT;
    if ((flags & ~TFD_SETTIME_FLAGS) || !timespec_valid(&ktmr.it_value) ||
        !timespec_valid(&ktmr.it_interval))
        return -EINVAL;
    file *f = timerfd_lookup(ufd);
    if (IS_ERR(f))
        return PTR_ERR(f);
    timerfd_context *ctx = (timerfd_context *)f->private_data;
    itimerspec kotmr;
    {
        // The expiry function may be running: let it finish first.
        spin_irq_guard g(&ctx->wqh.lock);
        while (hrtimer_try_to_cancel(&ctx->tmr) < 0) {
            g.unlock();
            cpu_relax();
            g.relock();
        }
        if (ctx->expired && ctx->tintv.tv64)
            hrtimer_forward(&ctx->tmr, ctx->tmr.base->get_time(), ctx->tintv);
        kotmr.it_value = ktime_to_timespec(timerfd_remaining(ctx));
        kotmr.it_interval = ktime_to_timespec(ctx->tintv);
        timerfd_setup(ctx, flags, &ktmr);
    }
    fput(f);
    if (otmr && copy_to_user(otmr, &kotmr, sizeof(kotmr)))
        return -EFAULT;
    return 0;
}
EXPORT_KSYM(sys_timerfd_settime);

extern "C" long sys_timerfd_gettime(int ufd, itimerspec *otmr) {
    file *f = timerfd_lookup(ufd);
    if (IS_ERR(f))
        return PTR_ERR(f);
    timerfd_context *ctx = (timerfd_context *)f->private_data;
    itimerspec kotmr;
    spin_lock_irq(&ctx->wqh.lock);
    if (ctx->expired && ctx->tintv.tv64) {
        ctx->expired = 0;
        ctx->ticks += timerfd_rearm(ctx);
    }
    kotmr.it_value = ktime_to_timespec(timerfd_remaining(ctx));
    kotmr.it_interval = ktime_to_timespec(ctx->tintv);
    spin_unlock_irq(&ctx->wqh.lock);
    fput(f);
    return copy_to_user(otmr, &kotmr, sizeof(kotmr)) ? -EFAULT : 0;
}
EXPORT_KSYM(sys_timerfd_gettime);
