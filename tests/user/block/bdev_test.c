// Block-device nodes from user space: the test disk the in-kernel set-up
// leaves (240:0, partition 1 from sector 64 for 512 sectors) written and
// read back buffered, with direct I/O, through a shared mapping and
// through asynchronous I/O, again after closing and after dropping the
// caches; the "Buffers" figure; a partition at its offset in the whole
// disk; seeks at the end; exclusive opens of the disk and its partitions;
// a missing partition; and the flash through /dev/mtdblock1 against its
// character device.
#define _GNU_SOURCE
#include <xtest.h>
#include <xtest_aio.h>

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#define DISK "/dev/xtd0"
#define PART "/dev/xtd0p1"
#define DISK_SIZE (2048 * 512)
#define PART_START (64 * 512)
#define PART_SIZE (512 * 512)

static uint8_t pattern(unsigned seed, unsigned off) { return (uint8_t)(seed * 29 + off * 11 + (off >> 9)); }

static void fill(uint8_t *buf, unsigned len, unsigned seed) {
    for (unsigned i = 0; i < len; i++)
        buf[i] = pattern(seed, i);
}

// The first offset where buf differs from the pattern, or -1.
static long differs(const uint8_t *buf, unsigned len, unsigned seed) {
    for (unsigned i = 0; i < len; i++)
        if (buf[i] != pattern(seed, i))
            return (long)i;
    return -1;
}

static int node(const char *path, int minor) {
    unlink(path);
    return mknod(path, S_IFBLK | 0600, makedev(240, minor));
}

static void make_nodes(struct xtest *t) {
    XT_ASSERT(t, node(DISK, 0) == 0);
    XT_ASSERT(t, node(PART, 1) == 0);
    XT_ASSERT(t, node("/dev/xtd0p3", 3) == 0);
}

static long read_at(const char *path, long off, uint8_t *buf, unsigned len) {
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    long n = pread(fd, buf, len, off);
    close(fd);
    return n;
}

static void drop_caches(void) {
    sync();
    xtest_file_write("/proc/sys/vm/drop_caches", "3\n");
}

static void buffered_round_trip(struct xtest *t) {
    enum { LEN = 65536, OFF = 8192 };
    static uint8_t buf[LEN];
    int fd = open(DISK, O_RDWR);
    XT_ASSERT(t, fd >= 0);
    fill(buf, LEN, 1);
    XT_EXPECT_EQ(t, pwrite(fd, buf, LEN, OFF), LEN);
    XT_EXPECT_EQ(t, fsync(fd), 0);
    memset(buf, 0, LEN);
    XT_EXPECT_EQ(t, pread(fd, buf, LEN, OFF), LEN);
    XT_EXPECT_EQ(t, differs(buf, LEN, 1), -1);
    close(fd);
    // After the last close the cache is gone: this reads the disk.
    static const char *when[] = { "reopened", "caches dropped" };
    for (int i = 0; i < 2; i++) {
        t->row = when[i];
        if (i)
            drop_caches();
        memset(buf, 0, LEN);
        XT_EXPECT_EQ(t, read_at(DISK, OFF, buf, LEN), LEN);
        XT_EXPECT_EQ(t, differs(buf, LEN, 1), -1);
    }
    t->row = NULL;
}

static long meminfo_kb(const char *key) {
    static char text[2048];
    if (xtest_file_read("/proc/meminfo", text, sizeof(text)) < 0)
        return -1;
    const char *p = strstr(text, key);
    return p ? strtol(p + strlen(key), NULL, 10) : -1;
}

// The device caches count as the "Buffers" figure while a device is open.
static void buffers_figure(struct xtest *t) {
    static uint8_t buf[65536];
    long before = meminfo_kb("Buffers:");
    int fd = open(DISK, O_RDONLY);
    XT_ASSERT(t, fd >= 0);
    XT_EXPECT_EQ(t, pread(fd, buf, sizeof(buf), 0), sizeof(buf));
    XT_EXPECT(t, meminfo_kb("Buffers:") >= before + 64);
    close(fd);
    XT_EXPECT_EQ(t, meminfo_kb("Buffers:"), before);
}

static void partition_at_offset(struct xtest *t) {
    static uint8_t buf[8192];
    int fd = open(PART, O_RDWR);
    XT_ASSERT(t, fd >= 0);
    XT_EXPECT_EQ(t, lseek(fd, 0, SEEK_END), PART_SIZE);
    fill(buf, sizeof(buf), 2);
    XT_EXPECT_EQ(t, pwrite(fd, buf, sizeof(buf), 4096), sizeof(buf));
    close(fd);
    memset(buf, 0, sizeof(buf));
    XT_EXPECT_EQ(t, read_at(DISK, PART_START + 4096, buf, sizeof(buf)), sizeof(buf));
    XT_EXPECT_EQ(t, differs(buf, sizeof(buf), 2), -1);
}

static void seek_edges(struct xtest *t) {
    int fd = open(DISK, O_RDWR);
    XT_ASSERT(t, fd >= 0);
    XT_EXPECT_EQ(t, lseek(fd, 0, SEEK_END), DISK_SIZE);
    XT_EXPECT_EQ(t, lseek(fd, DISK_SIZE, SEEK_SET), DISK_SIZE);
    XT_EXPECT_ERRNO(t, lseek(fd, DISK_SIZE + 1, SEEK_SET), EINVAL);
    XT_EXPECT_ERRNO(t, lseek(fd, -1, SEEK_SET), EINVAL);
    XT_EXPECT_ERRNO(t, lseek(fd, 1, SEEK_END), EINVAL);
    XT_EXPECT_EQ(t, lseek(fd, 0, SEEK_CUR), DISK_SIZE);
    char c = 0;
    XT_EXPECT_EQ(t, read(fd, &c, 1), 0);
    XT_EXPECT_ERRNO(t, write(fd, &c, 1), ENOSPC);
    // A read across the end stops there.
    static char tail[1024];
    XT_EXPECT_EQ(t, pread(fd, tail, sizeof(tail), DISK_SIZE - 512), 512);
    close(fd);
}

static void shared_mapping(struct xtest *t) {
    enum { LEN = 8192, OFF = 131072 };
    int fd = open(DISK, O_RDWR);
    XT_ASSERT(t, fd >= 0);
    uint8_t *m = mmap(NULL, LEN, PROT_READ | PROT_WRITE, MAP_SHARED, fd, OFF);
    XT_ASSERT(t, m != MAP_FAILED);
    fill(m, LEN, 3);
    XT_EXPECT_EQ(t, msync(m, LEN, MS_SYNC), 0);
    munmap(m, LEN);
    close(fd);
    static uint8_t buf[LEN];
    drop_caches();
    XT_EXPECT_EQ(t, read_at(DISK, OFF, buf, LEN), LEN);
    XT_EXPECT_EQ(t, differs(buf, LEN, 3), -1);
    // And what the disk holds shows in a new mapping.
    fd = open(DISK, O_RDONLY);
    XT_ASSERT(t, fd >= 0);
    m = mmap(NULL, LEN, PROT_READ, MAP_SHARED, fd, OFF);
    XT_ASSERT(t, m != MAP_FAILED);
    XT_EXPECT_EQ(t, differs(m, LEN, 3), -1);
    munmap(m, LEN);
    close(fd);
}

static void async_io(struct xtest *t) {
    enum { LEN = 16384, OFF = 262144 };
    static uint8_t wbuf[LEN], rbuf[LEN];
    unsigned long ctx = 0;
    XT_ASSERT(t, syscall(SYS_io_setup, 4, &ctx) == 0);
    int fd = open(DISK, O_RDWR);
    XT_ASSERT(t, fd >= 0);
    fill(wbuf, LEN, 4);
    struct aio_iocb cbs[2] = {
        { .data = 1, .opcode = 1, .fildes = (uint32_t)fd, .buf = (unsigned long)wbuf, .nbytes = LEN, .offset = OFF },
        { .data = 2, .opcode = 0, .fildes = (uint32_t)fd, .buf = (unsigned long)rbuf, .nbytes = LEN, .offset = OFF },
    };
    for (int i = 0; i < 2; i++) {
        struct aio_iocb *one = &cbs[i];
        XT_EXPECT_EQ(t, syscall(SYS_io_submit, ctx, 1, &one), 1);
        struct aio_event ev = { 0 };
        XT_EXPECT_EQ(t, syscall(SYS_io_getevents, ctx, 1, 1, &ev, NULL), 1);
        XT_EXPECT_EQ(t, ev.data, cbs[i].data);
        XT_EXPECT_EQ(t, ev.res, LEN);
    }
    XT_EXPECT_EQ(t, differs(rbuf, LEN, 4), -1);
    close(fd);
    syscall(SYS_io_destroy, ctx);
    memset(rbuf, 0, LEN);
    XT_EXPECT_EQ(t, read_at(DISK, OFF, rbuf, LEN), LEN);
    XT_EXPECT_EQ(t, differs(rbuf, LEN, 4), -1);
}

static void exclusive_opens(struct xtest *t) {
    int whole = open(DISK, O_RDONLY | O_EXCL);
    XT_ASSERT(t, whole >= 0);
    XT_EXPECT_ERRNO(t, open(DISK, O_RDONLY | O_EXCL), EBUSY);
    // A partition of a claimed disk opens, but cannot be claimed.
    XT_EXPECT_ERRNO(t, open(PART, O_RDONLY | O_EXCL), EBUSY);
    int part = open(PART, O_RDONLY);
    XT_EXPECT(t, part >= 0);
    close(part);
    close(whole);
    part = open(PART, O_RDONLY | O_EXCL);
    XT_ASSERT(t, part >= 0);
    XT_EXPECT_ERRNO(t, open(DISK, O_RDONLY | O_EXCL), EBUSY);
    whole = open(DISK, O_RDONLY);
    XT_EXPECT(t, whole >= 0);
    close(whole);
    close(part);
}

static void missing_partition(struct xtest *t) {
    XT_EXPECT_ERRNO(t, open("/dev/xtd0p3", O_RDONLY), ENXIO);
    int fd = open(DISK, O_RDONLY);
    XT_EXPECT(t, fd >= 0);
    close(fd);
    // No disk at all behind a number.
    XT_ASSERT(t, node("/dev/xtd9", 36) == 0);
    XT_EXPECT_ERRNO(t, open("/dev/xtd9", O_RDONLY), ENXIO);
}

// Direct I/O in sectors, seen by buffered readers; misaligned offsets,
// addresses and lengths refused; a read across the end cut there.
static void direct_io(struct xtest *t) {
    enum { LEN = 65536, OFF = 393216 };
    uint8_t *buf;
    XT_ASSERT(t, posix_memalign((void **)&buf, 4096, LEN + 4096) == 0);
    int fd = open(DISK, O_RDWR | O_DIRECT);
    XT_ASSERT(t, fd >= 0);
    // A cached page of the range first: the write must replace it.
    static uint8_t cached[512];
    XT_EXPECT_EQ(t, read_at(DISK, OFF, cached, sizeof(cached)), sizeof(cached));
    fill(buf, LEN, 6);
    XT_EXPECT_EQ(t, pwrite(fd, buf, LEN, OFF), LEN);
    static uint8_t back[LEN];
    XT_EXPECT_EQ(t, read_at(DISK, OFF, back, LEN), LEN);
    XT_EXPECT_EQ(t, differs(back, LEN, 6), -1);
    memset(buf, 0, LEN);
    XT_EXPECT_EQ(t, pread(fd, buf, LEN, OFF), LEN);
    XT_EXPECT_EQ(t, differs(buf, LEN, 6), -1);
    static const struct {
        const char *what;
        unsigned addr, len;
        long off;
    } bad[] = {
        { "offset", 0, 4096, OFF + 100 },
        { "address", 1, 4096, OFF },
        { "length", 0, 100, OFF },
    };
    for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
        t->row = bad[i].what;
        XT_EXPECT_ERRNO(t, pread(fd, buf + bad[i].addr, bad[i].len, bad[i].off), EINVAL);
        XT_EXPECT_ERRNO(t, pwrite(fd, buf + bad[i].addr, bad[i].len, bad[i].off), EINVAL);
    }
    t->row = NULL;
    // Sector alignment is enough.
    XT_EXPECT_EQ(t, pread(fd, buf, 512, OFF + 512), 512);
    XT_EXPECT_EQ(t, pread(fd, buf, 4096, DISK_SIZE - 512), 512);
    close(fd);
    free(buf);
}

// A node from the flash partition's "dev" file.
static int flash_node(const char *name, const char *path, mode_t type) {
    char attr[64], text[32];
    snprintf(attr, sizeof(attr), "/sys/%s/dev", name);
    if (xtest_file_read(attr, text, sizeof(text)) < 0)
        return -1;
    unsigned maj, min;
    if (sscanf(text, "%u:%u", &maj, &min) != 2)
        return -1;
    unlink(path);
    return mknod(path, type | 0600, makedev(maj, min));
}

// Written through the block node, read back through the character device.
static void mtdblock_write_read(struct xtest *t) {
    enum { LEN = 8192, OFF = 65536 };
    XT_ASSERT(t, flash_node("block/mtdblock1", "/dev/mtdblock1", S_IFBLK) == 0);
    XT_ASSERT(t, flash_node("class/mtd/mtd1", "/dev/mtd1", S_IFCHR) == 0);
    static uint8_t buf[LEN];
    int fd = open("/dev/mtdblock1", O_RDWR);
    XT_ASSERT(t, fd >= 0);
    XT_EXPECT_EQ(t, lseek(fd, 0, SEEK_END), 0x200000);
    fill(buf, LEN, 5);
    XT_EXPECT_EQ(t, pwrite(fd, buf, LEN, OFF), LEN);
    XT_EXPECT_EQ(t, fsync(fd), 0);
    close(fd);
    memset(buf, 0, LEN);
    XT_EXPECT_EQ(t, read_at("/dev/mtd1", OFF, buf, LEN), LEN);
    XT_EXPECT_EQ(t, differs(buf, LEN, 5), -1);
    memset(buf, 0, LEN);
    XT_EXPECT_EQ(t, read_at("/dev/mtdblock1", OFF, buf, LEN), LEN);
    XT_EXPECT_EQ(t, differs(buf, LEN, 5), -1);
}

XTEST_SUITE(block_bdev, XTEST_CASE(make_nodes), XTEST_CASE(buffered_round_trip), XTEST_CASE(buffers_figure),
            XTEST_CASE(partition_at_offset), XTEST_CASE(seek_edges), XTEST_CASE(shared_mapping),
            XTEST_CASE(async_io), XTEST_CASE(exclusive_opens), XTEST_CASE(missing_partition),
            XTEST_CASE(direct_io), XTEST_CASE(mtdblock_write_read));
