// A long mixed run on the test disk the in-kernel set-up leaves (240:0):
// buffered, direct and shared-mapping writes of random ranges, each
// checked against a copy in memory by a random one of the three ways of
// reading, with syncs, closes and dropped caches between rounds.
#define _GNU_SOURCE
#include <xtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#define DISK "/dev/xtd0-soak"
#define SIZE (2048 * 512)
#define ROUNDS 400
#define OPS 200
#define MAX_LEN 65536
#define SECONDS 600

static uint8_t shadow[SIZE];
static uint8_t *io; // aligned for direct I/O
static unsigned seed = 12345;

static unsigned next(void) {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
}

struct disk {
    int fd, dfd;
    uint8_t *map;
};

static int disk_open(struct disk *d) {
    d->fd = open(DISK, O_RDWR);
    d->dfd = open(DISK, O_RDWR | O_DIRECT);
    d->map = d->fd < 0 ? MAP_FAILED : mmap(NULL, SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, d->fd, 0);
    return d->fd >= 0 && d->dfd >= 0 && d->map != MAP_FAILED ? 0 : -1;
}

static void disk_close(struct disk *d) {
    munmap(d->map, SIZE);
    close(d->dfd);
    close(d->fd);
}

// A range: sector-aligned for direct I/O, else any.
static void pick(int direct, unsigned *off, unsigned *len) {
    *len = 1 + next() % MAX_LEN;
    *off = next() % (SIZE - *len);
    if (direct) {
        *off &= ~511u;
        *len = (*len + 511) & ~511u;
    }
}

static int write_one(struct xtest *t, struct disk *d, int how) {
    unsigned off, len;
    pick(how == 1, &off, &len);
    uint8_t v = (uint8_t)next();
    for (unsigned i = 0; i < len; i++)
        shadow[off + i] = (uint8_t)(v + i * 13);
    switch (how) {
    case 0:
        return pwrite(d->fd, shadow + off, len, off) == (ssize_t)len ? 0 : -1;
    case 1:
        memcpy(io, shadow + off, len);
        return pwrite(d->dfd, io, len, off) == (ssize_t)len ? 0 : -1;
    default:
        memcpy(d->map + off, shadow + off, len);
        // Direct I/O sees what the mapping wrote only once it is synced.
        return msync(d->map, SIZE, MS_SYNC);
    }
}

static long check_one(struct disk *d, int how) {
    unsigned off, len;
    pick(how == 1, &off, &len);
    const uint8_t *got = io;
    ssize_t n = (ssize_t)len;
    if (how == 0)
        n = pread(d->fd, io, len, off);
    else if (how == 1)
        n = pread(d->dfd, io, len, off);
    else
        got = d->map + off;
    if (n != (ssize_t)len)
        return -2;
    for (unsigned i = 0; i < len; i++)
        if (got[i] != shadow[off + i])
            return (long)(off + i);
    return -1;
}

static void mixed_verify(struct xtest *t) {
    unlink(DISK);
    XT_ASSERT(t, mknod(DISK, S_IFBLK | 0600, makedev(240, 0)) == 0);
    XT_ASSERT(t, posix_memalign((void **)&io, 4096, MAX_LEN + 512) == 0);
    struct disk d;
    XT_ASSERT(t, disk_open(&d) == 0);
    XT_ASSERT(t, pread(d.fd, shadow, SIZE, 0) == SIZE);
    time_t start = time(NULL);
    static const char *ways[] = { "buffered", "direct", "mapped" };
    for (int r = 0; r < ROUNDS && time(NULL) - start < SECONDS; r++) {
        for (int i = 0; i < OPS; i++) {
            int w = (int)(next() % 3), c = (int)(next() % 3);
            if (write_one(t, &d, w)) {
                XT_FAIL(t, "round %d: %s write: %s", r, ways[w], strerror(errno));
                return;
            }
            long bad = check_one(&d, c);
            if (bad != -1) {
                XT_FAIL(t, "round %d: %s write, %s read: differs at %ld", r, ways[w], ways[c], bad);
                return;
            }
        }
        // Between rounds: closed, synced, caches dropped, reopened.
        disk_close(&d);
        sync();
        xtest_file_write("/proc/sys/vm/drop_caches", "3\n");
        XT_ASSERT(t, disk_open(&d) == 0);
        XT_EXPECT_EQ(t, check_one(&d, r % 3), -1);
    }
    disk_close(&d);
    free(io);
}

XTEST_SUITE(block_bdev_soak, XTEST_CASE(mixed_verify));
