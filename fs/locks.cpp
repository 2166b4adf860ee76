// File locks and leases: POSIX byte-range locks (fcntl), whole-file flock
// locks and leases, all file_lock records on one list per inode, leases
// first, then flock locks, then POSIX locks with each owner's contiguous
// and sorted by start. Also the mandatory-locking checks, the removal of
// locks at close, /proc/locks and the hooks through which a file system or
// lock manager takes the work over.
//
// The lists (each inode's, granted_lock_list and blocked_posix_list) are
// changed only in process context on this one processor without kernel
// preemption: what a call finds on them stays true until it sleeps. So a
// call allocates what it may need first, and nothing sleeps between its
// first look at a list and its last change; lock_lists_guard spans that
// stretch and makes a sleep inside it a reported bug.
#include <asm/leaf_branch.h>
#include <asm/thread_info.h>
#include <xumel/capability.h>
#include <xumel/cred.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fcntl.h>
#include <xumel/filelock.h>
#include <xumel/init.h>
#include <xumel/jiffies.h>
#include <xumel/kdev_t.h>
#include <xumel/pid.h>
#include <xumel/printk.h>
#include <xumel/proc_fs.h>
#include <xumel/sched_signal.h>
#include <xumel/seq_file.h>
#include <xumel/uaccess.h>

#include "fs_internal.h"

int leases_enable = 1;
int lease_break_time = 45;

static LIST_HEAD(granted_lock_list);
static LIST_HEAD(blocked_posix_list);
static kmem_cache *filelock_cache;

// The deadlock search follows at most this many waits.
#define MAX_DEADLK_STEPS 11

// Raises the preemption depth from a call's first look at the lock lists
// to its last change, so that the scheduler reports a sleep there
// ("scheduling while atomic"). Nests.
struct lock_lists_guard {
    lock_lists_guard() {
        current_thread_info()->preempt_count++;
        barrier();
    }
    ~lock_lists_guard() {
        barrier();
        current_thread_info()->preempt_count--;
    }
    lock_lists_guard(const lock_lists_guard &) = delete;
};

// Inside a guard, lets the call sleep: the lists may change meanwhile.
struct lock_lists_unguard {
    lock_lists_unguard() {
        barrier();
        current_thread_info()->preempt_count--;
    }
    ~lock_lists_unguard() {
        current_thread_info()->preempt_count++;
        barrier();
    }
    lock_lists_unguard(const lock_lists_unguard &) = delete;
};

static inline bool IS_POSIX(const file_lock *fl) { return fl->fl_flags & FL_POSIX; }
static inline bool IS_FLOCK(const file_lock *fl) { return fl->fl_flags & FL_FLOCK; }
static inline bool IS_LEASE(const file_lock *fl) { return fl->fl_flags & FL_LEASE; }

static inline inode *lock_inode(const file *f) { return file_dentry(f)->d_inode; }

extern "C" void locks_init_lock(file_lock *fl) {
    __builtin_memset(fl, 0, sizeof(*fl));
    INIT_LIST_HEAD(&fl->fl_link);
    INIT_LIST_HEAD(&fl->fl_block);
    init_waitqueue_head(&fl->fl_wait);
}
EXPORT_KSYM(locks_init_lock);

static void filelock_ctor(void *p) { locks_init_lock((file_lock *)p); }

// What locks_init_lock leaves in a request's links, wait queue and private
// fields, stored in line; posix_request_finish fills the rest. Only a
// request that may wait, or that a file system's lock operation takes, can
// be queued and slept on: the generic code reads no more of one that may
// not wait than the fields its caller fills, so such a request skips this.
static inline void locks_init_links(file_lock *fl) {
    static_assert(sizeof(file_lock) == 0x68, "a field of file_lock is missing here");
    fl->fl_next = nullptr;
    INIT_LIST_HEAD(&fl->fl_link);
    INIT_LIST_HEAD(&fl->fl_block);
    fl->fl_nspid = nullptr;
    fl->fl_wait.lock.slock = 1;
    fl->fl_wait.lock.magic = SPINLOCK_MAGIC;
    fl->fl_wait.lock.owner_cpu = 0xffffffffu;
    fl->fl_wait.lock.owner = SPINLOCK_OWNER_INIT;
    INIT_LIST_HEAD(&fl->fl_wait.waiters);
    fl->fl_fasync = nullptr;
    fl->fl_break_time = 0;
    fl->fl_private = nullptr;
}

// What locks_init_lock leaves, for a request on a call's stack, stored
// field by field in line: the caller fills most of them again.
static inline void locks_init_request(file_lock *fl) {
    locks_init_links(fl);
    fl->fl_owner = nullptr;
    fl->fl_flags = 0;
    fl->fl_type = 0;
    fl->fl_pid = 0;
    fl->fl_file = nullptr;
    fl->fl_start = 0;
    fl->fl_end = 0;
    fl->fl_ops = nullptr;
    fl->fl_lmops = nullptr;
}

static file_lock *locks_alloc_lock(void) {
    return (file_lock *)kmem_cache_alloc(filelock_cache, GFP_KERNEL);
}

extern "C" void locks_release_private(file_lock *fl) {
    if (fl->fl_ops) {
        if (fl->fl_ops->flo_release)
            fl->fl_ops->flo_release(fl);
        fl->fl_ops = nullptr;
    }
    if (fl->fl_lmops) {
        if (fl->fl_lmops->lockmgr_release)
            fl->fl_lmops->lockmgr_release(fl);
        fl->fl_lmops = nullptr;
    }
}
EXPORT_KSYM(locks_release_private);

// A record goes back to the cache as its constructor left it.
static void locks_free_lock(file_lock *fl) {
    BUG_ON(waitqueue_active(&fl->fl_wait));
    BUG_ON(!list_empty(&fl->fl_block));
    BUG_ON(!list_empty(&fl->fl_link));
    locks_release_private(fl);
    kmem_cache_free(filelock_cache, fl);
}

// A spare taken from the cache and not used goes back as it came: it was
// never linked and holds no private data.
static void locks_free_spare(file_lock *fl) { kmem_cache_free(filelock_cache, fl); }

static void locks_copy_private(file_lock *dst, file_lock *src) {
    if (src->fl_ops && src->fl_ops->flo_copy)
        src->fl_ops->flo_copy(dst, src);
    else if (src->fl_lmops && src->fl_lmops->lockmgr_copy)
        src->fl_lmops->lockmgr_copy(dst, src);
}

extern "C" void __locks_copy_lock(file_lock *dst, const file_lock *src) {
    dst->fl_owner = src->fl_owner;
    dst->fl_pid = src->fl_pid;
    dst->fl_flags = src->fl_flags;
    dst->fl_type = src->fl_type;
    dst->fl_start = src->fl_start;
    dst->fl_end = src->fl_end;
    dst->fl_ops = nullptr;
    dst->fl_lmops = nullptr;
}
EXPORT_KSYM(__locks_copy_lock);

extern "C" void locks_copy_lock(file_lock *dst, file_lock *src) {
    locks_release_private(dst);
    __locks_copy_lock(dst, src);
    dst->fl_file = src->fl_file;
    dst->fl_ops = src->fl_ops;
    dst->fl_lmops = src->fl_lmops;
    locks_copy_private(dst, src);
}
EXPORT_KSYM(locks_copy_lock);

// A record from the cache takes a copy of the request: it holds no private
// data to release (locks_free_lock released it).
static inline void locks_copy_to_new(file_lock *dst, file_lock *src) {
    __locks_copy_lock(dst, src);
    dst->fl_file = src->fl_file;
    if (unlikely(src->fl_ops || src->fl_lmops)) {
        dst->fl_ops = src->fl_ops;
        dst->fl_lmops = src->fl_lmops;
        locks_copy_private(dst, src);
    }
}

// Waiters.

static void __locks_delete_block(file_lock *waiter) {
    list_del_init(&waiter->fl_block);
    list_del_init(&waiter->fl_link);
    waiter->fl_next = nullptr;
}

static void locks_delete_block(file_lock *waiter) {
    lock_lists_guard g;
    __locks_delete_block(waiter);
}

// Queues waiter at the tail of blocker's waiters; a waiter on a POSIX
// lock is also on blocked_posix_list, where the deadlock search finds it.
static void locks_insert_block(file_lock *blocker, file_lock *waiter) {
    BUG_ON(!list_empty(&waiter->fl_block));
    list_add_tail(&waiter->fl_block, &blocker->fl_block);
    waiter->fl_next = blocker;
    if (IS_POSIX(blocker))
        list_add(&waiter->fl_link, &blocked_posix_list);
}

static void locks_wake_waiters(file_lock *blocker) {
    while (!list_empty(&blocker->fl_block)) {
        file_lock *waiter = list_first_entry(&blocker->fl_block, file_lock, fl_block);
        __locks_delete_block(waiter);
        if (waiter->fl_lmops && waiter->fl_lmops->lockmgr_notify)
            waiter->fl_lmops->lockmgr_notify(waiter);
        else
            wake_up(&waiter->fl_wait);
    }
}

// Granting and deleting.

static void locks_insert_lock(file_lock **pos, file_lock *fl) {
    list_add(&fl->fl_link, &granted_lock_list);
    fl->fl_nspid = get_pid(task_tgid(current));
    fl->fl_next = *pos;
    *pos = fl;
}

static __always_inline void locks_delete_lock_inline(file_lock **thisfl_p) {
    file_lock *fl = *thisfl_p;
    *thisfl_p = fl->fl_next;
    fl->fl_next = nullptr;
    list_del_init(&fl->fl_link);
    // Only leases have notification entries.
    if (fl->fl_fasync && fl->fl_file)
        fasync_helper(0, fl->fl_file, 0, &fl->fl_fasync);
    if (fl->fl_fasync) {
        printk(KERN_ERR "locks_delete_lock: fasync == %p\n", fl->fl_fasync);
        fl->fl_fasync = nullptr;
    }
    if (fl->fl_nspid) {
        put_pid_inline(fl->fl_nspid);
        fl->fl_nspid = nullptr;
    }
    locks_wake_waiters(fl);
    // Unlinked and its waiters gone, just above.
    BUG_ON(waitqueue_active(&fl->fl_wait));
    locks_release_private(fl);
    kmem_cache_free(filelock_cache, fl);
}

static void locks_delete_lock(file_lock **thisfl_p) { locks_delete_lock_inline(thisfl_p); }

// Conflicts.

static bool locks_overlap(const file_lock *a, const file_lock *b) {
    return a->fl_end >= b->fl_start && b->fl_end >= a->fl_start;
}

static bool posix_owner_match(file_lock *a, file_lock *b) {
    if (a->fl_lmops && a->fl_lmops->lockmgr_same_owner && a->fl_lmops == b->fl_lmops)
        return a->fl_lmops->lockmgr_same_owner(a, b);
    return a->fl_owner == b->fl_owner;
}

static bool locks_conflict(const file_lock *a, const file_lock *b) {
    return a->fl_type == F_WRLCK || b->fl_type == F_WRLCK;
}

static bool posix_conflict(file_lock *request, file_lock *sys) {
    if (!IS_POSIX(sys) || posix_owner_match(request, sys))
        return false;
    return locks_overlap(request, sys) && locks_conflict(request, sys);
}

static bool flock_conflict(const file_lock *request, const file_lock *sys) {
    if (!IS_FLOCK(sys) || request->fl_file == sys->fl_file)
        return false;
    if ((request->fl_type & LOCK_MAND) || (sys->fl_type & LOCK_MAND))
        return false;
    return locks_conflict(request, sys);
}

// The lock that block_fl's owner waits for, if it waits.
static file_lock *owner_waits_for(file_lock *block_fl) {
    file_lock *fl;
    list_for_each_entry(fl, &blocked_posix_list, fl_link)
        if (posix_owner_match(fl, block_fl))
            return fl->fl_next;
    return nullptr;
}

static bool posix_deadlock(file_lock *request, file_lock *block_fl) {
    for (int steps = 0; (block_fl = owner_waits_for(block_fl)); ) {
        if (++steps > MAX_DEADLK_STEPS)
            return false;
        if (posix_owner_match(request, block_fl))
            return true;
    }
    return false;
}

// POSIX locks.

extern "C" void posix_test_lock(file *filp, file_lock *fl) {
    lock_lists_guard g;
    file_lock *cfl;
    for (cfl = lock_inode(filp)->i_flock; cfl; cfl = cfl->fl_next)
        if (IS_POSIX(cfl) && posix_conflict(fl, cfl))
            break;
    if (cfl) {
        __locks_copy_lock(fl, cfl);
        if (cfl->fl_nspid)
            fl->fl_pid = pid_vnr(cfl->fl_nspid);
    } else {
        fl->fl_type = F_UNLCK;
    }
}
EXPORT_KSYM(posix_test_lock);

// Applies request to the inode's locks: 0, an error, or FILE_LOCK_DEFERRED
// with the request queued on the conflicting lock.
// An unlock of the whole file: every lock of the owner lies inside it, so
// each one is deleted and none is split or shortened, and no spare is
// needed. The owner's locks follow each other on the list (the leases,
// of any owner, lie before all of them).
[[gnu::noinline]] static int posix_unlock_whole(inode *ino, file_lock *request) {
    lock_lists_guard g;
    file_lock **before = &ino->i_flock, *fl;
    while ((fl = *before) && (!IS_POSIX(fl) || !posix_owner_match(request, fl)))
        before = &fl->fl_next;
    if (!fl)
        return request->fl_flags & FL_EXISTS ? -ENOENT : 0;
    do
        locks_delete_lock_inline(before);
    while ((fl = *before) && posix_owner_match(request, fl));
    return 0;
}

// The general walk, with the spares the caller took (or none).
[[gnu::noinline]] static int posix_lock_apply_spares(inode *ino, file_lock *request,
                                                     file_lock *conflock, file_lock *new_fl,
                                                     file_lock *new_fl2) {
    int error = 0;
    {
        lock_lists_guard g;
        file_lock *fl, **before;
        file_lock *left = nullptr, *right = nullptr;
        bool added = false;

        if (request->fl_type != F_UNLCK) {
            for (fl = ino->i_flock; fl; fl = fl->fl_next) {
                if (!IS_POSIX(fl) || !posix_conflict(request, fl))
                    continue;
                if (conflock)
                    __locks_copy_lock(conflock, fl);
                if (!(request->fl_flags & FL_SLEEP))
                    error = -EAGAIN;
                else if (posix_deadlock(request, fl))
                    error = -EDEADLK;
                else {
                    error = FILE_LOCK_DEFERRED;
                    locks_insert_block(fl, request);
                }
                goto out;
            }
        }
        if (request->fl_flags & FL_ACCESS)
            goto out;

        // The owner's first lock, then its locks in order of start.
        before = &ino->i_flock;
        while ((fl = *before) && (!IS_POSIX(fl) || !posix_owner_match(request, fl)))
            before = &fl->fl_next;
        while ((fl = *before) && posix_owner_match(request, fl)) {
            if (request->fl_type == fl->fl_type) {
                // Adjacent or overlapping locks of one type merge.
                if (fl->fl_end < request->fl_start - 1)
                    goto next_lock;
                if (fl->fl_start - 1 > request->fl_end)
                    break;
                if (fl->fl_start > request->fl_start)
                    fl->fl_start = request->fl_start;
                else
                    request->fl_start = fl->fl_start;
                if (fl->fl_end < request->fl_end)
                    fl->fl_end = request->fl_end;
                else
                    request->fl_end = fl->fl_end;
                if (added) {
                    locks_delete_lock(before);
                    continue;
                }
                request = fl;
                added = true;
            } else {
                if (fl->fl_end < request->fl_start)
                    goto next_lock;
                if (fl->fl_start > request->fl_end)
                    break;
                if (request->fl_type == F_UNLCK)
                    added = true;
                if (fl->fl_start < request->fl_start)
                    left = fl;
                if (fl->fl_end > request->fl_end) {
                    right = fl;
                    break;
                }
                if (fl->fl_start >= request->fl_start) {
                    // Inside the new range: replaced.
                    if (added) {
                        locks_delete_lock(before);
                        continue;
                    }
                    locks_wake_waiters(fl);
                    fl->fl_start = request->fl_start;
                    fl->fl_end = request->fl_end;
                    fl->fl_type = request->fl_type;
                    locks_release_private(fl);
                    locks_copy_private(fl, request);
                    request = fl;
                    added = true;
                }
            }
        next_lock:
            before = &fl->fl_next;
        }

        // A split needs the second spare.
        if (right && left == right && !new_fl2) {
            error = -ENOLCK;
            goto out;
        }
        if (!added) {
            if (request->fl_type == F_UNLCK) {
                if (request->fl_flags & FL_EXISTS)
                    error = -ENOENT;
                goto out;
            }
            if (!new_fl) {
                error = -ENOLCK;
                goto out;
            }
            locks_copy_to_new(new_fl, request);
            locks_insert_lock(before, new_fl);
            new_fl = nullptr;
        }
        if (right) {
            if (left == right) {
                left = new_fl2;
                new_fl2 = nullptr;
                locks_copy_to_new(left, right);
                locks_insert_lock(before, left);
            }
            right->fl_start = request->fl_end + 1;
            locks_wake_waiters(right);
        }
        if (left) {
            left->fl_end = request->fl_start - 1;
            locks_wake_waiters(left);
        }
    }
out:
    if (new_fl)
        locks_free_spare(new_fl);
    if (new_fl2)
        locks_free_spare(new_fl2);
    return error;
}

[[gnu::noinline]] static int posix_lock_apply_range(inode *ino, file_lock *request,
                                                    file_lock *conflock) {
    file_lock *new_fl = nullptr, *new_fl2 = nullptr;
    if (!(request->fl_flags & FL_ACCESS)) {
        new_fl = locks_alloc_lock();
        new_fl2 = locks_alloc_lock();
    }
    return posix_lock_apply_spares(ino, request, conflock, new_fl, new_fl2);
}

// A lock on an inode that holds no lock at all: nothing conflicts and the
// owner has nothing to merge with, so the copy of the request is granted at
// the head of the list. The spares are taken first, as for every lock; an
// inode that gained a lock meanwhile takes the general walk with them.
[[gnu::noinline]] static int posix_lock_alone(inode *ino, file_lock *request,
                                              file_lock *conflock) {
    file_lock *new_fl = locks_alloc_lock(), *new_fl2 = locks_alloc_lock();
    if (likely(new_fl)) {
        bool granted = false;
        {
            lock_lists_guard g;
            if (likely(!ino->i_flock)) {
                locks_copy_to_new(new_fl, request);
                locks_insert_lock(&ino->i_flock, new_fl);
                granted = true;
            }
        }
        if (likely(granted)) {
            if (new_fl2)
                locks_free_spare(new_fl2);
            return 0;
        }
    }
    return posix_lock_apply_spares(ino, request, conflock, new_fl, new_fl2);
}

static __always_inline int posix_lock_apply(inode *ino, file_lock *request, file_lock *conflock) {
    if (request->fl_type == F_UNLCK) {
        if (!(request->fl_flags & FL_ACCESS) && request->fl_start == 0 &&
            request->fl_end == OFFSET_MAX)
            return posix_unlock_whole(ino, request);
    } else if (!(request->fl_flags & FL_ACCESS) && !ino->i_flock) {
        return posix_lock_alone(ino, request, conflock);
    }
    return posix_lock_apply_range(ino, request, conflock);
}

extern "C" int posix_lock_file(file *filp, file_lock *fl, file_lock *conflock) {
    return posix_lock_apply(lock_inode(filp), fl, conflock);
}
EXPORT_KSYM(posix_lock_file);

// Sleeps on the request's own queue until its blocker lets it go; it was
// queued before, so no wake-up is lost. A signal takes it off the lists.
static int locks_wait_unblocked(file_lock *fl) {
    int error = wait_event_interruptible(fl->fl_wait, !fl->fl_next);
    if (error)
        locks_delete_block(fl);
    return error;
}

// posix_lock_file_wait in line, for F_SETLK's own calls.
static __always_inline int posix_lock_wait(file *filp, file_lock *fl) {
    for (;;) {
        int error = posix_lock_apply(lock_inode(filp), fl, nullptr);
        if (error != FILE_LOCK_DEFERRED)
            return error;
        error = locks_wait_unblocked(fl);
        if (error)
            return error;
    }
}

extern "C" int posix_lock_file_wait(file *filp, file_lock *fl) { return posix_lock_wait(filp, fl); }
EXPORT_KSYM(posix_lock_file_wait);

extern "C" int posix_unblock_lock(file *filp, file_lock *waiter) {
    lock_lists_guard g;
    if (!waiter->fl_next)
        return -ENOENT;
    __locks_delete_block(waiter);
    return 0;
}
EXPORT_KSYM(posix_unblock_lock);

extern "C" int vfs_test_lock(file *filp, file_lock *fl) {
    if (filp->f_op && filp->f_op->lock)
        return filp->f_op->lock(filp, F_GETLK, fl);
    posix_test_lock(filp, fl);
    return 0;
}
EXPORT_KSYM(vfs_test_lock);

extern "C" int vfs_lock_file(file *filp, unsigned int cmd, file_lock *fl, file_lock *conf) {
    if (filp->f_op && filp->f_op->lock)
        return filp->f_op->lock(filp, (int)cmd, fl);
    return posix_lock_file(filp, fl, conf);
}
EXPORT_KSYM(vfs_lock_file);

extern "C" int vfs_cancel_lock(file *filp, file_lock *fl) {
    if (filp->f_op && filp->f_op->lock)
        return filp->f_op->lock(filp, F_CANCELLK, fl);
    return 0;
}
EXPORT_KSYM(vfs_cancel_lock);

static int locks_file_lock_wait(file *filp, unsigned int cmd, file_lock *fl) {
    for (;;) {
        int error = vfs_lock_file(filp, cmd, fl, nullptr);
        if (error != FILE_LOCK_DEFERRED)
            return error;
        error = locks_wait_unblocked(fl);
        if (error)
            return error;
    }
}

// The user records. Both fill every request field (the ones
// locks_init_links leaves alone) of a POSIX request of the caller from the
// record's range; the 32-bit form works in 32-bit arithmetic.
static int posix_request_finish(file *filp, file_lock *fl, loff_t start, loff_t end, int type) {
    fl->fl_start = start;
    fl->fl_end = end;
    if (end < start)
        return -EOVERFLOW;
    fl->fl_owner = current->files;
    fl->fl_pid = current->tgid;
    fl->fl_file = filp;
    fl->fl_flags = FL_POSIX;
    fl->fl_ops = nullptr;
    fl->fl_lmops = nullptr;
    if (type != F_RDLCK && type != F_WRLCK && type != F_UNLCK)
        return -EINVAL;
    fl->fl_type = (u8)type;
    return 0;
}

static int flock32_to_lock(file *filp, file_lock *fl, const flock32 *l) {
    s32 start;
    switch (l->l_whence) {
    case SEEK_SET:
        start = 0;
        break;
    case SEEK_CUR:
        start = (s32)filp->f_pos;
        break;
    case SEEK_END:
        start = (s32)i_size_read(lock_inode(filp));
        break;
    default:
        return -EINVAL;
    }
    start = (s32)((u32)start + (u32)l->l_start);
    if (start < 0)
        return -EINVAL;
    loff_t end = OFFSET_MAX;
    if (l->l_len > 0) {
        end = (s32)((u32)start + (u32)l->l_len - 1);
    } else if (l->l_len < 0) {
        end = start - 1;
        start = (s32)((u32)start + (u32)l->l_len);
        if (start < 0)
            return -EINVAL;
    }
    return posix_request_finish(filp, fl, start, end, l->l_type);
}

static int flock64_to_lock(file *filp, file_lock *fl, const flock64 *l) {
    loff_t start;
    switch (l->l_whence) {
    case SEEK_SET:
        start = 0;
        break;
    case SEEK_CUR:
        start = filp->f_pos;
        break;
    case SEEK_END:
        start = i_size_read(lock_inode(filp));
        break;
    default:
        return -EINVAL;
    }
    start = (loff_t)((u64)start + (u64)l->l_start);
    if (start < 0)
        return -EINVAL;
    loff_t end = OFFSET_MAX;
    if (l->l_len > 0) {
        end = (loff_t)((u64)start + (u64)l->l_len - 1);
    } else if (l->l_len < 0) {
        end = start - 1;
        start = (loff_t)((u64)start + (u64)l->l_len);
        if (start < 0)
            return -EINVAL;
    }
    return posix_request_finish(filp, fl, start, end, l->l_type);
}

// F_GETLK and F_GETLK64: the first conflicting lock, or F_UNLCK.
template <typename Rec, int (*ToLock)(file *, file_lock *, const Rec *), bool Narrow>
static int fcntl_test_lock(file *filp, void *ufl) {
    Rec rec;
    if (copy_from_user(&rec, ufl, sizeof(rec)))
        return -EFAULT;
    if (rec.l_type != F_RDLCK && rec.l_type != F_WRLCK)
        return -EINVAL;
    file_lock fl;
    locks_init_links(&fl);
    int error = ToLock(filp, &fl, &rec);
    if (error)
        return error;
    error = vfs_test_lock(filp, &fl);
    if (error)
        return error;
    rec.l_type = fl.fl_type;
    if (fl.fl_type != F_UNLCK) {
        if (Narrow && (fl.fl_start > MAX_NON_LFS || (fl.fl_end != OFFSET_MAX && fl.fl_end > MAX_NON_LFS)))
            return -EOVERFLOW;
        rec.l_pid = fl.fl_pid;
        rec.l_start = fl.fl_start;
        rec.l_len = fl.fl_end == OFFSET_MAX ? 0 : fl.fl_end - fl.fl_start + 1;
        rec.l_whence = SEEK_SET;
    }
    locks_release_private(&fl);
    return copy_to_user(ufl, &rec, sizeof(rec)) ? -EFAULT : 0;
}

extern "C" int fcntl_test_lock32(file *filp, void *ufl) {
    return fcntl_test_lock<flock32, flock32_to_lock, true>(filp, ufl);
}

extern "C" int fcntl_test_lock64(file *filp, void *ufl) {
    return fcntl_test_lock<flock64, flock64_to_lock, false>(filp, ufl);
}

[[gnu::noinline]] static file *fd_file_locked(files_struct *files, unsigned int fd) {
    spin_guard g(&files->file_lock);
    return fcheck_files(files, fd);
}

// The file on fd now: a table with one user changes only through its own
// task, this call; a shared one is read under its lock.
static __always_inline file *fd_file_now(unsigned int fd) {
    files_struct *files = current->files;
    if (likely(atomic_read(&files->count) == 1))
        return fcheck_files(files, fd);
    return fd_file_locked(files, fd);
}

// The request of F_SETLK from the user's record, applied.
template <typename Rec, int (*ToLock)(file *, file_lock *, const Rec *)>
static __always_inline int fcntl_apply_record(file *filp, unsigned int cmd, const Rec *rec, bool waits) {
    bool own_lock = filp->f_op && filp->f_op->lock;
    file_lock fl;
    if (waits || own_lock)
        locks_init_links(&fl);
    int error = ToLock(filp, &fl, rec);
    if (error)
        return error;
    if (waits)
        fl.fl_flags |= FL_SLEEP;
    if (rec->l_type == F_RDLCK && !(filp->f_mode & file_can_read))
        return -EBADF;
    if (rec->l_type == F_WRLCK && !(filp->f_mode & file_can_write))
        return -EBADF;
    if (unlikely(own_lock)) {
        error = locks_file_lock_wait(filp, cmd, &fl);
        locks_release_private(&fl);
        return error;
    }
    // The generic code leaves the request's operations empty: nothing to
    // release.
    return posix_lock_wait(filp, &fl);
}

// A close took the descriptor away while the lock was set: the range is
// unlocked again.
template <typename Rec, int (*ToLock)(file *, file_lock *, const Rec *)>
[[gnu::noinline, gnu::cold]] static void fcntl_undo_record(file *filp, unsigned int cmd, Rec rec) {
    rec.l_type = F_UNLCK;
    fcntl_apply_record<Rec, ToLock>(filp, cmd, &rec, cmd == F_SETLKW || cmd == F_SETLKW64);
}

// The words of a 16- or 32-byte user record loaded from one base, each
// load with an exception-table entry to one fix-up: -EFAULT when any of
// them faults. The caller has checked the range.
#define LOCK_RECORD_LOAD(n, off) "1" #n ":\tlwz %" #n "," #off "(%[src])\n"
#define LOCK_RECORD_FIXUP(n) EX_TABLE_ASM("1" #n "b", "3b")
template <unsigned N> static __always_inline int lock_record_load(u32 (&w)[N], const void *ufl) {
    static_assert(N == 4 || N == 8);
    int err = 0;
    const u32 *src = (const u32 *)ufl;
    if constexpr (N == 4) {
        asm volatile(LOCK_RECORD_LOAD(1, 0) LOCK_RECORD_LOAD(2, 4) LOCK_RECORD_LOAD(3, 8)
                         LOCK_RECORD_LOAD(4, 12)
                     "2:\n" UACCESS_FIXUP_SECTION "3:\tli %0,%[efault]\n"
                     "\tb 2b\n"
                     ".popsection\n" LOCK_RECORD_FIXUP(1) LOCK_RECORD_FIXUP(2)
                         LOCK_RECORD_FIXUP(3) LOCK_RECORD_FIXUP(4)
                     : "+r"(err), "=&r"(w[0]), "=&r"(w[1]), "=&r"(w[2]), "=&r"(w[3])
                     : [src] "b"(src), "m"(*(const u32(*)[N])src), [efault] "i"(-EFAULT));
    } else {
        asm volatile(LOCK_RECORD_LOAD(1, 0) LOCK_RECORD_LOAD(2, 4) LOCK_RECORD_LOAD(3, 8)
                         LOCK_RECORD_LOAD(4, 12) LOCK_RECORD_LOAD(5, 16)
                             LOCK_RECORD_LOAD(6, 20) LOCK_RECORD_LOAD(7, 24)
                                 LOCK_RECORD_LOAD(8, 28)
                     "2:\n" UACCESS_FIXUP_SECTION "3:\tli %0,%[efault]\n"
                     "\tb 2b\n"
                     ".popsection\n" LOCK_RECORD_FIXUP(1) LOCK_RECORD_FIXUP(2)
                         LOCK_RECORD_FIXUP(3) LOCK_RECORD_FIXUP(4) LOCK_RECORD_FIXUP(5)
                             LOCK_RECORD_FIXUP(6) LOCK_RECORD_FIXUP(7) LOCK_RECORD_FIXUP(8)
                     : "+r"(err), "=&r"(w[0]), "=&r"(w[1]), "=&r"(w[2]), "=&r"(w[3]),
                       "=&r"(w[4]), "=&r"(w[5]), "=&r"(w[6]), "=&r"(w[7])
                     : [src] "b"(src), "m"(*(const u32(*)[N])src), [efault] "i"(-EFAULT));
    }
    return err;
}
#undef LOCK_RECORD_LOAD
#undef LOCK_RECORD_FIXUP

// A user record copied in, its words loaded in line when it is aligned;
// false when it cannot be read.
// The copy of an unaligned record goes through a record of its own, so that
// the caller's can live in registers.
template <typename Rec> static inline bool lock_record_in(Rec *rec, const void *ufl) {
    if (unlikely((unsigned long)ufl & 3) || !access_ok(ufl, sizeof(Rec))) {
        Rec copy;
        bool ok = !copy_from_user(&copy, ufl, sizeof(Rec));
        *rec = copy;
        return ok;
    }
    u32 w[sizeof(Rec) / 4];
    int err = lock_record_load(w, ufl);
    __builtin_memcpy(rec, w, sizeof(Rec));
    return !err;
}

// F_SETLK and F_SETLKW and their 64-bit forms. The request lives for the
// call; a lock granted while a close took the descriptor away is dropped
// again.
template <typename Rec, int (*ToLock)(file *, file_lock *, const Rec *)>
static __always_inline int fcntl_set_lock(unsigned int fd, file *filp, unsigned int cmd, void *ufl, bool waits) {
    Rec rec;
    if (!lock_record_in(&rec, ufl))
        return -EFAULT;
    if (unlikely(mandatory_locking_on(lock_inode(filp))) &&
        mapping_writably_mapped(filp->f_mapping))
        return -EAGAIN;
    int error = fcntl_apply_record<Rec, ToLock>(filp, cmd, &rec, waits);
    if (!error && rec.l_type != F_UNLCK && fd_file_now(fd) != filp)
        fcntl_undo_record<Rec, ToLock>(filp, cmd, rec);
    return error;
}

extern "C" int fcntl_set_lock32(unsigned int fd, file *filp, unsigned int cmd, void *ufl) {
    return fcntl_set_lock<flock32, flock32_to_lock>(fd, filp, cmd, ufl, cmd == F_SETLKW);
}

extern "C" int fcntl_set_lock64(unsigned int fd, file *filp, unsigned int cmd, void *ufl) {
    return fcntl_set_lock<flock64, flock64_to_lock>(fd, filp, cmd, ufl, cmd == F_SETLKW64);
}

static __noinline long fcntl_lock64_shared(unsigned int fd, unsigned int cmd, unsigned long arg) {
    file *filp = fget(fd);
    if (!filp)
        return -EBADF;
    long ret = cmd == F_GETLK64 ? fcntl_test_lock64(filp, (void *)arg)
                                : fcntl_set_lock64(fd, filp, cmd, (void *)arg);
    fput(filp);
    return ret;
}

// The record locks hold no reference of their own when the table is not
// shared: nobody else can close the descriptor meanwhile.
long fcntl_lock64_call(unsigned int fd, unsigned int cmd, unsigned long arg) {
    files_struct *files = current->files;
    if (unlikely(atomic_read(&files->count) != 1))
        return fcntl_lock64_shared(fd, cmd, arg);
    file *filp = fcheck_files(files, fd);
    if (!filp)
        return -EBADF;
    if (cmd == F_GETLK64)
        return fcntl_test_lock64(filp, (void *)arg);
    return fcntl_set_lock<flock64, flock64_to_lock>(fd, filp, cmd, (void *)arg, cmd == F_SETLKW64);
}

// Mandatory locking.

extern "C" int locks_mandatory_area(int read_write, inode *ino, file *filp, loff_t offset,
                                    size_t count) {
    file_lock fl;
    locks_init_request(&fl);
    fl.fl_owner = current->files;
    fl.fl_pid = current->tgid;
    fl.fl_file = filp;
    fl.fl_flags = FL_POSIX | FL_ACCESS;
    if (!filp || !(filp->f_flags & O_NONBLOCK))
        fl.fl_flags |= FL_SLEEP;
    fl.fl_type = read_write == FLOCK_VERIFY_WRITE ? F_WRLCK : F_RDLCK;
    fl.fl_start = offset;
    fl.fl_end = offset + (loff_t)count - 1;
    for (;;) {
        int error = posix_lock_apply(ino, &fl, nullptr);
        if (error != FILE_LOCK_DEFERRED)
            return error;
        error = wait_event_interruptible(fl.fl_wait, !fl.fl_next);
        if (!error && mandatory_locking_on(ino))
            continue;
        locks_delete_block(&fl);
        return error;
    }
}
EXPORT_KSYM(locks_mandatory_area);

extern "C" int mandatory_lock_conflict(inode *ino) {
    lock_lists_guard g;
    for (file_lock *fl = ino->i_flock; fl; fl = fl->fl_next)
        if (IS_POSIX(fl) && fl->fl_owner != current->files)
            return -EAGAIN;
    return 0;
}

extern "C" int lock_may_read(inode *ino, loff_t start, unsigned long len) {
    lock_lists_guard g;
    for (file_lock *fl = ino->i_flock; fl; fl = fl->fl_next) {
        if (IS_POSIX(fl)) {
            if (fl->fl_type == F_RDLCK)
                continue;
            if (fl->fl_end < start || fl->fl_start > start + (loff_t)len)
                continue;
        } else if (IS_FLOCK(fl)) {
            if (!(fl->fl_type & LOCK_MAND) || (fl->fl_type & LOCK_READ))
                continue;
        } else {
            continue;
        }
        return 0;
    }
    return 1;
}
EXPORT_KSYM(lock_may_read);

extern "C" int lock_may_write(inode *ino, loff_t start, unsigned long len) {
    lock_lists_guard g;
    for (file_lock *fl = ino->i_flock; fl; fl = fl->fl_next) {
        if (IS_POSIX(fl)) {
            if (fl->fl_end < start || fl->fl_start > start + (loff_t)len)
                continue;
        } else if (IS_FLOCK(fl)) {
            if (!(fl->fl_type & LOCK_MAND) || (fl->fl_type & LOCK_WRITE))
                continue;
        } else {
            continue;
        }
        return 0;
    }
    return 1;
}
EXPORT_KSYM(lock_may_write);

// flock locks.

// A flock request on filp: the whole file, no owner, the caller's process.
static __always_inline void flock_request_fill(file_lock *fl, file *filp, int type,
                                               bool can_sleep) {
    fl->fl_owner = nullptr;
    fl->fl_file = filp;
    fl->fl_pid = current->tgid;
    fl->fl_flags = FL_FLOCK | (can_sleep ? FL_SLEEP : 0);
    fl->fl_type = (u8)type;
    fl->fl_start = 0;
    fl->fl_end = OFFSET_MAX;
    fl->fl_ops = nullptr;
    fl->fl_lmops = nullptr;
}

// One attempt: 0, an error, or FILE_LOCK_DEFERRED with the request queued.
// plain: the request is as flock_request_fill made it from type and
// can_sleep, so its flags and type are known and the new lock is made the
// same way rather than copied from it.
static __always_inline int flock_lock_apply(file *filp, file_lock *request, bool plain,
                                            int plain_type = 0, bool can_sleep = false) {
    // Read once: the calls below cannot change them, and the compiler
    // would load them again after each.
    const unsigned int flags =
        plain ? FL_FLOCK | (can_sleep ? FL_SLEEP : 0) : request->fl_flags;
    const unsigned int type = plain ? (u8)plain_type : request->fl_type;
    file_lock *new_fl = nullptr;
    if (!(flags & FL_ACCESS) && type != F_UNLCK) {
        new_fl = locks_alloc_lock();
        if (!new_fl)
            return -ENOMEM;
    }
    inode *ino = lock_inode(filp);
    int error = 0;
    {
        lock_lists_guard g;
        file_lock *fl, **before;
        if (!(flags & FL_ACCESS)) {
            bool found = false;
            // This file's lock changes type: the old one goes.
            for (before = &ino->i_flock; (fl = *before); before = &fl->fl_next) {
                if (IS_POSIX(fl))
                    break;
                if (IS_LEASE(fl) || fl->fl_file != filp)
                    continue;
                if (type == fl->fl_type)
                    goto out;
                found = true;
                locks_delete_lock_inline(before);
                break;
            }
            if (type == F_UNLCK) {
                if ((flags & FL_EXISTS) && !found)
                    error = -ENOENT;
                goto out;
            }
            // A waiter of the old lock may take it first.
            if (found) {
                lock_lists_unguard u;
                cond_resched();
            }
        }
        for (before = &ino->i_flock; (fl = *before); before = &fl->fl_next) {
            if (IS_POSIX(fl))
                break;
            if (IS_LEASE(fl) || !flock_conflict(request, fl))
                continue;
            if (!(flags & FL_SLEEP)) {
                error = -EAGAIN;
            } else {
                error = FILE_LOCK_DEFERRED;
                locks_insert_block(fl, request);
            }
            goto out;
        }
        if (flags & FL_ACCESS)
            goto out;
        if (plain)
            flock_request_fill(new_fl, filp, plain_type, can_sleep);
        else
            locks_copy_to_new(new_fl, request);
        locks_insert_lock(before, new_fl);
        new_fl = nullptr;
    }
out:
    if (new_fl)
        locks_free_spare(new_fl);
    return error;
}

static __always_inline int flock_lock_wait_inline(file *filp, file_lock *fl, bool plain,
                                                  int plain_type = 0, bool can_sleep = false) {
    for (;;) {
        int error = flock_lock_apply(filp, fl, plain, plain_type, can_sleep);
        if (error != FILE_LOCK_DEFERRED)
            return error;
        error = locks_wait_unblocked(fl);
        if (error)
            return error;
    }
}

extern "C" int flock_lock_file_wait(file *filp, file_lock *fl) {
    return flock_lock_wait_inline(filp, fl, false);
}
EXPORT_KSYM(flock_lock_file_wait);


// A file system's own flock operation, out of line: the common road then
// returns flock_lock_file_wait's answer as it comes.
extern "C" __noinline long flock_by_op(file *filp, int type, int can_sleep) {
    file_lock fl;
    flock_request_fill(&fl, filp, type, can_sleep);
    locks_init_links(&fl);
    long error = filp->f_op->flock(filp, can_sleep ? F_SETLKW : F_SETLK, &fl);
    locks_release_private(&fl);
    return error;
}

// The request of a flock on a file that has no flock operation of its own,
// made in this frame and carried out.
extern "C" __noinline long flock_request_run(file *filp, int type, int can_sleep) {
    file_lock fl;
    flock_request_fill(&fl, filp, type, can_sleep);
    // An unlock or a request that may not wait is never queued; the
    // request's operations stay empty.
    if (can_sleep && type != F_UNLCK)
        locks_init_links(&fl);
    return flock_lock_wait_inline(filp, &fl, true, type, can_sleep);
}

// flock's command: the lock type into *type, or an error. can_sleep: the
// command has no LOCK_NB.
static __always_inline int flock_decode(file *filp, unsigned int cmd, int *type) {
    cmd &= ~LOCK_NB;
    if (likely(!(cmd & LOCK_MAND))) {
        int t;
        if (cmd == LOCK_EX)
            t = F_WRLCK;
        else if (cmd == LOCK_UN)
            t = F_UNLCK;
        else if (cmd == LOCK_SH)
            t = F_RDLCK;
        else
            t = -1;
        // A file open for neither reading nor writing takes only an
        // unlock; that is tested before the command's validity.
        if (t != F_UNLCK && !(filp->f_mode & (file_can_read | file_can_write)))
            return -EBADF;
        if (t < 0)
            return -EINVAL;
        *type = t;
    } else {
        *type = (int)(cmd & (LOCK_MAND | LOCK_READ | LOCK_WRITE));
    }
    return 0;
}

extern "C" __noinline long flock_shared(unsigned int fd, unsigned int cmd) {
    file *filp = fget(fd);
    if (!filp)
        return -EBADF;
    int type;
    long error = flock_decode(filp, cmd, &type);
    if (!error) {
        int can_sleep = !(cmd & LOCK_NB);
        if (unlikely(filp->f_op && filp->f_op->flock))
            error = flock_by_op(filp, type, can_sleep);
        else
            error = flock_request_run(filp, type, can_sleep);
    }
    fput(filp);
    return error;
}

// As for the record locks, no reference is taken when the table is not
// shared: nobody else can close the descriptor meanwhile. No frame: the
// request is made where it is carried out, by a branch.
extern "C" __noinline long sys_flock(unsigned int fd, unsigned int cmd) {
    files_struct *files = current->files;
    if (unlikely(atomic_read(&files->count) != 1))
        LEAF_BRANCH2(flock_shared, fd, cmd);
    file *filp = fcheck_files(files, fd);
    if (!filp)
        return -EBADF;
    int type;
    int error = flock_decode(filp, cmd, &type);
    if (error)
        return error;
    int can_sleep = !(cmd & LOCK_NB);
    if (unlikely(filp->f_op && filp->f_op->flock))
        LEAF_BRANCH3(flock_by_op, filp, type, can_sleep);
    LEAF_BRANCH3(flock_request_run, filp, type, can_sleep);
}

// Removal at close.

extern "C" void locks_remove_posix(file *filp, files_struct *owner) {
    if (!lock_inode(filp)->i_flock)
        return;
    file_lock fl;
    locks_init_request(&fl);
    fl.fl_type = F_UNLCK;
    fl.fl_flags = FL_POSIX | FL_CLOSE;
    fl.fl_end = OFFSET_MAX;
    fl.fl_owner = owner;
    fl.fl_pid = current->tgid;
    fl.fl_file = filp;
    vfs_lock_file(filp, F_SETLK, &fl, nullptr);
    locks_release_private(&fl);
}
EXPORT_KSYM(locks_remove_posix);

extern "C" void locks_close_file(file *filp) {
    inode *ino = lock_inode(filp);
    if (!ino->i_flock)
        return;
    if (filp->f_op && filp->f_op->flock) {
        file_lock fl;
        locks_init_request(&fl);
        fl.fl_pid = current->tgid;
        fl.fl_file = filp;
        fl.fl_flags = FL_FLOCK;
        fl.fl_type = F_UNLCK;
        fl.fl_end = OFFSET_MAX;
        filp->f_op->flock(filp, F_SETLKW, &fl);
        locks_release_private(&fl);
    }
    lock_lists_guard g;
    file_lock *fl, **before = &ino->i_flock;
    while ((fl = *before)) {
        if (fl->fl_file == filp) {
            if (IS_FLOCK(fl)) {
                locks_delete_lock(before);
                continue;
            }
            if (IS_LEASE(fl)) {
                lease_modify(before, F_UNLCK);
                continue;
            }
            // The close of every owner dropped its POSIX locks.
            BUG();
        }
        before = &fl->fl_next;
    }
}

// Leases.

static void lease_release_owner(file_lock *fl) {
    file *f = fl->fl_file;
    if (!f)
        return;
    fown_clear(f);
    f->f_owner.signum = 0;
}

static void lease_break_notify(file_lock *fl) { kill_fasync(&fl->fl_fasync, SIGIO, POLL_MSG); }

static int lease_same_file(file_lock *fl, file_lock *request) {
    return fl->fl_file == request->fl_file;
}

static const lock_manager_ops lease_manager_ops = {
    .lockmgr_release = lease_release_owner,
    .lockmgr_break = lease_break_notify,
    .lockmgr_is_mine = lease_same_file,
    .lockmgr_change = lease_modify,
};

static void lease_init(file *filp, int type, file_lock *fl) {
    locks_init_lock(fl);
    fl->fl_owner = current->files;
    fl->fl_pid = current->tgid;
    fl->fl_file = filp;
    fl->fl_flags = FL_LEASE;
    fl->fl_type = (u8)type;
    fl->fl_end = OFFSET_MAX;
    fl->fl_lmops = &lease_manager_ops;
}

extern "C" int lease_modify(file_lock **before, int type) {
    if (type < F_RDLCK || type > F_UNLCK)
        return -EINVAL;
    file_lock *fl = *before;
    fl->fl_type = (u8)type;
    locks_wake_waiters(fl);
    if (type == F_UNLCK)
        locks_delete_lock(before);
    return 0;
}
EXPORT_KSYM(lease_modify);

// Breaks whose time ran out end in their pending type.
static void lease_expire_breaks(inode *ino) {
    file_lock *fl, **before = &ino->i_flock;
    while ((fl = *before) && IS_LEASE(fl) && (fl->fl_type & F_INPROGRESS)) {
        if (!fl->fl_break_time || time_before(jiffies, fl->fl_break_time)) {
            before = &fl->fl_next;
            continue;
        }
        lease_modify(before, fl->fl_type & ~F_INPROGRESS);
        if (fl == *before)
            before = &fl->fl_next;
    }
}

extern "C" int generic_setlease(file *filp, long type, file_lock **flp) {
    dentry *d = file_dentry(filp);
    inode *ino = d->d_inode;
    if (current_fsuid() != ino->i_uid && !capable(CAP_LEASE))
        return -EACCES;
    if (!S_ISREG(ino->i_mode))
        return -EINVAL;
    file_lock *new_fl = nullptr;
    if (type != F_UNLCK) {
        new_fl = locks_alloc_lock();
        if (!new_fl)
            return -ENOMEM;
    }
    int error;
    {
        lock_lists_guard g;
        file_lock *lease = *flp, *fl, **before, **mine = nullptr;
        int readers = 0, writers = 0;
        lease_expire_breaks(ino);
        BUG_ON(!lease->fl_lmops->lockmgr_break);
        error = -EAGAIN;
        if (type == F_RDLCK && atomic_read(&ino->i_writecount) > 0)
            goto out;
        if (type == F_WRLCK && (d_count(d) > 1 || atomic_read(&ino->i_count) > 1))
            goto out;
        for (before = &ino->i_flock; (fl = *before) && IS_LEASE(fl); before = &fl->fl_next) {
            if (lease->fl_lmops->lockmgr_is_mine(fl, lease))
                mine = before;
            else if (fl->fl_type == (F_UNLCK | F_INPROGRESS))
                writers++;
            else
                readers++;
        }
        if ((type == F_RDLCK && writers) || (type == F_WRLCK && readers + writers))
            goto out;
        if (mine) {
            *flp = *mine;
            error = lease->fl_lmops->lockmgr_change(mine, (int)type);
            goto out;
        }
        error = 0;
        if (type == F_UNLCK)
            goto out;
        error = -EINVAL;
        if (!leases_enable)
            goto out;
        locks_copy_lock(new_fl, lease);
        locks_insert_lock(before, new_fl);
        *flp = new_fl;
        return 0;
    }
out:
    if (new_fl)
        locks_free_lock(new_fl);
    return error;
}
EXPORT_KSYM(generic_setlease);

extern "C" int vfs_setlease(file *filp, long type, file_lock **lease) {
    if (filp->f_op && filp->f_op->lease_set)
        return filp->f_op->lease_set(filp, type, lease);
    return generic_setlease(filp, type, lease);
}
EXPORT_KSYM(vfs_setlease);

extern "C" int fcntl_lease_set(unsigned int fd, file *filp, long type) {
    if (type < F_RDLCK || type > F_UNLCK)
        return -EINVAL;
    file_lock request, *fl = &request;
    lease_init(filp, (int)type, fl);
    // The notification entry comes first: once granted, the lease must not
    // wait for memory before it is complete.
    fasync_struct *fa = nullptr;
    if (type != F_UNLCK) {
        fa = fasync_alloc();
        if (!fa)
            return -ENOMEM;
    }
    int error = vfs_setlease(filp, type, &fl);
    if (error || type == F_UNLCK) {
        if (fa)
            fasync_free(fa);
        return error;
    }
    lock_lists_guard g;
    fasync_insert_entry((int)fd, filp, &fl->fl_fasync, fa);
    fown_set(filp, task_tgid(current), FOWN_PROCESS, 0);
    return 0;
}

extern "C" int fcntl_lease_query(file *filp) {
    lock_lists_guard g;
    inode *ino = lock_inode(filp);
    lease_expire_breaks(ino);
    for (file_lock *fl = ino->i_flock; fl && IS_LEASE(fl); fl = fl->fl_next)
        if (fl->fl_file == filp)
            return fl->fl_type & ~F_INPROGRESS;
    return F_UNLCK;
}

// Sleeps until the breaker is let go or the time (in ticks, 0 for none)
// is up: 0 on a time-out, > 0 when let go, -ERESTARTSYS on a signal.
static long lease_break_wait(file_lock *breaker, long timeout) {
    if (!timeout)
        timeout = MAX_SCHEDULE_TIMEOUT;
    DEFINE_WAIT(w);
    long ret = timeout;
    for (;;) {
        prepare_to_wait(&breaker->fl_wait, &w, TASK_INTERRUPTIBLE);
        if (!breaker->fl_next)
            break;
        if (signal_pending(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        ret = schedule_timeout(ret);
        if (!ret)
            break;
    }
    finish_wait(&breaker->fl_wait, &w);
    return ret;
}

extern "C" int __break_lease(inode *ino, unsigned int mode) {
    bool want_write = mode & file_can_write;
    file_lock *breaker = locks_alloc_lock();
    if (breaker)
        lease_init(nullptr, want_write ? F_WRLCK : F_RDLCK, breaker);
    int error = 0;
    {
        lock_lists_guard g;
        lease_expire_breaks(ino);
        file_lock *first = ino->i_flock, *fl;
        if (!first || !IS_LEASE(first))
            goto out;
        bool mine = false;
        for (fl = first; fl && IS_LEASE(fl); fl = fl->fl_next)
            if (fl->fl_owner == current->files)
                mine = true;
        u8 future;
        if (want_write)
            future = F_UNLCK | F_INPROGRESS;
        else if (first->fl_type & F_INPROGRESS)
            future = first->fl_type;
        else if (first->fl_type & F_WRLCK)
            future = F_RDLCK | F_INPROGRESS;
        else
            goto out;
        if (!breaker && !mine && !(mode & O_NONBLOCK)) {
            error = -ENOMEM;
            goto out;
        }
        unsigned long break_time = 0;
        if (lease_break_time > 0) {
            break_time = jiffies + (unsigned long)lease_break_time * HZ;
            if (!break_time)
                break_time = 1;
        }
        for (fl = first; fl && IS_LEASE(fl); fl = fl->fl_next) {
            if (fl->fl_type != future) {
                fl->fl_type = future;
                fl->fl_break_time = break_time;
                fl->fl_lmops->lockmgr_break(fl);
            }
        }
        if (mine || (mode & O_NONBLOCK)) {
            error = -EWOULDBLOCK;
            goto out;
        }
        for (;;) {
            long timeout = 0;
            if (first->fl_break_time) {
                timeout = (long)(first->fl_break_time - jiffies);
                // A break already due still waits its tick.
                if (timeout <= 0)
                    timeout = 1;
            }
            locks_insert_block(first, breaker);
            long ret;
            {
                lock_lists_unguard u;
                ret = lease_break_wait(breaker, timeout);
            }
            __locks_delete_block(breaker);
            if (ret < 0) {
                error = (int)ret;
                goto out;
            }
            if (!ret)
                lease_expire_breaks(ino);
            for (first = ino->i_flock; first && IS_LEASE(first); first = first->fl_next)
                if (first->fl_type & F_INPROGRESS)
                    break;
            if (!first || !IS_LEASE(first))
                break;
        }
    }
out:
    if (breaker)
        locks_free_lock(breaker);
    return error;
}
EXPORT_KSYM(__break_lease);

extern "C" void lease_get_mtime(inode *ino, timespec *time) {
    file_lock *fl = ino->i_flock;
    if (fl && IS_LEASE(fl) && fl->fl_type == F_WRLCK)
        *time = current_fs_time(ino->i_sb);
    else
        *time = ino->i_mtime;
}
EXPORT_KSYM(lease_get_mtime);

// /proc/locks: every granted lock, newest first, each followed by the
// requests blocked on it. A lock's number is its place in the listing, so
// that a read continuing the listing continues the numbers.

static void lock_get_status(seq_file *m, file_lock *fl, long id, const char *pfx) {
    inode *ino = fl->fl_file ? lock_inode(fl->fl_file) : nullptr;
    seq_printf(m, "%ld:%s ", id, pfx);
    if (IS_POSIX(fl)) {
        seq_printf(m, "%6s %s ", (fl->fl_flags & FL_ACCESS) ? "ACCESS" : "POSIX ",
                   !ino ? "*NOINODE*" : mandatory_locking_on(ino) ? "MANDATORY" : "ADVISORY ");
    } else if (IS_FLOCK(fl)) {
        seq_puts(m, (fl->fl_type & LOCK_MAND) ? "FLOCK  MSNFS     " : "FLOCK  ADVISORY  ");
    } else if (IS_LEASE(fl)) {
        seq_puts(m, "LEASE  ");
        if (fl->fl_type & F_INPROGRESS)
            seq_puts(m, "BREAKING  ");
        else if (fl->fl_file)
            seq_puts(m, "ACTIVE    ");
        else
            seq_puts(m, "BREAKER   ");
    } else {
        seq_puts(m, "UNKNOWN UNKNOWN  ");
    }
    const char *type;
    if (fl->fl_type & LOCK_MAND) {
        bool r = fl->fl_type & LOCK_READ, w = fl->fl_type & LOCK_WRITE;
        type = r && w ? "RW   " : r ? "READ " : w ? "WRITE" : "NONE ";
    } else if (IS_LEASE(fl) && (fl->fl_type & F_INPROGRESS)) {
        type = (fl->fl_type & ~F_INPROGRESS) == F_UNLCK ? "UNLCK" : "READ ";
    } else {
        type = fl->fl_type == F_WRLCK ? "WRITE" : "READ ";
    }
    seq_printf(m, "%s ", type);
    pid_t pid = fl->fl_nspid ? pid_vnr(fl->fl_nspid) : fl->fl_pid;
    if (ino)
        seq_printf(m, "%d %02x:%02x:%ld ", pid, MAJOR(ino->i_sb->s_dev), MINOR(ino->i_sb->s_dev),
                   (long)ino->i_ino);
    else
        seq_printf(m, "%d <none>:0 ", pid);
    if (IS_POSIX(fl)) {
        if (fl->fl_end == OFFSET_MAX)
            seq_printf(m, "%lld EOF\n", (long long)fl->fl_start);
        else
            seq_printf(m, "%lld %lld\n", (long long)fl->fl_start, (long long)fl->fl_end);
    } else {
        seq_puts(m, "0 EOF\n");
    }
}

// The guard runs from start to stop; nothing between them sleeps.
static void *locks_seq_start(seq_file *m, loff_t *pos) {
    current_thread_info()->preempt_count++;
    m->private_data = (void *)(long)(*pos + 1);
    return seq_list_start(&granted_lock_list, *pos);
}

static void *locks_seq_next(seq_file *m, void *v, loff_t *pos) {
    m->private_data = (void *)((long)m->private_data + 1);
    return seq_list_next(v, &granted_lock_list, pos);
}

static void locks_seq_stop(seq_file *m, void *v) { current_thread_info()->preempt_count--; }

static int locks_seq_show(seq_file *m, void *v) {
    file_lock *fl = list_entry((list_head *)v, file_lock, fl_link);
    long id = (long)m->private_data;
    lock_get_status(m, fl, id, "");
    file_lock *bfl;
    list_for_each_entry(bfl, &fl->fl_block, fl_block)
        lock_get_status(m, bfl, id, " ->");
    return 0;
}

static const seq_iter_ops locks_seq_ops = {
    .start = locks_seq_start,
    .stop = locks_seq_stop,
    .next = locks_seq_next,
    .show = locks_seq_show,
};

static int locks_proc_open(inode *ino, file *f) { return seq_open(f, &locks_seq_ops); }

static const file_operations locks_proc_fops = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = locks_proc_open,
    .release = seq_release,
};

static int __init filelock_init(void) {
    filelock_cache = kmem_cache_create("file_lock_cache", sizeof(file_lock), 0, CACHE_PANIC,
                                       filelock_ctor);
    return proc_create("locks", 0, nullptr, &locks_proc_fops) ? 0 : -ENOMEM;
}
core_initcall(filelock_init);
