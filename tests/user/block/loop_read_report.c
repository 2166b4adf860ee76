// 64 MB read in 64 KB blocks from a ramfs file, then through a loop
// device bound to it (buffered from an empty device cache, then with
// O_DIRECT); the instructions per 4 KB of each are reported side by side.
#include "loop_util.h"

#define TOTAL (64u << 20)
#define BLOCK (64u << 10)
#define FILE_PATH "/loop-bench"

static char buf[BLOCK] __attribute__((aligned(4096)));

// Ticks of the time base to read TOTAL bytes of path, or 0 when a call failed.
static unsigned long long read_all(struct xtest *t, const char *path, int flags) {
    int fd = open(path, O_RDONLY | flags);
    if (fd < 0) {
        XT_FAIL(t, "open %s failed", path);
        return 0;
    }
    unsigned long long t0 = xtest_tb();
    unsigned done = 0;
    while (done < TOTAL && read(fd, buf, BLOCK) == (ssize_t)BLOCK)
        done += BLOCK;
    unsigned long long t1 = xtest_tb();
    close(fd);
    XT_EXPECT_EQ(t, done, TOTAL);
    return done == TOTAL ? t1 - t0 : 0;
}

static void report(const char *what, unsigned long long ticks) {
    // 2.5 instructions a tick; TOTAL / 4096 pages.
    printf("loop: 64 MB read %s: %llu instructions per 4 KB\n", what, ticks * 5 / 2 / (TOTAL / 4096));
}

static void loop_read_side_by_side(struct xtest *t) {
    int fd = open(FILE_PATH, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    XT_ASSERT(t, fd >= 0);
    memset(buf, 0x5a, sizeof(buf));
    unsigned done = 0;
    while (done < TOTAL && write(fd, buf, BLOCK) == (ssize_t)BLOCK)
        done += BLOCK;
    close(fd);
    XT_ASSERT(t, done == TOTAL);
    unsigned long long file = read_all(t, FILE_PATH, 0);
    const char *dev = loop_node(0);
    XT_ASSERT(t, dev && loop_bind(dev, FILE_PATH, 1, 0) == 0);
    XT_EXPECT_EQ(t, xtest_file_write("/proc/sys/vm/drop_caches", "1"), 0);
    unsigned long long loop = read_all(t, dev, 0);
    unsigned long long direct = read_all(t, dev, O_DIRECT);
    XT_EXPECT_EQ(t, loop_unbind(dev), 0);
    unlink(FILE_PATH);
    report("from a ramfs file", file);
    report("through a loop device over it", loop);
    report("through a loop device over it with O_DIRECT", direct);
}

XTEST_SUITE(loop_read_report, XTEST_CASE(loop_read_side_by_side));
