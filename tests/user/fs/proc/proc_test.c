// /proc and /proc/sys from a process: its status, its maps after known
// mappings, descriptor links, settings written and read back (integers,
// vectors, strings, the number parser), the binary sysctl call, and the
// errors of bad writes, read-only files, reads past the end and files of
// a process that is gone.
#include <xtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

static char text[16384];

// The whole text of a file, or NULL.
static const char *read_text(const char *path) {
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return NULL;
    size_t len = 0;
    ssize_t n;
    while (len < sizeof(text) - 1 && (n = read(fd, text + len, sizeof(text) - 1 - len)) > 0)
        len += (size_t)n;
    close(fd);
    text[len] = 0;
    return text;
}

// One write at position 0: its result, or -errno.
static long write_text(const char *path, const char *s, size_t len) {
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return -errno;
    ssize_t n = write(fd, s, len);
    long rc = n < 0 ? -errno : n;
    close(fd);
    return rc;
}

static void self_status(struct xtest *t) {
    XT_ASSERT(t, read_text("/proc/self/status"));
    char want[128];
    XT_EXPECT(t, !strncmp(text, "Name:\tproc_test\nState:\tR (running)\n", 34));
    snprintf(want, sizeof(want), "\nTgid:\t%d\nPid:\t%d\nPPid:\t%d\nTracerPid:\t0\n", getpid(),
             getpid(), getppid());
    XT_EXPECT(t, strstr(text, want) != NULL);
    XT_EXPECT(t, strstr(text, "\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\n") != NULL);
    // self is a link to the process's own directory.
    char link[32], pid[16];
    ssize_t n = readlink("/proc/self", link, sizeof(link) - 1);
    XT_ASSERT(t, n > 0);
    link[n] = 0;
    snprintf(pid, sizeof(pid), "%d", getpid());
    XT_EXPECT_STREQ(t, link, pid);
}

// Three mappings at known places show as three lines with their rights.
static void maps_after_mmaps(struct xtest *t) {
    static const struct {
        unsigned long addr, len;
        int prot, flags;
        const char *line;
    } maps[] = {
        { 0x30000000, 0x3000, PROT_READ, MAP_PRIVATE,
          "30000000-30003000 r--p 00000000 00:00 0 \n" },
        { 0x30010000, 0x1000, PROT_READ | PROT_WRITE, MAP_PRIVATE,
          "30010000-30011000 rw-p 00000000 00:00 0 \n" },
        { 0x30020000, 0x2000, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_SHARED,
          "30020000-30022000 rwxs 00000000 00:" },
    };
    for (size_t i = 0; i < sizeof(maps) / sizeof(maps[0]); i++) {
        void *p = mmap((void *)maps[i].addr, maps[i].len, maps[i].prot,
                       maps[i].flags | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        XT_ASSERT(t, p == (void *)maps[i].addr);
    }
    XT_ASSERT(t, read_text("/proc/self/maps"));
    for (size_t i = 0; i < sizeof(maps) / sizeof(maps[0]); i++)
        if (!strstr(text, maps[i].line))
            XT_FAIL(t, "no line \"%s\" in maps", maps[i].line);
    for (size_t i = 0; i < sizeof(maps) / sizeof(maps[0]); i++)
        munmap((void *)maps[i].addr, maps[i].len);
    XT_ASSERT(t, read_text("/proc/self/maps"));
    XT_EXPECT(t, !strstr(text, "30000000-") && !strstr(text, "30010000-"));
}

static void fd_links(struct xtest *t) {
    int fd = open("/tmp/xt-fdlink", O_CREAT | O_RDWR, 0600);
    int p[2];
    XT_ASSERT(t, fd >= 0 && pipe(p) == 0);
    char path[64], link[128];
    snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    ssize_t n = readlink(path, link, sizeof(link) - 1);
    XT_ASSERT(t, n > 0);
    link[n] = 0;
    XT_EXPECT_STREQ(t, link, "/tmp/xt-fdlink");
    snprintf(path, sizeof(path), "/proc/self/fd/%d", p[0]);
    n = readlink(path, link, sizeof(link) - 1);
    XT_ASSERT(t, n > 0);
    link[n] = 0;
    XT_EXPECT(t, !strncmp(link, "pipe:[", 6) && link[n - 1] == ']');
    snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", fd);
    XT_EXPECT(t, read_text(path) && !strncmp(text, "pos:\t0\nflags:\t", 14));
    close(p[0]);
    close(p[1]);
    snprintf(path, sizeof(path), "/proc/self/fd/%d", p[0]);
    XT_EXPECT_ERRNO(t, readlink(path, link, sizeof(link)), ENOENT);
    close(fd);
    unlink("/tmp/xt-fdlink");
}

// Writes to a setting and what they leave there.
static void settings_round_trip(struct xtest *t) {
    static char long_name[301];
    memset(long_name, 'h', 300);
    static char kept[65];
    memset(kept, 'h', 64);
    static const struct {
        const char *path, *write;
        long rc; // 0: the length of the text
        const char *after;
    } cases[] = {
        { "/proc/sys/vm/dirty_ratio", "   42\n", 0, "42\n" },
        { "/proc/sys/vm/dirty_ratio", "0x10", 0, "16\n" },
        { "/proc/sys/vm/dirty_ratio", "010", 0, "8\n" },
        { "/proc/sys/vm/dirty_ratio", "-", -EINVAL, "8\n" },
        { "/proc/sys/vm/dirty_ratio", "12abc", -EINVAL, "8\n" },
        { "/proc/sys/vm/dirty_ratio", "7 x", 2, "7\n" },
        { "/proc/sys/vm/dirty_ratio", "5 6", 2, "5\n" },
        { "/proc/sys/vm/dirty_ratio", "101", -EINVAL, "5\n" },
        { "/proc/sys/vm/dirty_ratio", "-1", -EINVAL, "5\n" },
        { "/proc/sys/vm/dirty_ratio", "20", 0, "20\n" },
        { "/proc/sys/kernel/printk", "6 4 1 7\n", 0, "6\t4\t1\t7\n" },
        { "/proc/sys/kernel/printk", "7", 0, "7\t4\t1\t7\n" },
        { "/proc/sys/vm/dirty_background_bytes", "-3", 0, "0\n" },
        { "/proc/sys/kernel/hostname", "xt-host", 0, "xt-host\n" },
        { "/proc/sys/kernel/hostname", long_name, 0, kept },
        { "/proc/sys/fs/file-nr", "1 2 3", -EACCES, NULL },
    };
    char old_printk[64];
    XT_ASSERT(t, read_text("/proc/sys/kernel/printk"));
    strcpy(old_printk, text);
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        size_t len = strlen(cases[i].write);
        long want = cases[i].rc ? cases[i].rc : (long)len;
        long rc = write_text(cases[i].path, cases[i].write, len);
        if (rc != want)
            XT_FAIL(t, "%s: write \"%.20s\": %ld, want %ld", cases[i].path, cases[i].write, rc,
                    want);
        if (!cases[i].after)
            continue;
        const char *now = read_text(cases[i].path);
        // The long host name comes back with its newline.
        if (!now || (cases[i].after == kept ? strncmp(now, kept, 64) || strcmp(now + 64, "\n")
                                            : strcmp(now, cases[i].after)))
            XT_FAIL(t, "%s after \"%.20s\": \"%.70s\"", cases[i].path, cases[i].write,
                    now ? now : "(unreadable)");
    }
    write_text("/proc/sys/kernel/printk", old_printk, strlen(old_printk));
}

// Reads at a later position and seeks past the end give nothing.
static void reads_past_the_end(struct xtest *t) {
    int fd = open("/proc/sys/vm/dirty_ratio", O_RDONLY);
    XT_ASSERT(t, fd >= 0);
    char buf[16];
    XT_EXPECT_EQ(t, read(fd, buf, sizeof(buf)), 3);
    XT_EXPECT_EQ(t, read(fd, buf, sizeof(buf)), 0);
    XT_EXPECT_EQ(t, lseek(fd, 1000, SEEK_SET), 1000);
    XT_EXPECT_EQ(t, read(fd, buf, sizeof(buf)), 0);
    close(fd);
    fd = open("/proc/self/status", O_RDONLY);
    XT_ASSERT(t, fd >= 0);
    XT_EXPECT_EQ(t, lseek(fd, 1 << 20, SEEK_SET), 1 << 20);
    XT_EXPECT_EQ(t, read(fd, buf, sizeof(buf)), 0);
    close(fd);
}

// The files of a reaped process answer that it is gone.
static void files_of_a_gone_process(struct xtest *t) {
    pid_t child = fork();
    XT_ASSERT(t, child >= 0);
    if (child == 0) {
        pause();
        _exit(0);
    }
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/status", child);
    int fd = open(path, O_RDONLY);
    XT_ASSERT(t, fd >= 0);
    kill(child, SIGKILL);
    XT_EXPECT_EQ(t, waitpid(child, NULL, 0), child);
    char buf[64];
    XT_EXPECT_ERRNO(t, read(fd, buf, sizeof(buf)), ESRCH);
    close(fd);
    XT_EXPECT_ERRNO(t, open(path, O_RDONLY), ENOENT);
}

// The binary call: a host name read into a 3-byte buffer, and the
// names that are no key.
struct sysctl_args {
    int *name;
    int nlen;
    void *oldval;
    size_t *oldlenp;
    void *newval;
    size_t newlen;
    unsigned long unused[4];
};

static long binary_sysctl(int *name, int nlen, void *old, size_t *oldlen, void *new_,
                          size_t newlen) {
    struct sysctl_args a = { name, nlen, old, oldlen, new_, newlen, { 0 } };
    return syscall(149, &a);
}

static void binary_sysctl_call(struct xtest *t) {
    XT_ASSERT(t, write_text("/proc/sys/kernel/hostname", "abcd", 4) == 4);
    int name[] = { 1, 7 }; // kernel, host name
    char buf[3];
    size_t len = sizeof(buf);
    XT_EXPECT_OK(t, binary_sysctl(name, 2, buf, &len, NULL, 0));
    XT_EXPECT(t, buf[0] == 'a' && buf[1] == 'b' && buf[2] == 0);
    XT_EXPECT_EQ(t, len, 4);
    XT_EXPECT_OK(t, binary_sysctl(name, 2, NULL, NULL, "wxyz", 4));
    XT_EXPECT(t, read_text("/proc/sys/kernel/hostname") && !strcmp(text, "wxyz\n"));
    int dir[] = { 1 };
    len = sizeof(buf);
    XT_EXPECT_ERRNO(t, binary_sysctl(dir, 1, buf, &len, NULL, 0), ENOTDIR);
    XT_EXPECT_ERRNO(t, binary_sysctl(name, 0, buf, &len, NULL, 0), ENOTDIR);
    XT_EXPECT_ERRNO(t, binary_sysctl(name, 10, buf, &len, NULL, 0), ENOTDIR);
}

XTEST_SUITE(proc_user, XTEST_CASE(self_status), XTEST_CASE(maps_after_mmaps),
            XTEST_CASE(fd_links), XTEST_CASE(settings_round_trip),
            XTEST_CASE(reads_past_the_end), XTEST_CASE(files_of_a_gone_process),
            XTEST_CASE(binary_sysctl_call));
