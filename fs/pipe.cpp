// Pipes and FIFOs: the ring of page buffers with its readers and writers,
// the file operations of the read, write and read-write ends, FIFO opens
// with their blocking rules, and anonymous pipes on the pseudo file system
// "pipefs".
#include <asm/uaccess.h>
#include <xumel/aio.h>
#include <xumel/dcache.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fcntl.h>
#include <xumel/file_times.h>
#include <xumel/highmem.h>
#include <xumel/ioctl.h>
#include <xumel/init.h>
#include <xumel/libfs.h>
#include <xumel/mount.h>
#include <xumel/pagemap.h>
#include <xumel/pipe.h>
#include <xumel/poll.h>
#include <xumel/sched_signal.h>
#include <xumel/slab.h>
#include <xumel/uaccess.h>

#include "fs_internal.h"

#define PIPEFS_MAGIC 0x50495045


static vfsmount *pipefs_mount;

// A pipe's lock is its inode's mutex; a task's splice pipe has none.
// Unchecked: the mutex is taken and let go only when the pipe has an inode.
extern "C" void pipe_lock(pipe_info *pipe) NO_THREAD_SAFETY_ANALYSIS {
    if (pipe->inode)
        mutex_lock(&pipe->inode->i_mutex);
}
EXPORT_KSYM(pipe_lock);

extern "C" void pipe_unlock(pipe_info *pipe) NO_THREAD_SAFETY_ANALYSIS {
    if (pipe->inode)
        mutex_unlock(&pipe->inode->i_mutex);
}
EXPORT_KSYM(pipe_unlock);

extern "C" void pipe_lock_two(pipe_info *a, pipe_info *b) {
    BUG_ON(a == b);
    if (a < b) {
        pipe_lock(a);
        pipe_lock(b);
    } else {
        pipe_lock(b);
        pipe_lock(a);
    }
}

extern "C" void pipe_sleep_unlocked(pipe_info *pipe) {
    DEFINE_WAIT(wait);
    // The caller re-checks: a wake-up between unlock and sleep keeps us
    // running, since we are already queued.
    prepare_to_wait(&pipe->wait, &wait, TASK_INTERRUPTIBLE);
    pipe_unlock(pipe);
    schedule();
    finish_wait(&pipe->wait, &wait);
    pipe_lock(pipe);
}
EXPORT_KSYM(pipe_sleep_unlocked);

// The read's and write's sleep: their pipe's lock is ino's mutex, held.
// wait is the caller's entry, unlinked; it is unlinked again on return.
static inline void pipe_sleep_entry(pipe_info *pipe, inode *ino, wait_queue_t *wait)
    NO_THREAD_SAFETY_ANALYSIS {
    prepare_to_wait(&pipe->wait, wait, TASK_INTERRUPTIBLE);
    mutex_unlock(&ino->i_mutex);
    schedule();
    finish_wait(&pipe->wait, wait);
    mutex_lock(&ino->i_mutex);
}

// A read that finds the ring empty with writers sleeps before it takes
// the mutex: the entry is queued before the ring and the writers are
// looked at again, so a write or the last writer's release after that
// look wakes it (the mutex's pair would only guard the look). The read
// then takes the mutex and looks again under it. The pipe lives while its
// reader has it open.
static inline void pipe_read_sleep_empty(pipe_info *pipe, wait_queue_t *wait) {
    prepare_to_wait(&pipe->wait, wait, TASK_INTERRUPTIBLE);
    if (!READ_ONCE(pipe->nrbufs) && READ_ONCE(pipe->writers))
        schedule();
    finish_wait(&pipe->wait, wait);
}

static inline void pipe_sleep_inode(pipe_info *pipe, inode *ino) NO_THREAD_SAFETY_ANALYSIS {
    DEFINE_WAIT(wait);
    pipe_sleep_entry(pipe, ino, &wait);
}

// A full pipe's writer's sleep, out of line: the write's loop keeps none of
// its values.
static __noinline void pipe_write_sleep(pipe_info *pipe, inode *ino) NO_THREAD_SAFETY_ANALYSIS {
    pipe->waiting_writers++;
    pipe_sleep_inode(pipe, ino);
    pipe->waiting_writers--;
}

// A queue seen empty has nobody to wake (a sleeper queues itself before it
// tests the ring): the test in line spares the call its frame, and the
// call does not test again.
static void pipe_wake(pipe_info *pipe) {
    barrier();
    if (waitqueue_active(&pipe->wait))
        __wake_up_sync_active(&pipe->wait, TASK_INTERRUPTIBLE);
}

// Whether the read or write must wake the other side, as a word tested
// where it is used: kept in a condition field across the calls, it would
// cost the function a save and a restore of the CR.
static inline bool wakeup_due(int due) {
    asm volatile("" : "+r"(due));
    return due;
}

// The readers' or writers' asynchronous signal, when anyone asked for it.
static inline void pipe_signal(fasync_struct **list, int band) {
    if (unlikely(*list))
        kill_fasync(list, SIGIO, band);
}

// The same for the read's and the write's wake-ups: the signal's call out
// of line, with its band made there and not kept across the copy loop.
static __noinline __cold void pipe_signal_writers_out(pipe_info *pipe) {
    kill_fasync(&pipe->fasync_writers, SIGIO, POLL_OUT);
}
static __noinline __cold void pipe_signal_readers_out(pipe_info *pipe) {
    kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
}
static inline void pipe_signal_writers(pipe_info *pipe) {
    if (unlikely(pipe->fasync_writers))
        pipe_signal_writers_out(pipe);
}
static inline void pipe_signal_readers(pipe_info *pipe) {
    if (unlikely(pipe->fasync_readers))
        pipe_signal_readers_out(pipe);
}

// Copies up to len bytes between kernel memory and the user vector and
// advances the vector by exactly what was copied; returns that count. Under
// an atomic mapping a fault stops the copy at once instead of sleeping.
static __attribute__((noinline)) size_t iov_copy_to_user_segments(iovec *iov, const char *from,
                                                                  size_t len) {
    size_t done = 0;
    while (done < len) {
        while (!iov->iov_len)
            iov++;
        size_t copy = min<size_t>(len - done, iov->iov_len);
        size_t left = __copy_tofrom_user(iov->iov_base, from + done, copy);
        copy -= left;
        done += copy;
        iov->iov_base = (char *)iov->iov_base + copy;
        iov->iov_len -= copy;
        if (left)
            break;
    }
    return done;
}

static __attribute__((noinline)) size_t iov_copy_from_user_segments(char *to, iovec *iov,
                                                                    size_t len) {
    size_t done = 0;
    while (done < len) {
        while (!iov->iov_len)
            iov++;
        size_t copy = min<size_t>(len - done, iov->iov_len);
        size_t left = __copy_tofrom_user(to + done, iov->iov_base, copy);
        copy -= left;
        done += copy;
        iov->iov_base = (char *)iov->iov_base + copy;
        iov->iov_len -= copy;
        if (left)
            break;
    }
    return done;
}

// One byte to or from user memory: the byte left, 1 when the access
// faulted, else 0, as the fixup writes it (the result of __put_user or
// __get_user would need a shift). A faulted load leaves the byte 0.
static inline size_t byte_to_user(char c, char *u) {
    size_t left = 0;
    asm volatile("1:\tstb %2,0(%3)\n"
                 "2:\n" UACCESS_FIXUP_SECTION
                 "3:\tli %0,1\n"
                 "\tb 2b\n"
                 ".popsection\n" EX_TABLE_ASM("1b", "3b")
                 : "+r"(left), "=m"(*u)
                 : "r"(c), "b"(u));
    return left;
}
static inline size_t byte_from_user(char *k, const char *u) {
    size_t left = 0;
    u32 v;
    asm volatile("1:\tlbz %1,0(%2)\n"
                 "2:\n" UACCESS_FIXUP_SECTION
                 "3:\tli %0,1\n"
                 "\tli %1,0\n"
                 "\tb 2b\n"
                 ".popsection\n" EX_TABLE_ASM("1b", "3b")
                 : "+r"(left), "=&r"(v)
                 : "b"(u), "m"(*u));
    *k = (char)v;
    return left;
}

// The usual case: the whole run within the vector's first segment, one
// copy and no loop (to_user: the direction), a single byte by one user
// access in line. The others go segment by segment.
static inline size_t iov_copy_first(iovec *iov, char *kaddr, size_t len, bool to_user) {
    char *u = (char *)iov->iov_base;
    size_t left;
    if (len == 1)
        left = to_user ? byte_to_user(*kaddr, u) : byte_from_user(kaddr, u);
    else
        left = to_user ? __copy_tofrom_user(u, kaddr, len) : __copy_tofrom_user(kaddr, u, len);
    iov->iov_base = u + (len - left);
    iov->iov_len -= len - left;
    return len - left;
}

// No bytes go by the first path too, a copy of none.
static size_t iov_copy_to_user(iovec *iov, const char *from, size_t len) {
    if (iov->iov_len >= len)
        return iov_copy_first(iov, (char *)from, len, true);
    return iov_copy_to_user_segments(iov, from, len);
}

static size_t iov_copy_from_user(char *to, iovec *iov, size_t len) {
    if (iov->iov_len >= len)
        return iov_copy_first(iov, to, len, false);
    return iov_copy_from_user_segments(to, iov, len);
}

// The bytes of a vector; read(2) and write(2) pass one segment.
static inline size_t pipe_iov_total(const iovec *iov, unsigned long nr_segs) {
    if (likely(nr_segs == 1))
        return iov->iov_len;
    return iov_length(iov, nr_segs);
}

static void pipe_anon_buf_release(pipe_info *pipe, pipe_buf *buf);

// The generic mapping of a buffer's page: atomic (no sleeping, marked in
// the buffer's flags) or ordinary.
static inline void *buf_map(pipe_buf *buf, int atomic) {
    if (atomic) {
        buf->flags |= PIPE_BUF_FLAG_ATOMIC;
        return kmap_atomic(buf->page, km_user0);
    }
    return kmap(buf->page);
}
static inline void buf_unmap(pipe_buf *buf, void *addr) {
    if (buf->flags & PIPE_BUF_FLAG_ATOMIC) {
        buf->flags &= ~PIPE_BUF_FLAG_ATOMIC;
        kunmap_atomic(addr, km_user0);
    } else {
        kunmap(buf->page);
    }
}

// Buffers that write(2) filled are the usual case: their operations are
// called directly, any other buffer's through its table.
static inline bool pipe_buf_is_anon(const pipe_buf *buf) {
    return likely(buf->ops == &pipe_anon_buf_ops);
}
static inline void *pipe_buf_map(pipe_info *pipe, pipe_buf *buf, int atomic) {
    if (pipe_buf_is_anon(buf))
        return buf_map(buf, atomic);
    return buf->ops->map(pipe, buf, atomic);
}
static inline void pipe_buf_unmap(pipe_info *pipe, pipe_buf *buf, void *addr) {
    if (pipe_buf_is_anon(buf))
        buf_unmap(buf, addr);
    else
        buf->ops->unmap(pipe, buf, addr);
}
static inline int pipe_buf_confirm(pipe_info *pipe, pipe_buf *buf) {
    if (pipe_buf_is_anon(buf))
        return generic_pipe_buf_confirm(pipe, buf);
    return buf->ops->confirm(pipe, buf);
}
static inline void pipe_buf_release(pipe_info *pipe, pipe_buf *buf, const pipe_buf_ops *ops) {
    if (likely(ops == &pipe_anon_buf_ops))
        pipe_anon_buf_release(pipe, buf);
    else
        ops->release(pipe, buf);
}

// The copies after a fault in the user pages, or after a fault within the
// atomic copy: under a sleeping mapping, going on from done. Out of line,
// so that the atomic copy's callers keep fewer registers.
static __attribute__((noinline)) size_t pipe_buf_copy_out_mapped(pipe_info *pipe, pipe_buf *buf,
                                                                 iovec *iov, size_t chars,
                                                                 size_t done) {
    char *addr = (char *)pipe_buf_map(pipe, buf, 0);
    done += iov_copy_to_user(iov, addr + buf->offset + done, chars - done);
    pipe_buf_unmap(pipe, buf, addr);
    return done;
}

static __attribute__((noinline)) size_t pipe_buf_copy_in_mapped(pipe_info *pipe, pipe_buf *buf,
                                                                unsigned offset, iovec *iov,
                                                                size_t chars, size_t done) {
    char *addr = (char *)pipe_buf_map(pipe, buf, 0);
    done += iov_copy_from_user(addr + offset + done, iov, chars - done);
    pipe_buf_unmap(pipe, buf, addr);
    return done;
}

// Copies chars bytes of buf out to the vector: under an atomic mapping,
// and after a fault there (a page not present, or not writable yet) under
// a sleeping one, going on from where the atomic copy stopped. The bytes
// copied; fewer than chars after a fault.
static size_t pipe_buf_copy_out(pipe_info *pipe, pipe_buf *buf, iovec *iov, size_t chars) {
    size_t done;
    if (pipe_buf_is_anon(buf)) {
        // Mapped and unmapped here: the flag that pairs them is not needed.
        char *addr = (char *)kmap_atomic(buf->page, km_user0);
        done = iov_copy_to_user(iov, addr + buf->offset, chars);
        kunmap_atomic(addr, km_user0);
    } else {
        char *addr = (char *)buf->ops->map(pipe, buf, 1);
        done = iov_copy_to_user(iov, addr + buf->offset, chars);
        buf->ops->unmap(pipe, buf, addr);
    }
    if (likely(done == chars))
        return done;
    return pipe_buf_copy_out_mapped(pipe, buf, iov, chars, done);
}

// The same into buf's page at offset; in line in the write, whose short
// writes would pay more for its frame than for the copy.
static inline __attribute__((always_inline)) size_t pipe_buf_copy_in(pipe_info *pipe, pipe_buf *buf, unsigned offset, iovec *iov,
                               size_t chars) {
    size_t done;
    if (pipe_buf_is_anon(buf)) {
        char *addr = (char *)kmap_atomic(buf->page, km_user0);
        done = iov_copy_from_user(addr + offset, iov, chars);
        kunmap_atomic(addr, km_user0);
    } else {
        char *addr = (char *)buf->ops->map(pipe, buf, 1);
        done = iov_copy_from_user(addr + offset, iov, chars);
        buf->ops->unmap(pipe, buf, addr);
    }
    if (likely(done == chars))
        return done;
    return pipe_buf_copy_in_mapped(pipe, buf, offset, iov, chars, done);
}

static void pipe_anon_buf_release(pipe_info *pipe, pipe_buf *buf) {
    page *p = buf->page;
    // A page nobody else holds is kept for the next write.
    if (page_count(p) == 1 && !pipe->tmp_page)
        pipe->tmp_page = p;
    else
        put_page(p);
}

extern "C" void *generic_pipe_buf_map(pipe_info *pipe, pipe_buf *buf, int atomic) {
    return buf_map(buf, atomic);
}
EXPORT_KSYM(generic_pipe_buf_map);

extern "C" void generic_pipe_buf_unmap(pipe_info *pipe, pipe_buf *buf, void *addr) {
    buf_unmap(buf, addr);
}
EXPORT_KSYM(generic_pipe_buf_unmap);

extern "C" int generic_pipe_buf_confirm(pipe_info *pipe, pipe_buf *buf) { return 0; }
EXPORT_KSYM(generic_pipe_buf_confirm);

extern "C" int generic_pipe_buf_steal(pipe_info *pipe, pipe_buf *buf) {
    page *p = buf->page;
    if (page_count(p) == 1) {
        lock_page(p);
        return 0;
    }
    return 1;
}
EXPORT_KSYM(generic_pipe_buf_steal);

extern "C" void generic_pipe_buf_get(pipe_info *pipe, pipe_buf *buf) {
    get_page(compound_head(buf->page));
}
EXPORT_KSYM(generic_pipe_buf_get);

const pipe_buf_ops pipe_anon_buf_ops = {
    .can_merge = 1,
    .map = generic_pipe_buf_map,
    .unmap = generic_pipe_buf_unmap,
    .confirm = generic_pipe_buf_confirm,
    .release = pipe_anon_buf_release,
    .steal = generic_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

static ssize_t pipe_vec_read(kiocb *iocb, const iovec *_iov, unsigned long nr_segs, loff_t pos) {
    file *f = iocb->ki_filp;
    inode *ino = file_dentry(f)->d_inode;
    iovec *iov = (iovec *)_iov;
    size_t total_len = pipe_iov_total(iov, nr_segs);
    if (unlikely(total_len == 0))
        return 0;
    int do_wakeup = 0;
    ssize_t ret = 0;
    // Made once: each sleep leaves it unlinked, and its values are not
    // kept across the loop.
    DEFINE_WAIT(wait);
    pipe_info *pipe = ino->i_pipe;
    // The tests the loop makes before its sleep, for a first pass that
    // has read nothing.
    if (!READ_ONCE(pipe->nrbufs) && READ_ONCE(pipe->writers) && !(f->f_flags & O_NONBLOCK) &&
        !signal_pending(current))
        pipe_read_sleep_empty(pipe, &wait);
    mutex_lock(&ino->i_mutex);
    for (;;) {
        unsigned bufs = pipe->nrbufs;
        if (bufs) {
            unsigned curbuf = pipe->curbuf;
            pipe_buf *buf = pipe->bufs + curbuf;
            const pipe_buf_ops *ops = buf->ops;
            size_t chars = min<size_t>(buf->len, total_len);
            int error = pipe_buf_confirm(pipe, buf);
            if (error) {
                if (!ret)
                    ret = error;
                break;
            }
            size_t copied = pipe_buf_copy_out(pipe, buf, iov, chars);
            ret += copied;
            buf->offset += copied;
            buf->len -= copied;
            total_len -= copied;
            if (!buf->len) {
                buf->ops = nullptr;
                pipe_buf_release(pipe, buf, ops);
                curbuf = (curbuf + 1) & (PIPE_BUFFERS - 1);
                pipe->curbuf = curbuf;
                pipe->nrbufs = --bufs;
                do_wakeup = 1;
            }
            if (copied < chars) {
                if (!ret)
                    ret = -EFAULT;
                break;
            }
            if (!total_len)
                break;
        }
        if (bufs)
            continue;
        if (!pipe->writers)
            break;
        if (!pipe->waiting_writers) {
            // Something was read and nobody waits to write more.
            if (ret)
                break;
            if (f->f_flags & O_NONBLOCK) {
                ret = -EAGAIN;
                break;
            }
        }
        if (signal_pending(current)) {
            if (!ret)
                ret = -ERESTARTSYS;
            break;
        }
        if (wakeup_due(do_wakeup)) {
            pipe_wake(pipe);
            pipe_signal_writers(pipe);
        }
        pipe_sleep_entry(pipe, ino, &wait);
    }
    mutex_unlock(&ino->i_mutex);
    if (wakeup_due(do_wakeup)) {
        pipe_wake(pipe);
        pipe_signal_writers(pipe);
    }
    if (ret > 0 && !(f->f_flags & O_NOATIME))
        touch_atime_inline(f->f_path.mnt, f->f_path.dentry, ino);
    return ret;
}

// A page for the write when the pipe keeps no spare, out of line: the
// write's loop keeps none of its values. Kept as the spare until filled.
static __noinline page *pipe_spare_page_alloc(pipe_info *pipe) {
    page *p = alloc_page(GFP_HIGHUSER);
    if (p)
        pipe->tmp_page = p;
    return p;
}

static ssize_t pipe_vec_write(kiocb *iocb, const iovec *_iov, unsigned long nr_segs,
                              loff_t ppos) {
    file *f = iocb->ki_filp;
    inode *ino = file_dentry(f)->d_inode;
    iovec *iov = (iovec *)_iov;
    size_t total_len = pipe_iov_total(iov, nr_segs);
    if (unlikely(total_len == 0))
        return 0;
    int do_wakeup = 0;
    ssize_t ret = 0;
    mutex_lock(&ino->i_mutex);
    pipe_info *pipe = ino->i_pipe;
    {
        // A short write appends into the last buffer when it fits, and
        // when no other pipe holds its page (tee, or a splice that moved
        // part of it, shares the page: the other reader would see it).
        // With no readers the loop below raises SIGPIPE and fails the
        // write with -EPIPE before anything is written.
        size_t chars = total_len & (PAGE_SIZE - 1);
        if (pipe->nrbufs && chars != 0 && pipe->readers) {
            int lastbuf = (pipe->curbuf + pipe->nrbufs - 1) & (PIPE_BUFFERS - 1);
            pipe_buf *buf = pipe->bufs + lastbuf;
            const pipe_buf_ops *ops = buf->ops;
            unsigned offset = buf->offset + buf->len;
            if (ops->can_merge && page_count(buf->page) == 1 && offset + chars <= PAGE_SIZE) {
                int error = pipe_buf_confirm(pipe, buf);
                if (error) {
                    ret = error;
                    goto out;
                }
                size_t copied = pipe_buf_copy_in(pipe, buf, offset, iov, chars);
                buf->len += copied;
                total_len -= copied;
                ret = copied;
                if (copied)
                    do_wakeup = 1;
                if (copied < chars) {
                    if (!ret)
                        ret = -EFAULT;
                    goto out;
                }
                if (!total_len)
                    goto out;
            }
        }
    }
    for (;;) {
        if (!pipe->readers) {
            send_sig(SIGPIPE, current, 0);
            if (!ret)
                ret = -EPIPE;
            break;
        }
        unsigned bufs = pipe->nrbufs;
        if (bufs < PIPE_BUFFERS) {
            int newbuf = pipe_next_slot(pipe);
            pipe_buf *buf = pipe->bufs + newbuf;
            page *p = pipe->tmp_page;
            if (!p) {
                p = pipe_spare_page_alloc(pipe);
                if (unlikely(!p)) {
                    ret = ret ? ret : -ENOMEM;
                    break;
                }
            }
            size_t chars = min<size_t>(PAGE_SIZE, total_len);
            buf->page = p;
            buf->offset = 0;
            buf->ops = &pipe_anon_buf_ops;
            buf->flags = 0;
            // chars is not 0: the loop runs only with bytes left.
            size_t copied = pipe_buf_copy_in(pipe, buf, 0, iov, chars);
            if (unlikely(copied < chars)) {
                if (copied) {
                    buf->len = copied;
                    pipe->nrbufs = ++bufs;
                    pipe->tmp_page = nullptr;
                    ret += copied;
                    do_wakeup = 1;
                } else {
                    buf->ops = nullptr;
                }
                if (!ret)
                    ret = -EFAULT;
                break;
            }
            // The page now belongs to the ring.
            buf->len = copied;
            pipe->nrbufs = ++bufs;
            // Tested again below as it is now: the compiler would keep the
            // first test's answer in a condition field across the copy's
            // calls, which costs the write a save and a restore of the CR.
            asm("" : "+r"(bufs));
            pipe->tmp_page = nullptr;
            ret += copied;
            total_len -= copied;
            do_wakeup = 1;
            if (!total_len)
                break;
        }
        if (bufs < PIPE_BUFFERS)
            continue;
        if (f->f_flags & O_NONBLOCK) {
            if (!ret)
                ret = -EAGAIN;
            break;
        }
        if (signal_pending(current)) {
            if (!ret)
                ret = -ERESTARTSYS;
            break;
        }
        if (wakeup_due(do_wakeup)) {
            pipe_wake(pipe);
            pipe_signal_readers(pipe);
            do_wakeup = 0;
        }
        pipe_write_sleep(pipe, ino);
    }
out:
    mutex_unlock(&ino->i_mutex);
    if (wakeup_due(do_wakeup)) {
        pipe_wake(pipe);
        pipe_signal_readers(pipe);
    }
    if (ret > 0)
        file_update_time_inline(f, ino);
    return ret;
}

static ssize_t pipe_write_end_read(file *f, char *buf, size_t count, loff_t *ppos) {
    return -EBADF;
}

static ssize_t pipe_read_end_write(file *f, const char *buf, size_t count, loff_t *ppos) {
    return -EBADF;
}

static long pipe_ioctl_nread(file *f, unsigned cmd, unsigned long arg) {
    if (cmd != FIONREAD)
        return -EINVAL;
    inode *ino = file_dentry(f)->d_inode;
    int count = 0;
    {
        mutex_guard g(&ino->i_mutex);
        pipe_info *pipe = ino->i_pipe;
        for (unsigned i = 0, buf = pipe->curbuf; i < pipe->nrbufs; i++) {
            count += pipe->bufs[buf].len;
            buf = (buf + 1) & (PIPE_BUFFERS - 1);
        }
    }
    return put_user(count, (int *)arg);
}

static unsigned pipe_poll_events(file *f, poll_wait_table *wait) {
    inode *ino = file_dentry(f)->d_inode;
    pipe_info *pipe = ino->i_pipe;
    poll_wait(f, &pipe->wait, wait);
    unsigned nrbufs = READ_ONCE(pipe->nrbufs);
    unsigned mask = 0;
    if (f->f_mode & file_can_read) {
        mask = nrbufs ? POLLIN | POLLRDNORM : 0;
        if (!pipe->writers && f->f_version != pipe->w_counter)
            mask |= POLLHUP;
    }
    if (f->f_mode & file_can_write) {
        mask |= nrbufs < PIPE_BUFFERS ? POLLOUT | POLLWRNORM : 0;
        // A read-write FIFO never sees its own end go.
        if (!pipe->readers)
            mask |= POLLERR;
    }
    return mask;
}

static int pipe_release_ends(inode *ino, int decr, int decw) {
    mutex_guard g(&ino->i_mutex);
    pipe_info *pipe = ino->i_pipe;
    pipe->readers -= decr;
    pipe->writers -= decw;
    if (!pipe->readers && !pipe->writers) {
        pipe_inode_free(ino);
    } else {
        pipe_wake(pipe);
        pipe_signal(&pipe->fasync_readers, POLL_IN);
        pipe_signal(&pipe->fasync_writers, POLL_OUT);
    }
    return 0;
}

static int pipe_release_reader(inode *ino, file *f) { return pipe_release_ends(ino, 1, 0); }
static int pipe_release_writer(inode *ino, file *f) { return pipe_release_ends(ino, 0, 1); }
static int pipe_release_both(inode *ino, file *f) {
    return pipe_release_ends(ino, (f->f_mode & file_can_read) != 0,
                             (f->f_mode & file_can_write) != 0);
}

static int pipe_fasync_readers(int fd, file *f, int on) {
    inode *ino = file_dentry(f)->d_inode;
    mutex_guard g(&ino->i_mutex);
    return fasync_helper(fd, f, on, &ino->i_pipe->fasync_readers);
}

static int pipe_fasync_writers(int fd, file *f, int on) {
    inode *ino = file_dentry(f)->d_inode;
    mutex_guard g(&ino->i_mutex);
    return fasync_helper(fd, f, on, &ino->i_pipe->fasync_writers);
}

static int pipe_fasync_both(int fd, file *f, int on) {
    inode *ino = file_dentry(f)->d_inode;
    mutex_guard g(&ino->i_mutex);
    pipe_info *pipe = ino->i_pipe;
    int ret = fasync_helper(fd, f, on, &pipe->fasync_readers);
    if (ret >= 0) {
        ret = fasync_helper(fd, f, on, &pipe->fasync_writers);
        if (ret < 0)
            fasync_helper(-1, f, 0, &pipe->fasync_readers);
    }
    return ret;
}

// A pipe opened again through a descriptor link counts its new end.
static int pipe_open_ends(inode *ino, int r, int w) {
    mutex_guard g(&ino->i_mutex);
    if (!ino->i_pipe)
        return -ENOENT;
    ino->i_pipe->readers += r;
    ino->i_pipe->writers += w;
    return 0;
}

static int pipe_open_reader(inode *ino, file *f) { return pipe_open_ends(ino, 1, 0); }
static int pipe_open_writer(inode *ino, file *f) { return pipe_open_ends(ino, 0, 1); }
static int pipe_open_both(inode *ino, file *f) {
    return pipe_open_ends(ino, (f->f_mode & file_can_read) != 0, (f->f_mode & file_can_write) != 0);
}

const file_operations pipe_read_end_fops = {
    .seek = no_llseek,
    .read = do_sync_read,
    .write = pipe_read_end_write,
    .async_read = pipe_vec_read,
    .poll = pipe_poll_events,
    .ioctl_nolock = pipe_ioctl_nread,
    .open = pipe_open_reader,
    .release = pipe_release_reader,
    .async_notify = pipe_fasync_readers,
};

const file_operations pipe_write_end_fops = {
    .seek = no_llseek,
    .read = pipe_write_end_read,
    .write = do_sync_write,
    .async_write = pipe_vec_write,
    .poll = pipe_poll_events,
    .ioctl_nolock = pipe_ioctl_nread,
    .open = pipe_open_writer,
    .release = pipe_release_writer,
    .async_notify = pipe_fasync_writers,
};

const file_operations pipe_rw_fops = {
    .seek = no_llseek,
    .read = do_sync_read,
    .write = do_sync_write,
    .async_read = pipe_vec_read,
    .async_write = pipe_vec_write,
    .poll = pipe_poll_events,
    .ioctl_nolock = pipe_ioctl_nread,
    .open = pipe_open_both,
    .release = pipe_release_both,
    .async_notify = pipe_fasync_both,
};

extern "C" pipe_info *pipe_info_alloc(inode *ino) {
    pipe_info *pipe = (pipe_info *)kzalloc(sizeof(*pipe), GFP_KERNEL);
    if (pipe) {
        init_waitqueue_head(&pipe->wait);
        pipe->r_counter = pipe->w_counter = 1;
        pipe->inode = ino;
    }
    return pipe;
}

extern "C" void pipe_info_free(pipe_info *pipe) {
    for (int i = 0; i < PIPE_BUFFERS; i++) {
        pipe_buf *buf = pipe->bufs + i;
        if (buf->ops)
            buf->ops->release(pipe, buf);
    }
    if (pipe->tmp_page)
        __free_page(pipe->tmp_page);
    kfree(pipe);
}

extern "C" void pipe_inode_free(inode *ino) {
    pipe_info_free(ino->i_pipe);
    ino->i_pipe = nullptr;
}

static int pipefs_dentry_unhash(dentry *d) {
    d->d_flags |= DCACHE_UNHASHED;
    return 0;
}

static char *pipefs_dname_format(dentry *d, char *buf, int buflen) {
    return dentry_name_format(d, buf, buflen, "pipe:[%lu]", d->d_inode->i_ino);
}

static const dentry_ops pipefs_dentry_ops = {
    .delete_op = pipefs_dentry_unhash,
    .synthetic_name = pipefs_dname_format,
};

static inode *pipe_inode_new(void) {
    inode *ino = new_inode(pipefs_mount->mnt_sb);
    if (!ino)
        return nullptr;
    pipe_info *pipe = pipe_info_alloc(ino);
    if (!pipe) {
        iput(ino);
        return nullptr;
    }
    ino->i_pipe = pipe;
    pipe->readers = pipe->writers = 1;
    ino->i_fop = &pipe_rw_fops;
    // Never written back: the dirty bits keep it off every dirty list.
    ino->i_state = I_DIRTY;
    ino->i_mode = S_IFIFO | S_IRUSR | S_IWUSR;
    ino->i_uid = current_fsuid();
    ino->i_gid = current_fsgid();
    ino->i_atime = ino->i_mtime = ino->i_ctime = current_fs_time(ino->i_sb);
    return ino;
}

extern "C" file *pipe_file_create_write_end(int flags) {
    inode *ino = pipe_inode_new();
    if (!ino)
        return (file *)ERR_PTR(-ENFILE);
    hashed_name name = { 0, 0, (const unsigned char *)"" };
    dentry *d = d_alloc(pipefs_mount->mnt_sb->s_root, &name);
    if (!d) {
        pipe_inode_free(ino);
        iput(ino);
        return (file *)ERR_PTR(-ENOMEM);
    }
    d->d_op = &pipefs_dentry_ops;
    // Never hashed, yet not unhashed: the last reference frees it through
    // its delete operation.
    d->d_flags &= ~DCACHE_UNHASHED;
    d_instantiate(d, ino);
    file *f = alloc_file(pipefs_mount, d, file_can_write, &pipe_write_end_fops);
    if (!f) {
        pipe_inode_free(ino);
        dput(d);
        return (file *)ERR_PTR(-ENFILE);
    }
    f->f_mapping = ino->i_mapping;
    f->f_flags = O_WRONLY | (flags & O_NONBLOCK);
    f->f_version = 0;
    return f;
}
EXPORT_KSYM(pipe_file_create_write_end);

extern "C" void pipe_file_free_write_end(file *f) {
    pipe_inode_free(file_dentry(f)->d_inode);
    path_put(&f->f_path);
    file_put_unopened(f);
}

extern "C" file *pipe_file_open_read_end(file *wrf, int flags) {
    file *f = get_empty_filp();
    if (!f)
        return (file *)ERR_PTR(-ENFILE);
    path_get(&wrf->f_path);
    f->f_path = wrf->f_path;
    f->f_mapping = file_dentry(wrf)->d_inode->i_mapping;
    f->f_pos = 0;
    f->f_flags = O_RDONLY | (flags & O_NONBLOCK);
    f->f_op = &pipe_read_end_fops;
    f->f_mode = file_can_read;
    f->f_version = 0;
    return f;
}

extern "C" int pipe_create_fds(int *fd, int flags) {
    if (flags & ~(O_CLOEXEC | O_NONBLOCK))
        return -EINVAL;
    file *fw = pipe_file_create_write_end(flags);
    if (IS_ERR(fw))
        return (int)PTR_ERR(fw);
    file *fr = pipe_file_open_read_end(fw, flags);
    int error = (int)PTR_ERR(fr);
    if (IS_ERR(fr))
        goto err_write_pipe;
    error = fd_alloc_from(0, flags & O_CLOEXEC);
    if (error < 0)
        goto err_read_pipe;
    fd[0] = error;
    error = fd_alloc_from(0, flags & O_CLOEXEC);
    if (error < 0)
        goto err_fdr;
    fd[1] = error;
    fd_install((unsigned)fd[0], fr);
    fd_install((unsigned)fd[1], fw);
    return 0;
err_fdr:
    put_unused_fd((unsigned)fd[0]);
err_read_pipe:
    path_put(&fr->f_path);
    file_put_unopened(fr);
err_write_pipe:
    pipe_file_free_write_end(fw);
    return error;
}

extern "C" long sys_pipe2(int *fildes, int flags) {
    int fd[2];
    int error = pipe_create_fds(fd, flags);
    if (!error && copy_to_user(fildes, fd, sizeof(fd))) {
        sys_close((unsigned)fd[0]);
        sys_close((unsigned)fd[1]);
        error = -EFAULT;
    }
    return error;
}

extern "C" long sys_pipe(int *fildes) { return sys_pipe2(fildes, 0); }

// Waits until the partner's counter moves on from what it was; -ERESTARTSYS
// when a signal came first.
static int fifo_wait_for_partner(inode *ino, unsigned int *cnt) {
    unsigned int cur = *cnt;
    while (cur == *cnt) {
        pipe_sleep_unlocked(ino->i_pipe);
        if (signal_pending(current))
            break;
    }
    return cur == *cnt ? -ERESTARTSYS : 0;
}

static void fifo_wake_partner(pipe_info *pipe) { wake_up_interruptible(&pipe->wait); }

static int fifo_file_open(inode *ino, file *f) {
    int ret;
    mutex_guard g(&ino->i_mutex);
    pipe_info *pipe = ino->i_pipe;
    if (!pipe) {
        ret = -ENOMEM;
        pipe = pipe_info_alloc(ino);
        if (!pipe)
            goto err_nocleanup;
        ino->i_pipe = pipe;
    }
    f->f_version = 0;
    f->f_mode &= file_can_read | file_can_write;
    switch (f->f_mode) {
    case file_can_read:
        f->f_op = &pipe_read_end_fops;
        pipe->r_counter++;
        if (pipe->readers++ == 0)
            fifo_wake_partner(pipe);
        if (!pipe->writers) {
            if (f->f_flags & O_NONBLOCK) {
                // No hang-up until a writer has come and gone.
                f->f_version = pipe->w_counter;
            } else if (fifo_wait_for_partner(ino, &pipe->w_counter)) {
                ret = -ERESTARTSYS;
                goto err_rd;
            }
        }
        break;
    case file_can_write:
        ret = -ENXIO;
        if ((f->f_flags & O_NONBLOCK) && !pipe->readers)
            goto err;
        f->f_op = &pipe_write_end_fops;
        pipe->w_counter++;
        if (!pipe->writers++)
            fifo_wake_partner(pipe);
        if (!pipe->readers && fifo_wait_for_partner(ino, &pipe->r_counter)) {
            ret = -ERESTARTSYS;
            goto err_wr;
        }
        break;
    case file_can_read | file_can_write:
        f->f_op = &pipe_rw_fops;
        pipe->readers++;
        pipe->writers++;
        pipe->r_counter++;
        pipe->w_counter++;
        if (pipe->readers == 1 || pipe->writers == 1)
            fifo_wake_partner(pipe);
        break;
    default:
        ret = -EINVAL;
        goto err;
    }
    return 0;
err_rd:
    if (!--pipe->readers)
        wake_up_interruptible(&pipe->wait);
    goto err;
err_wr:
    if (!--pipe->writers)
        wake_up_interruptible(&pipe->wait);
err:
    if (!pipe->readers && !pipe->writers)
        pipe_inode_free(ino);
err_nocleanup:
    return ret;

}

const file_operations fifo_inode_fops = {
    .open = fifo_file_open,
};
EXPORT_KSYM(fifo_inode_fops);

static int pipefs_mount_pseudo(fs_type *type, int flags, const char *dev_name, void *data,
                               vfsmount *mnt) {
    return get_sb_pseudo(type, "pipe:", nullptr, PIPEFS_MAGIC, mnt);
}

static fs_type pipe_fs_type = {
    .name = "pipefs",
    .get_sb = pipefs_mount_pseudo,
    .kill_super = kill_anon_super,
};

static int __init pipefs_init(void) {
    int err = register_filesystem(&pipe_fs_type);
    if (err)
        return err;
    pipefs_mount = kern_mount_data(&pipe_fs_type, nullptr);
    if (IS_ERR(pipefs_mount)) {
        err = (int)PTR_ERR(pipefs_mount);
        unregister_filesystem(&pipe_fs_type);
    }
    return err;
}
fs_initcall(pipefs_init);
