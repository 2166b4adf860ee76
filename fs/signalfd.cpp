// Signal descriptors: reading one takes pending signals of its set, the
// thread's own first, then the process's, as records instead of running
// their handlers. The descriptor serves whichever thread reads it.
#include <asm/uaccess.h>
#include <xumel/anon_inodes.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fcntl.h>
#include <xumel/poll.h>
#include <xumel/sched_signal.h>
#include <xumel/signalfd.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/uaccess.h>

struct signalfd_context {
    sigset_t sigmask; // the complement of the served set
};

static int signalfd_file_release(inode *ino, file *f) {
    kfree(f->private_data);
    return 0;
}

static unsigned signalfd_file_poll(file *f, poll_wait_table *wait) {
    signalfd_context *ctx = (signalfd_context *)f->private_data;
    task_struct *me = current;
    poll_wait(f, &me->handlers->signalfd_wqh, wait);
    irq_spin_guard g(&me->handlers->siglock);
    for (int i = 0; i < _NSIG_WORDS; i++) {
        unsigned long served = ~ctx->sigmask.sig[i];
        if ((me->private_pending.signal.sig[i] | me->group_sig->shared_pending.signal.sig[i]) &
            served)
            return POLLIN;
    }
    return 0;
}

// An epoll instance that a process of this table's group made watch a
// signal descriptor stays hooked on the table's queue after the group is
// gone; the hook must be off before the memory is.
extern "C" void signalfd_cleanup(sighand *sh) {
    if (waitqueue_active(&sh->signalfd_wqh))
        __wake_up(&sh->signalfd_wqh, TASK_NORMAL, 0, poll_key(POLLHUP | POLLFREE));
}

// The record of one taken signal, by the class of its code.
static void signalfd_fill(signalfd_siginfo *s, const siginfo *info) {
    memset(s, 0, sizeof(*s));
    s->ssi_signo = (u32)info->si_signo;
    s->ssi_errno = info->si_errno;
    s->ssi_code = (s16)info->si_code;
    switch (__SI_CLASS(info->si_code)) {
    case __SI_KILL:
        s->ssi_pid = (u32)info->kill.pid;
        s->ssi_uid = (u32)info->kill.uid;
        break;
    case __SI_TIMER:
        s->ssi_tid = (u32)info->timer.tid;
        s->ssi_overrun = (u32)info->timer.overrun;
        s->ssi_ptr = (u64)(s64)info->timer.value;
        s->ssi_int = info->timer.value;
        break;
    case __SI_POLL:
        s->ssi_band = (u32)info->poll.band;
        s->ssi_fd = info->poll.fd;
        break;
    case __SI_FAULT:
        s->ssi_addr = (u64)(s64)(long)info->fault.addr;
        break;
    case __SI_CHLD:
        s->ssi_pid = (u32)info->child.pid;
        s->ssi_uid = (u32)info->child.uid;
        s->ssi_status = info->child.status;
        s->ssi_utime = (u64)(s64)info->child.utime;
        s->ssi_stime = (u64)(s64)info->child.stime;
        break;
    default: // real-time queued, message queue and any other
        s->ssi_pid = (u32)info->kill.pid;
        s->ssi_uid = (u32)info->kill.uid;
        s->ssi_ptr = (u64)(s64)info->kill.value;
        s->ssi_int = info->kill.value;
        break;
    }
}

// Takes one signal of the set: its number, -EAGAIN when none is pending
// and the caller may not wait, -ERESTARTSYS when another signal came.
static int signalfd_dequeue(signalfd_context *ctx, siginfo *info, bool nonblock) {
    task_struct *me = current;
    sighand *sh = me->handlers;
    spin_irq_guard g(&sh->siglock);
    int ret = dequeue_signal(me, &ctx->sigmask, info);
    if (ret || nonblock)
        return ret ? ret : -EAGAIN;
    wait_queue_t wait;
    init_waitqueue_entry(&wait, me);
    add_wait_queue(&sh->signalfd_wqh, &wait);
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        ret = dequeue_signal(me, &ctx->sigmask, info);
        if (ret)
            break;
        if (signal_pending(me)) {
            ret = -ERESTARTSYS;
            break;
        }
        g.unlock();
        schedule();
        g.relock();
    }
    g.unlock();
    remove_wait_queue(&sh->signalfd_wqh, &wait);
    __set_current_state(TASK_RUNNING);
    return ret;
}

static ssize_t signalfd_file_read(file *f, char *buf, size_t count, loff_t *ppos) {
    signalfd_context *ctx = (signalfd_context *)f->private_data;
    size_t nr = count / sizeof(signalfd_siginfo);
    if (!nr)
        return -EINVAL;
    signalfd_siginfo *u = (signalfd_siginfo *)buf;
    bool nonblock = f->f_flags & O_NONBLOCK;
    ssize_t total = 0;
    int ret;
    do {
        siginfo info;
        ret = signalfd_dequeue(ctx, &info, nonblock);
        if (ret <= 0)
            break;
        signalfd_siginfo rec;
        signalfd_fill(&rec, &info);
        if (copy_to_user(u, &rec, sizeof(rec))) {
            ret = -EFAULT;
            break;
        }
        u++;
        total += sizeof(rec);
        nonblock = true; // only the first record is waited for
    } while (--nr);
    return total ? total : ret;
}

static const file_operations signalfd_fops = {
    .read = signalfd_file_read,
    .poll = signalfd_file_poll,
    .release = signalfd_file_release,
};

extern "C" long sys_signalfd4(int ufd, const sigset_t *user_mask, size_t sizemask, int flags) {
    if ((flags & ~(SFD_CLOEXEC | SFD_NONBLOCK)) || sizemask != sizeof(sigset_t))
        return -EINVAL;
    sigset_t mask;
    if (copy_from_user(&mask, user_mask, sizeof(mask)))
        return -EINVAL;
    sigdelsetmask(&mask, sigmask(SIGKILL) | sigmask(SIGSTOP));
    signotset(&mask);
    if (ufd == -1) {
        signalfd_context *ctx = (signalfd_context *)kmalloc(sizeof(*ctx), GFP_KERNEL);
        if (!ctx)
            return -ENOMEM;
        ctx->sigmask = mask;
        int fd = anon_inode_getfd("[signalfd]", &signalfd_fops, ctx,
                                  O_RDWR | (flags & (O_CLOEXEC | O_NONBLOCK)));
        if (fd < 0)
            kfree(ctx);
        return fd;
    }
    file *f = fget((unsigned)ufd);
    if (!f)
        return -EBADF;
    if (f->f_op != &signalfd_fops) {
        fput(f);
        return -EINVAL;
    }
    signalfd_context *ctx = (signalfd_context *)f->private_data;
    sighand *sh = current->handlers;
    spin_lock_irq(&sh->siglock);
    ctx->sigmask = mask;
    spin_unlock_irq(&sh->siglock);
    wake_up(&sh->signalfd_wqh);
    fput(f);
    return ufd;
}
EXPORT_KSYM(sys_signalfd4);

extern "C" long sys_signalfd(int ufd, const sigset_t *user_mask, size_t sizemask) {
    return sys_signalfd4(ufd, user_mask, sizemask, 0);
}
EXPORT_KSYM(sys_signalfd);
