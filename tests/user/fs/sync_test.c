// Sync, fsync, fdatasync and sync_file_range2 with their bad input; the
// drop_caches control; I/O priorities of processes, groups and users with
// their permission checks; the obsolete bdflush call.
#include <xtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/klog.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Packs an I/O priority the way the kernel takes it: the class from bit 13 up and its data below.
// IOPRIO(2, 7) is 2 << 13 | 7 = 16391. Data must stay under 8192 or it runs into the class. Class
// 1 is real-time, 2 best-effort, 3 idle and 0 none set.
#define IOPRIO(cls, data) ((cls) << 13 | (data))

// Each 64-bit value goes as two 32-bit halves, high half first, with flags ahead of them. An
// offset of 1LL << 44 becomes 0x1000 and 0; -1 becomes all ones in both halves, so the kernel
// still sees a negative number. Failures come back as -1 with errno set.
static long sync_range(int fd, unsigned flags, long long off, long long len) {
    return syscall(SYS_sync_file_range2, fd, flags, (unsigned long)((unsigned long long)off >> 32),
                   (unsigned long)off, (unsigned long)((unsigned long long)len >> 32), (unsigned long)len);
}

static void sync_and_fsync(struct xtest *t) {
    XT_EXPECT_EQ(t, syscall(SYS_sync), 0);
    int fd = open("/tmp/sync-file", O_RDWR | O_CREAT | O_TRUNC, 0644);
    XT_ASSERT(t, fd >= 0);
    XT_EXPECT_EQ(t, write(fd, "data", 4), 4);
    XT_EXPECT_EQ(t, fsync(fd), 0);
    XT_EXPECT_EQ(t, fdatasync(fd), 0);
    int p[2];
    XT_ASSERT(t, pipe(p) == 0);
    // A pipe is a valid descriptor with nothing to sync, hence EINVAL, while a number that is not
    // open gives EBADF.
    XT_EXPECT_ERRNO(t, syscall(SYS_fsync, p[0]), EINVAL);
    XT_EXPECT_ERRNO(t, syscall(SYS_fdatasync, p[1]), EINVAL);
    XT_EXPECT_ERRNO(t, syscall(SYS_fsync, 999), EBADF);
    XT_EXPECT_ERRNO(t, syscall(SYS_fdatasync, -1), EBADF);
    close(p[0]);
    close(p[1]);
    close(fd);
    unlink("/tmp/sync-file");
}

static void sync_file_range_input(struct xtest *t) {
    int fd = open("/tmp/sync-range", O_RDWR | O_CREAT | O_TRUNC, 0644);
    XT_ASSERT(t, fd >= 0);
    XT_EXPECT_EQ(t, write(fd, "range", 5), 5);
    XT_ASSERT(t, mkfifo("/tmp/sync-fifo", 0644) == 0);
    // Opened for reading and writing at once, since an open for one side only would block until
    // the other side came.
    int fifo = open("/tmp/sync-fifo", O_RDWR);
    XT_ASSERT(t, fifo >= 0);
    // Flags 7 is all three defined bits (wait before, write, wait after), so 8 and 0x80000000 are
    // unknown ones. A length of 0 means up to the end of the file. Of the bad ranges, one starts
    // below zero, one ends at 10 - 20 = -10, and one has an end that overflows the signed 64-bit
    // range. The rows hold live descriptors, so the table must come after the opens.
    struct {
        int fd;
        unsigned flags;
        long long off, len;
        int err; // 0: the call returns 0
    } cases[] = {
        { fd, 7, 0, 0, 0 },
        { fd, 2, 0, 4096, 0 },
        { fd, 8, 0, 0, EINVAL },
        { fd, 0x80000000u, 0, 0, EINVAL },
        { fd, 1, -1, 10, EINVAL },
        { fd, 1, 10, -20, EINVAL },
        { fd, 1, 0x7fffffffffffff00LL, 0x200, EINVAL },
        // Beyond what the page cache indexes: nothing to do, not even the descriptor.
        { -1, 7, 1LL << 44, 4096, 0 },
        { fd, 7, (1LL << 44) - 4096, 1LL << 44, 0 },
        { fifo, 7, 0, 0, ESPIPE },
        { 999, 7, 0, 0, EBADF },
    };
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        if (cases[i].err)
            XT_EXPECT_ERRNO(t, sync_range(cases[i].fd, cases[i].flags, cases[i].off, cases[i].len), cases[i].err);
        else
            XT_EXPECT_EQ(t, sync_range(cases[i].fd, cases[i].flags, cases[i].off, cases[i].len), 0);
    }
    close(fifo);
    close(fd);
    unlink("/tmp/sync-fifo");
    unlink("/tmp/sync-range");
}

// Looks up every name under path (sysfs makes its dentries and inodes on
// lookup and lets them go when unused), at most *budget of them.
static void walk(const char *path, int depth, int *budget) {
    // A directory that cannot be opened is passed over, as the walk only has to touch names, not
    // account for all of them.
    DIR *d = opendir(path);
    if (!d)
        return;
    struct dirent *e;
    while ((e = readdir(d)) && *budget > 0) {
        // Leaves out "." and "..", which would lead the walk back over the same directories.
        if (e->d_name[0] == '.')
            continue;
        char sub[512];
        snprintf(sub, sizeof(sub), "%s/%s", path, e->d_name);
        struct stat st;
        (*budget)--;
        // lstat does not follow links, so sysfs's many links between directories cannot send the
        // walk round in circles. The budget is shared by all levels through the pointer; depth
        // falls by one a level, and at 0 directories are looked up but not entered.
        if (!lstat(sub, &st) && S_ISDIR(st.st_mode) && depth > 0)
            walk(sub, depth - 1, budget);
    }
    closedir(d);
}

static void drop_caches_values(struct xtest *t) {
    // Unused dentries and inodes of sysfs, dropped with the rest of the
    // slab caches' free objects.
    int budget = 3000;
    // Must run before the first reading: it fills the slab caches with entries that nothing holds
    // once the directories are closed, so that writing 2 has something to free and the number
    // falls.
    walk("/sys", 6, &budget);
    long before = xtest_file_number("/proc/meminfo", "SReclaimable:");
    XT_ASSERT(t, before > 0);
    XT_EXPECT_EQ(t, xtest_file_write("/proc/sys/vm/drop_caches", "2"), 0);
    long after = xtest_file_number("/proc/meminfo", "SReclaimable:");
    XT_EXPECT(t, after < before);
    // Any integer is taken; 1 and 3 drop the clean page cache too.
    const char *values[] = { "0", "1", "3", "-5", "12" };
    for (unsigned i = 0; i < sizeof(values) / sizeof(values[0]); i++)
        XT_EXPECT_EQ(t, xtest_file_write("/proc/sys/vm/drop_caches", values[i]), 0);
    // A value that does not parse is refused and leaves the stored one alone, so the file still
    // reads 12, the last value of the loop above.
    XT_EXPECT_EQ(t, xtest_file_write("/proc/sys/vm/drop_caches", "x"), -1);
    XT_EXPECT_STREQ(t, xtest_file_text("/proc/sys/vm/drop_caches"), "12\n");
}

static void ioprio_values(struct xtest *t) {
    // The first number picks what the second names: 1 a process, 2 a group, 3 a user; 0 and 4 are
    // neither. Who 0 is the caller. Best-effort levels run from 0 to 7, so 8 fails; class 0 takes
    // no data but 0, and class 5 does not exist.
    struct {
        int which, who, prio, err;
    } cases[] = {
        { 1, 0, IOPRIO(2, 8), EINVAL }, { 1, 0, IOPRIO(0, 1), EINVAL }, { 1, 0, IOPRIO(5, 0), EINVAL },
        { 4, 0, IOPRIO(2, 0), EINVAL }, { 0, 0, IOPRIO(2, 0), EINVAL }, { 1, 99999, IOPRIO(2, 0), ESRCH },
        { 2, 99999, IOPRIO(2, 0), ESRCH },
    };
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
        XT_EXPECT_ERRNO(t, syscall(SYS_ioprio_set, cases[i].which, cases[i].who, cases[i].prio), cases[i].err);
    XT_EXPECT_ERRNO(t, syscall(SYS_ioprio_get, 4, 0), EINVAL);
    XT_EXPECT_ERRNO(t, syscall(SYS_ioprio_get, 1, 99999), ESRCH);
    XT_EXPECT_EQ(t, syscall(SYS_ioprio_set, 1, 0, IOPRIO(2, 7)), 0);
    XT_EXPECT_EQ(t, syscall(SYS_ioprio_get, 1, 0), IOPRIO(2, 7));
    XT_EXPECT_EQ(t, syscall(SYS_ioprio_get, 1, getpid()), IOPRIO(2, 7));
    // The idle class has no levels, so its data is not range-checked and 200 reads back as given.
    XT_EXPECT_EQ(t, syscall(SYS_ioprio_set, 1, 0, IOPRIO(3, 200)), 0);
    XT_EXPECT_EQ(t, syscall(SYS_ioprio_get, 1, 0), IOPRIO(3, 200));
    // Back to no set priority, as children forked later would otherwise inherit it.
    XT_EXPECT_EQ(t, syscall(SYS_ioprio_set, 1, 0, IOPRIO(0, 0)), 0);
}

// A child that waits on its pipe and exits when it closes.
static pid_t sleeper(int pgid, int uid, int *wfd) {
    int p[2];
    if (pipe(p))
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(p[1]);
        // Both child and parent set the group, since either may run first after the fork. The
        // parent's call makes the group exist by the time sleeper returns, so the next child can
        // join it.
        setpgid(0, pgid);
        if (uid && syscall(SYS_setresuid, uid, uid, uid))
            _exit(1);
        char c;
        // Nothing is ever written to the pipe: read returns 0 once the last copy of the write end
        // is closed.
        read(p[0], &c, 1);
        _exit(0);
    }
    close(p[0]);
    setpgid(pid, pgid ? pgid : pid);
    *wfd = p[1];
    return pid;
}

static void ioprio_groups_and_users(struct xtest *t) {
    int w1, w2, w3;
    pid_t a = sleeper(0, 0, &w1);
    XT_ASSERT(t, a > 0);
    pid_t b = sleeper(a, 0, &w2);
    // This child changes its uid in its own time, with no word to the parent. The loop below
    // therefore polls by user, up to 100 times 10 ms apart, before the by-user checks.
    pid_t c = sleeper(0, 1234, &w3);
    XT_ASSERT(t, b > 0 && c > 0);
    // A group of a best-effort 7 and a real-time 3: the real-time wins.
    XT_EXPECT_EQ(t, syscall(SYS_ioprio_set, 1, a, IOPRIO(2, 7)), 0);
    XT_EXPECT_EQ(t, syscall(SYS_ioprio_set, 1, b, IOPRIO(1, 3)), 0);
    XT_EXPECT_EQ(t, syscall(SYS_ioprio_get, 2, a), IOPRIO(1, 3));
    XT_EXPECT_EQ(t, syscall(SYS_ioprio_set, 2, a, IOPRIO(3, 0)), 0);
    XT_EXPECT_EQ(t, syscall(SYS_ioprio_get, 1, a), IOPRIO(3, 0));
    XT_EXPECT_EQ(t, syscall(SYS_ioprio_get, 1, b), IOPRIO(3, 0));
    // By user: the one task of uid 1234 (once it has switched).
    for (int i = 0; i < 100 && syscall(SYS_ioprio_get, 3, 1234) < 0; i++)
        usleep(10000);
    XT_EXPECT_EQ(t, syscall(SYS_ioprio_set, 3, 1234, IOPRIO(2, 1)), 0);
    XT_EXPECT_EQ(t, syscall(SYS_ioprio_get, 3, 1234), IOPRIO(2, 1));
    XT_EXPECT_EQ(t, syscall(SYS_ioprio_get, 1, c), IOPRIO(2, 1));
    XT_EXPECT_ERRNO(t, syscall(SYS_ioprio_get, 3, 4321), ESRCH);
    XT_EXPECT_ERRNO(t, syscall(SYS_ioprio_set, 3, 4321, IOPRIO(2, 1)), ESRCH);
    // All three must be closed before the first wait. Later children inherit the earlier write
    // ends, so a sees the end of its pipe only after b and c have exited; waiting for a right
    // after closing w1 would hang.
    close(w1);
    close(w2);
    close(w3);
    waitpid(a, NULL, 0);
    waitpid(b, NULL, 0);
    waitpid(c, NULL, 0);
}

// A child gets a copy of a set priority; one made with the I/O-sharing
// clone flag shares its creator's context, so a change shows in both.
static void ioprio_across_fork(struct xtest *t) {
    XT_ASSERT(t, syscall(SYS_ioprio_set, 1, 0, IOPRIO(2, 5)) == 0);
    pid_t pid = fork();
    if (pid == 0) {
        long got = syscall(SYS_ioprio_get, 1, 0);
        syscall(SYS_ioprio_set, 1, 0, IOPRIO(2, 1));
        _exit(got == IOPRIO(2, 5) ? 0 : 1);
    }
    int status = -1;
    XT_ASSERT(t, pid > 0 && waitpid(pid, &status, 0) == pid);
    XT_EXPECT_EQ(t, status, 0);
    // The child's change to level 1 stayed in its own copy.
    XT_EXPECT_EQ(t, syscall(SYS_ioprio_get, 1, 0), IOPRIO(2, 5));

    // The I/O-sharing flag. Memory is not shared, so a stack of 0 lets the child go on with a copy
    // of this one, as after fork; SIGCHLD as the exit signal lets a plain waitpid collect it.
    const unsigned long spawn_io = 0x80000000ul;
    pid = (pid_t)syscall(SYS_clone, spawn_io | SIGCHLD, 0, 0, 0, 0);
    if (pid == 0) {
        syscall(SYS_ioprio_set, 1, 0, IOPRIO(2, 1));
        _exit(0);
    }
    XT_ASSERT(t, pid > 0 && waitpid(pid, &status, 0) == pid);
    XT_EXPECT_EQ(t, status, 0);
    XT_EXPECT_EQ(t, syscall(SYS_ioprio_get, 1, 0), IOPRIO(2, 1));
    XT_EXPECT_EQ(t, syscall(SYS_ioprio_set, 1, 0, IOPRIO(0, 0)), 0);
}

static void unprivileged_body(struct xtest *t) {
    XT_ASSERT(t, syscall(SYS_setresuid, 1000, 1000, 1000) == 0);
    XT_EXPECT_ERRNO(t, syscall(SYS_ioprio_set, 1, 0, IOPRIO(1, 0)), EPERM);
    XT_EXPECT_EQ(t, syscall(SYS_ioprio_set, 1, 0, IOPRIO(2, 3)), 0);
    // Another user's process.
    XT_EXPECT_ERRNO(t, syscall(SYS_ioprio_set, 1, getppid(), IOPRIO(2, 3)), EPERM);
    // Privilege is checked before the function number, so even function 1 returns EPERM here
    // instead of ending the process.
    XT_EXPECT_ERRNO(t, syscall(SYS_bdflush, 2, 0), EPERM);
    XT_EXPECT_ERRNO(t, syscall(SYS_bdflush, 1, 0), EPERM);
}

// Run in a child because giving up all three user ids cannot be undone.
static void unprivileged_calls(struct xtest *t) { xtest_in_child(t, unprivileged_body); }

static int log_count(const char *needle) {
    static char buf[1 << 17];
    // Action 3 reads the messages still in the kernel log without clearing them. One byte is kept
    // back for the terminator, and a failure gives -1, which no count can equal.
    int n = klogctl(3, buf, sizeof(buf) - 1);
    if (n < 0)
        return -1;
    buf[n] = '\0';
    int count = 0;
    for (char *p = buf; (p = strstr(p, needle)); p++)
        count++;
    return count;
}

static void bdflush_warnings(struct xtest *t) {
    for (int i = 0; i < 6; i++)
        XT_EXPECT_EQ(t, syscall(SYS_bdflush, 2, 0), 0);
    // Six calls but five messages: the kernel stops warning after the fifth. The count covers the
    // whole log, so an earlier use of the call since boot would count too.
    XT_EXPECT_EQ(t, log_count("used the obsolete bdflush system call"), 5);
    XT_EXPECT_EQ(t, log_count("Fix your initscripts?"), 5);
    // Function 1 ends the caller with status 0.
    pid_t pid = fork();
    if (pid == 0) {
        syscall(SYS_bdflush, 1, 0);
        // Reached only if the call returns; 7 tells that apart from the expected 0.
        _exit(7);
    }
    int status = -1;
    XT_ASSERT(t, waitpid(pid, &status, 0) == pid);
    XT_EXPECT(t, WIFEXITED(status));
    XT_EXPECT_EQ(t, WEXITSTATUS(status), 0);
}

XTEST_SUITE(fs_sync, XTEST_CASE(sync_and_fsync), XTEST_CASE(sync_file_range_input), XTEST_CASE(drop_caches_values),
            XTEST_CASE(ioprio_values), XTEST_CASE(ioprio_groups_and_users),
            XTEST_CASE(ioprio_across_fork), XTEST_CASE(unprivileged_calls),
            XTEST_CASE(bdflush_warnings));
