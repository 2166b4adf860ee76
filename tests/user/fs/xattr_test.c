// Extended attributes from user space through musl and the call table on
// the file systems of this image that keep none: tmpfs refuses every name
// after the checks, sysfs as its nodes do; the checks themselves (flags,
// name and value limits, bad addresses, the name spaces for another user,
// read-only mounts) come first and are the same everywhere.
#define _GNU_SOURCE
#include <xtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#define F "/tmp/xattr_file"

static char value[65537];

// tmpfs: every check passes, then no file system operation takes it.
static void xattr_tmpfs(struct xtest *t) {
    int fd = open(F, O_RDWR | O_CREAT, 0644);
    XT_ASSERT(t, fd >= 0);
    static const struct {
        const char *name;
        size_t size;
        int flags;
        int err;
    } rows[] = {
        { "user.a", 1, 0, EOPNOTSUPP },
        { "user.a", 1, XATTR_CREATE | XATTR_REPLACE, EOPNOTSUPP },
        { "user.a", 1, 4, EINVAL },
        { "trusted.a", 1, 0, EOPNOTSUPP },
        { "security.a", 1, 0, EOPNOTSUPP },
        { "os2.a", 1, 0, EOPNOTSUPP },
        { "", 1, 0, ERANGE },
        { "user.big", 65536, 0, EOPNOTSUPP },
        { "user.big", 65537, 0, E2BIG },
    };
    for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        t->row = rows[i].name;
        XT_EXPECT_ERRNO(t, setxattr(F, rows[i].name, value, rows[i].size, rows[i].flags),
                        rows[i].err);
        XT_EXPECT_ERRNO(t, fsetxattr(fd, rows[i].name, value, rows[i].size, rows[i].flags),
                        rows[i].err);
    }
    t->row = NULL;
    char name[300];
    memset(name, 'n', sizeof(name));
    memcpy(name, "user.", 5);
    name[255] = 0;
    XT_EXPECT_ERRNO(t, setxattr(F, name, "1", 1, 0), EOPNOTSUPP);
    name[255] = 'n';
    name[256] = 0;
    XT_EXPECT_ERRNO(t, setxattr(F, name, "1", 1, 0), ERANGE);
    XT_EXPECT_ERRNO(t, getxattr(F, name, value, 1), ERANGE);
    XT_EXPECT_ERRNO(t, setxattr(F, (const char *)16, "1", 1, 0), EFAULT);
    XT_EXPECT_ERRNO(t, getxattr(F, (const char *)16, value, 1), EFAULT);
    XT_EXPECT_ERRNO(t, removexattr(F, (const char *)16), EFAULT);
    XT_EXPECT_ERRNO(t, setxattr(F, "user.a", (const void *)16, 1, 0), EFAULT);
    XT_EXPECT_ERRNO(t, getxattr(F, "user.a", value, sizeof(value)), EOPNOTSUPP);
    XT_EXPECT_ERRNO(t, getxattr(F, "user.a", NULL, 0), EOPNOTSUPP);
    XT_EXPECT_ERRNO(t, fgetxattr(fd, "user.a", value, 1), EOPNOTSUPP);
    XT_EXPECT_EQ(t, listxattr(F, value, sizeof(value)), 0);
    XT_EXPECT_EQ(t, listxattr(F, NULL, 0), 0);
    XT_EXPECT_EQ(t, flistxattr(fd, value, 16), 0);
    XT_EXPECT_ERRNO(t, removexattr(F, "user.a"), EOPNOTSUPP);
    XT_EXPECT_ERRNO(t, fremovexattr(fd, "user.a"), EOPNOTSUPP);
    XT_EXPECT_ERRNO(t, setxattr("/tmp/none", "user.a", "1", 1, 0), ENOENT);
    XT_EXPECT_ERRNO(t, fsetxattr(99, "user.a", "1", 1, 0), EBADF);
    XT_EXPECT_ERRNO(t, flistxattr(99, value, 1), EBADF);
    close(fd);
}

// The name spaces as another user on tmpfs: the refusals of the rules
// come before the file system's.
static void xattr_tmpfs_other_user(struct xtest *t) {
    unlink("/tmp/xattr_link");
    unlink("/tmp/xattr_node");
    rmdir("/tmp/xattr_sticky");
    XT_ASSERT(t, symlink(F, "/tmp/xattr_link") == 0);
    XT_ASSERT(t, mknod("/tmp/xattr_node", S_IFCHR | 0666, makedev(1, 3)) == 0);
    XT_ASSERT(t, mkdir("/tmp/xattr_sticky", 01777) == 0);
    XT_ASSERT(t, close(open("/tmp/xattr_own", O_CREAT | O_RDWR, 0644)) == 0);
    XT_ASSERT(t, chown("/tmp/xattr_own", 1000, 1000) == 0);
    pid_t pid = fork();
    if (pid == 0) {
        struct xtest c = *t;
        c.failures = 0;
        if (setgid(1000) || setuid(1000))
            _exit(100);
        t = &c;
        XT_EXPECT_ERRNO(t, setxattr(F, "user.a", "1", 1, 0), EACCES);
        XT_EXPECT_ERRNO(t, setxattr("/tmp/xattr_own", "user.a", "1", 1, 0), EOPNOTSUPP);
        XT_EXPECT_ERRNO(t, setxattr("/tmp/xattr_own", "trusted.a", "1", 1, 0), EPERM);
        XT_EXPECT_ERRNO(t, getxattr("/tmp/xattr_own", "trusted.a", value, 1), EPERM);
        XT_EXPECT_ERRNO(t, setxattr("/tmp/xattr_own", "security.a", "1", 1, 0), EPERM);
        XT_EXPECT_ERRNO(t, lsetxattr("/tmp/xattr_link", "user.a", "1", 1, 0), EPERM);
        XT_EXPECT_ERRNO(t, lgetxattr("/tmp/xattr_link", "user.a", value, 1), EPERM);
        XT_EXPECT_ERRNO(t, setxattr("/tmp/xattr_link", "user.a", "1", 1, 0), EACCES);
        XT_EXPECT_ERRNO(t, setxattr("/tmp/xattr_node", "user.a", "1", 1, 0), EPERM);
        XT_EXPECT_ERRNO(t, setxattr("/tmp/xattr_sticky", "user.a", "1", 1, 0), EPERM);
        XT_EXPECT_ERRNO(t, getxattr("/tmp/xattr_sticky", "user.a", value, 1), EOPNOTSUPP);
        // No removal operation: refused before the checks.
        XT_EXPECT_ERRNO(t, removexattr(F, "trusted.a"), EOPNOTSUPP);
        _exit(c.failures > 100 ? 100 : c.failures);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    XT_EXPECT(t, WIFEXITED(status));
    t->failures += WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    unlink("/tmp/xattr_own");
}

// sysfs: security names are refused as unsupported, any other as invalid;
// it has no reading, list or removal.
static void xattr_sysfs(struct xtest *t) {
    const char *p = "/sys/kernel/uevent_seqnum";
    struct stat st;
    XT_ASSERT(t, stat(p, &st) == 0);
    XT_EXPECT_ERRNO(t, setxattr(p, "user.a", "1", 1, 0), EINVAL);
    XT_EXPECT_ERRNO(t, setxattr(p, "security.a", "1", 1, 0), EOPNOTSUPP);
    XT_EXPECT_ERRNO(t, setxattr("/sys/kernel", "trusted.a", "1", 1, 0), EINVAL);
    XT_EXPECT_ERRNO(t, getxattr(p, "user.a", value, 1), EOPNOTSUPP);
    XT_EXPECT_EQ(t, listxattr(p, value, sizeof(value)), 0);
    XT_EXPECT_ERRNO(t, removexattr(p, "user.a"), EOPNOTSUPP);
}

// A read-only mount refuses a change before the file system does.
static void xattr_read_only_mount(struct xtest *t) {
    mkdir("/tmp/xro", 0755);
    XT_ASSERT(t, mount("tmpfs", "/tmp/xro", "tmpfs", 0, NULL) == 0);
    XT_ASSERT(t, close(open("/tmp/xro/f", O_CREAT | O_RDWR, 0644)) == 0);
    XT_ASSERT(t, mount(NULL, "/tmp/xro", NULL, MS_REMOUNT | MS_RDONLY, NULL) == 0);
    XT_EXPECT_ERRNO(t, setxattr("/tmp/xro/f", "user.a", "1", 1, 0), EROFS);
    XT_EXPECT_ERRNO(t, getxattr("/tmp/xro/f", "user.a", value, 1), EOPNOTSUPP);
    XT_EXPECT_OK(t, umount("/tmp/xro"));
}

XTEST_SUITE(fs_xattr, XTEST_CASE(xattr_tmpfs), XTEST_CASE(xattr_tmpfs_other_user),
            XTEST_CASE(xattr_sysfs), XTEST_CASE(xattr_read_only_mount));
