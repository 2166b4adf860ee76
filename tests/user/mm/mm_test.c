// Memory management from user space through musl and the call table:
// page-cache reads into fresh buffers, advice on mappings and on files
// (both file-advice entries), nonlinear remapping, tmpfs mounts with their
// limits, holes and hole punches,
// shared anonymous pages across fork, the vm settings, and a process that
// outruns memory killed by the out-of-memory killer.
#define _GNU_SOURCE
#include <xtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#define P 4096L

// Forks a child running body and returns its wait status (-1 when the
// fork failed).
static int child_status(void (*body)(void *), void *arg) {
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        body(arg);
        _exit(0);
    }
    int status;
    return waitpid(pid, &status, 0) == pid ? status : -1;
}

// A file of n pages whose page i starts with the byte 'a' + i.
static int tagged_file(const char *path, int n) {
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    for (int i = 0; fd >= 0 && i < n; i++) {
        char c = (char)('a' + i);
        if (pwrite(fd, &c, 1, i * P) != 1) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

static void touch_forbidden(void *p) {
    volatile char *c = p;
    (void)c[3 * P]; // copied into the child
    (void)c[0];     // not copied: the child dies here
    _exit(0);
}

// A page-cache read into buffers its pages were never touched in, on tmpfs
// and on the root file system: the copy under the atomic mapping faults and
// is made again with faults allowed. A buffer whose third page cannot be
// written takes the first two; one that cannot be written at all, EFAULT.
static void read_to_fresh_buffers(struct xtest *t) {
    static const char *const paths[] = { "/tmp/mm-fresh-read", "/mm-fresh-read" };
    static const struct {
        const char *name;
        long at;       // the buffer's offset in its four-page mapping
        int prot;      // of the whole mapping
        int last_none; // the third page of the buffer made PROT_NONE
        long result;
    } cases[] = {
        { "fresh, page-aligned", 0, PROT_READ | PROT_WRITE, 0, 3 * P },
        { "fresh, 100 bytes in", 100, PROT_READ | PROT_WRITE, 0, 3 * P },
        { "third page not writable", 0, PROT_READ | PROT_WRITE, 1, 2 * P },
        { "read-only", 0, PROT_READ, 0, -EFAULT },
    };
    for (unsigned f = 0; f < sizeof(paths) / sizeof(paths[0]); f++) {
        int fd = tagged_file(paths[f], 3);
        XT_ASSERT(t, fd >= 0);
        XT_ASSERT(t, ftruncate(fd, 3 * P) == 0);
        for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
            t->row = cases[i].name;
            char *m = mmap(NULL, 4 * P, cases[i].prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            XT_ASSERT(t, m != MAP_FAILED);
            char *buf = m + cases[i].at;
            if (cases[i].last_none)
                XT_ASSERT(t, mprotect(m + 2 * P, P, PROT_NONE) == 0);
            long r = pread(fd, buf, 3 * P, 0);
            if (cases[i].result < 0) {
                XT_EXPECT(t, r == -1 && errno == -cases[i].result);
            } else {
                XT_EXPECT_EQ(t, r, cases[i].result);
                for (long pg = 0; pg < cases[i].result / P; pg++)
                    XT_EXPECT_EQ(t, buf[pg * P], (char)('a' + pg));
            }
            munmap(m, 4 * P);
        }
        t->row = NULL;
        close(fd);
        unlink(paths[f]);
    }
}

static void madvise_mappings(struct xtest *t) {
    char *p = mmap(NULL, 4 * P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    XT_ASSERT(t, p != MAP_FAILED);
    for (int i = 0; i < 4; i++)
        p[i * P] = (char)('a' + i);
    XT_EXPECT_OK(t, madvise(p + P, P, MADV_DONTNEED));
    XT_EXPECT_EQ(t, p[P], 0);
    XT_EXPECT_EQ(t, p[0], 'a');
    XT_EXPECT_ERRNO(t, madvise(p, P, 5), EINVAL);
    XT_EXPECT_ERRNO(t, madvise(p + 1, P, MADV_NORMAL), EINVAL);
    XT_EXPECT_OK(t, madvise(p, 0, MADV_DONTNEED));

    // Not copied at fork: the child faults on it.
    XT_EXPECT_OK(t, madvise(p, P, MADV_DONTFORK));
    int status = child_status(touch_forbidden, p);
    XT_EXPECT(t, WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
    XT_EXPECT_OK(t, madvise(p, P, MADV_DOFORK));
    XT_EXPECT_EQ(t, p[0], 'a');

    // A hole: the rest still gets the advice, the call fails.
    XT_EXPECT_OK(t, munmap(p + 2 * P, P));
    XT_EXPECT_ERRNO(t, madvise(p, 4 * P, MADV_DONTNEED), ENOMEM);
    XT_EXPECT_EQ(t, p[3 * P], 0);
    munmap(p, 4 * P);
}

static void fadvise_files(struct xtest *t) {
    int fd = tagged_file("/tmp/mm-fadvise", 8);
    int pipefd[2];
    XT_ASSERT(t, fd >= 0 && pipe(pipefd) == 0);
    static const struct {
        const char *what;
        off_t offset, len;
        int advice, err;
    } cases[] = {
        { "sequential", 0, 0, POSIX_FADV_SEQUENTIAL, 0 },
        { "will need", P, 2 * P, POSIX_FADV_WILLNEED, 0 },
        { "don't need to the end", 0, 0, POSIX_FADV_DONTNEED, 0 },
        { "no reuse", 0, P, POSIX_FADV_NOREUSE, 0 },
        { "advice 6", 0, 0, 6, EINVAL },
        { "negative length", 0, -1, POSIX_FADV_NORMAL, EINVAL },
        { "a length above 4 GB", 0, (1LL << 32) + P, POSIX_FADV_DONTNEED, 0 },
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        t->row = cases[i].what;
        XT_EXPECT_EQ(t, posix_fadvise(fd, cases[i].offset, cases[i].len, cases[i].advice),
                     cases[i].err);
    }
    t->row = NULL;
    XT_EXPECT_EQ(t, posix_fadvise(pipefd[0], 0, 0, POSIX_FADV_WILLNEED), ESPIPE);
    XT_EXPECT_EQ(t, posix_fadvise(99, 0, 0, POSIX_FADV_NORMAL), EBADF);

    // The older entry: the offset in an aligned register pair, then a
    // 32-bit length and the advice.
    XT_EXPECT_OK(t, syscall(SYS_fadvise64, fd, 0, 0, (long)P, (long)P, POSIX_FADV_DONTNEED));
    XT_EXPECT_ERRNO(t, syscall(SYS_fadvise64, fd, 0, 0, 0L, (long)P, 6), EINVAL);
    XT_EXPECT_ERRNO(t, syscall(SYS_fadvise64, pipefd[1], 0, 0, 0L, 0L, POSIX_FADV_NORMAL),
                    ESPIPE);
    close(pipefd[0]);
    close(pipefd[1]);
    close(fd);
    unlink("/tmp/mm-fadvise");
}

static void remap_nonlinear(struct xtest *t) {
    int fd = tagged_file("/tmp/mm-remap", 4);
    XT_ASSERT(t, fd >= 0);
    char *p = mmap(NULL, 4 * P, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    char *q = mmap(NULL, 4 * P, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    XT_ASSERT(t, p != MAP_FAILED && q != MAP_FAILED);
    XT_EXPECT_OK(t, remap_file_pages(p, P, 0, 3, 0));
    XT_EXPECT_EQ(t, p[0], 'd');
    XT_EXPECT_EQ(t, p[3 * P], 'd');
    XT_EXPECT_OK(t, remap_file_pages(p + 3 * P, P, 0, 0, MAP_NONBLOCK));
    XT_EXPECT_EQ(t, p[3 * P], 'a');
    p[0] = 'z';
    char c = 0;
    XT_EXPECT_EQ(t, pread(fd, &c, 1, 3 * P), 1);
    XT_EXPECT_EQ(t, c, 'z');
    XT_EXPECT_ERRNO(t, remap_file_pages(p, P, PROT_READ, 1, 0), EINVAL);
    XT_EXPECT_ERRNO(t, remap_file_pages(q, P, 0, 1, 0), EINVAL);
    XT_EXPECT_ERRNO(t, remap_file_pages(p + 3 * P, 2 * P, 0, 1, 0), EINVAL);
    munmap(p, 4 * P);
    munmap(q, 4 * P);
    close(fd);
    unlink("/tmp/mm-remap");
}

// Pages written to fd until a write fails; errno tells why.
static int pages_until_full(int fd) {
    static char page[P];
    int n = 0;
    memset(page, 'x', sizeof(page));
    while (n < 1000 && write(fd, page, P) == P)
        n++;
    return n;
}

static void tmpfs_limits(struct xtest *t) {
    const char *dir = "/tmp/mm-lim";
    XT_ASSERT(t, mkdir(dir, 0755) == 0 || errno == EEXIST);
    static const char *const bad[] = { "size=1Mx", "size", "nosuch" };
    for (size_t i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
        t->row = bad[i];
        XT_EXPECT_ERRNO(t, mount("tmpfs", dir, "tmpfs", 0, bad[i]), EINVAL);
    }
    t->row = NULL;
    XT_ASSERT(t, mount("tmpfs", dir, "tmpfs", 0, "size=64k,nr_inodes=3,mode=710,uid=5,gid=6") == 0);
    struct stat st;
    XT_EXPECT_OK(t, stat(dir, &st));
    XT_EXPECT(t, (st.st_mode & 07777) == 0710 && st.st_uid == 5 && st.st_gid == 6);

    int fd = open("/tmp/mm-lim/a", O_RDWR | O_CREAT, 0600);
    XT_ASSERT(t, fd >= 0);
    errno = 0;
    XT_EXPECT_EQ(t, pages_until_full(fd), 16);
    XT_EXPECT_EQ(t, errno, ENOSPC);
    struct statfs sf;
    XT_EXPECT_OK(t, fstatfs(fd, &sf));
    XT_EXPECT(t, sf.f_blocks == 16 && sf.f_bfree == 0 && sf.f_files == 3);
    // Smaller than what is in use: refused, the limit stays.
    XT_EXPECT_ERRNO(t, mount("tmpfs", dir, "tmpfs", MS_REMOUNT, "size=32k"), EINVAL);
    XT_EXPECT_OK(t, mount("tmpfs", dir, "tmpfs", MS_REMOUNT, "size=128k"));
    XT_EXPECT_EQ(t, pages_until_full(fd), 14); // two pages more hold the index
    XT_EXPECT_EQ(t, errno, ENOSPC);

    // The root and two files use up the inodes.
    int b = open("/tmp/mm-lim/b", O_RDWR | O_CREAT, 0600);
    XT_EXPECT(t, b >= 0);
    XT_EXPECT_ERRNO(t, open("/tmp/mm-lim/c", O_RDWR | O_CREAT, 0600), ENOSPC);
    XT_EXPECT_ERRNO(t, mkdir("/tmp/mm-lim/d", 0700), ENOSPC);
    close(b);
    close(fd);
    unlink("/tmp/mm-lim/a");
    unlink("/tmp/mm-lim/b");
    XT_EXPECT_OK(t, umount(dir));
    rmdir(dir);
}

static void tmpfs_holes(struct xtest *t) {
    int fd = open("/tmp/mm-holes", O_RDWR | O_CREAT | O_TRUNC, 0600);
    XT_ASSERT(t, fd >= 0);
    XT_EXPECT_OK(t, ftruncate(fd, 8 * P));
    char buf[16] = { 1 };
    XT_EXPECT_EQ(t, pread(fd, buf, sizeof(buf), 5 * P), (long)sizeof(buf));
    XT_EXPECT(t, !memcmp(buf, "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", sizeof(buf)));
    struct stat st;
    XT_EXPECT_OK(t, fstat(fd, &st));
    XT_EXPECT_EQ(t, st.st_blocks, 0);

    char *p = mmap(NULL, 8 * P, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    XT_ASSERT(t, p != MAP_FAILED);
    for (int i = 0; i < 8; i++)
        p[i * P + 1] = (char)('a' + i);
    XT_EXPECT_OK(t, fstat(fd, &st));
    XT_EXPECT_EQ(t, st.st_blocks, 8 * P / 512);
    // A punched range reads as zeros and gives its blocks back.
    // (A fault on a hole of the mapping fills it: the blocks are counted
    // before the pages are read back.)
    XT_EXPECT_OK(t, madvise(p + 2 * P, 3 * P, MADV_REMOVE));
    XT_EXPECT_OK(t, fstat(fd, &st));
    XT_EXPECT_EQ(t, st.st_blocks, 5 * P / 512);
    XT_EXPECT_EQ(t, p[3 * P + 1], 0);
    XT_EXPECT_EQ(t, p[5 * P + 1], 'f');
    // Truncation and growth again: the cut part comes back as zeros.
    XT_EXPECT_OK(t, ftruncate(fd, P + 2));
    XT_EXPECT_OK(t, ftruncate(fd, 8 * P));
    XT_EXPECT_OK(t, fstat(fd, &st));
    XT_EXPECT_EQ(t, st.st_blocks, 2 * P / 512);
    XT_EXPECT_EQ(t, p[1], 'a');
    XT_EXPECT_EQ(t, p[P + 1], 'b');
    XT_EXPECT_EQ(t, p[6 * P + 1], 0);
    munmap(p, 8 * P);
    close(fd);
    unlink("/tmp/mm-holes");
}

static void write_both(void *arg) {
    char **maps = arg;
    maps[0][0] = 42;
    maps[1][0] = 42;
}

// A shared anonymous page is one page for parent and child; a private
// one is copied.
static void shared_anonymous_fork(struct xtest *t) {
    char *maps[2];
    maps[0] = mmap(NULL, P, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    maps[1] = mmap(NULL, P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    XT_ASSERT(t, maps[0] != MAP_FAILED && maps[1] != MAP_FAILED);
    maps[0][0] = maps[1][0] = 1;
    int status = child_status(write_both, maps);
    XT_EXPECT(t, WIFEXITED(status) && WEXITSTATUS(status) == 0);
    XT_EXPECT_EQ(t, maps[0][0], 42);
    XT_EXPECT_EQ(t, maps[1][0], 1);
    munmap(maps[0], P);
    munmap(maps[1], P);
}

static void vm_settings(struct xtest *t) {
    static const struct {
        const char *path, *value;
    } settings[] = {
        { "/proc/sys/vm/swappiness", "60\n" },
        { "/proc/sys/vm/panic_on_oom", "0\n" },
        { "/proc/sys/vm/oom_kill_allocating_task", "0\n" },
        { "/proc/sys/vm/oom_dump_tasks", "0\n" },
    };
    char buf[64];
    for (size_t i = 0; i < sizeof(settings) / sizeof(settings[0]); i++) {
        t->row = settings[i].path;
        XT_EXPECT(t, xtest_file_read(settings[i].path, buf, sizeof(buf)) > 0);
        XT_EXPECT_STREQ(t, buf, settings[i].value);
    }
    t->row = NULL;
    XT_EXPECT_OK(t, xtest_file_write("/proc/sys/vm/swappiness", "30"));
    XT_EXPECT(t, xtest_file_read("/proc/sys/vm/swappiness", buf, sizeof(buf)) > 0);
    XT_EXPECT_STREQ(t, buf, "30\n");
    XT_EXPECT_OK(t, xtest_file_write("/proc/sys/vm/swappiness", "60"));
}

// Touches a mapping twice the size of the board's memory (not charged
// against the commit limit) until the killer ends it.
static void hog(void *arg) {
    if (xtest_file_write("/proc/self/oom_adj", "15"))
        _exit(2);
    size_t len = 512 << 20;
    char *p = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
    if (p == MAP_FAILED)
        _exit(3);
    for (size_t i = 0; i < len; i += P)
        p[i] = 1;
    _exit(4);
}

static void oom_kills_the_hog(struct xtest *t) {
    char before[2048], after[2048];
    XT_ASSERT(t, xtest_file_read("/proc/oom_stats", before, sizeof(before)) > 0);
    int status = child_status(hog, NULL);
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL)
        XT_FAIL(t, "the hog ended with status %#x", status);
    XT_ASSERT(t, xtest_file_read("/proc/oom_stats", after, sizeof(after)) > 0);
    XT_EXPECT(t, strcmp(before, after) != 0);
}

XTEST_SUITE(mm_user, XTEST_CASE(read_to_fresh_buffers), XTEST_CASE(madvise_mappings),
            XTEST_CASE(fadvise_files), XTEST_CASE(remap_nonlinear), XTEST_CASE(tmpfs_limits),
            XTEST_CASE(tmpfs_holes), XTEST_CASE(shared_anonymous_fork), XTEST_CASE(vm_settings),
            XTEST_CASE(oom_kills_the_hog));
