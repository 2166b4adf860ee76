// select and poll: the wait table through which files' poll operations
// queue the caller, the scans of descriptor bitmaps and pollfd arrays,
// their deadlines with timer slack, and the calls with signal masks and
// restart rules.
#include <asm/uaccess.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fdtable.h>
#include <xumel/gfp.h>
#include <xumel/hrtimer.h>
#include <xumel/personality.h>
#include <xumel/poll.h>
#include <xumel/sched_signal.h>
#include <xumel/signal.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/uaccess.h>

#include "fs_internal.h"

// Waits until a descriptor is ready, a deadline passes or a signal arrives. select_run and
// poll_scan share one path: poll_initwait prepares a table on the stack, the first scan hands it
// to the files' poll operations so that wait entries get queued, and later scans pass null because
// those entries stay queued. A waker runs poll_wake, which sets triggered and wakes the polling
// task; poll_schedule_timeout tests that flag before sleeping and clears it before the next scan.
// poll_freewait then undoes the registrations. The system calls around this turn user timeouts
// into absolute deadlines, copy sets or pollfd arrays in and out, and map interruptions to restart
// codes.
static int poll_wake(wait_queue_t *wait, unsigned mode, int sync, void *key) {
    poll_wait_entry *entry = container_of(wait, poll_wait_entry, wait);
    // A waker that passes a key names the events that happened; if none is among those this entry
    // waits for, the sleeper is left alone. A null key says nothing about events, so it wakes the
    // task.
    if (key && !((unsigned long)key & entry->key))
        return 0;
    poll_wait_table *pwq = (poll_wait_table *)wait->waiter;
    // The queued entry's waiter field holds the table, not a task, so default_wake_function gets a
    // temporary entry that names the polling task.
    wait_queue_t dummy;
    init_waitqueue_entry(&dummy, pwq->polling_task);
    // Seen by the poller before it sleeps again: a wake-up between its scan
    // and its sleep is not lost.
    __atomic_store_n(&pwq->triggered, 1, __ATOMIC_SEQ_CST);
    return default_wake_function(&dummy, mode, sync, key);
}

// Hands out entries from the table's inline array first, then from whole pages chained newest
// first. Entries are not moved once handed out, because they are linked into wait queues. When no
// page can be had it records -ENOMEM in the table and returns null; the scan loops look at that
// error before they sleep.
static poll_wait_entry *poll_get_entry(poll_wait_table *p) {
    if (p->inline_index < POLL_INLINE_ENTRIES)
        return p->inline_entries + p->inline_index++;
    poll_entry_page *table = p->table;
    if (!table || table->entry + 1 > table->entries + POLL_PAGE_ENTRIES) {
        poll_entry_page *n = (poll_entry_page *)__get_free_page(GFP_KERNEL);
        if (!n) {
            p->error = -ENOMEM;
            return nullptr;
        }
        n->entry = n->entries;
        n->next = table;
        p->table = n;
        table = n;
    }
    return table->entry++;
}

// Runs from inside a file's poll operation, through the table's qproc. The key in force at that
// moment is copied into the entry, so the scan must set pt.key before it calls poll. Without an
// entry nothing is queued and no file reference is taken.
static void poll_wait_register(file *f, wait_queue_head_t *head, poll_wait_table *p,
                               bool exclusive) {
    poll_wait_entry *entry = poll_get_entry(p);
    if (!entry)
        return;
    // This reference keeps the file open while its wait queue holds the entry; poll_entry_free
    // drops it.
    entry->filp = get_file(f);
    entry->wait_address = head;
    entry->key = p->pt.key;
    init_waitqueue_func_entry(&entry->wait, poll_wake);
    entry->wait.waiter = p;
    if (exclusive)
        add_wait_queue_exclusive(head, &entry->wait);
    else
        add_wait_queue(head, &entry->wait);
}

static void poll_wait_cb(file *f, wait_queue_head_t *head, poll_wait_table *p) {
    poll_wait_register(f, head, p, false);
}

static void poll_wait_exclusive_cb(file *f, wait_queue_head_t *head, poll_wait_table *p) {
    poll_wait_register(f, head, p, true);
}

// Must run before the table is used, and in the task that will sleep, since current becomes the
// wake-up target. The key starts with all bits set, so entries match any event until a caller
// narrows it.
extern "C" void poll_initwait(poll_wait_table *pwq) {
    pwq->pt.qproc = poll_wait_cb;
    pwq->pt.key = ~0UL;
    pwq->polling_task = current;
    pwq->triggered = 0;
    pwq->error = 0;
    pwq->table = nullptr;
    pwq->inline_index = 0;
}
EXPORT_KSYM(poll_initwait);

// Switches later registrations to exclusive waits. It has to follow poll_initwait, which would set
// the callback back to the shared form; entries already queued keep their kind.
extern "C" void poll_wait_set_exclusive(poll_wait_table *p) {
    if (p) {
        p->pt.qproc = poll_wait_exclusive_cb;
        p->pt.key = ~0UL;
    }
}
EXPORT_KSYM(poll_wait_set_exclusive);

// The entry leaves the queue before the file is put, since the last put could free the queue head
// along with the file.
static void poll_entry_free(poll_wait_entry *entry) {
    remove_wait_queue(entry->wait_address, &entry->wait);
    fput(entry->filp);
}

// Takes every entry off its queue, which must happen before the table's memory goes away, as
// wakers reach the table through the entries. In each page, entry points one past the last used
// slot, so the walk runs backwards from there. The next pointer is read before its page is freed.
extern "C" void poll_freewait(poll_wait_table *pwq) {
    for (int i = 0; i < pwq->inline_index; i++)
        poll_entry_free(pwq->inline_entries + i);
    poll_entry_page *p = pwq->table;
    while (p) {
        poll_wait_entry *entry = p->entry;
        while (entry > p->entries)
            poll_entry_free(--entry);
        poll_entry_page *old = p;
        p = p->next;
        free_page((unsigned long)old);
    }
}
EXPORT_KSYM(poll_freewait);

// Returns 0 when the deadline passed, and -EINTR when the task was woken or a wake-up had already
// come; callers take a nonzero result as a reason to scan again. A null expires means no time
// limit.
extern "C" int poll_schedule_timeout(poll_wait_table *pwq, int state, ktime *expires,
                                     unsigned long slack) {
    int rc = -EINTR;
    // The state is set before triggered is tested. A waker does the reverse, storing the flag and
    // then waking, so either the test sees the flag or the wake-up finds a task already marked as
    // sleeping.
    set_current_state(state);
    if (!__atomic_load_n(&pwq->triggered, __ATOMIC_SEQ_CST))
        rc = schedule_hrtimeout_range(expires, slack, HRTIMER_MODE_ABS);
    __set_current_state(TASK_RUNNING);
    // Cleared before the caller scans again, with full ordering: an event arriving during that
    // scan sets the flag anew and cuts the next sleep short.
    __atomic_store_n(&pwq->triggered, 0, __ATOMIC_SEQ_CST);
    return rc;
}
EXPORT_KSYM(poll_schedule_timeout);

static bool timespec_zero(const timespec *t) { return !t->tv_sec && !t->tv_nsec; }

// now + (sec, nsec) on the monotonic clock, saturating.
extern "C" int select_timeout_set(timespec *to, long sec, long nsec) {
    if (sec < 0 || nsec < 0 || nsec >= NSEC_PER_SEC)
        return -EINVAL;
    // A zero timeout is kept as 0/0 and not turned into a deadline. The scans and
    // select_copy_remaining recognise that value as "check once, do not sleep".
    if (!sec && !nsec) {
        to->tv_sec = to->tv_nsec = 0;
        return 0;
    }
    timespec now;
    ktime_get_ts(&now);
    ktime end = ktime_add_safe(timespec_to_ktime(now), ktime_set((s32)sec, (s32)nsec));
    *to = ktime_to_timespec(end);
    return 0;
}
EXPORT_KSYM(select_timeout_set);

// The time left until the deadline, 0 when it passed.
static timespec timespec_left(const timespec *end) {
    timespec now;
    ktime_get_ts(&now);
    ktime left = ktime_sub(timespec_to_ktime(*end), timespec_to_ktime(now));
    if (left.tv64 < 0)
        left.tv64 = 0;
    return ktime_to_timespec(left);
}

// Sleepers may wake a little late: 0.1% of the time left (0.5% for a
// positive nice), at most 100 ms, at least the task's own slack.
static unsigned long poll_timer_slack(const timespec *end) {
    // Real-time tasks get no slack at all, not even their own slack_ns.
    if (rt_task(current))
        return 0;
    timespec left = timespec_left(end);
    long divisor = task_nice(current) > 0 ? 200 : 1000;
    // With 10 s left, the divisor 1000 gives 10 * 1,000,000 ns = 10 ms, and the divisor 200 gives
    // 50 ms. The 100 ms cap is reached at 100 s and 20 s.
    u64 slack = (u64)left.tv_sec * (NSEC_PER_SEC / divisor) + (u64)left.tv_nsec / divisor;
    if (slack > 100 * NSEC_PER_MSEC)
        slack = 100 * NSEC_PER_MSEC;
    // Applied after the cap, so a task whose own slack is above 100 ms keeps the larger value.
    if (slack < current->slack_ns)
        slack = current->slack_ns;
    return (unsigned long)slack;
}

// Which poll events make a descriptor count as readable, writable or exceptional. A hang-up counts
// as readable, and an error as both readable and writable.
#define POLLIN_SET (POLLRDNORM | POLLRDBAND | POLLIN | POLLHUP | POLLERR)
#define POLLOUT_SET (POLLWRBAND | POLLWRNORM | POLLOUT | POLLERR)
#define POLLEX_SET (POLLPRI)

// The three sets and their results, one word per 32 descriptors.
struct fd_set_bits {
    // All six arrays are slices of one buffer owned by select_fd_sets, each with the same number
    // of words.
    u32 *in, *out, *ex;
    u32 *res_in, *res_out, *res_ex;
};

// One more than the highest descriptor named, or -EBADF when any named
// one is not open.
static int select_max_fd(unsigned long n, const fd_set_bits *fds) {
    fd_table *fdt = files_fdtable(current->files);
    unsigned words = (unsigned)((n + 31) / 32);
    int max = 0;
    for (unsigned i = words; i-- > 0;) {
        u32 set = fds->in[i] | fds->out[i] | fds->ex[i];
        if (i == n / 32)
            set &= ~(~0U << (n % 32)); // the bits below n of a last partial word
        if (!set)
            continue;
        if (set & ~(u32)fdt->open_fds[i])
            return -EBADF;
        // For word 1 holding 0x5 (descriptors 32 and 34), clz is 29 and the result is 32 + 32 - 29
        // = 35.
        if (!max)
            max = (int)(i * 32 + 32 - __builtin_clz(set));
    }
    return max;
}

// Returns the number of result bits set, so a descriptor that is both readable and writable counts
// twice. A result of 0 means a timeout or a pending signal, which select_fd_sets tells apart.
static int select_run(int n, fd_set_bits *fds, timespec *end_time) {
    rcu_read_lock();
    int retval = select_max_fd((unsigned long)n, fds);
    rcu_read_unlock();
    if (retval < 0)
        return retval;
    n = retval;

    poll_wait_table table;
    poll_initwait(&table);
    poll_wait_table *wait = &table;
    bool timed_out = false;
    unsigned long slack = 0;
    // With a zero timeout the poll operations get a null table: they report their state but queue
    // nothing, and the loop ends after one scan.
    if (end_time && timespec_zero(end_time)) {
        wait = nullptr;
        timed_out = true;
    }
    if (end_time && !timed_out)
        slack = poll_timer_slack(end_time);

    ktime expire, *to = nullptr;
    retval = 0;
    for (;;) {
        u32 *inp = fds->in, *outp = fds->out, *exp = fds->ex;
        u32 *rinp = fds->res_in, *routp = fds->res_out, *rexp = fds->res_ex;
        for (int i = 0; i < n; ++rinp, ++routp, ++rexp) {
            u32 in = *inp++, out = *outp++, ex = *exp++;
            u32 all_bits = in | out | ex;
            if (!all_bits) {
                // An empty word skips 32 descriptors at once; the result pointers still advance in
                // the loop header.
                i += 32;
                continue;
            }
            u32 res_in = 0, res_out = 0, res_ex = 0;
            for (u32 j = 0, bit = 1; j < 32 && i < n; ++j, ++i, bit <<= 1) {
                if (!(bit & all_bits))
                    continue;
                int fput_needed;
                file *f = fget_if_shared((unsigned)i, &fput_needed);
                // A descriptor closed since select_max_fd checked it is passed over without an
                // error.
                if (!f)
                    continue;
                unsigned mask = DEFAULT_POLLMASK;
                if (f->f_op && f->f_op->poll) {
                    if (wait) {
                        wait->pt.key = POLLEX_SET | (in & bit ? POLLIN_SET : 0) |
                                       (out & bit ? POLLOUT_SET : 0);
                    }
                    mask = f->f_op->poll(f, wait);
                }
                if (fput_needed)
                    fput(f);
                if ((mask & POLLIN_SET) && (in & bit)) {
                    res_in |= bit;
                    retval++;
                    // Once something is ready the call will not sleep, so the remaining files need
                    // no wait entries.
                    wait = nullptr;
                }
                if ((mask & POLLOUT_SET) && (out & bit)) {
                    res_out |= bit;
                    retval++;
                    wait = nullptr;
                }
                if ((mask & POLLEX_SET) && (ex & bit)) {
                    res_ex |= bit;
                    retval++;
                    wait = nullptr;
                }
            }
            if (res_in)
                *rinp = res_in;
            if (res_out)
                *routp = res_out;
            if (res_ex)
                *rexp = res_ex;
            _cond_resched();
        }
        wait = nullptr;
        // After a timeout the loop scans once more before it stops here, so an event that came in
        // right at the deadline is still reported. Ready descriptors also win over a failed entry
        // allocation, which is tested next.
        if (retval || timed_out || signal_pending(current))
            break;
        if (table.error) {
            retval = table.error;
            break;
        }
        // Converted once, and absolute: wake-ups that find nothing ready do not lengthen the total
        // wait.
        if (end_time && !to) {
            expire = timespec_to_ktime(*end_time);
            to = &expire;
        }
        if (!poll_schedule_timeout(&table, TASK_INTERRUPTIBLE, to, slack))
            timed_out = true;
    }
    poll_freewait(&table);
    return retval;
}

// Each set fits on the stack up to 42 bytes: 320 descriptors.
#define SELECT_STACK_ALLOC 256

// The user's sets are read and written in whole 32-bit words: n = 33 moves 8 bytes per set. A null
// set is treated as empty and is not written back.
static int select_fd_sets(int n, u32 *inp, u32 *outp, u32 *exp, timespec *end_time) {
    if (n < 0)
        return -EINVAL;
    rcu_read_lock();
    unsigned max_fds = files_fdtable(current->files)->max_fds;
    rcu_read_unlock();
    // Descriptors at or above the table's size cannot be open, so a large n is cut down instead of
    // refused, which also bounds the buffer.
    if ((unsigned)n > max_fds)
        n = (int)max_fds;

    u32 stack_fds[SELECT_STACK_ALLOC / sizeof(u32)];
    size_t size = ((size_t)n + 31) / 32 * sizeof(u32);
    u32 *bits = stack_fds;
    if (size > sizeof(stack_fds) / 6) {
        bits = (u32 *)kmalloc(6 * size, GFP_KERNEL);
        if (!bits)
            return -ENOMEM;
    }
    size_t words = size / sizeof(u32);
    fd_set_bits fds = { bits, bits + words, bits + 2 * words,
                        bits + 3 * words, bits + 4 * words, bits + 5 * words };
    int ret = -EFAULT;
    u32 *user[3] = { inp, outp, exp };
    u32 *kern[3] = { fds.in, fds.out, fds.ex };
    for (int s = 0; s < 3; s++) {
        if (!user[s])
            memset(kern[s], 0, size);
        else if (copy_from_user(kern[s], user[s], size))
            goto out;
    }
    // select_run stores just the nonzero result words, so the rest must already be zero.
    memset(fds.res_in, 0, 3 * size);

    ret = select_run(n, &fds, end_time);
    if (ret < 0)
        goto out;
    if (!ret) {
        // Leaving before the copy-out keeps the user's sets as they were passed in, which a
        // restarted call has to read again.
        ret = -ERESTARTNOHAND;
        if (signal_pending(current))
            goto out;
        ret = 0;
    }
    {
        u32 *res[3] = { fds.res_in, fds.res_out, fds.res_ex };
        for (int s = 0; s < 3; s++)
            if (user[s] && copy_to_user(user[s], res[s], size))
                ret = -EFAULT;
    }
out:
    if (bits != stack_fds)
        kfree(bits);
    return ret;
}

// Writes the time left back to the user, then returns the result unchanged. If that time was not
// written, because the personality forbids it or the copy failed, a restart code becomes -EINTR. A
// failed copy does not spoil a successful result.
static int select_copy_remaining(timespec *end_time, void *p, bool timeval_form, int ret) {
    if (!p)
        return ret;
    if (current->personality & STICKY_TIMEOUTS)
        goto sticky;
    if (!end_time || timespec_zero(end_time))
        return ret;
    {
        timespec left = timespec_left(end_time);
        int err;
        if (timeval_form) {
            timeval tv = { left.tv_sec, left.tv_nsec / 1000 };
            err = copy_to_user(p, &tv, sizeof(tv)) ? -EFAULT : 0;
        } else {
            err = copy_to_user(p, &left, sizeof(left)) ? -EFAULT : 0;
        }
        if (!err)
            return ret;
    }
    // A restart with a stale time would wait too long.
sticky:
    if (ret == -ERESTARTNOHAND)
        ret = -EINTR;
    return ret;
}

extern "C" long sys_select(int n, u32 *inp, u32 *outp, u32 *exp, timeval *tvp) {
    timespec end_time, *to = nullptr;
    if (tvp) {
        timeval tv;
        if (copy_from_user(&tv, tvp, sizeof(tv)))
            return -EFAULT;
        to = &end_time;
        if (tv.tv_sec < 0 || tv.tv_usec < 0)
            return -EINVAL;
        // Microseconds past a second carry into the seconds, saturating.
        long sec = tv.tv_sec, carry = tv.tv_usec / USEC_PER_SEC;
        sec = carry > LONG_MAX - sec ? LONG_MAX : sec + carry;
        if (select_timeout_set(to, sec, (tv.tv_usec % USEC_PER_SEC) * NSEC_PER_USEC))
            return -EINVAL;
    }
    int ret = select_fd_sets(n, inp, outp, exp, to);
    return select_copy_remaining(to, tvp, true, ret);
}

// Installs the caller's mask for the call; the old one is kept for the
// restore.
extern "C" int poll_sigmask_install(const sigset_t *umask, size_t sigsetsize, sigset_t *saved) {
    if (sigsetsize != sizeof(sigset_t))
        return -EINVAL;
    sigset_t mask;
    if (copy_from_user(&mask, umask, sizeof(mask)))
        return -EFAULT;
    // SIGKILL and SIGSTOP are taken out of the user's mask, as they cannot be blocked.
    sigdelsetmask(&mask, sigmask(SIGKILL) | sigmask(SIGSTOP));
    sigprocmask(SIG_SETMASK, &mask, saved);
    return 0;
}

// An interrupted call keeps the caller's mask until the handler has run;
// otherwise the old one comes back at once.
extern "C" void poll_sigmask_restore(const sigset_t *saved, bool interrupted) {
    if (interrupted) {
        // The old mask is parked in the task and the flag asks for its restore later, so the
        // temporary mask is still in force when the pending signal is chosen for delivery.
        current->saved_mask = *saved;
        current_thread_info()->thread_local_flags |= 1u << TLF_RESTORE_SIGMASK;
    } else {
        sigprocmask(SIG_SETMASK, saved, nullptr);
    }
}

extern "C" long sys_pselect6(int n, u32 *inp, u32 *outp, u32 *exp, timespec *tsp, void *sig) {
    const sigset_t *up = nullptr;
    size_t sigsetsize = 0;
    if (sig) {
        // The last argument points to two 32-bit words, the mask's address and its size, rather
        // than to the mask itself.
        u32 pair[2];
        if (copy_from_user(pair, sig, sizeof(pair)))
            return -EFAULT;
        up = (const sigset_t *)(unsigned long)pair[0];
        sigsetsize = pair[1];
    }
    timespec end_time, *to = nullptr;
    if (tsp) {
        timespec ts;
        if (copy_from_user(&ts, tsp, sizeof(ts)))
            return -EFAULT;
        to = &end_time;
        if (select_timeout_set(to, ts.tv_sec, ts.tv_nsec))
            return -EINVAL;
    }
    sigset_t saved;
    if (up) {
        int err = poll_sigmask_install(up, sigsetsize, &saved);
        if (err)
            return err;
    }
    int ret = select_fd_sets(n, inp, outp, exp, to);
    ret = select_copy_remaining(to, tsp, false, ret);
    if (up)
        poll_sigmask_restore(&saved, ret == -ERESTARTNOHAND);
    return ret;
}

// A block of the pollfd chain; the first lives on the stack.
struct pollfd_user {
    // Matches the user's array element byte for byte, as whole runs of entries are copied in at
    // once; the assertion below guards the size.
    int fd;
    short events;
    short revents;
};
static_assert(sizeof(pollfd_user) == 8);

// len counts the entries in this block. With a 4-byte pointer the header takes 8 bytes, so the
// 256-byte stack block holds (256 - 8) / 8 = 31 entries, and a 4096-byte page holds 511.
struct poll_list {
    poll_list *next;
    int len;
    pollfd_user entries[];
};

#define POLL_STACK_ALLOC 256
#define POLL_STACK_PPS ((POLL_STACK_ALLOC - sizeof(poll_list)) / sizeof(pollfd_user))
#define POLLFD_PER_PAGE ((PAGE_SIZE - sizeof(poll_list)) / sizeof(pollfd_user))

// Stores the result in revents and returns it; nonzero counts as ready. A negative descriptor is
// ignored and yields 0. One that is not open yields POLLNVAL whatever events were asked for, so it
// ends the wait. Errors and hang-ups are likewise reported unasked.
static unsigned pollfd_check(pollfd_user *pfd, poll_wait_table *pwait) {
    int fd = pfd->fd;
    unsigned mask = 0;
    if (fd >= 0) {
        int fput_needed;
        file *f = fget_if_shared((unsigned)fd, &fput_needed);
        mask = POLLNVAL;
        if (f) {
            mask = DEFAULT_POLLMASK;
            if (f->f_op && f->f_op->poll) {
                if (pwait)
                    pwait->pt.key = (u16)pfd->events | POLLERR | POLLHUP;
                mask = f->f_op->poll(f, pwait);
            }
            mask &= (u16)pfd->events | POLLERR | POLLHUP;
            if (fput_needed)
                fput(f);
        }
    }
    pfd->revents = (short)mask;
    return mask;
}

// Returns the number of entries with nonzero revents, 0 on timeout, or a negative error. The table
// is given separately from pt because it is still needed for errors and sleeping after pt has gone
// null.
static int poll_scan(poll_list *list, poll_wait_table *wait, timespec *end_time) {
    poll_wait_table *pt = wait;
    bool timed_out = false;
    unsigned long slack = 0;
    if (end_time && timespec_zero(end_time)) {
        pt = nullptr;
        timed_out = true;
    }
    if (end_time && !timed_out)
        slack = poll_timer_slack(end_time);
    ktime expire, *to = nullptr;
    int count = 0;
    for (;;) {
        for (poll_list *walk = list; walk; walk = walk->next) {
            for (int i = 0; i < walk->len; i++) {
                if (pollfd_check(&walk->entries[i], pt)) {
                    count++;
                    pt = nullptr;
                }
            }
        }
        pt = nullptr;
        // A signal or a failed allocation matters only when nothing is ready, and a pending signal
        // replaces the allocation error.
        if (!count) {
            count = wait->error;
            if (signal_pending(current))
                count = -EINTR;
        }
        if (count || timed_out)
            break;
        if (end_time && !to) {
            expire = timespec_to_ktime(*end_time);
            to = &expire;
        }
        if (!poll_schedule_timeout(wait, TASK_INTERRUPTIBLE, to, slack))
            timed_out = true;
    }
    return count;
}

static int poll_run(pollfd_user *ufds, unsigned int nfds, timespec *end_time) {
    if (nfds > task_rlimit(current, RLIMIT_NOFILE))
        return -EINVAL;
    // An array of long, so that the block header placed in it is properly aligned.
    long stack_pps[POLL_STACK_ALLOC / sizeof(long)];
    poll_list *const head = (poll_list *)stack_pps;
    poll_list *walk = head;
    unsigned long todo = nfds;
    int err = -EFAULT;
    unsigned len = (unsigned)min<unsigned long>(todo, POLL_STACK_PPS);
    for (;;) {
        // The link is cleared before anything can fail, so the cleanup at out_fds finds a properly
        // ended chain from every exit.
        walk->next = nullptr;
        walk->len = (int)len;
        if (!len)
            break;
        // The offset is the number of entries already read: with nfds = 40 and 31 on the stack,
        // the second block starts at ufds + 31 and takes 9.
        if (copy_from_user(walk->entries, ufds + nfds - todo, sizeof(pollfd_user) * len))
            goto out_fds;
        todo -= len;
        if (!todo)
            break;
        len = (unsigned)min<unsigned long>(todo, POLLFD_PER_PAGE);
        size_t size = sizeof(poll_list) + sizeof(pollfd_user) * len;
        walk = walk->next = (poll_list *)kmalloc(size, GFP_KERNEL);
        if (!walk) {
            err = -ENOMEM;
            goto out_fds;
        }
    }
    {
        poll_wait_table table;
        poll_initwait(&table);
        int fdcount = poll_scan(head, &table, end_time);
        poll_freewait(&table);
        // Only revents goes back, in the same order as the entries were read. This also happens
        // when the scan ended in an error or a signal. A fault here leaves err at -EFAULT.
        for (walk = head; walk; walk = walk->next) {
            pollfd_user *fds = walk->entries;
            for (int j = 0; j < walk->len; j++, ufds++)
                if (__put_user(fds[j].revents, &ufds->revents))
                    goto out_fds;
        }
        err = fdcount;
    }
out_fds:
    // The first block is on the stack, so freeing starts with the second.
    walk = head->next;
    while (walk) {
        poll_list *pos = walk;
        walk = walk->next;
        kfree(pos);
    }
    return err;
}

// The restart block keeps the array, the count and the first call's
// deadline.
static long poll_restart(restart_block *restart) {
    pollfd_user *ufds = (pollfd_user *)restart->arg[0];
    unsigned int nfds = (unsigned)restart->arg[1];
    timespec end_time, *to = nullptr;
    if (restart->arg[2]) {
        end_time.tv_sec = (long)restart->arg[3];
        end_time.tv_nsec = (long)restart->arg[4];
        to = &end_time;
    }
    int ret = poll_run(ufds, nfds, to);
    if (ret == -EINTR) {
        restart->fn = poll_restart;
        ret = -ERESTART_RESTARTBLOCK;
    }
    return ret;
}

extern "C" long sys_poll(void *ufds, unsigned int nfds, long timeout_msecs) {
    timespec end_time, *to = nullptr;
    // A negative timeout leaves the deadline null, which waits without limit. Otherwise 2500 ms
    // becomes 2 s and 500,000,000 ns; the remainder is below 1000 ms, so the nanoseconds stay in
    // range and the result needs no check.
    if (timeout_msecs >= 0) {
        to = &end_time;
        select_timeout_set(to, timeout_msecs / 1000L,
                           NSEC_PER_MSEC * (timeout_msecs % 1000L));
    }
    int ret = poll_run((pollfd_user *)ufds, nfds, to);
    if (ret == -EINTR) {
        restart_block *restart = &current_thread_info()->restart;
        restart->fn = poll_restart;
        restart->arg[0] = (unsigned long)ufds;
        restart->arg[1] = nfds;
        if (timeout_msecs >= 0) {
            restart->arg[2] = 1;
            restart->arg[3] = (unsigned long)end_time.tv_sec;
            restart->arg[4] = (unsigned long)end_time.tv_nsec;
        } else {
            restart->arg[2] = 0;
        }
        ret = -ERESTART_RESTARTBLOCK;
    }
    return ret;
}

extern "C" long sys_ppoll(void *ufds, unsigned int nfds, timespec *tsp, const sigset_t *sigmask,
                          size_t sigsetsize) {
    timespec end_time, *to = nullptr;
    if (tsp) {
        timespec ts;
        if (copy_from_user(&ts, tsp, sizeof(ts)))
            return -EFAULT;
        to = &end_time;
        if (select_timeout_set(to, ts.tv_sec, ts.tv_nsec))
            return -EINVAL;
    }
    sigset_t saved;
    if (sigmask) {
        int err = poll_sigmask_install(sigmask, sigsetsize, &saved);
        if (err)
            return err;
    }
    int ret = poll_run((pollfd_user *)ufds, nfds, to);
    // A restart goes through the handler's SA_RESTART, not the deadline.
    if (ret == -EINTR)
        ret = -ERESTARTNOHAND;
    // The mask is dealt with before the time is copied out, because select_copy_remaining may
    // change the restart code to -EINTR, and the test here needs the code as poll_run left it.
    if (sigmask)
        poll_sigmask_restore(&saved, ret == -ERESTARTNOHAND);
    return select_copy_remaining(to, tsp, false, ret);
}
