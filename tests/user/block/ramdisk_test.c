// RAM disks through their nodes: the sixteen disks of major 1 in
// /proc/diskstats and /sys/block but not in /proc/partitions, their size,
// pattern I/O buffered, direct and mapped, contents across closes and
// dropped caches, the end of the disk, and the flush request refused
// while another opener holds the disk.
#include "blk_pattern.h"

#include <errno.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

// In bytes: 131072 KiB is 134217728, or 262144 sectors of 512 bytes.
#define RAM_SIZE (131072L * 1024)
#define FLUSH_BUFFERS 0x20001261

// The path sits in one static buffer, so the next call overwrites the string an earlier caller
// holds. The unlink result is ignored because a missing node is fine, while a leftover one would
// make mknod fail.
static const char *ram_node(int n) {
    static char path[32];
    snprintf(path, sizeof(path), "/dev/ram%d", n);
    unlink(path);
    if (mknod(path, S_IFBLK | 0600, makedev(1, n)))
        return NULL;
    return path;
}

static void ram_numbers(struct xtest *t) {
    static char row[16], file[64], text[64];
    // One step past the last disk: ram16 must not be found.
    for (int n = 0; n < 17; n++) {
        snprintf(row, sizeof(row), "ram%d", n);
        t->row = row;
        unsigned major = 0, minor = 0;
        if (n == 16) {
            XT_EXPECT_EQ(t, blk_diskstats(row, &major, &minor), -1);
            continue;
        }
        XT_EXPECT_EQ(t, blk_diskstats(row, &major, &minor), 0);
        XT_EXPECT_EQ(t, major, 1u);
        XT_EXPECT_EQ(t, minor, (unsigned)n);
        XT_EXPECT_EQ(t, blk_in_partitions(row), 0);
        snprintf(file, sizeof(file), "/sys/block/%s/size", row);
        XT_EXPECT(t, xtest_file_read(file, text, sizeof(text)) > 0);
        XT_EXPECT_EQ(t, atol(text), RAM_SIZE / 512);
    }
    t->row = NULL;
    static char devices[2048];
    XT_ASSERT(t, xtest_file_read("/proc/devices", devices, sizeof(devices)) > 0);
    // The newlines pin the match to one whole line, so a longer number or name cannot pass.
    XT_EXPECT(t, strstr(devices, "\n  1 ramdisk\n"));
}

static void ram_pattern(struct xtest *t) {
    const char *path = ram_node(1);
    XT_ASSERT(t, path);
    int fd = open(path, O_RDONLY);
    XT_ASSERT(t, fd >= 0);
    XT_EXPECT_EQ(t, lseek(fd, 0, SEEK_END), RAM_SIZE);
    close(fd);
    blk_pattern_ways(t, path, RAM_SIZE);
    // The contents live in the disk, not in the node's cache.
    XT_EXPECT_EQ(t, blk_pat_write(path, 0, 12288, 8192, 40), 8192);
    // Dropping caches frees only clean pages, so dirty ones have to be written out first.
    sync();
    xtest_file_write("/proc/sys/vm/drop_caches", "3\n");
    XT_EXPECT_EQ(t, blk_pat_check(path, 0, 12288, 8192, 40), -1);
    XT_EXPECT_EQ(t, blk_pat_check(path, 1, 12288, 8192, 40), -1);
}

static void ram_end(struct xtest *t) {
    const char *path = ram_node(3);
    XT_ASSERT(t, path);
    XT_EXPECT_EQ(t, blk_pat_write(path, 1, RAM_SIZE - 4096, 4096, 7), 4096);
    XT_EXPECT_EQ(t, blk_pat_check(path, 0, RAM_SIZE - 4096, 4096, 7), -1);
    int fd = open(path, O_RDWR);
    XT_ASSERT(t, fd >= 0);
    char c = 0;
    // RAM_SIZE is the first offset past the end: a read there reports end of file, a write an
    // error.
    XT_EXPECT_EQ(t, pread(fd, &c, 1, RAM_SIZE), 0);
    XT_EXPECT_ERRNO(t, pwrite(fd, &c, 1, RAM_SIZE), ENOSPC);
    close(fd);
}

static void ram_flush(struct xtest *t) {
    const char *path = ram_node(2);
    XT_ASSERT(t, path);
    XT_EXPECT_EQ(t, blk_pat_write(path, 0, 0, 16384, 9), 16384);
    int fd = open(path, O_RDWR);
    XT_ASSERT(t, fd >= 0);
    // Another process holds the disk open.
    int ready[2], done[2];
    XT_ASSERT(t, pipe(ready) == 0 && pipe(done) == 0);
    // After fork the child merely shares the parent's open file, so it opens the path itself to
    // count as another opener.
    pid_t child = fork();
    if (!child) {
        int cfd = open(path, O_RDONLY);
        char c = cfd >= 0 ? 'y' : 'n';
        write(ready[1], &c, 1);
        // Blocks until the parent's byte arrives, keeping cfd open meanwhile. The child holds a
        // copy of done[1] too, so the parent closing its end would not wake it.
        read(done[0], &c, 1);
        _exit(0);
    }
    char c = 0;
    // Waits until the child has tried its open; flushing earlier could find no second opener.
    XT_EXPECT_EQ(t, read(ready[0], &c, 1), 1);
    XT_EXPECT_EQ(t, c, 'y');
    XT_EXPECT_ERRNO(t, ioctl(fd, FLUSH_BUFFERS, 0), EBUSY);
    XT_EXPECT_EQ(t, blk_pat_check(path, 1, 0, 16384, 9), -1);
    write(done[1], &c, 1);
    int status;
    // Once the child is reaped its descriptor is closed, so the next flush cannot meet it. The
    // parent's own fd stays open and does not block the flush.
    XT_EXPECT_EQ(t, waitpid(child, &status, 0), child);
    // Alone now: the contents are gone.
    XT_EXPECT_EQ(t, ioctl(fd, FLUSH_BUFFERS, 0), 0);
    static uint8_t buf[16384];
    // Nonzero filler, so the zeros checked below must come from the read.
    memset(buf, 0xff, sizeof(buf));
    XT_EXPECT_EQ(t, pread(fd, buf, sizeof(buf), 0), (long)sizeof(buf));
    int zero = 1;
    for (unsigned i = 0; i < sizeof(buf); i++)
        zero &= buf[i] == 0;
    XT_EXPECT(t, zero);
    close(fd);
    close(ready[0]);
    close(ready[1]);
    close(done[0]);
    close(done[1]);
}

XTEST_SUITE(ramdisk, XTEST_CASE(ram_numbers), XTEST_CASE(ram_pattern), XTEST_CASE(ram_end),
            XTEST_CASE(ram_flush));
