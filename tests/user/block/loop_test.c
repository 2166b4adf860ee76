// Loop devices from user space (booted with loop.max_part=7): the eight
// disks in /proc/diskstats, pattern I/O buffered, direct and mapped on a
// bound device, the XOR transfer's round trip, both status records, the
// partitions read when a file with a table is bound, swapping the file,
// resizing, detaching on the last close, and the bad input: descriptors,
// directories, chains back to the device, keys and record addresses.
#include "loop_util.h"

#include <dirent.h>
#include <sys/wait.h>
#include <xumel/bdio.h>

#define MIB (1024L * 1024)

// Whether a task named name runs.
static int task_named(const char *name) {
    static char want[32], path[64], text[128];
    snprintf(want, sizeof(want), "(%s)", name);
    DIR *d = opendir("/proc");
    int found = 0;
    struct dirent *e;
    while (d && !found && (e = readdir(d))) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        snprintf(path, sizeof(path), "/proc/%s/stat", e->d_name);
        found = xtest_file_read(path, text, sizeof(text)) > 0 && strstr(text, want);
    }
    if (d)
        closedir(d);
    return found;
}

static int dev_ioctl(const char *dev, int mode, unsigned long cmd, unsigned long arg) {
    int fd = open(dev, mode);
    if (fd < 0)
        return -errno;
    int r = ioctl(fd, cmd, arg) ? -errno : 0;
    close(fd);
    return r;
}

static int fetch_wide(const char *dev, struct loop_status_wide *info) {
    return dev_ioctl(dev, O_RDONLY, LOOP_FETCH_STATUS_WIDE, (unsigned long)info);
}

static int put_wide(const char *dev, struct loop_status_wide *info) {
    return dev_ioctl(dev, O_RDONLY, LOOP_PUT_STATUS_WIDE, (unsigned long)info);
}

static void loop_numbers(struct xtest *t) {
    static char row[16], devices[2048];
    for (int n = 0; n < 8; n++) {
        snprintf(row, sizeof(row), "loop%d", n);
        t->row = row;
        unsigned major = 0, minor = 0;
        XT_EXPECT_EQ(t, blk_diskstats(row, &major, &minor), 0);
        XT_EXPECT_EQ(t, major, 7u);
        XT_EXPECT_EQ(t, minor, (unsigned)n * 8);
        // Unbound, a disk has no size and no line in /proc/partitions.
        XT_EXPECT_EQ(t, blk_in_partitions(row), 0);
    }
    t->row = NULL;
    XT_ASSERT(t, xtest_file_read("/proc/devices", devices, sizeof(devices)) > 0);
    XT_EXPECT(t, strstr(devices, "\n  7 loop\n"));
    XT_EXPECT_EQ(t, xtest_file_number("/sys/block/loop0/size", ""), 0);
}

// The previous programs' patterns on a device bound to an 8 MB file: its
// size, its /proc/diskstats line, and its worker.
static void loop_pattern_ways(struct xtest *t) {
    const char *dev = loop_node(1);
    XT_ASSERT(t, dev);
    XT_ASSERT(t, file_zeroed("/loop-pattern", 8 * MIB) == 0);
    XT_EXPECT(t, !task_named("loop1"));
    XT_ASSERT(t, loop_bind(dev, "/loop-pattern", 0, 0) == 0);
    XT_EXPECT(t, task_named("loop1"));
    XT_EXPECT_EQ(t, xtest_file_number("/sys/block/loop1/size", ""), 8 * MIB / 512);
    XT_EXPECT_EQ(t, blk_in_partitions("loop1"), 1);
    blk_pattern_ways(t, dev, 8 * MIB);
    // What the device holds is the file's: the last of the first way's seeds.
    XT_EXPECT_EQ(t, blk_pat_check("/loop-pattern", 0, (8 * MIB / 4) & ~4095L, BLK_PAT_LEN, 3), -1);
    // Bios bypass the request accounting: the line is there, its counts stay.
    unsigned major = 0, minor = 0;
    XT_EXPECT_EQ(t, blk_diskstats("loop1", &major, &minor), 0);
    XT_EXPECT_EQ(t, minor, 8u);
    XT_EXPECT_EQ(t, loop_unbind(dev), 0);
    XT_EXPECT(t, !task_named("loop1"));
    unlink("/loop-pattern");
}

static const uint8_t xor_key[] = "not-a-secret-13";
#define XOR_KEY_SIZE 13

static void loop_xor_round_trip(struct xtest *t) {
    enum { LEN = 65536 };
    const char *dev = loop_node(2);
    XT_ASSERT(t, dev);
    XT_ASSERT(t, file_zeroed("/loop-xor", LEN) == 0);
    XT_ASSERT(t, loop_bind(dev, "/loop-xor", 0, 0) == 0);
    struct loop_status_wide info;
    XT_ASSERT(t, fetch_wide(dev, &info) == 0);
    info.transfer = LOOP_XFER_XOR;
    info.key_size = 0;
    XT_EXPECT_EQ(t, put_wide(dev, &info), -EINVAL);
    info.key_size = 33;
    XT_EXPECT_EQ(t, put_wide(dev, &info), -EINVAL);
    info.key_size = XOR_KEY_SIZE;
    memcpy(info.key, xor_key, XOR_KEY_SIZE);
    XT_ASSERT(t, put_wide(dev, &info) == 0);
    XT_EXPECT_EQ(t, blk_pat_write(dev, 0, 0, LEN, 21), LEN);
    XT_EXPECT_EQ(t, blk_pat_check(dev, 1, 0, LEN, 21), -1);
    XT_ASSERT(t, fetch_wide(dev, &info) == 0);
    XT_EXPECT_EQ(t, info.transfer, (unsigned)LOOP_XFER_XOR);
    XT_EXPECT_EQ(t, info.key_size, (unsigned)XOR_KEY_SIZE);
    XT_EXPECT(t, !memcmp(info.key, xor_key, XOR_KEY_SIZE));
    // Another user sees no key and may not change the record.
    int fd = open(dev, O_RDONLY);
    XT_ASSERT(t, fd >= 0);
    pid_t child = fork();
    if (!child) {
        struct loop_status_wide seen;
        memset(&seen, 0x5a, sizeof(seen));
        int code = setuid(1000) ? 10 : 0;
        if (!code && ioctl(fd, LOOP_FETCH_STATUS_WIDE, &seen))
            code = 11;
        else if (!code && (seen.key_size || seen.key[0] || seen.transfer != LOOP_XFER_XOR))
            code = 12;
        else if (!code && (ioctl(fd, LOOP_PUT_STATUS_WIDE, &seen) == 0 || errno != EPERM))
            code = 13;
        _exit(code);
    }
    int status = -1;
    XT_EXPECT_EQ(t, waitpid(child, &status, 0), child);
    XT_EXPECT(t, WIFEXITED(status));
    XT_EXPECT_EQ(t, WEXITSTATUS(status), 0);
    close(fd);
    XT_EXPECT_EQ(t, loop_unbind(dev), 0);
    // The file holds the pattern under the key.
    long len;
    uint8_t *raw = file_slurp("/loop-xor", &len);
    XT_ASSERT(t, raw && len == LEN);
    long bad = -1;
    for (long i = 0; i < LEN && bad < 0; i++)
        if (raw[i] != (blk_pat(21, (unsigned)i) ^ xor_key[(i % 512) % XOR_KEY_SIZE]))
            bad = i;
    XT_EXPECT_EQ(t, bad, -1);
    free(raw);
    // Bound again with the key at an offset of one sector, it reads back.
    XT_ASSERT(t, loop_bind(dev, "/loop-xor", 1, 0) == 0);
    XT_ASSERT(t, fetch_wide(dev, &info) == 0);
    info.transfer = LOOP_XFER_XOR;
    info.key_size = XOR_KEY_SIZE;
    info.offset = 512;
    memcpy(info.key, xor_key, XOR_KEY_SIZE);
    XT_ASSERT(t, put_wide(dev, &info) == 0);
    static uint8_t buf[LEN];
    fd = open(dev, O_RDONLY);
    XT_ASSERT(t, fd >= 0);
    XT_EXPECT_EQ(t, pread(fd, buf, LEN - 512, 0), LEN - 512);
    close(fd);
    XT_EXPECT_EQ(t, blk_differs(buf, LEN - 512, 21, 512), -1);
    XT_EXPECT_EQ(t, loop_unbind(dev), 0);
    unlink("/loop-xor");
}

// The wide and legacy records: names, the cipher name of transfer 18, the
// offset that does not fit the legacy record.
static void loop_status_records(struct xtest *t) {
    const char *dev = loop_node(3);
    XT_ASSERT(t, dev);
    XT_ASSERT(t, file_zeroed("/loop-status", 4 * MIB) == 0);
    XT_ASSERT(t, loop_bind(dev, "/loop-status", 0, 0) == 0);
    struct stat st;
    XT_ASSERT(t, stat("/loop-status", &st) == 0);
    struct loop_status_wide info;
    XT_ASSERT(t, fetch_wide(dev, &info) == 0);
    XT_EXPECT_EQ(t, info.number, 3u);
    XT_EXPECT_EQ(t, info.backing_inode, (unsigned long long)st.st_ino);
    XT_EXPECT_EQ(t, info.backing_dev,
                 (unsigned long long)((minor(st.st_dev) & 0xff) | (major(st.st_dev) << 8) |
                                      ((minor(st.st_dev) & ~0xffu) << 12)));
    XT_EXPECT_EQ(t, info.backing_rdev, 0ull);
    XT_EXPECT_EQ(t, info.flags & LOOP_FLAG_PAGECACHE, (unsigned)LOOP_FLAG_PAGECACHE);
    // Names keep 63 bytes; only the auto-detach flag is taken.
    memset(info.file_name, 'f', sizeof(info.file_name));
    strcpy((char *)info.cipher_name, "none");
    info.flags = LOOP_FLAG_READ_ONLY;
    info.size_limit = 2 * MIB;
    XT_ASSERT(t, put_wide(dev, &info) == 0);
    XT_ASSERT(t, fetch_wide(dev, &info) == 0);
    XT_EXPECT_EQ(t, strlen((char *)info.file_name), 63u);
    XT_EXPECT(t, !strcmp((char *)info.cipher_name, "none"));
    XT_EXPECT_EQ(t, info.flags & LOOP_FLAG_READ_ONLY, 0u);
    XT_EXPECT_EQ(t, info.size_limit, (unsigned long long)(2 * MIB));
    XT_EXPECT_EQ(t, xtest_file_number("/sys/block/loop3/size", ""), 2 * MIB / 512);
    struct loop_status_legacy old;
    memset(&old, 0, sizeof(old));
    XT_ASSERT(t, dev_ioctl(dev, O_RDONLY, LOOP_FETCH_STATUS, (unsigned long)&old) == 0);
    XT_EXPECT_EQ(t, old.number, 3);
    XT_EXPECT_EQ(t, old.backing_inode, (unsigned)st.st_ino);
    XT_EXPECT_EQ(t, (int)strlen(old.name), 63);
    // Transfer 18 carries the cipher name; with no such transfer the
    // record is refused before anything changes.
    memset(&old, 0, sizeof(old));
    old.transfer = LOOP_XFER_CIPHER_NAMED;
    strcpy(old.name, "cipher");
    XT_EXPECT_EQ(t, dev_ioctl(dev, O_RDONLY, LOOP_PUT_STATUS, (unsigned long)&old), -EINVAL);
    memset(&old, 0, sizeof(old));
    strcpy(old.name, "legacy");
    old.offset = 4096;
    XT_ASSERT(t, dev_ioctl(dev, O_RDONLY, LOOP_PUT_STATUS, (unsigned long)&old) == 0);
    XT_ASSERT(t, fetch_wide(dev, &info) == 0);
    XT_EXPECT(t, !strcmp((char *)info.file_name, "legacy"));
    XT_EXPECT_EQ(t, info.offset, 4096ull);
    XT_EXPECT_EQ(t, info.size_limit, 0ull); // the legacy record has none
    // An offset of 2^31 does not fit the legacy record.
    info.offset = 1ull << 31;
    XT_ASSERT(t, put_wide(dev, &info) == 0);
    memset(&old, 0x5a, sizeof(old));
    XT_EXPECT_EQ(t, dev_ioctl(dev, O_RDONLY, LOOP_FETCH_STATUS, (unsigned long)&old), -EOVERFLOW);
    XT_EXPECT_EQ(t, old.number, 0x5a5a5a5a);
    XT_EXPECT_EQ(t, xtest_file_number("/sys/block/loop3/size", ""), 0);
    XT_EXPECT_EQ(t, loop_unbind(dev), 0);
    XT_EXPECT_EQ(t, fetch_wide(dev, &info), -ENXIO);
    XT_EXPECT_EQ(t, dev_ioctl(dev, O_RDONLY, LOOP_FETCH_STATUS, (unsigned long)&old), -ENXIO);
    unlink("/loop-status");
}

// Bad input: clean errors, the device as it was.
static void loop_bad_input(struct xtest *t) {
    const char *a = loop_node(4), *b = loop_node(5), *c = loop_node(6);
    XT_ASSERT(t, a && b && c);
    XT_ASSERT(t, file_zeroed("/loop-bad", MIB) == 0);
    int fa = open(a, O_RDWR);
    XT_ASSERT(t, fa >= 0);
    XT_EXPECT_ERRNO(t, ioctl(fa, LOOP_ATTACH_FILE, 999), EBADF);
    int dir = open("/", O_RDONLY);
    XT_EXPECT_ERRNO(t, ioctl(fa, LOOP_ATTACH_FILE, dir), EINVAL);
    close(dir);
    // Itself, and an unbound loop device.
    int self = open(a, O_RDWR);
    XT_EXPECT_ERRNO(t, ioctl(fa, LOOP_ATTACH_FILE, self), EBUSY);
    close(self);
    int fb = open(b, O_RDWR);
    XT_EXPECT_ERRNO(t, ioctl(fa, LOOP_ATTACH_FILE, fb), EINVAL);
    // A chain: loop5 on the file, loop4 on loop5, loop6 on loop4.
    int ffile = open("/loop-bad", O_RDWR);
    XT_ASSERT(t, ioctl(fb, LOOP_ATTACH_FILE, ffile) == 0);
    int fb2 = open(b, O_RDWR);
    XT_ASSERT(t, ioctl(fa, LOOP_ATTACH_FILE, fb2) == 0);
    close(fb2);
    XT_EXPECT_ERRNO(t, ioctl(fa, LOOP_ATTACH_FILE, ffile), EBUSY); // bound already
    XT_EXPECT_EQ(t, loop_bind(c, a, 1, 0), 0);
    XT_EXPECT_EQ(t, blk_pat_write(b, 0, 8192, 4096, 31), 4096);
    XT_EXPECT_EQ(t, blk_pat_check(c, 0, 8192, 4096, 31), -1);
    // Written through loop4, the bytes land in loop5's cache.
    XT_EXPECT_EQ(t, blk_pat_write(a, 1, 16384, 4096, 32), 4096);
    XT_EXPECT_EQ(t, blk_pat_check(b, 0, 16384, 4096, 32), -1);
    // Swapping in a file that leads back: refused as binding is.
    int fc = open(c, O_RDONLY);
    XT_EXPECT_ERRNO(t, ioctl(fc, LOOP_SWAP_FILE, fc), EBUSY);
    // A swap needs a read-only device.
    XT_EXPECT_ERRNO(t, ioctl(fb, LOOP_SWAP_FILE, ffile), EINVAL);
    // Held by loop4, loop5 does not detach.
    XT_EXPECT_ERRNO(t, ioctl(fb, LOOP_DETACH, 0), EBUSY);
    // Keys and record addresses.
    struct loop_status_wide info;
    memset(&info, 0, sizeof(info));
    info.key_size = 33;
    XT_EXPECT_ERRNO(t, ioctl(fb, LOOP_PUT_STATUS_WIDE, &info), EINVAL);
    XT_EXPECT_ERRNO(t, ioctl(fb, LOOP_PUT_STATUS_WIDE, (void *)1), EFAULT);
    XT_EXPECT_ERRNO(t, ioctl(fb, LOOP_PUT_STATUS, (void *)0xc0000000), EFAULT);
    XT_EXPECT_ERRNO(t, ioctl(fb, LOOP_FETCH_STATUS_WIDE, (void *)0xc0000000), EFAULT);
    XT_EXPECT_ERRNO(t, ioctl(fb, LOOP_FETCH_STATUS, (void *)0xbffffff0), EFAULT);
    XT_EXPECT_ERRNO(t, ioctl(fb, LOOP_FETCH_STATUS_WIDE, NULL), EINVAL);
    XT_EXPECT_ERRNO(t, ioctl(fb, LOOP_FETCH_STATUS, NULL), EINVAL);
    info.key_size = 0;
    info.offset = (unsigned long long)-512;
    XT_EXPECT_ERRNO(t, ioctl(fb, LOOP_PUT_STATUS_WIDE, &info), EINVAL);
    XT_EXPECT_ERRNO(t, ioctl(fb, 0x4C42, 0), EINVAL);
    XT_EXPECT_EQ(t, fetch_wide(b, &info), 0);
    XT_EXPECT_EQ(t, info.offset, 0ull);
    close(fc);
    XT_EXPECT_EQ(t, loop_unbind(c), 0);
    XT_EXPECT_EQ(t, ioctl(fa, LOOP_DETACH, 0), 0);
    XT_EXPECT_EQ(t, ioctl(fb, LOOP_DETACH, 0), 0);
    XT_EXPECT_ERRNO(t, ioctl(fb, LOOP_DETACH, 0), ENXIO);
    close(ffile);
    close(fa);
    close(fb);
    unlink("/loop-bad");
}

// A read-only device takes another file of its size between two bios;
// the size follows the file on request; auto-detach on the last close.
static void loop_swap_resize_autodetach(struct xtest *t) {
    const char *dev = loop_node(7);
    XT_ASSERT(t, dev);
    XT_ASSERT(t, file_zeroed("/loop-one", MIB) == 0 && file_zeroed("/loop-two", MIB) == 0 &&
                 file_zeroed("/loop-big", 2 * MIB) == 0);
    XT_EXPECT_EQ(t, blk_pat_write("/loop-two", 0, 0, 4096, 41), 4096);
    XT_ASSERT(t, loop_bind(dev, "/loop-one", 1, 0) == 0);
    int fd = open(dev, O_RDONLY);
    XT_ASSERT(t, fd >= 0);
    // Writes to the read-only device are refused, not taken into its cache.
    int wfd = open(dev, O_WRONLY);
    XT_ASSERT(t, wfd >= 0);
    static char sector[512] = { 1 };
    XT_EXPECT_ERRNO(t, write(wfd, sector, sizeof(sector)), EPERM);
    XT_EXPECT_ERRNO(t, pwrite(wfd, sector, sizeof(sector), MIB), EPERM);
    close(wfd);
    int big = open("/loop-big", O_RDONLY), two = open("/loop-two", O_RDONLY);
    XT_EXPECT_ERRNO(t, ioctl(fd, LOOP_SWAP_FILE, big), EINVAL);
    XT_EXPECT_ERRNO(t, ioctl(fd, LOOP_SWAP_FILE, 999), EBADF);
    XT_EXPECT_EQ(t, ioctl(fd, LOOP_SWAP_FILE, two), 0);
    XT_EXPECT_EQ(t, blk_pat_check(dev, 1, 0, 4096, 41), -1);
    // Grown, the file shows its new size after a resize.
    int w = open("/loop-two", O_RDWR);
    XT_EXPECT_EQ(t, ftruncate(w, 3 * MIB), 0);
    close(w);
    XT_EXPECT_EQ(t, xtest_file_number("/sys/block/loop7/size", ""), MIB / 512);
    XT_EXPECT_EQ(t, ioctl(fd, LOOP_RESIZE, 0), 0);
    XT_EXPECT_EQ(t, xtest_file_number("/sys/block/loop7/size", ""), 3 * MIB / 512);
    unsigned long long bytes = 0;
    XT_EXPECT_EQ(t, ioctl(fd, BDIO_GET_BYTES, &bytes), 0);
    XT_EXPECT_EQ(t, bytes, (unsigned long long)(3 * MIB));
    struct loop_status_wide info;
    XT_ASSERT(t, ioctl(fd, LOOP_FETCH_STATUS_WIDE, &info) == 0);
    info.flags = LOOP_FLAG_AUTODETACH;
    XT_ASSERT(t, ioctl(fd, LOOP_PUT_STATUS_WIDE, &info) == 0);
    close(big);
    close(two);
    close(fd);
    XT_EXPECT_EQ(t, fetch_wide(dev, &info), -ENXIO);
    unlink("/loop-one");
    unlink("/loop-two");
    unlink("/loop-big");
}

// A file holding a master boot record: its partitions appear when it is bound
// and go when it is let go.
static void loop_partitions_on_bind(struct xtest *t) {
    const char *dev = loop_node(0);
    XT_ASSERT(t, dev);
    XT_ASSERT(t, file_zeroed("/loop-mbr", MIB) == 0);
    static uint8_t mbr[512];
    uint8_t *e = mbr + 446;
    e[4] = 0x83;
    e[8] = 64; // first sector, little-endian
    e[12] = 0x80; // 128 sectors
    e += 16;
    e[4] = 0x83;
    e[8] = 192;
    e[9] = 0;
    e[12] = 0x00;
    e[13] = 0x02; // 512 sectors
    mbr[510] = 0x55;
    mbr[511] = 0xaa;
    int fd = open("/loop-mbr", O_RDWR);
    XT_ASSERT(t, fd >= 0 && pwrite(fd, mbr, 512, 0) == 512);
    close(fd);
    XT_ASSERT(t, loop_bind(dev, "/loop-mbr", 0, 0) == 0);
    XT_EXPECT_EQ(t, blk_in_partitions("loop0p1"), 1);
    XT_EXPECT_EQ(t, blk_in_partitions("loop0p2"), 1);
    XT_EXPECT_EQ(t, xtest_file_number("/sys/block/loop0/loop0p2/size", ""), 512);
    unsigned major = 0, minor = 0;
    XT_EXPECT_EQ(t, blk_diskstats("loop0p2", &major, &minor), 0);
    XT_EXPECT_EQ(t, minor, 2u);
    XT_EXPECT_EQ(t, loop_unbind(dev), 0);
    XT_EXPECT_EQ(t, blk_in_partitions("loop0p1"), 0);
    XT_EXPECT_EQ(t, blk_in_partitions("loop0"), 0);
    unlink("/loop-mbr");
}

XTEST_SUITE(loop_user, XTEST_CASE(loop_numbers), XTEST_CASE(loop_pattern_ways), XTEST_CASE(loop_xor_round_trip),
            XTEST_CASE(loop_status_records), XTEST_CASE(loop_bad_input), XTEST_CASE(loop_swap_resize_autodetach),
            XTEST_CASE(loop_partitions_on_bind));
