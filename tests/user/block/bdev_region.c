// Patterns written to a region disk (240:0) through its node, buffered,
// with direct I/O, through a shared mapping and through its partition
// (240:1, from sector 64), then synced: the runner saves the medium after
// the run and region_check.py compares it with what was written here.
#define _GNU_SOURCE
#include <xtest.h>

#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#define LEN 65536

// region_check.py's pattern: byte off of a write seeded seed.
static uint8_t pattern(unsigned seed, unsigned off) { return (uint8_t)(seed * 29 + off * 11 + (off >> 9)); }

static void fill(uint8_t *buf, unsigned len, unsigned seed) {
    for (unsigned i = 0; i < len; i++)
        buf[i] = pattern(seed, i);
}

static int node(const char *path, int minor) {
    unlink(path);
    return mknod(path, S_IFBLK | 0600, makedev(240, minor));
}

static void write_patterns(struct xtest *t) {
    XT_ASSERT(t, node("/dev/xtr0", 0) == 0 && node("/dev/xtr0p1", 1) == 0);
    uint8_t *buf;
    XT_ASSERT(t, posix_memalign((void **)&buf, 4096, LEN) == 0);
    int fd = open("/dev/xtr0", O_RDWR);
    XT_ASSERT(t, fd >= 0);
    fill(buf, LEN, 11);
    XT_EXPECT_EQ(t, pwrite(fd, buf, LEN, 1024 * 512), LEN);
    int dfd = open("/dev/xtr0", O_RDWR | O_DIRECT);
    XT_ASSERT(t, dfd >= 0);
    fill(buf, LEN, 12);
    XT_EXPECT_EQ(t, pwrite(dfd, buf, LEN, 1280 * 512), LEN);
    close(dfd);
    uint8_t *m = mmap(NULL, LEN, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 1536 * 512);
    XT_ASSERT(t, m != MAP_FAILED);
    fill(m, LEN, 13);
    XT_EXPECT_EQ(t, msync(m, LEN, MS_SYNC), 0);
    munmap(m, LEN);
    XT_EXPECT_EQ(t, fsync(fd), 0);
    close(fd);
    int pfd = open("/dev/xtr0p1", O_WRONLY);
    XT_ASSERT(t, pfd >= 0);
    fill(buf, 8192, 14);
    XT_EXPECT_EQ(t, pwrite(pfd, buf, 8192, 0), 8192);
    close(pfd); // the last close writes the cache back
    free(buf);
}

XTEST_SUITE(block_bdev_region, XTEST_CASE(write_patterns));
