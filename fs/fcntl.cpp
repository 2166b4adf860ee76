// Descriptor control: fcntl and its commands, the dup family, the owner
// of a file that signal-driven I/O notifies, and the fasync lists through
// which drivers send those signals.
#include <xumel/bitops.h>
#include <xumel/capability.h>
#include <xumel/cred.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fcntl.h>
#include <xumel/init.h>
#include <xumel/pid.h>
#include <xumel/printk.h>
#include <xumel/rcupdate.h>
#include <xumel/uaccess.h>

#include "fs_internal.h"

// Serves the fcntl and dup system calls and delivers the signals of signal-driven I/O. A system
// call takes a reference to the file, passes through fcntl_dispatch and drops the reference
// afterwards. The owner set there lives in the file's f_owner under its own lock, and the fasync
// lists tie drivers to files. An event runs from kill_fasync over the list to each file's owner,
// then to each task behind that pid. Locks nest in that order: fasync_lock, f_owner.lock,
// tasklist_lock; list changes take f_lock before fasync_lock.
static kmem_cache *fasync_cache;
// Guards every fasync list; changes take it with interrupts off.
static DEFINE_RWLOCK(fasync_lock);

// The si_band of each reason, from POLL_IN on.
static const long sigio_band_table[] = {
    0x41,  // POLL_IN: POLLIN | POLLRDNORM
    0x304, // POLL_OUT: POLLOUT | POLLWRNORM | POLLWRBAND
    0x441, // POLL_MSG: POLLIN | POLLRDNORM | POLLMSG
    0x8,   // POLL_ERR: POLLERR
    0x82,  // POLL_PRI: POLLPRI | POLLRDBAND
    0x18,  // POLL_HUP: POLLHUP | POLLERR
};

// Without force an owner already set stays, and the caller is not told. The uid and euid of the
// caller are stored with the pid because sigio_permitted later judges by them, not by whoever
// triggers the event.
extern "C" void fown_set(file *f, pid *p, int type, int force) {
    pid *old = nullptr;
    {
        irq_write_guard g(&f->f_owner.lock);
        if (force || !f->f_owner.pid) {
            old = f->f_owner.pid;
            f->f_owner.pid = get_pid(p);
            f->f_owner.pid_type = type;
            if (p) {
                const cred *c = current_cred();
                f->f_owner.uid = c->uid;
                f->f_owner.euid = c->euid;
            }
        }
    }
    // The old reference is dropped only after the lock is released, so no freeing happens with
    // interrupts off.
    put_pid(old);
}

extern "C" int __f_setown(file *f, pid *p, int type, int force) {
    fown_set(f, p, type, force);
    return 0;
}
EXPORT_KSYM(__f_setown);

// A negative argument names a process group: -500 becomes group 500, while 500 is process 500. The
// RCU section keeps the pid that was found alive until fown_set has its own reference. A number
// that matches nothing still returns 0, unlike fcntl_setown_ex.
extern "C" int f_setown(file *f, long arg, int force) {
    int type = FOWN_PROCESS;
    int who = (int)arg;
    if (who < 0) {
        type = FOWN_PGRP;
        who = -who;
    }
    rcu_read_lock();
    int ret = __f_setown(f, find_vpid(who), type, force);
    rcu_read_unlock();
    return ret;
}
EXPORT_KSYM(f_setown);

// The unlocked look spares files without an owner the write lock. Force is needed, since fown_set
// would otherwise keep the existing pid.
extern "C" void fown_clear(file *f) {
    if (READ_ONCE(f->f_owner.pid))
        fown_set(f, nullptr, FOWN_PROCESS, 1);
}
EXPORT_KSYM(fown_clear);

// Number and type are read under one lock, so the sign fits the pid: group 500 gives -500, process
// 500 gives 500.
extern "C" pid_t fown_get_owner_pid(file *f) {
    read_guard g(&f->f_owner.lock);
    pid_t nr = pid_vnr(f->f_owner.pid);
    return f->f_owner.pid_type == FOWN_PGRP ? -nr : nr;
}
EXPORT_KSYM(fown_get_owner_pid);

static int fcntl_setown_ex(file *f, unsigned long arg) {
    f_owner_ex owner;
    if (copy_from_user(&owner, (void *)arg, sizeof(owner)))
        return -EFAULT;
    int type;
    switch (owner.type) {
    case F_OWNER_TID:
        type = FOWN_THREAD;
        break;
    case F_OWNER_PID:
        type = FOWN_PROCESS;
        break;
    case F_OWNER_PGRP:
        type = FOWN_PGRP;
        break;
    default:
        return -EINVAL;
    }
    rcu_read_lock();
    pid *p = find_vpid(owner.pid);
    // A non-zero pid that finds nothing is an error and leaves the old owner in place. A pid of 0
    // passes with a null p and removes the owner.
    int ret = owner.pid && !p ? -ESRCH : __f_setown(f, p, type, 1);
    rcu_read_unlock();
    return ret;
}

static int fcntl_getown_ex(file *f, unsigned long arg) {
    f_owner_ex owner;
    int ret = 0;
    {
        read_guard g(&f->f_owner.lock);
        owner.pid = pid_vnr(f->f_owner.pid);
        switch (f->f_owner.pid_type) {
        case FOWN_THREAD:
            owner.type = F_OWNER_TID;
            break;
        case FOWN_PROCESS:
            owner.type = F_OWNER_PID;
            break;
        case FOWN_PGRP:
            owner.type = F_OWNER_PGRP;
            break;
        default:
            ret = -EINVAL;
        }
    }
    // The copy waits until the lock is dropped, because writing to user memory can fault and
    // sleep.
    if (!ret && copy_to_user((void *)arg, &owner, sizeof(owner)))
        ret = -EFAULT;
    return ret;
}

// The owner's credentials at F_SETOWN against the target's.
static bool sigio_permitted(task_struct *p, fown_struct *fown) {
    const cred *c = p->own_cred;
    return fown->euid == 0 || fown->euid == c->suid || fown->euid == c->uid ||
           fown->uid == c->suid || fown->uid == c->uid;
}

static void fown_signal_io_task(task_struct *p, fown_struct *fown, int fd, int reason,
                                int group) {
    if (!sigio_permitted(p, fown))
        return;
    // Read once, since F_SETSIG stores it without a lock; the test, the siginfo and the delivery
    // must all use the same number.
    int signum = READ_ONCE(fown->signum);
    if (signum) {
        BUG_ON(reason < POLL_IN || reason > POLL_HUP);
        siginfo si = {};
        si.si_signo = signum;
        si.si_errno = 0;
        si.si_code = reason;
        // The reason indexes the table from POLL_IN: POLL_IN gives entry 0, 0x41, and POLL_OUT
        // gives entry 1, 0x304. The BUG_ON above keeps the index inside the table.
        si.si_band = sigio_band_table[reason - POLL_IN];
        si.si_fd = fd;
        if (!signal_deliver_to_task(signum, &si, p, group))
            return;
    }
    // Reached when no signal was chosen or when the chosen one could not be delivered. The task
    // then still learns of the event, though without the descriptor and band.
    signal_deliver_to_task(SIGIO, SEND_SIG_PRIV, p, group);
}

// Calls fn on each task behind the owner's pid. The owner lock is held throughout, so the pid and
// its type cannot be replaced during the walk; fn therefore runs under two locks and must not
// sleep.
static void fown_for_each_target(fown_struct *fown,
                                 void (*fn)(task_struct *, fown_struct *, int, int, int), int fd,
                                 int arg) {
    read_guard g(&fown->lock);
    pid *p = fown->pid;
    if (!p)
        return;
    int type = fown->pid_type, group = 1;
    // A thread owner is looked up as a single task, and group 0 aims the signal at that thread
    // alone; other owners get it for the whole process.
    if (type == FOWN_THREAD) {
        type = PIDTYPE_PID;
        group = 0;
    }
    read_guard tl(&tasklist_lock);
    task_struct *t;
    for_each_pid_task(t, p, type)
        fn(t, fown, fd, arg, group);
}

extern "C" void fown_signal_io(file *f, int fd, int band) {
    fown_for_each_target(&f->f_owner, fown_signal_io_task, fd, band);
}

static void fown_signal_urgent_task(task_struct *p, fown_struct *fown, int fd, int arg,
                                    int group) {
    if (sigio_permitted(p, fown))
        signal_deliver_to_task(SIGURG, SEND_SIG_PRIV, p, group);
}

// Returns 1 if an owner was present at the unlocked look, even when the permission check then
// stops the signal. The walk tests the pid again under the lock.
extern "C" int fown_signal_urgent(file *f) {
    if (!READ_ONCE(f->f_owner.pid))
        return 0;
    fown_for_each_target(&f->f_owner, fown_signal_urgent_task, 0, 0);
    return 1;
}
EXPORT_KSYM(fown_signal_urgent);

extern "C" fasync_struct *fasync_alloc(void) {
    return (fasync_struct *)kmem_cache_alloc(fasync_cache, GFP_KERNEL);
}

extern "C" void fasync_free(fasync_struct *fa) { kmem_cache_free(fasync_cache, fa); }

// Takes over add: it is either linked or freed here, so the caller must not touch it afterwards.
// Returns 1 for a new entry and 0 when the file was already listed, in which case only its
// descriptor is updated.
extern "C" int fasync_insert_entry(int fd, file *f, fasync_struct **fapp, fasync_struct *add) {
    int result = 0;
    {
        spin_guard fg(&f->f_lock);
        irq_write_guard g(&fasync_lock);
        fasync_struct *fa;
        for (fa = *fapp; fa; fa = fa->fa_next)
            if (fa->fa_file == f)
                break;
        if (fa) {
            fa->fa_fd = fd;
        } else {
            add->magic = FASYNC_MAGIC;
            add->fa_file = f;
            add->fa_fd = fd;
            add->fa_next = *fapp;
            *fapp = add;
            // Cleared so that the free after the locks does not release an entry now on the list.
            add = nullptr;
            f->f_flags |= FASYNC;
            result = 1;
        }
    }
    if (add)
        fasync_free(add);
    return result;
}

// Allocation comes before any lock because GFP_KERNEL may sleep. Returns 1 if the list changed, 0
// if not, and -ENOMEM if no entry could be had.
extern "C" int fasync_helper(int fd, file *f, int on, fasync_struct **fapp) {
    if (on) {
        fasync_struct *add = fasync_alloc();
        if (!add)
            return -ENOMEM;
        return fasync_insert_entry(fd, f, fapp, add);
    }
    spin_guard fg(&f->f_lock);
    irq_write_guard g(&fasync_lock);
    // fp points at the link that leads to the entry, so removing the head needs no special case.
    // Freeing at once is possible because kill_fasync walks the list under the read lock, which
    // the write lock shuts out.
    for (fasync_struct **fp = fapp; *fp; fp = &(*fp)->fa_next) {
        fasync_struct *fa = *fp;
        if (fa->fa_file != f)
            continue;
        *fp = fa->fa_next;
        kmem_cache_free(fasync_cache, fa);
        f->f_flags &= ~FASYNC;
        return 1;
    }
    return 0;
}
EXPORT_KSYM(fasync_helper);

// The caller must keep the list stable, as kill_fasync does with the read lock. A bad magic number
// ends the walk, since the next pointer cannot be relied on either.
extern "C" void __kill_fasync(fasync_struct *fa, int sig, int band) {
    for (; fa; fa = fa->fa_next) {
        if (fa->magic != FASYNC_MAGIC) {
            printk(KERN_ERR "kill_fasync: bad magic number in fasync_struct!\n");
            return;
        }
        // SIGURG goes only to owners that asked for a signal of their own.
        if (!(sig == SIGURG && fa->fa_file->f_owner.signum == 0))
            fown_signal_io(fa->fa_file, fa->fa_fd, band);
    }
}
EXPORT_KSYM(__kill_fasync);

extern "C" void kill_fasync(fasync_struct **fp, int sig, int band) {
    // The first look lets an empty list skip the lock; the head is read again under it, as the
    // entry seen may have gone.
    if (*fp) {
        read_guard g(&fasync_lock);
        __kill_fasync(*fp, sig, band);
    }
}
EXPORT_KSYM(kill_fasync);

// F_SETFL changes these bits; FASYNC only through the file's fasync slot.
#define SETFL_MASK (O_APPEND | O_NONBLOCK | O_DIRECT | O_NOATIME)

static int fcntl_setfl(int fd, file *f, unsigned long arg) {
    inode *ino = file_dentry(f)->d_inode;
    // The exclusive or finds a change of O_APPEND, so an append-only inode refuses to have the
    // flag switched off but accepts a call that leaves it alone.
    if (((arg ^ f->f_flags) & O_APPEND) && IS_APPEND(ino))
        return -EPERM;
    // Only turning O_NOATIME on is checked; a file that already has it may keep it.
    if ((arg & O_NOATIME) && !(f->f_flags & O_NOATIME))
        if (current_fsuid() != ino->i_uid && !capable(CAP_FOWNER))
            return -EPERM;
    if (arg & O_DIRECT)
        if (!f->f_mapping || !f->f_mapping->a_ops || !f->f_mapping->a_ops->direct_IO)
            return -EINVAL;
    if (f->f_op && f->f_op->flags_accept) {
        int err = f->f_op->flags_accept((int)arg);
        if (err)
            return err;
    }
    // Called before f_lock is taken, because fasync_helper takes that lock itself.
    if (((arg ^ f->f_flags) & FASYNC) && f->f_op && f->f_op->async_notify) {
        int err = f->f_op->async_notify(fd, f, (arg & FASYNC) != 0);
        if (err < 0)
            return err;
    }
    spin_guard g(&f->f_lock);
    // Bits outside the mask come from the file, not from arg: O_RDWR | O_APPEND with arg
    // O_NONBLOCK becomes O_RDWR | O_NONBLOCK. FASYNC likewise stays as the call above left it.
    f->f_flags = (u32)((arg & SETFL_MASK) | (f->f_flags & ~SETFL_MASK));
    return 0;
}

// Finds the lowest free descriptor not below arg: with 10 and 11 open, arg 10 gives 12. The new
// slot needs its own reference, as the system call drops the one it holds.
static long fcntl_dupfd(file *f, unsigned long arg, u32 flags) {
    if (arg >= task_rlimit(current, RLIMIT_NOFILE))
        return -EINVAL;
    int fd = fd_alloc_from((unsigned)arg, flags);
    if (fd >= 0)
        fd_install((unsigned)fd, get_file(f));
    return fd;
}

static long fcntl_dispatch(unsigned int fd, unsigned int cmd, unsigned long arg, file *f) {
    switch (cmd) {
    case F_DUPFD:
        return fcntl_dupfd(f, arg, 0);
    case F_DUPFD_CLOEXEC:
        return fcntl_dupfd(f, arg, O_CLOEXEC);
    case F_GETFD: {
        files_struct *files = current->files;
        spin_guard g(&files->file_lock);
        return test_bit(fd, files_fdtable(files)->close_on_exec) ? FD_CLOEXEC : 0;
    }
    case F_SETFD:
        fd_set_close_on_exec(fd, arg & FD_CLOEXEC);
        return 0;
    case F_GETFL:
        return f->f_flags;
    case F_SETFL:
        return fcntl_setfl((int)fd, f, arg);
    case F_GETLK:
        return fcntl_test_lock32(f, (void *)arg);
    case F_SETLK:
    case F_SETLKW:
        return fcntl_set_lock32(fd, f, cmd, (void *)arg);
    case F_SETOWN:
        return f_setown(f, (long)arg, 1);
    case F_GETOWN:
        // A process group comes back negative: not an error.
        ti_flags_set(current_thread_info(), _TIF_NOERROR);
        return fown_get_owner_pid(f);
    case F_SETOWN_EX:
        return fcntl_setown_ex(f, arg);
    case F_GETOWN_EX:
        return fcntl_getown_ex(f, arg);
    case F_SETSIG:
        // As arg is unsigned, a negative number is huge and refused too. Zero is accepted and
        // brings back plain SIGIO.
        if (arg > _NSIG)
            return -EINVAL;
        f->f_owner.signum = (int)arg;
        return 0;
    case F_GETSIG:
        return f->f_owner.signum;
    case F_SETLEASE:
        return fcntl_lease_set(fd, f, (long)arg);
    case F_GETLEASE:
        return fcntl_lease_query(f);
    default:
        return -EINVAL;
    }
}

extern "C" long sys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg) {
    file *f = fget(fd);
    if (!f)
        return -EBADF;
    long ret = fcntl_dispatch(fd, cmd, arg, f);
    fput(f);
    return ret;
}

// Apart, so that the record locks' path takes no frame here.
static __noinline long fcntl64_other(unsigned int fd, unsigned int cmd, unsigned long arg) {
    file *f = fget(fd);
    if (!f)
        return -EBADF;
    long ret = fcntl_dispatch(fd, cmd, arg, f);
    fput(f);
    return ret;
}

// Record locks with 64-bit ranges go on with the bare descriptor; no file reference is taken here
// for them.
extern "C" long sys_fcntl64(unsigned int fd, unsigned int cmd, unsigned long arg) {
    if (cmd == F_SETLK64 || cmd == F_SETLKW64 || cmd == F_GETLK64)
        return fcntl_lock64_call(fd, cmd, arg);
    return fcntl64_other(fd, cmd, arg);
}

extern "C" long sys_dup(unsigned int fildes) {
    file *f = fget(fildes);
    if (!f)
        return -EBADF;
    int fd = get_unused_fd();
    if (fd < 0) {
        fput(f);
        return fd;
    }
    // The reference from fget passes to the new slot, so success has no fput.
    fd_install((unsigned)fd, f);
    return fd;
}

extern "C" long sys_dup3(unsigned int oldfd, unsigned int newfd, int flags) {
    if ((flags & ~O_CLOEXEC) || oldfd == newfd)
        return -EINVAL;
    files_struct *files = current->files;
    spin_guard g(&files->file_lock);
    // Growing may drop and retake the table lock, so oldfd is looked up only afterwards. The
    // result is 1 when the table grew, hence only negative values count as failure, and a closed
    // oldfd is reported first.
    int err = fd_table_grow(files, (int)newfd);
    file *f = fcheck_files(files, oldfd);
    file *tofree;
    fd_table *fdt;
    if (!f) {
        err = -EBADF;
        goto out_unlock;
    }
    if (err < 0) {
        if (err == -EMFILE)
            err = -EBADF;
        goto out_unlock;
    }
    fdt = files_fdtable(files);
    tofree = fdt->fd[newfd];
    // Reserved by a call that has not installed its file yet.
    if (!tofree && test_bit(newfd, fdt->open_fds)) {
        err = -EBUSY;
        goto out_unlock;
    }
    // The reference is taken before the slot is published, so the new descriptor never shows a
    // file it does not hold.
    get_file(f);
    rcu_assign_pointer(fdt->fd[newfd], f);
    __set_bit(newfd, fdt->open_fds);
    if (flags & O_CLOEXEC)
        __set_bit(newfd, fdt->close_on_exec);
    else
        __clear_bit(newfd, fdt->close_on_exec);
    // Closing the replaced file can run its flush operation and the final put, which must not
    // happen under the table lock.
    g.unlock();
    if (tofree)
        filp_close(tofree, files);
    return newfd;
out_unlock:
    return err;
}

extern "C" long sys_dup2(unsigned int oldfd, unsigned int newfd) {
    // Equal descriptors are refused by sys_dup3 but valid here: an open one is returned with its
    // close-on-exec bit untouched. RCU suffices because the file is only tested for null.
    if (oldfd == newfd) {
        rcu_read_lock();
        long ret = fcheck_files(current->files, oldfd) ? (long)newfd : -EBADF;
        rcu_read_unlock();
        return ret;
    }
    return sys_dup3(oldfd, newfd, 0);
}

static int __init fcntl_init(void) {
    fasync_cache = kmem_cache_create("fasync_cache", sizeof(fasync_struct), 0, CACHE_PANIC,
                                     nullptr);
    return 0;
}
core_initcall(fcntl_init);
