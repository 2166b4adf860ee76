// 64 MB written the way dd does it, in 64 KB blocks from a zeroed buffer,
// through a block-device node (buffered, then with O_DIRECT) and through
// a tmpfs file in the same boot, each ended by fsync; the instructions per
// 4 KB of each are reported side by side. The node is a 64 MB test disk
// that moves no data, left registered by the in-kernel set-up (240:0).
#define _GNU_SOURCE
#include <xtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#define DISK "/dev/xtd0"
#define TOTAL (64u << 20)
#define BLOCK (64u << 10)

static char buf[BLOCK] __attribute__((aligned(4096)));

// Ticks of the time base to write TOTAL bytes to path and sync them, or 0
// when a call failed.
static unsigned long long dd(struct xtest *t, const char *path, int flags) {
    int fd = open(path, O_WRONLY | O_CREAT | flags, 0600);
    if (fd < 0) {
        XT_FAIL(t, "open %s failed", path);
        return 0;
    }
    unsigned long long t0 = xtest_tb();
    unsigned done = 0;
    while (done < TOTAL && write(fd, buf, BLOCK) == (ssize_t)BLOCK)
        done += BLOCK;
    int synced = fsync(fd);
    unsigned long long t1 = xtest_tb();
    close(fd);
    XT_EXPECT_EQ(t, done, TOTAL);
    XT_EXPECT_EQ(t, synced, 0);
    return done == TOTAL && !synced ? t1 - t0 : 0;
}

static void report(const char *what, unsigned long long ticks) {
    // 2.5 instructions a tick; TOTAL / 4096 pages.
    printf("dd: 64 MB %s: %llu instructions per 4 KB\n", what, ticks * 5 / 2 / (TOTAL / 4096));
}

static void dd_side_by_side(struct xtest *t) {
    unlink(DISK);
    XT_ASSERT(t, mknod(DISK, S_IFBLK | 0600, makedev(240, 0)) == 0);
    unsigned long long node = dd(t, DISK, 0);
    unsigned long long direct = dd(t, DISK, O_DIRECT);
    XT_EXPECT_EQ(t, xtest_file_write("/proc/sys/vm/drop_caches", "1"), 0);
    unsigned long long file = dd(t, "/tmp/dd", 0);
    unlink("/tmp/dd");
    report("through a block-device node", node);
    report("through a block-device node with O_DIRECT", direct);
    report("through a tmpfs file", file);
}

XTEST_SUITE(dd_report, XTEST_CASE(dd_side_by_side));
