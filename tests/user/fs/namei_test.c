// Names and mounts from user space: the errors of path walks and name
// operations, symbolic links with their limits, mounts over a directory
// (busy, read-only, bind), the namespace's root refused to a detach by
// every path that reaches it, and descriptor rules.
#define _GNU_SOURCE
#include <xtest.h>

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#define D "/tmp/xn"

static void tree_make(void) {
    mkdir(D, 0755);
    mkdir(D "/dir", 0755);
    mkdir(D "/full", 0755);
    close(open(D "/full/f", O_CREAT | O_WRONLY, 0644));
    close(open(D "/file", O_CREAT | O_WRONLY, 0644));
    symlink("file", D "/link");
    symlink("loop2", D "/loop1");
    symlink("loop1", D "/loop2");
    symlink("nowhere", D "/dangling");
}

// Each walk or name operation that must fail, with its errno.
static void namei_errors(struct xtest *t) {
    tree_make();
    static char long_name[300], long_path[PATH_MAX + 16];
    memcpy(long_name, D "/", 8);
    memset(long_name + 8, 'n', 256); // one past NAME_MAX
    long_name[8 + 256] = 0;
    memset(long_path, 'p', sizeof(long_path) - 1);
    long_path[0] = '/';
    for (size_t i = 100; i < sizeof(long_path) - 1; i += 100)
        long_path[i] = '/';
    long_path[sizeof(long_path) - 1] = 0;
    static const struct {
        const char *what;
        int op; // 0 open, 1 mkdir, 2 rmdir, 3 unlink, 4 open O_NOFOLLOW, 5 rename to dir/sub
        const char *path;
        int err;
    } rows[] = {
        { "missing component", 0, D "/none/x", ENOENT },
        { "file as directory", 0, D "/file/x", ENOTDIR },
        { "trailing slash on a file", 0, D "/file/", ENOTDIR },
        { "link loop", 0, D "/loop1", ELOOP },
        { "dangling link", 0, D "/dangling", ENOENT },
        { "component too long", 0, long_name, ENAMETOOLONG },
        { "path too long", 0, long_path, ENAMETOOLONG },
        { "empty path", 0, "", ENOENT },
        { "name in kernel space", 0, (const char *)0xc0000000, EFAULT },
        { "name unmapped", 0, (const char *)16, EFAULT },
        { "existing directory", 1, D "/dir", EEXIST },
        { "directory not empty", 2, D "/full", ENOTEMPTY },
        { "rmdir of a file", 2, D "/file", ENOTDIR },
        { "unlink of a directory", 3, D "/dir", EISDIR },
        { "no-follow on a link", 4, D "/link", ELOOP },
        { "directory into itself", 5, D "/dir", EINVAL },
    };
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        t->row = rows[i].what;
        const char *p = rows[i].path;
        switch (rows[i].op) {
        case 0: XT_EXPECT_ERRNO(t, open(p, O_RDONLY), rows[i].err); break;
        case 1: XT_EXPECT_ERRNO(t, mkdir(p, 0755), rows[i].err); break;
        case 2: XT_EXPECT_ERRNO(t, rmdir(p), rows[i].err); break;
        case 3: XT_EXPECT_ERRNO(t, unlink(p), rows[i].err); break;
        case 4: XT_EXPECT_ERRNO(t, open(p, O_RDONLY | O_NOFOLLOW), rows[i].err); break;
        default: XT_EXPECT_ERRNO(t, rename(p, D "/dir/sub"), rows[i].err); break;
        }
    }
    t->row = NULL;
    // What works: a link followed, ".." at the root stays there.
    int fd = open(D "/link", O_RDONLY);
    XT_EXPECT(t, fd >= 0);
    close(fd);
    struct stat a, b;
    XT_EXPECT_OK(t, stat("/..", &a));
    XT_EXPECT_OK(t, stat("/", &b));
    XT_EXPECT(t, a.st_ino == b.st_ino && a.st_dev == b.st_dev);
}

// A tmpfs mounted on a directory: busy while in use, read-only after a
// remount, seen again through a bind mount, gone after the unmount.
static void mount_cases(struct xtest *t) {
    mkdir(D "/m", 0755);
    mkdir(D "/b", 0755);
    XT_ASSERT(t, mount("tmpfs", D "/m", "tmpfs", 0, "size=64k") == 0);
    int fd = open(D "/m/f", O_CREAT | O_RDWR, 0644);
    XT_ASSERT(t, fd >= 0);
    XT_EXPECT_EQ(t, write(fd, "abc", 3), 3);
    XT_EXPECT_ERRNO(t, umount(D "/m"), EBUSY);
    close(fd);
    XT_EXPECT_OK(t, mount(NULL, D "/m", NULL, MS_REMOUNT | MS_RDONLY, NULL));
    XT_EXPECT_ERRNO(t, open(D "/m/g", O_CREAT | O_WRONLY, 0644), EROFS);
    XT_EXPECT_OK(t, mount(D "/m", D "/b", NULL, MS_BIND, NULL));
    struct stat st;
    XT_EXPECT_OK(t, stat(D "/b/f", &st));
    XT_EXPECT_EQ(t, st.st_size, 3);
    XT_EXPECT_OK(t, umount(D "/b"));
    XT_EXPECT_OK(t, umount(D "/m"));
    XT_EXPECT_ERRNO(t, stat(D "/m/f", &st), ENOENT);
    XT_EXPECT_ERRNO(t, mount("nosuchfs", D "/m", "nosuchfs", 0, NULL), ENODEV);
    XT_EXPECT_ERRNO(t, umount(D "/m"), EINVAL);
}

// The ways to name a namespace's root mount to umount2. Each runs in a
// child; those marked run in a namespace of the child's own, whose mounts
// are made private first. The root is refused with EINVAL (a detach of
// it used to end in a panic); what it is not (a mount stacked on it, a
// bind of it elsewhere) detaches.
static int root_in_own_ns(void) {
    return unshare(CLONE_NEWNS) || mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) ? -1 : 0;
}

static int dir_make(const char *path) { return mkdir(path, 0755) && errno != EEXIST ? -1 : 0; }

static int root_plain(void) { return 0; }
static int root_from_dir(void) { return chdir("/xtest"); }
static int root_own_ns(void) { return root_in_own_ns(); }
static int root_own_ns_from_dir(void) { return root_in_own_ns() || chdir("/xtest"); }

// Rooted in a bind of the root under /tmp, working in the real root.
static int root_under_bind(void) {
    int fd;
    if (root_in_own_ns() || dir_make("/tmp/xn-root") ||
        mount("/", "/tmp/xn-root", NULL, MS_BIND, NULL) || (fd = open("/", O_RDONLY)) < 0 ||
        chroot("/tmp/xn-root") || fchdir(fd))
        return -1;
    close(fd);
    return 0;
}

// A tmpfs moved onto the root.
static int root_under_move(void) {
    return root_in_own_ns() || dir_make("/tmp/xn-move") ||
                   mount("tmpfs", "/tmp/xn-move", "tmpfs", 0, "size=64k") ||
                   mount("/tmp/xn-move", "/", NULL, MS_MOVE, NULL)
               ? -1
               : 0;
}

static void umount_namespace_root(struct xtest *t) {
    static const struct {
        const char *what;
        int (*setup)(void);
        const char *path;
        int flags;
        int err; // 0: detached
    } rows[] = {
        { "/ lazily", root_plain, "/", MNT_DETACH, EINVAL },
        { "/ lazily and forced", root_plain, "/", MNT_DETACH | MNT_FORCE, EINVAL },
        { "/. lazily", root_plain, "/.", MNT_DETACH, EINVAL },
        { "/proc/self/root lazily", root_plain, "/proc/self/root", MNT_DETACH, EINVAL },
        { "../ from a directory", root_from_dir, "../", MNT_DETACH, EINVAL },
        { ".. from a directory, no follow", root_from_dir, "..", MNT_DETACH | UMOUNT_NOFOLLOW,
          EINVAL },
        { "/ lazily in a new namespace", root_own_ns, "/", MNT_DETACH, EINVAL },
        { "../ in a new namespace", root_own_ns_from_dir, "../", MNT_DETACH, EINVAL },
        { "the real root from a bind's chroot", root_under_bind, ".", MNT_DETACH, EINVAL },
        { "the real root from a bind's chroot, not lazily", root_under_bind, ".", 0, EINVAL },
        { "the bind it is rooted in", root_under_bind, "/", MNT_DETACH, 0 },
        { "a tmpfs moved onto it", root_under_move, "/", MNT_DETACH, -1 },
    };
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        t->row = rows[i].what;
        pid_t pid = fork();
        XT_ASSERT(t, pid >= 0);
        if (pid == 0) {
            if (rows[i].setup())
                _exit(100);
            int err = rows[i].err;
            // Whichever mount the walk of "/" ends on after the move.
            struct statfs sf;
            if (err < 0)
                err = statfs("/", &sf) ? 101 : sf.f_type == 0x01021994 ? 0 : EINVAL;
            errno = 0;
            int rc = umount2(rows[i].path, rows[i].flags);
            int got = rc ? errno : 0;
            // The walks go on.
            struct stat st;
            _exit(got != err ? 110 + got : stat("/", &st) || stat(".", &st) ? 102 : 0);
        }
        int status;
        XT_ASSERT(t, waitpid(pid, &status, 0) == pid);
        if (!WIFEXITED(status) || WEXITSTATUS(status))
            XT_FAIL(t, "%s: status %#x", rows[i].what, status);
    }
    t->row = NULL;
    rmdir("/tmp/xn-root");
    rmdir("/tmp/xn-move");
}

// Descriptor rules: the lowest free number, dup2 onto itself, the
// close-on-exec flag that dup clears, seeks on a pipe, bad numbers.
static void descriptor_rules(struct xtest *t) {
    int fd = open(D "/file", O_RDONLY | O_CLOEXEC);
    XT_ASSERT(t, fd >= 0);
    XT_EXPECT_EQ(t, fcntl(fd, F_GETFD), FD_CLOEXEC);
    int d = dup(fd);
    XT_EXPECT_EQ(t, fcntl(d, F_GETFD), 0);
    XT_EXPECT_EQ(t, dup2(fd, fd), fd);
    close(d);
    XT_EXPECT_EQ(t, dup(fd), d); // the lowest free number again
    close(d);
    XT_EXPECT_ERRNO(t, write(fd, "x", 1), EBADF);
    close(fd);
    XT_EXPECT_ERRNO(t, close(fd), EBADF);
    XT_EXPECT_ERRNO(t, dup2(fd, 5), EBADF);
    int p[2];
    XT_ASSERT(t, pipe(p) == 0);
    XT_EXPECT_ERRNO(t, lseek(p[0], 0, SEEK_SET), ESPIPE);
    // No reader left: -EPIPE once SIGPIPE is ignored.
    close(p[0]);
    signal(SIGPIPE, SIG_IGN);
    XT_EXPECT_ERRNO(t, write(p[1], "x", 1), EPIPE);
    signal(SIGPIPE, SIG_DFL);
    close(p[1]);
}

// stat64's record stored into user memory that faults: wholly in a page
// that is gone, in the kernel's range, and across the end of a page, where
// the fields before the boundary are stored and the call still fails.
static void stat64_record_faults(struct xtest *t) {
    enum { REC = 104, HALF = 52 };
    long page = sysconf(_SC_PAGESIZE);
    unsigned char *area = mmap(NULL, 2 * page, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    XT_ASSERT(t, area != MAP_FAILED);
    XT_ASSERT(t, munmap(area + page, page) == 0);
    static unsigned char good[REC];
    XT_ASSERT(t, syscall(SYS_stat64, D "/file", good) == 0);
    static const struct {
        const char *what;
        int kernel;
        long from_end; // the record's place from the first page's end
    } rows[] = {
        { "page gone", 0, 8 },
        { "kernel address", 1, 0 },
        { "across a page's end", 0, -HALF },
    };
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        t->row = rows[i].what;
        unsigned char *buf = rows[i].kernel ? (unsigned char *)0xc0000000
                                            : area + page + rows[i].from_end;
        int part = !rows[i].kernel && rows[i].from_end < 0;
        if (part)
            memset(buf, 0xa5, HALF);
        XT_EXPECT_ERRNO(t, syscall(SYS_stat64, D "/file", buf), EFAULT);
        if (part)
            XT_EXPECT(t, memcmp(buf, good, HALF) == 0);
        XT_EXPECT_ERRNO(t, syscall(SYS_lstat64, D "/file", buf), EFAULT);
    }
    t->row = NULL;
    munmap(area, page);
}

// stat64 by name and fstat64 by descriptor report the same record, the
// one read from the inode as it is stored and the other filled by the file
// system's operation or the generic fill: a ramfs file holding two pages,
// a ramfs directory and fifo, a tmpfs file, a /proc file; then a few of
// the fields themselves, a device node's number and a link's by lstat64.
static void stat64_matches_fstat64(struct xtest *t) {
    mkdir(D, 0755);
    mkdir(D "/r", 0755);
    mkdir(D "/m", 0755);
    XT_ASSERT(t, mount("ramfs", D "/r", "ramfs", 0, NULL) == 0);
    XT_ASSERT(t, mount("tmpfs", D "/m", "tmpfs", 0, "size=64k") == 0);
    static char data[8192 + 100];
    memset(data, 'd', sizeof(data));
    int fd = open(D "/r/f", O_CREAT | O_WRONLY, 0640);
    XT_ASSERT(t, fd >= 0);
    XT_EXPECT_EQ(t, write(fd, data, sizeof(data)), (ssize_t)sizeof(data));
    close(fd);
    mkdir(D "/r/d", 0711);
    fd = open(D "/m/f", O_CREAT | O_WRONLY, 0600);
    XT_ASSERT(t, fd >= 0);
    XT_EXPECT_EQ(t, write(fd, data, 100), 100);
    close(fd);
    XT_EXPECT_OK(t, mknod(D "/m/dev", S_IFCHR | 0620, makedev(4, 65)));
    XT_EXPECT_OK(t, mkfifo(D "/r/p", 0604));
    static const struct { const char *what, *path; } rows[] = {
        { "ramfs file", D "/r/f" },
        { "ramfs directory", D "/r/d" },
        { "tmpfs file", D "/m/f" },
        { "ramfs fifo", D "/r/p" },
        { "proc file", "/proc/self/stat" },
    };
    static unsigned char by_name[104], by_fd[104];
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        t->row = rows[i].what;
        memset(by_name, 0xa5, sizeof(by_name));
        memset(by_fd, 0x5a, sizeof(by_fd));
        XT_EXPECT_OK(t, syscall(SYS_stat64, rows[i].path, by_name));
        fd = open(rows[i].path, O_RDONLY | O_NONBLOCK);
        XT_EXPECT(t, fd >= 0);
        XT_EXPECT_OK(t, syscall(SYS_fstat64, fd, by_fd));
        close(fd);
        XT_EXPECT(t, memcmp(by_name, by_fd, sizeof(by_name)) == 0);
    }
    t->row = "ramfs file's fields";
    struct stat st;
    XT_EXPECT_OK(t, stat(D "/r/f", &st));
    XT_EXPECT_EQ(t, (long)st.st_size, (long)sizeof(data));
    XT_EXPECT_EQ(t, (long)st.st_blocks, 3L * 8); // three cached pages
    XT_EXPECT_EQ(t, st.st_mode, (mode_t)(S_IFREG | 0640));
    XT_EXPECT_EQ(t, (long)st.st_blksize, 4096L);
    XT_EXPECT_EQ(t, (long)st.st_nlink, 1L);
    t->row = "device number";
    XT_EXPECT_OK(t, stat(D "/m/dev", &st));
    XT_EXPECT_EQ(t, (long)st.st_rdev, (long)makedev(4, 65));
    t->row = "link by lstat64";
    XT_EXPECT_OK(t, symlink("f", D "/r/l"));
    XT_EXPECT_OK(t, lstat(D "/r/l", &st));
    XT_EXPECT(t, S_ISLNK(st.st_mode));
    XT_EXPECT_EQ(t, (long)st.st_size, 1L);
    t->row = NULL;
    unlink(D "/r/l");
    unlink(D "/r/f");
    rmdir(D "/r/d");
    unlink(D "/m/f");
    unlink(D "/m/dev");
    unlink(D "/r/p");
    XT_EXPECT_OK(t, umount(D "/r"));
    XT_EXPECT_OK(t, umount(D "/m"));
}

XTEST_SUITE(namei_user,
    XTEST_CASE(namei_errors),
    XTEST_CASE(stat64_record_faults),
    XTEST_CASE(stat64_matches_fstat64),
    XTEST_CASE(mount_cases),
    XTEST_CASE(umount_namespace_root),
    XTEST_CASE(descriptor_rules));
