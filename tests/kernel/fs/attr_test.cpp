// Attribute changes and time stamps: who may change owner, group, mode and
// times, the size limits, the utime calls on descriptors, the access-time
// rules, and inodes gone bad.
#include <tests/kernel/kernel/task_fixture.h>

#include <xumel/errno.h>
#include <xumel/fs.h>
#include <xumel/mm_types.h>
#include <xumel/namei.h>
#include <xumel/pagemap.h>
#include <xumel/signal.h>
#include <xumel/string.h>
#include <xumel/time.h>

#include "fs_fixture.h"

// Each case mounts its own ramfs in a thread, sets inode, mount or super-block fields by hand,
// makes a call and compares the result and the inode left behind. Rules with many inputs are
// driven from tables whose rows run in order on the same inodes, so a later check can rest on what
// an earlier row stored. The helper here runs notify_change under the inode's i_mutex and takes
// the request by value, so a table row is not altered by the call. Fields changed for a case are
// mostly put back before its fixture goes.
static int change(dentry *d, attr_change a) {
    mutex_lock(&d->d_inode->i_mutex);
    int err = notify_change(d, &a);
    mutex_unlock(&d->d_inode->i_mutex);
    return err;
}

static void attr_change_rights(xtest *t) {
    run_in_thread([&]() {
        ramfs_fixture fs;
        XT_ASSERT(t, fs.mount() == 0);
        dentry *mine = fs.make(fs.root(), "mine", S_IFREG | 0644);
        dentry *other = fs.make(fs.root(), "other", S_IFREG | 0666);
        dentry *frozen = fs.make(fs.root(), "frozen", S_IFREG | 0644);
        dentry *append = fs.make(fs.root(), "append", S_IFREG | 0644);
        XT_ASSERT(t, mine && other && frozen && append);
        dentry *owned[] = { mine, frozen, append };
        // Giving the frozen and append-only files to user 1000 as well means that their refusals
        // below come from the inode flags, not from ownership. The file "other" keeps the owner it
        // was made with.
        for (dentry *d : owned) {
            d->d_inode->i_uid = 1000;
            d->d_inode->i_gid = 1000;
        }
        frozen->d_inode->i_flags |= S_IMMUTABLE;
        append->d_inode->i_flags |= S_APPEND;
        // Owners and flags are set before this switch; from here on requests are judged as user
        // 1000.
        XT_ASSERT(t, become(ident_user(1000)) == 0);

        timespec when = { 12345, 0 };
        // Row order matters. The forced change comes last because it gives "other" to user 7, and
        // the checks after the loop read the mode 0600, the time 12345 and that owner. The touch
        // that passes differs from the refused setting of times in having no ATTR_ATIME_SET or
        // ATTR_MTIME_SET: it asks for the current time, not a chosen one.
        struct {
            const char *what;
            dentry *d;
            attr_change a;
            int want;
        } cases[] = {
            { "owner keeps uid", mine, { .ia_valid = ATTR_UID, .ia_uid = 1000 }, 0 },
            { "owner gives away", mine, { .ia_valid = ATTR_UID, .ia_uid = 1001 }, -EPERM },
            { "owner to own group", mine, { .ia_valid = ATTR_GID, .ia_gid = 1000 }, 0 },
            { "owner to other group", mine, { .ia_valid = ATTR_GID, .ia_gid = 50 }, -EPERM },
            { "non-owner chmod", other, { .ia_valid = ATTR_MODE, .ia_mode = S_IFREG | 0777 }, -EPERM },
            { "non-owner chown", other, { .ia_valid = ATTR_UID, .ia_uid = 1000 }, -EPERM },
            { "owner chmod", mine, { .ia_valid = ATTR_MODE, .ia_mode = S_IFREG | 0600 }, 0 },
            { "non-owner sets times", other,
              { .ia_valid = ATTR_ATIME | ATTR_MTIME | ATTR_ATIME_SET | ATTR_MTIME_SET,
                .ia_atime = when, .ia_mtime = when }, -EPERM },
            { "non-owner touches", other, { .ia_valid = ATTR_ATIME | ATTR_MTIME }, 0 },
            { "owner sets times", mine,
              { .ia_valid = ATTR_ATIME | ATTR_MTIME | ATTR_ATIME_SET | ATTR_MTIME_SET,
                .ia_atime = when, .ia_mtime = when }, 0 },
            { "immutable chmod", frozen, { .ia_valid = ATTR_MODE, .ia_mode = S_IFREG | 0600 }, -EPERM },
            { "append-only times", append,
              { .ia_valid = ATTR_MTIME | ATTR_MTIME_SET | ATTR_TIMES_SET, .ia_mtime = when },
              -EPERM },
            { "forced", other, { .ia_valid = ATTR_UID | ATTR_FORCE, .ia_uid = 7 }, 0 },
        };
        for (auto &c : cases) {
            int got = change(c.d, c.a);
            if (got != c.want)
                xtest_fail(t, __FILE__, __LINE__, "%s: %d, want %d", c.what, got, c.want);
        }
        XT_EXPECT_EQ(t, mine->d_inode->i_mode, (umode_t)(S_IFREG | 0600));
        XT_EXPECT_EQ(t, mine->d_inode->i_mtime.tv_sec, 12345L);
        XT_EXPECT_EQ(t, other->d_inode->i_uid, 7u);

        // Set-group-ID outside the file's group is dropped without a word.
        mine->d_inode->i_gid = 50;
        // User 1000 is outside group 50, as the refused change to that group showed. The call
        // still returns 0, so a caller learns of the lost bit from the mode alone: 02755 is stored
        // as 0755.
        XT_EXPECT_EQ(t, change(mine, { .ia_valid = ATTR_MODE, .ia_mode = S_IFREG | 02755 }), 0);
        XT_EXPECT_EQ(t, mine->d_inode->i_mode, (umode_t)(S_IFREG | 0755));
        mine->d_inode->i_gid = 1000;
        // The same request with the file back in group 1000 keeps the bit, so the group alone
        // decided.
        XT_EXPECT_EQ(t, change(mine, { .ia_valid = ATTR_MODE, .ia_mode = S_IFREG | 02755 }), 0);
        XT_EXPECT_EQ(t, mine->d_inode->i_mode, (umode_t)(S_IFREG | 02755));
        // A write by someone else kills set-user-ID, and set-group-ID with
        // group execute.
        mine->d_inode->i_mode = S_IFREG | 06755;
        // 06755 is 04000 and 02000 on top of 0755. Group execute (010) is set, so both bits go and
        // 0755 stays. The request has no ATTR_MODE: the new mode is worked out from the kill bits.
        XT_EXPECT_EQ(t, change(mine, { .ia_valid = ATTR_KILL_SUID | ATTR_KILL_SGID }), 0);
        XT_EXPECT_EQ(t, mine->d_inode->i_mode, (umode_t)(S_IFREG | 0755));

        // Root may give the file away, which its owner was refused above.
        XT_ASSERT(t, become(ident_root) == 0);
        XT_EXPECT_EQ(t, change(mine, { .ia_valid = ATTR_UID | ATTR_GID, .ia_uid = 5, .ia_gid = 6 }), 0);
        XT_EXPECT(t, mine->d_inode->i_uid == 5 && mine->d_inode->i_gid == 6);
    });
}

// Looks at the task's own pending set, so a signal queued elsewhere would not show here.
static bool sigxfsz_pending() {
    return sigismember(&current->private_pending.signal, SIGXFSZ);
}
static void sigxfsz_clear() {
    sigset_t others;
    sigfillset(&others);
    // The mask names signals to pass over. Filled and then cleared of SIGXFSZ, it leaves that
    // signal as the one dequeue_signal may take, and other pending signals stay queued.
    sigdelset(&others, SIGXFSZ);
    siginfo info;
    dequeue_signal(current, &others, &info);
}

// Growth past the file-size limit raises SIGXFSZ and fails; past the
// instance's maximum it fails without a signal. The signal is an ordinary
// one: a task that ignores it gets only the error.
static void attr_size_limits(xtest *t) {
    run_in_thread([&]() {
        ramfs_fixture fs;
        XT_ASSERT(t, fs.mount() == 0);
        dentry *d = fs.make(fs.root(), "f", S_IFREG | 0644);
        XT_ASSERT(t, d);
        inode *ino = d->d_inode;
        // This points at the limit in force, so the new value counts from the next call on; the
        // old one is kept for putting back.
        rlimit *r = &current->group_sig->rlim[RLIMIT_FSIZE];
        rlimit saved = *r;
        r->rlim_cur = 10000;
        // Ignored: nothing is queued and the action stays.
        auto &action = current->handlers->action[SIGXFSZ - 1].sa_handler;
        // The reference reaches into the task's handler table, where signal n has index n - 1.
        // Assigning to it changes what SIGXFSZ does, while saved_action is a plain copy.
        auto saved_action = action;
        action = SIG_IGN;
        XT_EXPECT_EQ(t, inode_newsize_ok(ino, 10001), -EFBIG);
        XT_EXPECT(t, !sigxfsz_pending());
        XT_EXPECT(t, action == SIG_IGN);
        // Caught (a handler that never runs here): the signal is queued.
        action = 0x10000;
        // The limit itself is still a valid size: 10000 passes and 10001 is the first to fail.
        XT_EXPECT_EQ(t, inode_newsize_ok(ino, 10000), 0);
        XT_EXPECT(t, !sigxfsz_pending());
        XT_EXPECT_EQ(t, inode_newsize_ok(ino, 10001), -EFBIG);
        XT_EXPECT(t, sigxfsz_pending());
        // Without this the signal would still be pending after the shortened write below, and the
        // check that such a write raises none would fail.
        sigxfsz_clear();

        // Writes: cut at the limit, refused at it.
        file *f = fs.open(d, file_can_read | file_can_write);
        XT_ASSERT(t, f);
        static char buf[32];
        // From 9990 there are 10000 - 9990 = 10 bytes left, so a write of 20 returns 10 and raises
        // nothing. It moves pos to 10000, where the next write has no room at all and gets the
        // error and the signal.
        loff_t pos = 9990;
        XT_EXPECT_EQ(t, vfs_write(f, buf, 20, &pos), 10L);
        XT_EXPECT(t, !sigxfsz_pending());
        XT_EXPECT_EQ(t, ino->i_size, 10000LL);
        XT_EXPECT_EQ(t, vfs_write(f, buf, 1, &pos), (long)-EFBIG);
        XT_EXPECT(t, sigxfsz_pending());
        sigxfsz_clear();
        action = saved_action;
        *r = saved;

        // The limit of 10000 has to be lifted by now. This size is past it too, and the signal it
        // raises would hide that the instance's maximum fails silently.
        XT_EXPECT_EQ(t, inode_newsize_ok(ino, ino->i_sb->s_maxbytes + 1), -EFBIG);
        XT_EXPECT(t, !sigxfsz_pending());
        ino->i_flags |= S_SWAPFILE;
        // A swap file may not shrink but may grow. This rests on the size of 10000 left by the
        // writes: 100 is below it and refused, 1 << 20 is above it and passes. On an empty file
        // 100 would count as growth.
        XT_EXPECT_EQ(t, inode_newsize_ok(ino, 100), -ETXTBSY);
        XT_EXPECT_EQ(t, inode_newsize_ok(ino, 1 << 20), 0);
        ino->i_flags &= ~S_SWAPFILE;
        fput(f);
    });
}

static void attr_utimes_on_descriptors(xtest *t) {
    run_in_thread([&]() {
        ramfs_fixture fs;
        XT_ASSERT(t, fs.mount() == 0);
        dentry *mine = fs.make(fs.root(), "mine", S_IFREG | 0644);
        dentry *open_w = fs.make(fs.root(), "writable", S_IFREG | 0666);
        dentry *closed = fs.make(fs.root(), "closed", S_IFREG | 0644);
        dentry *frozen = fs.make(fs.root(), "frozen", S_IFREG | 0666);
        XT_ASSERT(t, mine && open_w && closed && frozen);
        mine->d_inode->i_uid = 1000;
        frozen->d_inode->i_flags |= S_IMMUTABLE;
        files_guard g;
        XT_ASSERT(t, g.mine);
        // All four are opened for reading and before the change of user. The "writer, now" row
        // still passes, since the inode's mode 0666 decides and not how the descriptor was opened.
        int fd_mine = fd_install_new(fs.open(mine, file_can_read));
        int fd_w = fd_install_new(fs.open(open_w, file_can_read));
        int fd_closed = fd_install_new(fs.open(closed, file_can_read));
        int fd_frozen = fd_install_new(fs.open(frozen, file_can_read));
        XT_ASSERT(t, become(ident_user(1000)) == 0);

        timespec explicit_times[2] = { { 100, 5 }, { 200, 7 } };
        // UTIME_OMIT in the nanoseconds leaves that time alone. With both omitted there is nothing
        // to do, so the call succeeds without looking up the path, even one that does not exist.
        timespec omit_both[2] = { { 0, UTIME_OMIT }, { 0, UTIME_OMIT } };
        timespec omit_atime[2] = { { 0, UTIME_OMIT }, { 300, 0 } };
        // One past the largest valid value, 999999999.
        timespec bad_nsec[2] = { { 0, 1000000000 }, { 0, 0 } };
        struct {
            const char *what;
            int fd;
            const char *name;
            timespec *times;
            int flags;
            long want;
        } cases[] = {
            { "owner, explicit", fd_mine, nullptr, explicit_times, 0, 0 },
            { "owner, omit access", fd_mine, nullptr, omit_atime, 0, 0 },
            { "writer, now", fd_w, nullptr, nullptr, 0, 0 },
            { "non-writer, now", fd_closed, nullptr, nullptr, 0, -EACCES },
            { "non-owner, explicit", fd_w, nullptr, explicit_times, 0, -EPERM },
            { "immutable, now", fd_frozen, nullptr, nullptr, 0, -EACCES },
            { "nanoseconds out of range", fd_mine, nullptr, bad_nsec, 0, -EINVAL },
            { "unknown flag", fd_mine, nullptr, nullptr, 0x1, -EINVAL },
            { "no-follow on a descriptor", fd_mine, nullptr, nullptr, AT_SYMLINK_NOFOLLOW, -EINVAL },
            { "bad descriptor", 99, nullptr, nullptr, 0, -EBADF },
            { "both omitted, no such file", AT_FDCWD, "/no/such/file", omit_both, 0, 0 },
        };
        for (auto &c : cases) {
            // A null name makes the call act on the descriptor itself, and null times mean now.
            // The no-follow flag is a known one but has no meaning without a path, so it is
            // refused like the unknown flag.
            long got = sys_utimensat(c.fd, c.name, c.times, c.flags);
            if (got != c.want)
                xtest_fail(t, __FILE__, __LINE__, "%s: %ld, want %ld", c.what, got, c.want);
        }
        inode *ino = mine->d_inode;
        // The first row stored 100 s and 5 ns as access time and the second left it alone while
        // setting the modification time to 300. The later rows on this descriptor fail and must
        // change neither.
        XT_EXPECT(t, ino->i_atime.tv_sec == 100 && ino->i_atime.tv_nsec == 5);
        XT_EXPECT(t, ino->i_mtime.tv_sec == 300 && ino->i_mtime.tv_nsec == 0);
        timeval bad_usec[2] = { { 1, 1000000 }, { 1, 0 } };
        XT_EXPECT_EQ(t, sys_futimesat(fd_mine, nullptr, bad_usec), (long)-EINVAL);
        // Microseconds become nanoseconds: 999999 * 1000 = 999999000. It is the largest value
        // accepted, as 1000000 was refused just above.
        timeval usec[2] = { { 1, 999999 }, { 2, 1 } };
        XT_EXPECT_EQ(t, sys_futimesat(fd_mine, nullptr, usec), 0L);
        XT_EXPECT_EQ(t, ino->i_atime.tv_nsec, 999999000L);
        XT_EXPECT_EQ(t, ino->i_mtime.tv_sec, 2L);
        // Back to root before the guard and the mount go out of scope.
        XT_EXPECT_EQ(t, become(ident_root), 0);
    });
}

// Access times: the mount's relatime rule and the flags that turn updates
// off, by touch_atime and by the page cache's mmap operation (which also
// honours the file's own no-access-time flag).
static void attr_access_times(xtest *t) {
    run_in_thread([&]() {
        ramfs_fixture fs;
        XT_ASSERT(t, fs.mount() == 0);
        dentry *d = fs.make(fs.root(), "f", S_IFREG | 0644);
        XT_ASSERT(t, d);
        inode *ino = d->d_inode;
        long now = current_fs_time(ino->i_sb).tv_sec;
        // Under relatime an access time is renewed when it is not newer than the modification or
        // change time, or is a day (86400 s) old. In the day-old row both other times lie further
        // back, at 90000 s, so age alone brings the update.
        struct {
            const char *what;
            int mnt_flags;
            unsigned int i_flags;
            long atime, mtime, ctime;
            bool updated;
        } cases[] = {
            { "strict", 0, 0, now - 10, now - 20, now - 20, true },
            { "relatime, newer than both", MNT_RELATIME, 0, now - 100, now - 200, now - 200, false },
            { "relatime, a day old", MNT_RELATIME, 0, now - 86400, now - 90000, now - 90000, true },
            { "relatime, older than mtime", MNT_RELATIME, 0, now - 100, now - 50, now - 200, true },
            { "relatime, older than ctime", MNT_RELATIME, 0, now - 100, now - 200, now - 50, true },
            { "noatime mount", MNT_NOATIME, 0, now - 100, now - 200, now - 200, false },
            { "noatime inode", 0, S_NOATIME, now - 100, now - 200, now - 200, false },
        };
        // A file filled in by hand with what the mmap operation needs. It took no references, so
        // there is nothing to drop at the end.
        file f = {};
        f.f_path = { fs.mnt, d };
        f.f_mapping = ino->i_mapping;
        // Road 0 calls touch_atime, road 1 maps a plain file, and road 2 maps one with O_NOATIME,
        // where no row may update.
        for (int road = 0; road < 3; road++)
            for (auto &c : cases) {
                // Flags and times are assigned whole for each row, so nothing carries over from
                // the row or road before.
                fs.mnt->mnt_flags = c.mnt_flags;
                ino->i_flags = c.i_flags;
                ino->i_atime = { c.atime, 0 };
                ino->i_mtime = { c.mtime, 0 };
                ino->i_ctime = { c.ctime, 0 };
                bool updated = c.updated;
                if (road == 0) {
                    touch_atime(fs.mnt, d);
                } else {
                    f.f_flags = road == 2 ? O_NOATIME : 0;
                    updated &= road == 1;
                    vm_area_struct vma = {};
                    XT_EXPECT_EQ(t, generic_file_mmap(&f, &vma), 0);
                }
                // An update shows as a change in whole seconds. The rows start at least 10 seconds
                // in the past, so the current time cannot be mistaken for the old value.
                if ((ino->i_atime.tv_sec != c.atime) != updated)
                    xtest_fail(t, __FILE__, __LINE__, "road %d, %s: atime %d", road, c.what,
                               ino->i_atime.tv_sec);
            }
        fs.mnt->mnt_flags = 0;
        ino->i_flags = 0;
    });
}

// A file system of a coarse grain gets its times cut to it: the access
// time and the write's modification and change times in whole seconds.
static void attr_coarse_grain_times(xtest *t) {
    run_in_thread([&]() {
        ramfs_fixture fs;
        XT_ASSERT(t, fs.mount() == 0);
        dentry *d = fs.make(fs.root(), "f", S_IFREG | 0644);
        XT_ASSERT(t, d);
        inode *ino = d->d_inode;
        u32 saved = ino->i_sb->s_time_gran;
        ino->i_sb->s_time_gran = NSEC_PER_SEC;
        // The odd nanosecond matters: a zero found later proves that the time was written and cut,
        // not left as it was.
        timespec old = { 1, 1 };
        ino->i_atime = ino->i_mtime = ino->i_ctime = old;
        touch_atime(fs.mnt, d);
        // Read after the update, so the stamp may be one second behind if the clock moved on in
        // between.
        long now = current_kernel_time().tv_sec;
        XT_EXPECT_EQ(t, ino->i_atime.tv_nsec, 0L);
        XT_EXPECT(t, ino->i_atime.tv_sec >= now - 1 && ino->i_atime.tv_sec <= now);
        // An access time that reads as the clock, uncut, is still cut.
        ino->i_atime = current_kernel_time();
        // Compared with the uncut clock the two could look equal, the write would be skipped and
        // the nanoseconds would stay.
        touch_atime(fs.mnt, d);
        XT_EXPECT_EQ(t, ino->i_atime.tv_nsec, 0L);
        file *f = fs.open(d, file_can_write);
        XT_ASSERT(t, f);
        file_update_time(f);
        XT_EXPECT_EQ(t, ino->i_mtime.tv_nsec, 0L);
        XT_EXPECT_EQ(t, ino->i_ctime.tv_nsec, 0L);
        XT_EXPECT(t, ino->i_mtime.tv_sec >= now - 1 && ino->i_mtime.tv_sec <= now);
        // Cut to the second, now equals the times: nothing changes.
        timespec stamped = ino->i_mtime;
        file_update_time(f);
        XT_EXPECT(t, ino->i_mtime.tv_sec == stamped.tv_sec && ino->i_mtime.tv_nsec == 0);
        fput(f);
        ino->i_sb->s_time_gran = saved;
    });
}

// A write stamps only the times that differ from now, and counts a
// version whenever the file system keeps versions, also when both times
// already equal now. On a grain of a second, now is the second itself.
static void attr_write_times_cases(xtest *t) {
    run_in_thread([&]() {
        ramfs_fixture fs;
        XT_ASSERT(t, fs.mount() == 0);
        dentry *d = fs.make(fs.root(), "f", S_IFREG | 0644);
        XT_ASSERT(t, d);
        inode *ino = d->d_inode;
        file *f = fs.open(d, file_can_write);
        XT_ASSERT(t, f);
        super_block *sb = ino->i_sb;
        u32 saved_gran = sb->s_time_gran;
        unsigned long saved_flags = sb->s_flags;
        // With a whole-second grain, now can be set up beforehand and still equal what the update
        // computes. On a fine grain the clock would have moved on, and the rows with equal times
        // could not be reached.
        sb->s_time_gran = NSEC_PER_SEC;
        static const struct {
            bool m_old, c_old, versions;
        } cases[] = {
            { false, false, false }, { true, false, false }, { false, true, false },
            { true, true, false },   { false, false, true }, { true, false, true },
        };
        const timespec old = { 1, 1 };
        for (const auto &c : cases) {
            if (c.versions)
                sb->s_flags |= MS_I_VERSION;
            else
                sb->s_flags &= ~(unsigned long)MS_I_VERSION;
            timespec now = { current_kernel_time().tv_sec, 0 };
            ino->i_mtime = c.m_old ? old : now;
            ino->i_ctime = c.c_old ? old : now;
            // Taken after the times are set and right before the call, so the difference belongs
            // to this one update.
            u64 version = ino->i_version;
            file_update_time(f);
            // Now, or the next second if the clock crossed one.
            XT_EXPECT(t, ino->i_mtime.tv_nsec == 0 && ino->i_mtime.tv_sec - now.tv_sec <= 1 &&
                             ino->i_mtime.tv_sec >= now.tv_sec);
            XT_EXPECT(t, ino->i_ctime.tv_nsec == 0 && ino->i_ctime.tv_sec - now.tv_sec <= 1 &&
                             ino->i_ctime.tv_sec >= now.tv_sec);
            // The row with neither time old but versions kept is the telling one: no stamp is due,
            // yet the version goes up by one.
            XT_EXPECT_EQ(t, ino->i_version, version + (c.versions ? 1 : 0));
        }
        sb->s_flags = saved_flags;
        sb->s_time_gran = saved_gran;
        fput(f);
    });
}

// An inode gone bad answers -EIO to everything.
static void attr_bad_inode(xtest *t) {
    run_in_thread([&]() {
        ramfs_fixture fs;
        XT_ASSERT(t, fs.mount() == 0);
        dentry *d = fs.make(fs.root(), "f", S_IFREG | 0644);
        XT_ASSERT(t, d);
        inode *ino = d->d_inode;
        XT_EXPECT(t, !is_bad_inode(ino));
        make_bad_inode(ino);
        XT_EXPECT(t, is_bad_inode(ino));
        // Out of the inode hash, it can no longer be found there by a later lookup.
        XT_EXPECT(t, inode_unhashed(ino));
        XT_EXPECT(t, !fs.open(d, file_can_read));
        XT_EXPECT_EQ(t, fs.error, -EIO);
        // A file that took the inode's operations unopened.
        file *f = alloc_file(fs.mnt, dentry_get(d), file_can_read | file_can_write | file_can_seek,
                             ino->i_fop);
        XT_ASSERT(t, f);
        // This file did not go through the open path that counts writers, so the count is raised
        // by hand to balance the drop when a writable file is released.
        atomic_inc(&ino->i_writecount);
        static char buf[8];
        loff_t pos = 0;
        XT_EXPECT_EQ(t, vfs_read(f, buf, 8, &pos), (long)-EIO);
        XT_EXPECT_EQ(t, vfs_write(f, buf, 8, &pos), (long)-EIO);
        XT_EXPECT_EQ(t, vfs_llseek(f, 0, SEEK_SET), (loff_t)-EIO);
        stat_record st;
        XT_EXPECT_EQ(t, vfs_getattr(fs.mnt, d, &st), -EIO);
        XT_EXPECT_EQ(t, change(d, { .ia_valid = ATTR_MODE, .ia_mode = S_IFREG }), -EIO);
        XT_EXPECT_EQ(t, inode_permission(ino, PERM_READ), -EIO);
        // The close returns the flush's error but still gives up the file, so no fput follows.
        XT_EXPECT_EQ(t, filp_close(f, nullptr), -EIO); // its flush

    });
}

// Each case has its own mount and thread, so none depends on another having run first.
XTEST_SUITE(fs_attr, XTEST_CASE(attr_change_rights), XTEST_CASE(attr_size_limits),
            XTEST_CASE(attr_utimes_on_descriptors), XTEST_CASE(attr_access_times),
            XTEST_CASE(attr_coarse_grain_times), XTEST_CASE(attr_write_times_cases),
            XTEST_CASE(attr_bad_inode));
