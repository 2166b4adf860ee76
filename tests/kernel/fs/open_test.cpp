// The open and attribute calls: the stat layouts and their overflow rules,
// truncation by name and descriptor, fallocate's checks, access with the
// real ids, mode and owner changes, the working and root directories,
// statfs and its 64-bit form, the open flags that outlive the call, and a
// failed open's end of its write access.
#include <tests/kernel/framework/log_text.h>
#include <tests/kernel/kernel/task_fixture.h>

#include <xumel/bitops.h>
#include <xumel/errno.h>
#include <xumel/fdtable.h>
#include <xumel/fs.h>
#include <xumel/mnt_namespace.h>
#include <xumel/namei.h>
#include <xumel/string.h>

#include "fs_fixture.h"

// The user records, read back field by field (big-endian, as laid out).
struct stat_rec {
    u32 dev, ino, mode;
    u16 nlink, pad;
    u32 uid, gid, rdev, size, blksize, blocks;
    u32 times[6];
    u32 unused[2];
};
struct stat64_rec {
    u64 dev, ino;
    u32 mode, nlink, uid, gid;
    u64 rdev, pad;
    s64 size;
    u32 blksize, pad2;
    u64 blocks;
    u32 times[6];
    u32 unused[2];
};
static_assert(sizeof(stat_rec) == 72 && sizeof(stat64_rec) == 104);

static bool open_close_ok(const char *path) {
    long fd = sys_open(path, O_RDONLY, 0);
    if (fd < 0)
        return false;
    sys_close((unsigned)fd);
    return true;
}

// Files too large or with device numbers too wide for the old layouts.
static void open_stat_layouts(xtest *t) {
    run_in_thread([&]() {
        ns_scratch s;
        XT_ASSERT(t, s.setup() == 0);
        XT_ASSERT(t, vfs_make_file(s.at("small")) == 0);
        XT_ASSERT(t, vfs_make_file(s.at("big")) == 0);
        XT_ASSERT(t, sys_truncate64(s.at("big"), 0x80000001LL) == 0);
        XT_ASSERT(t, sys_mknod(s.at("wide"), S_IFCHR | 0600, (300 << 8) | 7) == 0);
        XT_ASSERT(t, sys_mknod(s.at("narrow"), S_IFCHR | 0600, (4 << 8) | 64) == 0);
        static stat_rec st;
        static stat64_rec st64;
        static u8 old[32];
        struct {
            const char *name;
            long stat, stat64, oldstat;
        } cases[] = {
            { "small", 0, 0, 0 },
            { "big", -EOVERFLOW, 0, -EOVERFLOW },
            { "wide", -EOVERFLOW, 0, 0 }, // the old record drops the high bits
            { "narrow", 0, 0, 0 },
        };
        for (auto &c : cases) {
            long a = sys_stat(s.at(c.name), &st), b = sys_stat64(s.at(c.name), &st64),
                 o = sys_oldstat(s.at(c.name), old);
            if (a != c.stat || b != c.stat64 || o != c.oldstat)
                xtest_fail(t, __FILE__, __LINE__, "%s: stat %ld stat64 %ld oldstat %ld", c.name, a,
                           b, o);
        }
        XT_EXPECT_EQ(t, sys_stat64(s.at("big"), &st64), 0L);
        XT_EXPECT_EQ(t, st64.size, 0x80000001LL);
        XT_EXPECT(t, (st64.mode & S_IFMT) == S_IFREG);
        XT_EXPECT_EQ(t, sys_stat64(s.at("wide"), &st64), 0L);
        XT_EXPECT_EQ(t, st64.rdev, (u64)((300 << 8) | 7));
        XT_EXPECT_EQ(t, sys_stat(s.at("narrow"), &st), 0L);
        XT_EXPECT_EQ(t, st.rdev, (4u << 8) | 64);
        XT_EXPECT_EQ(t, st.nlink, 1);
        XT_EXPECT_EQ(t, st.mode, (u32)(S_IFCHR | 0600));
        XT_EXPECT_EQ(t, sys_stat(s.at("small"), &st), 0L);
        XT_EXPECT_EQ(t, sys_stat64(s.at("small"), &st64), 0L);
        XT_EXPECT_EQ(t, (u64)st.ino, st64.ino);
        XT_EXPECT_EQ(t, (u64)st.dev, st64.dev); // a small anonymous device reads the same
        XT_EXPECT_EQ(t, sys_oldstat(s.at("small"), old), 0L);
        XT_EXPECT_EQ(t, (u16)((old[4] << 8) | old[5]), (u16)(S_IFREG | 0644));
        // The old layout is warned about five times in all, the budget spent
        // by now.
        static char logged[8192];
        static const char warning[] =
            "VFS: Warning: xtest-task using old stat() call. Recompile your binary.\n";
        u32 mark = log_mark();
        XT_EXPECT_EQ(t, sys_oldstat(s.at("small"), old), 0L);
        XT_EXPECT_EQ(t, count_substr(log_since(mark, logged, sizeof(logged)), warning), 0);
        XT_EXPECT_EQ(t, count_substr(log_since(log_oldest(), logged, sizeof(logged)), warning), 5);

        // The descriptor and no-follow forms, and the flags of fstatat64.
        XT_ASSERT(t, vfs_make_link("small", s.at("ln")) == 0);
        long fd = sys_open(s.at("small"), O_RDONLY, 0);
        XT_ASSERT(t, fd >= 0);
        XT_EXPECT_EQ(t, sys_fstat64((unsigned)fd, &st64), 0L);
        XT_EXPECT_EQ(t, st64.ino, (u64)st.ino);
        XT_EXPECT_EQ(t, sys_lstat64(s.at("ln"), &st64), 0L);
        XT_EXPECT(t, (st64.mode & S_IFMT) == S_IFLNK);
        XT_EXPECT_EQ(t, sys_fstatat64(AT_FDCWD, s.at("ln"), &st64, AT_SYMLINK_NOFOLLOW), 0L);
        XT_EXPECT(t, (st64.mode & S_IFMT) == S_IFLNK);
        XT_EXPECT_EQ(t, sys_fstat(999, &st), (long)-EBADF);
        sys_close((unsigned)fd);
    });
}

// Truncation by name and by descriptor, and fallocate, in the order of
// their checks.
static void open_truncate_and_fallocate(xtest *t) {
    run_in_thread([&]() {
        ns_scratch s;
        XT_ASSERT(t, s.setup() == 0);
        XT_ASSERT(t, vfs_make_file(s.at("f")) == 0);
        XT_ASSERT(t, sys_mkdir(s.at("d"), 0755) == 0);
        XT_ASSERT(t, sys_mknod(s.at("fifo"), S_IFIFO | 0644, 0) == 0);
        XT_EXPECT_EQ(t, sys_truncate(s.at("d"), 0), (long)-EISDIR);
        XT_EXPECT_EQ(t, sys_truncate(s.at("fifo"), 0), (long)-EINVAL);
        XT_EXPECT_EQ(t, sys_truncate(s.at("f"), -1), (long)-EINVAL);
        XT_EXPECT_EQ(t, sys_truncate(s.at("f"), 100), 0L);

        long small = sys_open(s.at("f"), O_RDWR, 0);
        long large = sys_open(s.at("f"), O_RDWR | O_LARGEFILE, 0);
        long ro = sys_open(s.at("f"), O_RDONLY, 0);
        XT_ASSERT(t, small >= 0 && large >= 0 && ro >= 0);
        XT_EXPECT_EQ(t, sys_ftruncate((unsigned)small, 0x80000000u), (long)-EINVAL);
        XT_EXPECT_EQ(t, sys_ftruncate((unsigned)large, 0x80000000u), 0L);
        XT_EXPECT_EQ(t, sys_ftruncate64((unsigned)small, 0x100000000LL), 0L);
        XT_EXPECT_EQ(t, sys_ftruncate((unsigned)ro, 0), (long)-EINVAL);
        XT_EXPECT_EQ(t, sys_ftruncate64((unsigned)small, -1), (long)-EINVAL);
        XT_EXPECT_EQ(t, sys_ftruncate(999, 0), (long)-EBADF);
        stat_record st;
        XT_EXPECT_EQ(t, vfs_stat_of(s.at("f"), &st), 0);
        XT_EXPECT_EQ(t, st.size, 0x100000000LL);

        struct {
            long fd;
            int mode;
            loff_t off, len;
            long want;
        } cases[] = {
            { small, 0, -1, 10, -EINVAL },
            { small, 0, 0, 0, -EINVAL },
            { small, 2, 0, 10, -EOPNOTSUPP },
            { ro, 0, 0, 10, -EBADF },
            { small, 0, 0x7fffffffffffffffLL, 10, -EFBIG },
            { small, FALLOC_FL_KEEP_SIZE, 0, 10, -EOPNOTSUPP }, // ramfs has no operation
            { 999, 0, 0, 10, -EBADF },
        };
        for (auto &c : cases) {
            long got = sys_fallocate((int)c.fd, c.mode, c.off, c.len);
            if (got != c.want)
                xtest_fail(t, __FILE__, __LINE__, "fallocate(mode %d, %lld, %lld): %ld, want %ld",
                           c.mode, c.off, c.len, got, c.want);
        }
        sys_close((unsigned)small);
        sys_close((unsigned)large);
        sys_close((unsigned)ro);
    });
}

// access checks the real ids; its mask must be below 8; write on a
// read-only mount is -EROFS; execute on a no-exec mount is -EACCES.
static void open_access_real_ids(xtest *t) {
    run_in_thread([&]() {
        ns_scratch s;
        XT_ASSERT(t, s.setup() == 0);
        XT_ASSERT(t, vfs_make_file(s.at("rootonly"), 0600) == 0);
        XT_ASSERT(t, vfs_make_file(s.at("prog"), 0755) == 0);
        XT_ASSERT(t, sys_mkdir(s.at("ro"), 0755) == 0);
        XT_ASSERT(t, sys_mount("ro", s.at("ro"), "ramfs", 0, nullptr) == 0);
        XT_ASSERT(t, vfs_make_file(s.at("ro/f"), 0644) == 0);
        XT_ASSERT(t, vfs_make_file(s.at("ro/prog"), 0755) == 0);
        XT_ASSERT(t, sys_mknod(s.at("ro/fifo"), S_IFIFO | 0666, 0) == 0);
        XT_ASSERT(t, sys_mount("", s.at("ro"), "", MS_REMOUNT | MS_RDONLY | MS_NOEXEC, nullptr) ==
                     0);

        XT_EXPECT_EQ(t, sys_access(s.at("prog"), 8), (long)-EINVAL);
        XT_EXPECT_EQ(t, sys_access(s.at("ro/f"), 2), (long)-EROFS);
        XT_EXPECT_EQ(t, sys_access(s.at("ro/f"), 4), 0L);
        XT_EXPECT_EQ(t, sys_access(s.at("ro/prog"), 1), (long)-EACCES); // no-exec mount
        XT_EXPECT_EQ(t, sys_access(s.at("prog"), 1), 0L);
        XT_EXPECT_EQ(t, sys_faccessat(AT_FDCWD, s.at("rootonly"), 4), 0L);
        // A FIFO stays writable on a read-only mount; O_TRUNC does nothing to
        // it and needs no write to the mount.
        XT_EXPECT_EQ(t, sys_access(s.at("ro/fifo"), 2), 0L);
        long fifo = sys_open(s.at("ro/fifo"), O_RDWR | O_TRUNC, 0);
        XT_EXPECT(t, fifo >= 0);
        if (fifo >= 0)
            sys_close((unsigned)fifo);
        XT_EXPECT_EQ(t, sys_open(s.at("ro/f"), O_RDWR, 0), (long)-EROFS);
        XT_EXPECT_EQ(t, sys_access(s.at("none"), 0), (long)-ENOENT);

        // Effective root, real user: access answers for the real one.
        test_ident setuid_root = ident_user(1000);
        setuid_root.euid = 0;
        setuid_root.eff = setuid_root.perm = caps_all;
        XT_ASSERT(t, become(setuid_root) == 0);
        XT_EXPECT_EQ(t, open_close_ok(s.at("rootonly")), true);
        XT_EXPECT_EQ(t, sys_access(s.at("rootonly"), 4), (long)-EACCES);
        XT_EXPECT_EQ(t, sys_access(s.at("prog"), 1), 0L);
        XT_EXPECT_EQ(t, current_fsuid(), 0u); // the caller's own ids are back
    });
}

// An existing object opened by type, without O_CREAT: a directory only for
// reading, a link not followed is -ELOOP, a device on a no-device mount
// -EACCES (before its driver is looked for, -ENXIO here), and O_TRUNC
// empties a regular file but leaves a FIFO alone.
static void open_existing_by_type(xtest *t) {
    run_in_thread([&]() {
        ns_scratch s;
        XT_ASSERT(t, s.setup() == 0);
        XT_ASSERT(t, sys_mkdir(s.at("d"), 0755) == 0);
        XT_ASSERT(t, vfs_make_file(s.at("f")) == 0);
        XT_ASSERT(t, vfs_make_link("f", s.at("l")) == 0);
        XT_ASSERT(t, sys_mknod(s.at("c"), S_IFCHR | 0600, (202 << 8) | 1) == 0);
        XT_ASSERT(t, sys_mknod(s.at("p"), S_IFIFO | 0666, 0) == 0);
        XT_ASSERT(t, sys_mkdir(s.at("nd"), 0755) == 0);
        XT_ASSERT(t, sys_mount("nd", s.at("nd"), "ramfs", MS_NODEV, nullptr) == 0);
        XT_ASSERT(t, sys_mknod(s.at("nd/c"), S_IFCHR | 0600, (202 << 8) | 1) == 0);
        long fd = sys_open(s.at("f"), O_WRONLY, 0);
        XT_ASSERT(t, fd >= 0);
        XT_EXPECT_EQ(t, sys_write((unsigned)fd, "abc", 3), 3L);
        sys_close((unsigned)fd);
        struct {
            const char *name;
            int flags;
            long want; // 0: opens
        } cases[] = {
            { "d", O_RDONLY, 0 },
            { "d", O_WRONLY, -EISDIR },
            { "d", O_RDWR, -EISDIR },
            { "l", O_RDONLY | O_NOFOLLOW, -ELOOP },
            { "l", O_RDONLY, 0 },
            { "c", O_RDONLY, -ENXIO },
            { "nd/c", O_RDONLY, -EACCES },
            { "p", O_RDWR | O_TRUNC, 0 },
            { "f", O_RDONLY, 0 },
        };
        for (auto &c : cases) {
            long r = sys_open(s.at(c.name), c.flags, 0);
            if (r >= 0)
                sys_close((unsigned)r);
            if ((c.want == 0 && r < 0) || (c.want != 0 && r != c.want))
                xtest_fail(t, __FILE__, __LINE__, "%s %#x: %ld, want %ld", c.name, c.flags, r,
                           c.want);
        }
        static u8 st[104];
        XT_ASSERT(t, sys_stat64(s.at("f"), st) == 0);
        XT_EXPECT_EQ(t, ((stat64_rec *)st)->size, (s64)3);
        fd = sys_open(s.at("f"), O_RDWR | O_TRUNC, 0);
        XT_ASSERT(t, fd >= 0);
        sys_close((unsigned)fd);
        XT_ASSERT(t, sys_stat64(s.at("f"), st) == 0);
        XT_EXPECT_EQ(t, ((stat64_rec *)st)->size, (s64)0);
        XT_EXPECT_EQ(t, sys_umount(s.at("nd")), 0L);
    });
}

// chmod with -1 keeps the mode and updates the change time; chown keeps
// what -1 names and clears set-id bits of files.
static void open_mode_and_owner(xtest *t) {
    run_in_thread([&]() {
        ns_scratch s;
        XT_ASSERT(t, s.setup() == 0);
        XT_ASSERT(t, vfs_make_file(s.at("f"), 0640) == 0);
        XT_ASSERT(t, vfs_make_link("f", s.at("ln")) == 0);
        stat_record before, after;
        XT_ASSERT(t, sys_chmod(s.at("f"), 04750) == 0);
        XT_ASSERT(t, vfs_stat_of(s.at("f"), &before) == 0);
        before.ctime.tv_sec -= 100;
        path p;
        XT_ASSERT(t, kern_path(s.at("f"), 0, &p) == 0);
        p.dentry->d_inode->i_ctime = before.ctime;
        XT_EXPECT_EQ(t, sys_chmod(s.at("f"), ~0u), 0L);
        XT_EXPECT_EQ(t, vfs_stat_of(s.at("f"), &after), 0);
        XT_EXPECT_EQ(t, after.mode, (umode_t)(S_IFREG | 04750));
        XT_EXPECT(t, after.ctime.tv_sec > before.ctime.tv_sec);

        XT_EXPECT_EQ(t, sys_chown(s.at("ln"), 1000, (gid_t)-1), 0L); // follows the link
        XT_EXPECT_EQ(t, vfs_stat_of(s.at("f"), &after), 0);
        XT_EXPECT_EQ(t, after.uid, 1000u);
        XT_EXPECT_EQ(t, after.gid, 0u);
        XT_EXPECT_EQ(t, after.mode, (umode_t)(S_IFREG | 0750)); // set-user-id gone
        XT_EXPECT_EQ(t, sys_lchown(s.at("ln"), 1001, 1001), 0L);
        XT_EXPECT_EQ(t, vfs_stat_of(s.at("ln"), &after, true), 0);
        XT_EXPECT_EQ(t, after.uid, 1001u);
        XT_EXPECT_EQ(t, sys_fchownat(AT_FDCWD, s.at("ln"), 5, 5, 0x200), (long)-EINVAL);
        long fd = sys_open(s.at("f"), O_RDONLY, 0);
        XT_ASSERT(t, fd >= 0);
        XT_EXPECT_EQ(t, sys_fchmod((unsigned)fd, 0600), 0L);
        XT_EXPECT_EQ(t, sys_fchown((unsigned)fd, 7, 8), 0L);
        XT_EXPECT_EQ(t, vfs_stat_of(s.at("f"), &after), 0);
        XT_EXPECT(t, after.mode == (S_IFREG | 0600) && after.uid == 7u && after.gid == 8u);
        sys_close((unsigned)fd);
        // Not the owner: refused by the attribute engine.
        XT_ASSERT(t, become(ident_user(1000)) == 0);
        XT_EXPECT_EQ(t, sys_chmod(s.at("f"), 0777), (long)-EPERM);
        path_put(&p);
    });
}

// chdir, fchdir and chroot, seen by getcwd and by relative and absolute
// names.
static void open_directories(xtest *t) {
    run_in_thread([&]() {
        ns_scratch s;
        XT_ASSERT(t, s.setup() == 0);
        XT_ASSERT(t, sys_mkdir(s.at("a"), 0755) == 0);
        XT_ASSERT(t, sys_mkdir(s.at("a/b"), 0700) == 0);
        XT_ASSERT(t, vfs_make_file(s.at("a/b/f")) == 0);
        static char cwd[128], want[128];
        XT_EXPECT_EQ(t, sys_chdir(s.at("a/b/f")), (long)-ENOTDIR);
        XT_EXPECT_EQ(t, sys_chdir(s.at("a")), 0L);
        long len = sys_getcwd(cwd, sizeof(cwd));
        snprintf(want, sizeof(want), "%s/a", s.base);
        XT_EXPECT_EQ(t, len, (long)strlen(want) + 1);
        XT_EXPECT_STREQ(t, cwd, want);
        XT_EXPECT_EQ(t, open_close_ok("b/f"), true);

        long dfd = sys_open(s.at("a/b"), O_RDONLY | O_DIRECTORY, 0);
        long ffd = sys_open(s.at("a/b/f"), O_RDONLY, 0);
        XT_ASSERT(t, dfd >= 0 && ffd >= 0);
        XT_EXPECT_EQ(t, sys_fchdir((unsigned)ffd), (long)-ENOTDIR);
        XT_EXPECT_EQ(t, sys_fchdir(999), (long)-EBADF);
        XT_EXPECT_EQ(t, sys_fchdir((unsigned)dfd), 0L);
        XT_EXPECT_EQ(t, open_close_ok("f"), true);

        XT_EXPECT_EQ(t, sys_chroot(s.at("a")), 0L);
        XT_EXPECT_EQ(t, open_close_ok("/b/f"), true);
        XT_EXPECT_EQ(t, open_close_ok("/../../b/f"), true);
        len = sys_getcwd(cwd, sizeof(cwd));
        XT_EXPECT_STREQ(t, cwd, "/b");
        XT_EXPECT_EQ(t, sys_getcwd(cwd, 2), (long)-ERANGE);
        // Search permission, and the privilege for chroot.
        XT_ASSERT(t, become(ident_user(1000)) == 0);
        XT_EXPECT_EQ(t, sys_chdir("/b"), (long)-EACCES);
        XT_EXPECT_EQ(t, sys_chroot("/"), (long)-EPERM);
        XT_EXPECT_EQ(t, sys_fchdir((unsigned)dfd), (long)-EACCES);
        sys_close((unsigned)dfd);
        sys_close((unsigned)ffd);
    });
}

// statfs and fstatfs in both record sizes; the 64-bit forms refuse any
// other size before they look at their argument.
static void open_statfs_forms(xtest *t) {
    run_in_thread([&]() {
        ns_scratch s;
        XT_ASSERT(t, s.setup() == 0);
        static u32 buf32[16];
        static kstatfs buf64;
        XT_EXPECT_EQ(t, sys_statfs(s.base, buf32), 0L);
        XT_EXPECT_EQ(t, buf32[0], (u32)0x858458f6);   // ramfs
        XT_EXPECT_EQ(t, buf32[1], (u32)PAGE_SIZE);    // block size
        XT_EXPECT_EQ(t, buf32[10], (u32)PAGE_SIZE);   // fragment size = block size
        XT_EXPECT_EQ(t, sys_statfs64(s.base, sizeof(buf64), &buf64), 0L);
        XT_EXPECT_EQ(t, buf64.f_type, (u32)0x858458f6);
        XT_EXPECT_EQ(t, buf64.f_namelen, 255u);
        XT_EXPECT_EQ(t, sys_statfs64(s.base, 84, &buf64), (long)-EINVAL);
        XT_EXPECT_EQ(t, sys_fstatfs64(999, 84, &buf64), (long)-EINVAL);
        XT_EXPECT_EQ(t, sys_fstatfs64(999, 88, &buf64), (long)-EBADF);
        XT_EXPECT_EQ(t, sys_fstatfs(999, buf32), (long)-EBADF);
        long fd = sys_open(s.base, O_RDONLY, 0);
        XT_ASSERT(t, fd >= 0);
        XT_EXPECT_EQ(t, sys_fstatfs64((unsigned)fd, 88, &buf64), 0L);
        XT_EXPECT_EQ(t, sys_fstatfs((unsigned)fd, buf32), 0L);
        sys_close((unsigned)fd);
        XT_EXPECT_EQ(t, sys_statfs(s.at("none"), buf32), (long)-ENOENT);
    });
}

// What the open flags leave behind: close-on-exec, creat's truncation,
// direct I/O refused without a descriptor, the flags of the file.
static void open_flags_after_open(xtest *t) {
    run_in_thread([&]() {
        ns_scratch s;
        XT_ASSERT(t, s.setup() == 0);
        long fd = sys_open(s.at("f"), O_CREAT | O_RDWR | O_CLOEXEC | O_EXCL, 0644);
        XT_ASSERT(t, fd >= 0);
        fd_table *fdt = files_fdtable(current->files);
        XT_EXPECT(t, test_bit((int)fd, fdt->close_on_exec));
        file *f = fget((unsigned)fd);
        XT_ASSERT(t, f);
        XT_EXPECT(t, !(f->f_flags & (O_CREAT | O_EXCL | O_TRUNC)));
        XT_EXPECT(t, (f->f_mode & (file_can_read | file_can_write)) == (file_can_read | file_can_write));
        fput(f);
        XT_EXPECT_EQ(t, sys_write((unsigned)fd, "hello", 5), 5L);
        sys_close((unsigned)fd);

        long c = sys_creat(s.at("f"), 0644);
        XT_ASSERT(t, c >= 0);
        stat_record st;
        XT_EXPECT_EQ(t, vfs_stat_of(s.at("f"), &st), 0);
        XT_EXPECT_EQ(t, st.size, (loff_t)0);
        fdt = files_fdtable(current->files);
        XT_EXPECT(t, !test_bit((int)c, fdt->close_on_exec));
        sys_close((unsigned)c);

        // ramfs has no direct I/O: refused, and the descriptor is free again.
        long d = sys_open(s.at("f"), O_RDWR | O_DIRECT, 0);
        XT_EXPECT_EQ(t, d, (long)-EINVAL);
        long next = sys_open(s.at("f"), O_RDONLY, 0);
        XT_EXPECT_EQ(t, next, c);
        if (next >= 0)
            sys_close((unsigned)next);
        XT_EXPECT_EQ(t, sys_openat(999, "f", O_RDONLY, 0), (long)-EBADF);
        XT_EXPECT_EQ(t, sys_vhangup(), 0L);
        XT_ASSERT(t, become(ident_user(1000)) == 0);
        XT_EXPECT_EQ(t, sys_vhangup(), (long)-EPERM);
    });
}

// A failed open by name ends its write access to the mount before the
// walk's references pass to the file: the failure's release may put the
// last reference of a mount nothing else holds (as a lazily detached one),
// which must then be freed with no writer counted and not be written after.
// The test file's open drops every other reference and fails.
static vfsmount *last_mnt;
static fs_context_guard *last_ctx;
static int (*ramfs_create)(inode *dir, dentry *d, int mode, lookup_state *ls);

static int open_leaving_walk_last(inode *ino, file *f) {
    last_ctx->enter(nullptr);
    mntput(last_mnt);
    last_mnt = nullptr;
    return -EIO;
}
static const file_operations leave_walk_last_fops = { .open = open_leaving_walk_last };

static int create_leaving_walk_last(inode *dir, dentry *d, int mode, lookup_state *ls) {
    int err = ramfs_create(dir, d, mode, ls);
    if (!err)
        d->d_inode->i_fop = &leave_walk_last_fops;
    return err;
}

static void open_failure_ends_write_access(xtest *t) {
    run_in_thread([&]() {
        static const struct {
            const char *what;
            int flags;
        } cases[] = {
            { "truncating an existing file", O_RDONLY | O_TRUNC },
            { "creating a file", O_RDWR | O_CREAT | O_EXCL },
        };
        static inode_operations dir_ops;
        for (auto &c : cases) {
            fs_context_guard ctx;
            ramfs_fixture fs;
            XT_ASSERT(t, ctx.mine && fs.mount() == 0);
            inode *dir = fs.root()->d_inode;
            dentry *d = fs.make(fs.root(), "old", S_IFREG | 0644);
            XT_ASSERT(t, d);
            d->d_inode->i_fop = &leave_walk_last_fops;
            dir_ops = *dir->i_op;
            ramfs_create = dir->i_op->create;
            dir_ops.create = create_leaving_walk_last;
            dir->i_op = &dir_ops;
            ctx.enter(fs.mnt);
            last_ctx = &ctx;
            last_mnt = fs.mnt;
            fs.mnt = nullptr;
            u32 mark = log_mark();
            file *f = filp_open_at(AT_FDCWD, c.flags & O_CREAT ? "new" : "old", c.flags, 0644, 0);
            if (PTR_ERR(f) != -EIO || last_mnt || log_contains(mark, "Badness"))
                xtest_fail(t, __FILE__, __LINE__, "%s: %ld, the mount %s, %s", c.what, PTR_ERR(f),
                           last_mnt ? "held" : "put",
                           log_contains(mark, "Badness") ? "a warning" : "no warning");
        }
    });
}

XTEST_SUITE(fs_open, XTEST_CASE(open_stat_layouts), XTEST_CASE(open_truncate_and_fallocate),
            XTEST_CASE(open_access_real_ids), XTEST_CASE(open_mode_and_owner),
            XTEST_CASE(open_directories), XTEST_CASE(open_statfs_forms),
            XTEST_CASE(open_flags_after_open), XTEST_CASE(open_failure_ends_write_access),
            XTEST_CASE(open_existing_by_type));
