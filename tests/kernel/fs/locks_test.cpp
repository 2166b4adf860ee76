// File locks through the exported calls: a lock manager's notification
// runs inside the lists' guard, an F_SETLKW sleeps in a thread of its own
// descriptor table while other locks come and go around it, the deadlock
// search stops after eleven waits, and the small rules (must-exist
// unlocks, access checks that grant nothing, lock_may_read and
// lock_may_write, the mandatory-lock owner check), flock through a file's
// own lock operation, and the flock locks granted on unshared and shared
// descriptor tables.
#include <tests/kernel/framework/log_text.h>
#include <tests/kernel/kernel/task_fixture.h>

#include <xumel/errno.h>
#include <xumel/fcntl.h>
#include <xumel/filelock.h>
#include <xumel/namei.h>
#include <xumel/preempt.h>

#include "fs_fixture.h"
#include <fs/fs_internal.h>

// Owners that are no descriptor table: lock managers may use any value.
static files_struct *owner(int i) { return (files_struct *)(0x1000 + 0x10 * i); }

static void request(file_lock *fl, file *f, int who, u8 type, loff_t start, loff_t end,
                    u8 flags = 0) {
    locks_init_lock(fl);
    fl->fl_owner = owner(who);
    fl->fl_pid = 1000 + who;
    fl->fl_file = f;
    fl->fl_flags = FL_POSIX | flags;
    fl->fl_type = type;
    fl->fl_start = start;
    fl->fl_end = end;
}

static int set(file *f, int who, u8 type, loff_t start, loff_t end, u8 flags = 0) {
    file_lock fl;
    request(&fl, f, who, type, start, end, flags);
    return posix_lock_file(f, &fl, nullptr);
}

static bool flock_only(inode *ino) {
    for (file_lock *fl = ino->i_flock; fl; fl = fl->fl_next)
        if (!(fl->fl_flags & FL_FLOCK))
            return false;
    return true;
}

static s32 notify_depth = -1;
static void depth_notify(file_lock *waiter) {
    notify_depth = (s32)(preempt_count() & PC_PREEMPT_MASK);
    wake_up(&waiter->fl_wait);
}
static const lock_manager_ops notify_ops = { .lockmgr_notify = depth_notify };

// The wake-up of a waiter happens inside the guarded stretch of the unlock
// that lets it go; outside, the depth is back to what it was.
static void locks_notify_guarded(xtest *t) {
    fd0_file_fixture x;
    XT_ASSERT(t, x.setup());
    file *f = x.at(0);
    s32 before = (s32)(preempt_count() & PC_PREEMPT_MASK);
    XT_ASSERT(t, set(f, 1, F_WRLCK, 0, 9) == 0);
    file_lock w;
    request(&w, f, 2, F_RDLCK, 5, 5, FL_SLEEP);
    w.fl_lmops = &notify_ops;
    XT_EXPECT_EQ(t, posix_lock_file(f, &w, nullptr), FILE_LOCK_DEFERRED);
    XT_EXPECT(t, w.fl_next != nullptr);
    XT_EXPECT_EQ(t, set(f, 1, F_UNLCK, 0, 9), 0);
    XT_EXPECT_EQ(t, notify_depth, before + 1);
    XT_EXPECT(t, w.fl_next == nullptr);
    XT_EXPECT_EQ(t, (s32)(preempt_count() & PC_PREEMPT_MASK), before);
    XT_EXPECT_EQ(t, posix_lock_file(f, &w, nullptr), 0);
    XT_EXPECT_EQ(t, set(f, 2, F_UNLCK, 0, OFFSET_MAX), 0);
    XT_EXPECT(t, !f->f_path.dentry->d_inode->i_flock);
}

static long setlk64(unsigned fd, unsigned cmd, short type, loff_t start, loff_t len) {
    flock64 rec = { .l_type = type, .l_whence = SEEK_SET, .l_start = start, .l_len = len };
    return sys_fcntl64(fd, cmd, (unsigned long)&rec);
}

static int proc_locks_waiters(char *buf, size_t size) {
    file *p = filp_open("/proc/locks", O_RDONLY, 0);
    if (IS_ERR(p))
        return -1;
    loff_t pos = 0;
    ssize_t n = vfs_read(p, buf, size - 1, &pos);
    fput(p);
    buf[n > 0 ? n : 0] = '\0';
    int waiters = 0;
    for (const char *s = buf; (s = strstr(s, ": ->")); s++)
        waiters++;
    return waiters;
}

// F_SETLKW from another descriptor table sleeps while the main table
// locks other bytes and trims its lock; it is woken by each change of the
// lock it waits on and granted once that no longer overlaps.
static void locks_setlkw_sleeper(xtest *t) {
    fd0_file_fixture x;
    XT_ASSERT(t, x.setup());
    file *f = x.at(0);
    u32 mark = log_mark();
    XT_ASSERT(t, setlk64(0, F_SETLK64, F_WRLCK, 0, 100) == 0);
    long result = 1;
    auto body = [&] {
        files_guard mine;
        int fd = fd_install_new(get_file(f));
        result = setlk64((unsigned)fd, F_SETLKW64, F_WRLCK, 50, 10);
        // The waiter holds its lock until its table goes.
    };
    bg_thread bg;
    XT_ASSERT(t, bg.start(body));
    XT_ASSERT(t, bg.wait_blocked());
    static char text[2048];
    XT_EXPECT_EQ(t, proc_locks_waiters(text, sizeof(text)), 1);
    XT_EXPECT(t, strstr(text, "0 99\n") && strstr(text, " -> POSIX  ADVISORY  WRITE"));
    XT_EXPECT_EQ(t, setlk64(0, F_SETLK64, F_WRLCK, 200, 100), 0L);
    XT_EXPECT_EQ(t, setlk64(0, F_SETLK64, F_UNLCK, 0, 10), 0L);
    XT_EXPECT(t, bg.wait_blocked());
    XT_EXPECT_EQ(t, result, 1L);
    XT_EXPECT_EQ(t, proc_locks_waiters(text, sizeof(text)), 1);
    XT_EXPECT_EQ(t, setlk64(0, F_SETLK64, F_UNLCK, 40, 60), 0L);
    bg.join();
    XT_EXPECT_EQ(t, result, 0L);
    XT_EXPECT_EQ(t, proc_locks_waiters(text, sizeof(text)), 0);
    XT_EXPECT(t, strstr(text, "10 39\n") && strstr(text, "200 299\n") && !strstr(text, "50 59"));
    char log[512];
    XT_EXPECT(t, !strstr(log_since(mark, log, sizeof(log)), "scheduling while atomic"));
}
XTEST_IN_THREAD(locks_setlkw_sleeper)

// A chain of n owners, each waiting for the next one's byte, closes on
// the last one's request for byte 0: a deadlock up to eleven waits.
static void locks_deadlock_chain(xtest *t) {
    static const struct {
        int n;
        int want;
    } cases[] = { { 1, -EDEADLK }, { 11, -EDEADLK }, { 12, FILE_LOCK_DEFERRED } };
    fd0_file_fixture x;
    XT_ASSERT(t, x.setup());
    file *f = x.at(0);
    static file_lock waits[13];
    for (const auto &c : cases) {
        for (int i = 0; i <= c.n; i++)
            XT_ASSERT(t, set(f, i, F_WRLCK, i, i) == 0);
        for (int i = 0; i < c.n; i++) {
            request(&waits[i], f, i, F_WRLCK, i + 1, i + 1, FL_SLEEP);
            XT_EXPECT_EQ(t, posix_lock_file(f, &waits[i], nullptr), FILE_LOCK_DEFERRED);
        }
        file_lock last, conf;
        request(&last, f, c.n, F_WRLCK, 0, 0, FL_SLEEP);
        locks_init_lock(&conf);
        XT_EXPECT_EQ(t, posix_lock_file(f, &last, &conf), c.want);
        XT_EXPECT(t, conf.fl_owner == owner(0) && conf.fl_start == 0 && conf.fl_pid == 1000);
        if (c.want == FILE_LOCK_DEFERRED)
            XT_EXPECT_EQ(t, posix_unblock_lock(f, &last), 0);
        XT_EXPECT_EQ(t, posix_unblock_lock(f, &last), -ENOENT);
        for (int i = 0; i < c.n; i++)
            XT_EXPECT_EQ(t, posix_unblock_lock(f, &waits[i]), 0);
        for (int i = 0; i <= c.n; i++)
            XT_EXPECT_EQ(t, set(f, i, F_UNLCK, 0, OFFSET_MAX), 0);
        XT_EXPECT(t, !f->f_path.dentry->d_inode->i_flock);
    }
}

static int locks_of(inode *ino, int who) {
    int n = 0;
    for (file_lock *fl = ino->i_flock; fl; fl = fl->fl_next)
        n += fl->fl_owner == owner(who);
    return n;
}

// An unlock of the whole file deletes every lock of its owner, whether the
// owner's locks lie first, between others' or last on the list, and only
// those; with FL_EXISTS it is -ENOENT only when the owner holds none, and
// as an access check it changes nothing.
static void locks_unlock_whole(xtest *t) {
    fd0_file_fixture x;
    XT_ASSERT(t, x.setup());
    file *f = x.at(0);
    inode *ino = f->f_path.dentry->d_inode;
    XT_EXPECT_EQ(t, set(f, 1, F_UNLCK, 0, OFFSET_MAX, FL_EXISTS), -ENOENT);
    XT_ASSERT(t, set(f, 2, F_RDLCK, 0, 9) == 0);
    XT_ASSERT(t, set(f, 1, F_RDLCK, 20, 29) == 0 && set(f, 1, F_WRLCK, 40, 49) == 0 &&
                     set(f, 1, F_RDLCK, 60, OFFSET_MAX) == 0);
    XT_ASSERT(t, set(f, 3, F_RDLCK, 5, 5) == 0);
    XT_EXPECT_EQ(t, set(f, 1, F_UNLCK, 0, OFFSET_MAX, FL_ACCESS), 0);
    XT_EXPECT_EQ(t, locks_of(ino, 1), 3);
    // The list holds owner 2's lock, owner 1's three, then owner 3's. Left
    // after each step: the locks of owners 1, 2 and 3.
    static const struct {
        int who, left[3];
    } steps[] = {
        { 1, { 0, 1, 1 } }, // between the others
        { 3, { 0, 1, 0 } }, // last
        { 2, { 0, 0, 0 } }, // first
    };
    for (const auto &s : steps) {
        XT_EXPECT_EQ(t, set(f, s.who, F_UNLCK, 0, OFFSET_MAX, FL_EXISTS), 0);
        XT_EXPECT_EQ(t, set(f, s.who, F_UNLCK, 0, OFFSET_MAX, FL_EXISTS), -ENOENT);
        for (int i = 0; i < 3; i++)
            XT_EXPECT_EQ(t, locks_of(ino, i + 1), s.left[i]);
    }
    XT_EXPECT(t, !ino->i_flock);
}

// The small rules, against one foreign write lock on [10, 19].
static void locks_small_rules(xtest *t) {
    fd0_file_fixture x;
    XT_ASSERT(t, x.setup());
    file *f = x.at(0);
    inode *ino = f->f_path.dentry->d_inode;
    XT_EXPECT_EQ(t, set(f, 1, F_UNLCK, 0, 9, FL_EXISTS), -ENOENT);
    XT_ASSERT(t, set(f, 1, F_WRLCK, 10, 19) == 0);
    XT_EXPECT_EQ(t, set(f, 1, F_UNLCK, 0, 9, FL_EXISTS), -ENOENT);
    XT_EXPECT_EQ(t, set(f, 2, F_RDLCK, 15, 15, FL_ACCESS), -EAGAIN);
    XT_EXPECT_EQ(t, set(f, 2, F_RDLCK, 20, 29, FL_ACCESS), 0);
    XT_EXPECT(t, ino->i_flock && !ino->i_flock->fl_next);
    static const struct {
        loff_t start;
        unsigned long len;
        int may_read, may_write;
    } ranges[] = { { 0, 9, 1, 1 }, { 0, 10, 0, 0 }, { 19, 5, 0, 0 }, { 20, 5, 1, 1 } };
    for (const auto &r : ranges) {
        XT_EXPECT_EQ(t, lock_may_read(ino, r.start, r.len), r.may_read);
        XT_EXPECT_EQ(t, lock_may_write(ino, r.start, r.len), r.may_write);
    }
    XT_EXPECT_EQ(t, mandatory_lock_conflict(ino), -EAGAIN);
    XT_EXPECT_EQ(t, set(f, 1, F_RDLCK, 10, 19), 0);
    XT_EXPECT_EQ(t, lock_may_read(ino, 0, 100), 1);
    XT_EXPECT_EQ(t, lock_may_write(ino, 0, 100), 0);
    XT_EXPECT_EQ(t, set(f, 1, F_UNLCK, 0, OFFSET_MAX, FL_EXISTS), 0);
    // Only locks of the caller's own table: no conflict.
    file_lock own;
    request(&own, f, 0, F_WRLCK, 0, 0);
    own.fl_owner = current->files;
    XT_EXPECT_EQ(t, posix_lock_file(f, &own, nullptr), 0);
    XT_EXPECT_EQ(t, mandatory_lock_conflict(ino), 0);
    // A LOCK_MAND flock lock that lets readers in.
    file_lock mand;
    locks_init_lock(&mand);
    mand.fl_file = f;
    mand.fl_flags = FL_FLOCK;
    mand.fl_type = LOCK_MAND | LOCK_READ;
    mand.fl_end = OFFSET_MAX;
    XT_EXPECT_EQ(t, flock_lock_file_wait(f, &mand), 0);
    XT_EXPECT_EQ(t, lock_may_read(ino, 100, 1), 1);
    XT_EXPECT_EQ(t, lock_may_write(ino, 100, 1), 0);
    locks_remove_posix(f, current->files);
    XT_EXPECT(t, ino->i_flock == nullptr || flock_only(ino));
    locks_close_file(f);
    XT_EXPECT(t, !ino->i_flock);
    XT_EXPECT_EQ(t, __break_lease(ino, file_can_write), 0);
}

// A file's own flock operation takes the request: the command by LOCK_NB,
// the request's type and flags, and its answer is flock's.
static struct {
    int calls, cmd;
    u8 type, flags;
    file *filp;
    pid_t pid;
    loff_t start, end;
} op_seen;

static int flock_recorder(file *f, int cmd, file_lock *fl) {
    op_seen = { op_seen.calls + 1, cmd, fl->fl_type, fl->fl_flags, fl->fl_file, fl->fl_pid,
                fl->fl_start, fl->fl_end };
    return -ENOLCK;
}

static void locks_flock_by_op(xtest *t) {
    fd0_file_fixture x;
    XT_ASSERT(t, x.setup());
    file *f = x.at(0);
    const file_operations *old = f->f_op;
    file_operations ops = *old;
    ops.flock = flock_recorder;
    f->f_op = &ops;
    static const struct {
        unsigned cmd;
        long want;
        int op_cmd;
        u8 type, flags;
    } cases[] = {
        { LOCK_EX, -ENOLCK, F_SETLKW, F_WRLCK, FL_FLOCK | FL_SLEEP },
        { LOCK_SH | LOCK_NB, -ENOLCK, F_SETLK, F_RDLCK, FL_FLOCK },
        { LOCK_UN, -ENOLCK, F_SETLKW, F_UNLCK, FL_FLOCK | FL_SLEEP },
        { LOCK_MAND | LOCK_READ, -ENOLCK, F_SETLKW, LOCK_MAND | LOCK_READ, FL_FLOCK | FL_SLEEP },
        { LOCK_SH | LOCK_EX, -EINVAL, 0, 0, 0 },
    };
    for (const auto &c : cases) {
        op_seen = {};
        XT_EXPECT_EQ(t, sys_flock(0, c.cmd), c.want);
        XT_EXPECT_EQ(t, op_seen.calls, c.op_cmd ? 1 : 0);
        if (!c.op_cmd)
            continue;
        XT_EXPECT_EQ(t, op_seen.cmd, c.op_cmd);
        XT_EXPECT_EQ(t, op_seen.type, c.type);
        XT_EXPECT_EQ(t, op_seen.flags, c.flags);
        XT_EXPECT(t, op_seen.filp == f && op_seen.pid == current->tgid);
        XT_EXPECT(t, op_seen.start == 0 && op_seen.end == OFFSET_MAX);
    }
    f->f_op = old;
    XT_EXPECT(t, !f->f_path.dentry->d_inode->i_flock);
}

// flock on a file with no lock operation of its own, on an unshared table
// and on a shared one: the lock the inode holds after each command.
static void locks_flock_granted(xtest *t) {
    fd0_file_fixture x;
    XT_ASSERT(t, x.setup());
    file *f = x.at(0);
    inode *ino = f->f_path.dentry->d_inode;
    static const struct {
        unsigned cmd;
        long want;
        bool held;
        u8 type, flags;
    } cases[] = {
        { LOCK_EX, 0, true, F_WRLCK, FL_FLOCK | FL_SLEEP },
        { LOCK_EX | LOCK_NB, 0, true, F_WRLCK, FL_FLOCK | FL_SLEEP }, // the same type: kept
        { LOCK_SH | LOCK_NB, 0, true, F_RDLCK, FL_FLOCK },
        { LOCK_MAND | LOCK_READ, 0, true, LOCK_MAND | LOCK_READ, FL_FLOCK | FL_SLEEP },
        { LOCK_UN, 0, false, 0, 0 },
        { LOCK_UN | LOCK_NB, 0, false, 0, 0 },
        { LOCK_SH, 0, true, F_RDLCK, FL_FLOCK | FL_SLEEP },
        { 0, -EINVAL, true, F_RDLCK, FL_FLOCK | FL_SLEEP }, // a bad command changes nothing
        { LOCK_UN, 0, false, 0, 0 },
    };
    files_struct *files = current->files;
    for (int shared = 0; shared < 2; shared++) {
        if (shared)
            atomic_inc(&files->count);
        for (const auto &c : cases) {
            long got = sys_flock(0, c.cmd);
            file_lock *fl = ino->i_flock;
            if (got != c.want || !!fl != c.held ||
                (fl && (fl->fl_next || fl->fl_type != c.type || fl->fl_flags != c.flags ||
                        fl->fl_file != f || fl->fl_owner || fl->fl_pid != current->tgid ||
                        fl->fl_start != 0 || fl->fl_end != OFFSET_MAX || fl->fl_ops ||
                        fl->fl_lmops || fl->fl_nspid != task_tgid(current))))
                xtest_fail(t, __FILE__, __LINE__,
                           "shared %d, command %#x: %ld, lock type %d flags %#x", shared, c.cmd,
                           got, fl ? fl->fl_type : -1, fl ? fl->fl_flags : 0);
        }
        if (shared)
            atomic_dec(&files->count);
    }
    XT_EXPECT_EQ(t, atomic_read(&f->f_count), 1);
}

XTEST_SUITE(fs_locks, XTEST_CASE(locks_notify_guarded), XTEST_CASE(locks_setlkw_sleeper_thread),
            XTEST_CASE(locks_deadlock_chain), XTEST_CASE(locks_small_rules), XTEST_CASE(locks_unlock_whole),
            XTEST_CASE(locks_flock_by_op), XTEST_CASE(locks_flock_granted));
