// File locks and leases (fs/locks.cpp): the file_lock record that holds a
// POSIX record lock, a flock lock or a lease on an inode's list, the
// operation tables through which file systems and lock managers take part,
// and the calls they use.
#pragma once

#include <xumel/fs.h>
#include <xumel/list.h>
#include <xumel/time.h>
#include <xumel/types.h>
#include <xumel/wait.h>

struct fasync_struct;
struct files_struct;
struct pid;

// The record types, and the bit a lease carries while it is being broken.
enum : u8 {
    F_RDLCK = 0,
    F_WRLCK = 1,
    F_UNLCK = 2,
    F_INPROGRESS = 16,
};

// Record flags.
enum : u8 {
    FL_POSIX = 0x01,
    FL_FLOCK = 0x02,
    FL_ACCESS = 0x08, // a test of the range only, never granted
    FL_EXISTS = 0x10, // unlocking a lock that does not exist is -ENOENT
    FL_LEASE = 0x20,
    FL_CLOSE = 0x40,  // the unlock of a close
    FL_SLEEP = 0x80,  // the request may wait
};

// flock(2) operations; LOCK_MAND, LOCK_READ and LOCK_WRITE also serve as
// the type of a LOCK_MAND flock lock.
enum : int {
    LOCK_SH = 1,
    LOCK_EX = 2,
    LOCK_NB = 4,
    LOCK_UN = 8,
    LOCK_MAND = 32,
    LOCK_READ = 64,
    LOCK_WRITE = 128,
};

// The cancel command a file system's lock operation receives
// (F_SETLEASE + F_GETLK).
#define F_CANCELLK 1029

// A POSIX request that had to wait: the caller sleeps and tries again.
#define FILE_LOCK_DEFERRED 1

// The largest offset: a range ending here runs to the end of the file.
#define OFFSET_MAX ((loff_t)0x7fffffffffffffffLL)

struct file_lock;

struct file_lock_ops {
    void (*flo_copy)(file_lock *dst, file_lock *src);
    void (*flo_release)(file_lock *fl);
};

struct lock_manager_ops {
    int (*lockmgr_same_owner)(file_lock *a, file_lock *b);
    void (*lockmgr_notify)(file_lock *waiter);
    int (*lockmgr_grant)(file_lock *fl, file_lock *conf, int result);
    void (*lockmgr_copy)(file_lock *dst, file_lock *src);
    void (*lockmgr_release)(file_lock *fl);
    void (*lockmgr_break)(file_lock *fl);
    int (*lockmgr_is_mine)(file_lock *fl, file_lock *request);
    int (*lockmgr_change)(file_lock **slot, int type);
};

struct file_lock {
    // The next lock on the inode's list; for a blocked request, the lock it
    // waits on.
    file_lock *fl_next;
    list_head fl_link;  // granted_lock_list, or blocked_posix_list
    list_head fl_block; // waiters on this lock; a waiter's link on its blocker's
    files_struct *fl_owner;
    u8 fl_flags;
    u8 fl_type;
    pid_t fl_pid; // the requester's thread group
    pid *fl_nspid;
    wait_queue_head_t fl_wait;
    file *fl_file;
    loff_t fl_start, fl_end; // inclusive; fl_end OFFSET_MAX: to the end
    fasync_struct *fl_fasync;
    unsigned long fl_break_time; // jiffies; 0: no limit
    const file_lock_ops *fl_ops;
    const lock_manager_ops *fl_lmops;
    void *fl_private;
};

// The user records of fcntl (big-endian, as everything on this system).
struct flock32 {
    s16 l_type;
    s16 l_whence;
    s32 l_start;
    s32 l_len;
    s32 l_pid;
};
static_assert(sizeof(flock32) == 16);

struct flock64 {
    s16 l_type;
    s16 l_whence;
    s32 pad0;
    s64 l_start;
    s64 l_len;
    s32 l_pid;
    s32 pad1;
};
static_assert(sizeof(flock64) == 32 && __builtin_offsetof(flock64, l_start) == 8 &&
              __builtin_offsetof(flock64, l_pid) == 24);

extern "C" {
// fs/leases-enable and fs/lease-break-time (seconds).
extern int leases_enable;
extern int lease_break_time;

void locks_init_lock(file_lock *fl);
void locks_copy_lock(file_lock *dst, file_lock *src);
void __locks_copy_lock(file_lock *dst, const file_lock *src);
void locks_release_private(file_lock *fl);
void posix_test_lock(file *filp, file_lock *fl);
int posix_lock_file(file *filp, file_lock *fl, file_lock *conflock);
int posix_lock_file_wait(file *filp, file_lock *fl);
int posix_unblock_lock(file *filp, file_lock *waiter);
int vfs_test_lock(file *filp, file_lock *fl);
int vfs_lock_file(file *filp, unsigned int cmd, file_lock *fl, file_lock *conf);
int vfs_cancel_lock(file *filp, file_lock *fl);
void locks_remove_posix(file *filp, files_struct *owner);
// The locks and leases a file's final release leaves behind.
int flock_lock_file_wait(file *filp, file_lock *fl);
int lock_may_read(inode *ino, loff_t start, unsigned long len);
int lock_may_write(inode *ino, loff_t start, unsigned long len);
int lease_modify(file_lock **before, int type);
int generic_setlease(file *filp, long type, file_lock **flp);
int vfs_setlease(file *filp, long type, file_lock **lease);
void lease_get_mtime(inode *ino, timespec *time);

long sys_flock(unsigned int fd, unsigned int cmd);
}
