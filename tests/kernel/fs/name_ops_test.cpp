// Opening by name and the name operations: creation through links and its
// limits, the open checks, removal with its trailing-slash and "." rules,
// the sticky-directory rule, rename's loops and hard links, node types,
// links and readlink.
#include <tests/kernel/kernel/task_fixture.h>

#include <xumel/errno.h>
#include <xumel/fdtable.h>
#include <xumel/fs.h>
#include <xumel/namei.h>
#include <xumel/string.h>

#include "fs_fixture.h"

static long open_close(const char *path, int flags, int mode = 0644) {
    long fd = sys_open(path, flags, mode);
    if (fd >= 0)
        sys_close((unsigned)fd);
    return fd < 0 ? fd : 0;
}

// O_CREAT through a dangling link creates the link's target (32 links in a
// chain, the 33rd -ELOOP); O_EXCL refuses the link itself.
static void name_create_through_links(xtest *t) {
    run_in_thread([&]() {
        ns_scratch s;
        XT_ASSERT(t, s.setup() == 0);
        XT_ASSERT(t, vfs_make_link("target", s.at("dangling")) == 0);
        XT_EXPECT_EQ(t, open_close(s.at("dangling"), O_CREAT | O_EXCL | O_WRONLY), (long)-EEXIST);
        XT_EXPECT(t, !vfs_exists(s.at("target")));
        XT_EXPECT_EQ(t, open_close(s.at("dangling"), O_CREAT | O_WRONLY), 0L);
        XT_EXPECT(t, vfs_exists(s.at("target")));
        XT_EXPECT_EQ(t, open_close(s.at("dangling"), O_CREAT | O_WRONLY | O_NOFOLLOW), (long)-ELOOP);

        // l0 -> l1 -> ... -> l<n-1> -> end<n>
        char name[32], next[32];
        auto chain = [&](const char *prefix, int n) {
            for (int i = 0; i < n; i++) {
                snprintf(name, sizeof(name), "%s%d", prefix, i);
                if (i == n - 1)
                    snprintf(next, sizeof(next), "%s-end", prefix);
                else
                    snprintf(next, sizeof(next), "%s%d", prefix, i + 1);
                XT_EXPECT_EQ(t, vfs_make_link(next, s.at(name)), 0);
            }
        };
        chain("p", 32);
        chain("q", 33);
        XT_EXPECT_EQ(t, open_close(s.at("p0"), O_CREAT | O_WRONLY), 0L);
        XT_EXPECT(t, vfs_exists(s.at("p-end")));
        XT_EXPECT_EQ(t, open_close(s.at("q0"), O_CREAT | O_WRONLY), (long)-ELOOP);
        XT_EXPECT(t, !vfs_exists(s.at("q-end")));

        // A link whose text ends in a slash or names a directory.
        XT_ASSERT(t, sys_mkdir(s.at("d"), 0755) == 0);
        XT_ASSERT(t, vfs_make_link("gone/", s.at("slash")) == 0);
        XT_ASSERT(t, vfs_make_link("d", s.at("todir")) == 0);
        XT_EXPECT_EQ(t, open_close(s.at("slash"), O_CREAT | O_WRONLY), (long)-EISDIR);
        XT_EXPECT_EQ(t, open_close(s.at("todir"), O_CREAT | O_WRONLY), (long)-EISDIR);
        XT_EXPECT_EQ(t, open_close(s.at("d"), O_CREAT | O_RDONLY), (long)-EISDIR);
        XT_EXPECT_EQ(t, open_close(s.at("new/"), O_CREAT | O_WRONLY), (long)-EISDIR);
        XT_EXPECT_EQ(t, open_close(s.at("none/x"), O_CREAT | O_WRONLY), (long)-ENOENT);
    });
}

// What an open checks: access modes against the mode bits, a new file
// never refused by its own mode, truncation, append-only inodes, the
// writer count, directories opened for writing.
static void name_open_checks(xtest *t) {
    run_in_thread([&]() {
        ns_scratch s;
        XT_ASSERT(t, s.setup() == 0);
        // Mode 0, opened for reading and writing as it is made.
        XT_EXPECT_EQ(t, open_close(s.at("zero"), O_CREAT | O_RDWR, 0), 0L);
        XT_ASSERT(t, vfs_make_file(s.at("ro"), 0444) == 0);
        XT_ASSERT(t, vfs_make_file(s.at("data"), 0644) == 0);
        XT_ASSERT(t, sys_mkdir(s.at("d"), 0755) == 0);
        long fd = sys_open(s.at("data"), O_WRONLY, 0);
        XT_ASSERT(t, fd >= 0);
        XT_EXPECT_EQ(t, sys_write((unsigned)fd, "abcdef", 6), 6L);
        sys_close((unsigned)fd);

        XT_ASSERT(t, become(ident_user(1000)) == 0);
        struct {
            const char *path;
            int flags;
            long want;
        } cases[] = {
            { s.at("zero"), O_RDONLY, -EACCES },       // owned by root, mode 0
            { s.at("ro"), O_RDONLY, 0 },
            { s.at("ro"), O_WRONLY, -EACCES },
            { s.at("ro"), O_RDONLY | O_TRUNC, -EACCES }, // truncation asks for write
            { s.at("d"), O_RDONLY, 0 },
            { s.at("d"), O_WRONLY, -EISDIR },
            { s.at("data"), O_RDONLY | O_NOATIME, -EPERM }, // not the owner
            { s.at("data"), 3, -EACCES },             // mode 3 asks for both
        };
        for (auto &c : cases) {
            long got = open_close(c.path, c.flags);
            if (got != c.want)
                xtest_fail(t, __FILE__, __LINE__, "%s %#x: %ld, want %ld", c.path, c.flags, got,
                           c.want);
        }
        XT_ASSERT(t, become(ident_root) == 0);

        // O_TRUNC empties an existing file; an append-only one refuses
        // writers that do not append.
        stat_record st;
        XT_EXPECT_EQ(t, open_close(s.at("data"), O_WRONLY | O_TRUNC), 0L);
        XT_EXPECT_EQ(t, vfs_stat_of(s.at("data"), &st), 0);
        XT_EXPECT_EQ(t, st.size, (loff_t)0);
        path p;
        XT_ASSERT(t, kern_path(s.at("data"), 0, &p) == 0);
        inode *ino = p.dentry->d_inode;
        ino->i_flags |= S_APPEND;
        XT_EXPECT_EQ(t, open_close(s.at("data"), O_WRONLY), (long)-EPERM);
        XT_EXPECT_EQ(t, open_close(s.at("data"), O_WRONLY | O_APPEND | O_TRUNC), (long)-EPERM);
        XT_EXPECT_EQ(t, open_close(s.at("data"), O_WRONLY | O_APPEND), 0L);
        ino->i_flags &= ~S_APPEND;
        // Writing denied (a running program): -ETXTBSY.
        atomic_dec(&ino->i_writecount);
        XT_EXPECT_EQ(t, open_close(s.at("data"), O_WRONLY), (long)-ETXTBSY);
        XT_EXPECT_EQ(t, open_close(s.at("data"), O_RDONLY), 0L);
        atomic_inc(&ino->i_writecount);
        XT_EXPECT_EQ(t, atomic_read(&ino->i_writecount), 0);
        path_put(&p);
    });
}

// unlink and rmdir: trailing slashes, ".", ".." and the root, non-empty
// directories and the wrong kinds.
static void name_removal_rules(xtest *t) {
    run_in_thread([&]() {
        ns_scratch s;
        XT_ASSERT(t, s.setup() == 0);
        XT_ASSERT(t, sys_mkdir(s.at("d"), 0755) == 0);
        XT_ASSERT(t, sys_mkdir(s.at("full"), 0755) == 0);
        XT_ASSERT(t, vfs_make_file(s.at("full/f")) == 0);
        XT_ASSERT(t, vfs_make_file(s.at("f")) == 0);
        struct {
            const char *what;
            long got, want;
        } cases[] = {
            { "rmdir d/.", sys_rmdir(s.at("d/.")), -EINVAL },
            { "rmdir d/..", sys_rmdir(s.at("d/..")), -ENOTEMPTY },
            { "rmdir /", sys_rmdir("/"), -EBUSY },
            { "rmdir full", sys_rmdir(s.at("full")), -ENOTEMPTY },
            { "rmdir f", sys_rmdir(s.at("f")), -ENOTDIR },
            { "rmdir none", sys_rmdir(s.at("none")), -ENOENT },
            { "unlink d", sys_unlink(s.at("d")), -EISDIR },
            { "unlink d/", sys_unlink(s.at("d/")), -EISDIR },
            { "unlink f/", sys_unlink(s.at("f/")), -ENOTDIR },
            { "unlink none/", sys_unlink(s.at("none/")), -ENOENT },
            { "unlink d/..", sys_unlink(s.at("d/..")), -EISDIR },
            { "unlinkat flags", sys_unlinkat(AT_FDCWD, s.at("f"), 0x100), -EINVAL },
            { "unlinkat rmdir", sys_unlinkat(AT_FDCWD, s.at("d"), AT_REMOVEDIR), 0 },
            { "unlink f", sys_unlink(s.at("f")), 0 },
        };
        for (auto &c : cases)
            if (c.got != c.want)
                xtest_fail(t, __FILE__, __LINE__, "%s: %ld, want %ld", c.what, c.got, c.want);
        XT_EXPECT(t, !vfs_exists(s.at("d")) && !vfs_exists(s.at("f")));
        // Removed while open: the file lives on until closed.
        XT_ASSERT(t, vfs_make_file(s.at("open")) == 0);
        long fd = sys_open(s.at("open"), O_RDWR, 0);
        XT_ASSERT(t, fd >= 0);
        XT_EXPECT_EQ(t, sys_unlink(s.at("open")), 0L);
        XT_EXPECT_EQ(t, sys_write((unsigned)fd, "x", 1), 1L);
        stat_record st;
        XT_EXPECT_EQ(t, vfs_fstat((unsigned)fd, &st), 0);
        XT_EXPECT_EQ(t, st.nlink, 0u);
        sys_close((unsigned)fd);
    });
}

// In a sticky directory only the owner of the file or of the directory
// (or CAP_FOWNER) removes or renames an entry.
static void name_sticky_directory(xtest *t) {
    run_in_thread([&]() {
        ns_scratch s;
        XT_ASSERT(t, s.setup() == 0);
        XT_ASSERT(t, sys_mkdir(s.at("tmp"), 01777) == 0);
        XT_ASSERT(t, sys_chmod(s.at("tmp"), 01777) == 0); // past the umask
        XT_ASSERT(t, become(ident_user(1001)) == 0);
        XT_ASSERT(t, vfs_make_file(s.at("tmp/theirs")) == 0);
        XT_ASSERT(t, become(ident_user(1000)) == 0);
        XT_EXPECT_EQ(t, sys_unlink(s.at("tmp/theirs")), (long)-EPERM);
        XT_EXPECT_EQ(t, sys_rename(s.at("tmp/theirs"), s.at("tmp/mine")), (long)-EPERM);
        XT_ASSERT(t, vfs_make_file(s.at("tmp/mine")) == 0);
        XT_EXPECT_EQ(t, sys_unlink(s.at("tmp/mine")), 0L);
        XT_ASSERT(t, become(ident_user(1001)) == 0);
        XT_EXPECT_EQ(t, sys_unlink(s.at("tmp/theirs")), 0L);
    });
}

// rename: a directory into its own subdirectory or onto its own ancestor,
// a file onto a hard link of itself, replacement, and the kinds that do
// not mix.
static void name_rename_rules(xtest *t) {
    run_in_thread([&]() {
        ns_scratch s;
        XT_ASSERT(t, s.setup() == 0);
        XT_ASSERT(t, sys_mkdir(s.at("a"), 0755) == 0);
        XT_ASSERT(t, sys_mkdir(s.at("a/b"), 0755) == 0);
        XT_ASSERT(t, sys_mkdir(s.at("a/b/c"), 0755) == 0);
        XT_ASSERT(t, sys_mkdir(s.at("full"), 0755) == 0);
        XT_ASSERT(t, vfs_make_file(s.at("full/x")) == 0);
        XT_ASSERT(t, vfs_make_file(s.at("f")) == 0);
        XT_ASSERT(t, vfs_make_file(s.at("g")) == 0);
        XT_ASSERT(t, sys_link(s.at("f"), s.at("f2")) == 0);
        struct {
            const char *what;
            long got, want;
        } cases[] = {
            { "into own subdirectory", sys_rename(s.at("a"), s.at("a/b/c/a")), -EINVAL },
            { "onto own ancestor", sys_rename(s.at("a/b/c"), s.at("a")), -ENOTEMPTY },
            { "onto a hard link", sys_rename(s.at("f"), s.at("f2")), 0 },
            { "dir onto file", sys_rename(s.at("a"), s.at("g")), -ENOTDIR },
            { "file onto dir", sys_rename(s.at("g"), s.at("full")), -EISDIR },
            { "dir onto non-empty dir", sys_rename(s.at("a"), s.at("full")), -ENOTEMPTY },
            { "file with slash", sys_rename(s.at("g/"), s.at("h")), -ENOTDIR },
            { "onto name with slash", sys_rename(s.at("g"), s.at("h/")), -ENOTDIR },
            { "missing", sys_rename(s.at("none"), s.at("h")), -ENOENT },
            { "dot", sys_rename(s.at("a/."), s.at("h")), -EBUSY },
            { "dir with slash", sys_rename(s.at("a/b/c/"), s.at("c")), 0 },
            { "file over file", sys_rename(s.at("g"), s.at("f2")), 0 },
        };
        for (auto &c : cases)
            if (c.got != c.want)
                xtest_fail(t, __FILE__, __LINE__, "%s: %ld, want %ld", c.what, c.got, c.want);
        // The hard link rename changed nothing; the replacement took g's place.
        XT_EXPECT(t, vfs_exists(s.at("f")) && vfs_exists(s.at("f2")) && !vfs_exists(s.at("g")));
        stat_record f, f2;
        XT_EXPECT_EQ(t, vfs_stat_of(s.at("f"), &f), 0);
        XT_EXPECT_EQ(t, vfs_stat_of(s.at("f2"), &f2), 0);
        XT_EXPECT(t, f.ino != f2.ino && f.nlink == 1u);
        XT_EXPECT(t, vfs_exists(s.at("c")) && !vfs_exists(s.at("a/b/c")));
        // The moved directory is found under its new name in the cache.
        XT_EXPECT_EQ(t, sys_mkdir(s.at("c/inner"), 0755), 0L);
    });
}

// mknod by type, and the device number of the user form.
static void name_mknod_types(xtest *t) {
    run_in_thread([&]() {
        ns_scratch s;
        XT_ASSERT(t, s.setup() == 0);
        unsigned userdev = (300 << 8) | 5 | (0x12 << 20); // major 300, minor 0x1205
        struct {
            const char *name;
            int mode;
            long want;
            umode_t type;
        } cases[] = {
            { "dir", S_IFDIR | 0755, -EPERM, 0 },   { "odd", 0030000 | 0644, -EINVAL, 0 },
            { "plain", 0644, 0, S_IFREG },          { "reg", S_IFREG | 0644, 0, S_IFREG },
            { "fifo", S_IFIFO | 0644, 0, S_IFIFO }, { "sock", S_IFSOCK | 0644, 0, S_IFSOCK },
            { "chr", S_IFCHR | 0600, 0, S_IFCHR },
        };
        for (auto &c : cases) {
            long got = sys_mknod(s.at(c.name), c.mode, userdev);
            stat_record st;
            if (got != c.want)
                xtest_fail(t, __FILE__, __LINE__, "%s: %ld, want %ld", c.name, got, c.want);
            else if (!got && (vfs_stat_of(s.at(c.name), &st) || (st.mode & S_IFMT) != c.type))
                xtest_fail(t, __FILE__, __LINE__, "%s: wrong type", c.name);
        }
        stat_record st;
        XT_EXPECT_EQ(t, vfs_stat_of(s.at("chr"), &st), 0);
        XT_EXPECT_EQ(t, st.rdev, MKDEV(300, 0x1205));
        XT_EXPECT_EQ(t, sys_mknod(s.at("chr"), S_IFIFO | 0644, 0), (long)-EEXIST);
        // Devices need CAP_MKNOD, asked after the directory's own checks.
        XT_ASSERT(t, sys_mkdir(s.at("open"), 0777) == 0 && sys_chmod(s.at("open"), 0777) == 0);
        XT_ASSERT(t, become(ident_user(1000)) == 0);
        XT_EXPECT_EQ(t, sys_mknod(s.at("nochr"), S_IFCHR | 0600, 0), (long)-EACCES);
        XT_EXPECT_EQ(t, sys_mknod(s.at("open/nochr"), S_IFCHR | 0600, 0), (long)-EPERM);
        XT_EXPECT_EQ(t, sys_mknod(s.at("open/fifo"), S_IFIFO | 0600, 0), 0L);
    });
}

// Hard and symbolic links, readlink's buffer rule.
static void name_links_and_readlink(xtest *t) {
    run_in_thread([&]() {
        ns_scratch s;
        XT_ASSERT(t, s.setup() == 0);
        XT_ASSERT(t, vfs_make_file(s.at("f")) == 0);
        XT_ASSERT(t, sys_mkdir(s.at("d"), 0755) == 0);
        XT_ASSERT(t, vfs_make_link("f", s.at("sl")) == 0);
        XT_EXPECT_EQ(t, sys_link(s.at("d"), s.at("dl")), (long)-EPERM);
        XT_EXPECT_EQ(t, sys_link(s.at("f"), s.at("f")), (long)-EEXIST);
        XT_EXPECT_EQ(t, sys_link(s.at("none"), s.at("x")), (long)-ENOENT);
        XT_EXPECT_EQ(t, sys_linkat(AT_FDCWD, s.at("sl"), AT_FDCWD, s.at("x"), 1), (long)-EINVAL);
        // Without the flag the link itself gets a second name, with it the file.
        XT_EXPECT_EQ(t, sys_linkat(AT_FDCWD, s.at("sl"), AT_FDCWD, s.at("sl2"), 0), 0L);
        XT_EXPECT_EQ(t, sys_linkat(AT_FDCWD, s.at("sl"), AT_FDCWD, s.at("f2"), AT_SYMLINK_FOLLOW),
                     0L);
        stat_record st;
        XT_EXPECT_EQ(t, vfs_stat_of(s.at("sl2"), &st, true), 0);
        XT_EXPECT(t, S_ISLNK(st.mode) && st.nlink == 2u);
        XT_EXPECT_EQ(t, vfs_stat_of(s.at("f2"), &st, true), 0);
        XT_EXPECT(t, S_ISREG(st.mode) && st.nlink == 2u);
        XT_EXPECT_EQ(t, sys_symlink("x", s.at("f")), (long)-EEXIST);

        static char buf[8];
        memset(buf, '#', sizeof(buf));
        XT_ASSERT(t, vfs_make_link("longer-text", s.at("long")) == 0);
        XT_EXPECT_EQ(t, sys_readlink(s.at("long"), buf, 4), 4L);
        XT_EXPECT(t, !memcmp(buf, "long#", 5)); // no NUL added
        XT_EXPECT_EQ(t, sys_readlink(s.at("sl"), buf, sizeof(buf)), 1L);
        XT_EXPECT_EQ(t, buf[0], 'f');
        XT_EXPECT_EQ(t, sys_readlink(s.at("sl"), buf, 0), (long)-EINVAL);
        XT_EXPECT_EQ(t, sys_readlink(s.at("f"), buf, 8), (long)-EINVAL);
        XT_EXPECT_EQ(t, sys_readlinkat(AT_FDCWD, s.at("long"), buf, -1), (long)-EINVAL);
    });
}

XTEST_SUITE(fs_name_ops, XTEST_CASE(name_create_through_links), XTEST_CASE(name_open_checks),
            XTEST_CASE(name_removal_rules), XTEST_CASE(name_sticky_directory),
            XTEST_CASE(name_rename_rules), XTEST_CASE(name_mknod_types),
            XTEST_CASE(name_links_and_readlink));
