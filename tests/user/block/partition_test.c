// Partitions, block ioctls and SCSI commands on the disks the in-kernel
// set-up leaves (tests/kernel/block/scsi_disk_setup.cpp): xts0 holds a
// PC partition table by sfdisk, xts1 an Apple map by parted (their layouts, as
// the tools read them, in /xtest/block/), xtbig is 2^41 bytes. The
// partitions in sysfs and /proc/partitions against the tools' layouts;
// patterns written through each partition read back through the whole
// disk at its offset, and again after a re-read of the table; the ioctl
// table; SG_IO through the nodes, privileged and not.
#define _GNU_SOURCE
#include <xtest.h>
#include <xumel/bdio.h>

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/klog.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

// Compares several views of the same disks: the layout files parsed into this struct, what sysfs
// and /proc/partitions say, and the bytes and answers that come back through the block nodes.
// Start and size are in 512-byte sectors, so code that needs a byte offset multiplies by 512. The
// two layout cases also make the /dev nodes that the later cases open, so they have to run first.
// The disks keep their state from case to case, which is why partition_ops deletes the partitions
// it adds and ioctls makes p3 writable again.
struct part {
    int n;
    unsigned long long start, size;
};

// Returns the number of rows read, or -1 when the file does not open. Reading ends at max rows or
// at the first row that is not three numbers, so a malformed row shortens the result instead of
// failing; callers insist on more than zero.
static int read_layout(const char *path, struct part *p, int max) {
    FILE *f = fopen(path, "r");
    int n = 0;
    if (!f)
        return -1;
    while (n < max && fscanf(f, "%d %llu %llu", &p[n].n, &p[n].start, &p[n].size) == 3)
        n++;
    fclose(f);
    return n;
}

// A file that does not open gives all ones, which no expected value here equals, so a missing
// attribute fails the comparison. An empty file reads as 0.
static unsigned long long sys_number(const char *path) {
    char buf[64] = "";
    FILE *f = fopen(path, "r");
    if (!f)
        return ~0ull;
    if (!fgets(buf, sizeof(buf), f))
        buf[0] = '\0';
    fclose(f);
    return strtoull(buf, NULL, 10);
}

// The node of a disk or partition from its "dev" file.
static int make_node(const char *sysdir, const char *name) {
    char path[128], dev[32] = "";
    snprintf(path, sizeof(path), "%s/dev", sysdir);
    FILE *f = fopen(path, "r");
    if (!f)
        return -1;
    unsigned major, minor;
    int ok = fgets(dev, sizeof(dev), f) && sscanf(dev, "%u:%u", &major, &minor) == 2;
    fclose(f);
    if (!ok)
        return -1;
    snprintf(path, sizeof(path), "/dev/%s", name);
    // mknod fails on an existing path, so a node left from before goes first; its device numbers
    // might be stale.
    unlink(path);
    return mknod(path, S_IFBLK | 0600, makedev(major, minor));
}

// Partition directories sit inside the disk's own in sysfs, while the nodes all lie flat in /dev.
// The first failure ends the loop and leaves the nodes made so far.
static int disk_nodes(const char *disk, const struct part *p, int n) {
    char dir[128], name[32];
    snprintf(dir, sizeof(dir), "/sys/block/%s", disk);
    if (make_node(dir, disk))
        return -1;
    for (int i = 0; i < n; i++) {
        snprintf(name, sizeof(name), "%sp%d", disk, p[i].n);
        snprintf(dir, sizeof(dir), "/sys/block/%s/%s", disk, name);
        if (make_node(dir, name))
            return -1;
    }
    return 0;
}

static char text[8192];

// Needs a layout of at least one row. The nodes come last, after the kernel's numbers have been
// compared with the tool's.
static void check_layout(struct xtest *t, const char *disk, const char *layout) {
    struct part p[32];
    int n = read_layout(layout, p, 32);
    XT_ASSERT(t, n > 0);
    FILE *f = fopen("/proc/partitions", "r");
    XT_ASSERT(t, f);
    size_t len = fread(text, 1, sizeof(text) - 1, f);
    text[len] = '\0';
    fclose(f);
    XT_EXPECT(t, !strncmp(text, "major minor  #blocks  name\n\n", 28));
    for (int i = 0; i < n; i++) {
        char path[128], line[128];
        snprintf(path, sizeof(path), "/sys/block/%s/%sp%d/start", disk, disk, p[i].n);
        XT_EXPECT_EQ(t, sys_number(path), p[i].start);
        snprintf(path, sizeof(path), "/sys/block/%s/%sp%d/size", disk, disk, p[i].n);
        XT_EXPECT_EQ(t, sys_number(path), p[i].size);
        snprintf(path, sizeof(path), "/sys/block/%s/%sp%d/partition", disk, disk, p[i].n);
        XT_EXPECT_EQ(t, sys_number(path), (unsigned long long)p[i].n);
        // /proc/partitions counts 1 KB blocks, so the sectors are halved: 1500 sectors print as
        // 750. The newline in the pattern keeps p1 from matching the line of p10.
        snprintf(line, sizeof(line), " %10llu %sp%d\n", p[i].size >> 1, disk, p[i].n);
        XT_EXPECT(t, strstr(text, line) != NULL);
    }
    XT_EXPECT_EQ(t, disk_nodes(disk, p, n), 0);
}

static void mbr_layout(struct xtest *t) {
    check_layout(t, "xts0", "/xtest/block/mbr-layout.txt");
    // Nothing beyond what sfdisk made.
    XT_EXPECT_ERRNO(t, access("/sys/block/xts0/xts0p8", F_OK), ENOENT);
    // Of the 256 slots number 0 is the disk, so 255 is the highest partition number. The disk's
    // own 16 minors reach partition 15; partition_ops adds number 20 to go past them.
    XT_EXPECT_EQ(t, sys_number("/sys/block/xts0/ext_range"), 256ull);
    XT_EXPECT_EQ(t, sys_number("/sys/block/xts0/range"), 16ull);
}

static void mac_layout(struct xtest *t) { check_layout(t, "xts1", "/xtest/block/mac-layout.txt"); }

// The sector term matters: off * 3 grows by 1536 over a sector, a multiple of 256, so without it
// every sector would hold the same bytes. With seed 0, offset 0 gives 0 and offset 512 gives 1537,
// stored as 1. A block read from the wrong sector nearby therefore shows.
static uint8_t pattern(unsigned seed, unsigned off) { return (uint8_t)(seed * 37 + off * 3 + (off >> 9)); }

// len may be at most 4096, the size of the buffer. The fsync pushes the data out of the
// partition's cache, since check_pattern reads it through another node, the whole disk's.
static int write_pattern(const char *path, unsigned seed, unsigned len) {
    uint8_t buf[4096];
    for (unsigned i = 0; i < len; i++)
        buf[i] = pattern(seed, i);
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return -1;
    int ok = pwrite(fd, buf, len, 0) == (ssize_t)len && fsync(fd) == 0;
    close(fd);
    return ok ? 0 : -1;
}

// Success is -1, because 0 and up are the index of the first wrong byte; -2 means the open failed
// and -3 a short read. off is in bytes of the node, but the pattern is counted from 0 at off, as
// write_pattern counts it from the partition's start.
static long check_pattern(const char *path, unsigned long long off, unsigned seed, unsigned len) {
    uint8_t buf[4096];
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -2;
    // The disk's own cache may hold what the scan read: dropped first.
    ioctl(fd, BDIO_FLUSH, 0);
    ssize_t n = pread(fd, buf, len, (off_t)off);
    close(fd);
    if (n != (ssize_t)len)
        return -3;
    for (unsigned i = 0; i < len; i++)
        if (buf[i] != pattern(seed, i))
            return i;
    return -1;
}

static void patterns_through_partitions(struct xtest *t) {
    static const char *disks[] = {"xts0", "xts1"};
    static const char *layouts[] = {"/xtest/block/mbr-layout.txt", "/xtest/block/mac-layout.txt"};
    for (int d = 0; d < 2; d++) {
        struct part p[32];
        int n = read_layout(layouts[d], p, 32);
        XT_ASSERT(t, n > 0);
        char whole[32];
        snprintf(whole, sizeof(whole), "/dev/%s", disks[d]);
        // The second round writes through the nodes made before the re-read, so it also shows that
        // they still lead to the same partitions.
        for (int round = 0; round < 2; round++) {
            for (int i = 0; i < n; i++) {
                // An extended entry's boot-loader room, or the Apple map itself.
                if (p[i].size < 8 || p[i].start < 64)
                    continue;
                char path[32];
                snprintf(path, sizeof(path), "/dev/%sp%d", disks[d], p[i].n);
                // The round shifts a partition's seed by 10, so bytes left from the first round do
                // not pass in the second. The disk's 100 keeps equal partition numbers on the two
                // disks apart.
                unsigned seed = (unsigned)(d * 100 + p[i].n + round * 10);
                XT_EXPECT_EQ(t, write_pattern(path, seed, 4096), 0);
                // A partition starting at sector 5200 is looked for at byte 2662400 of the disk.
                XT_EXPECT_EQ(t, check_pattern(whole, p[i].start * 512, seed, 4096), -1);
            }
            // The table read again gives the same partitions.
            int fd = open(whole, O_RDONLY);
            XT_ASSERT(t, fd >= 0);
            // Works only while no partition of the disk is open, or it would answer EBUSY; both
            // pattern helpers have closed theirs by now.
            XT_EXPECT_EQ(t, ioctl(fd, BDIO_REREAD, 0), 0);
            close(fd);
            for (int i = 0; i < n; i++) {
                char sys[96];
                snprintf(sys, sizeof(sys), "/sys/block/%s/%sp%d/start", disks[d], disks[d], p[i].n);
                XT_EXPECT_EQ(t, sys_number(sys), p[i].start);
            }
        }
    }
}

// The modes of the two descriptors matter: the disk is writable for the discard checks, and p3 is
// read-only so that its discard is refused. p3 also stays open to the end, which keeps the disk
// busy for the re-read check.
static void ioctls(struct xtest *t) {
    int fd = open("/dev/xts0", O_RDWR), part = open("/dev/xts0p3", O_RDONLY);
    XT_ASSERT(t, fd >= 0 && part >= 0);
    unsigned int sectors = 0;
    unsigned long long bytes = 0;
    XT_EXPECT_EQ(t, ioctl(fd, BDIO_GET_SECTORS, &sectors), 0);
    XT_EXPECT_EQ(t, sectors, 8192u);
    XT_EXPECT_EQ(t, ioctl(part, BDIO_GET_BYTES, &bytes), 0);
    XT_EXPECT_EQ(t, bytes, 1500ull * 512);

    // Past 32 bits of sectors only the byte count answers.
    XT_EXPECT_EQ(t, make_node("/sys/block/xtbig", "xtbig"), 0);
    int big = open("/dev/xtbig", O_RDONLY);
    XT_ASSERT(t, big >= 0);
    // 2^41 bytes are 2^32 sectors, one more than 32 bits can hold.
    XT_EXPECT_ERRNO(t, ioctl(big, BDIO_GET_SECTORS, &sectors), EFBIG);
    XT_EXPECT_EQ(t, ioctl(big, BDIO_GET_BYTES, &bytes), 0);
    XT_EXPECT_EQ(t, bytes, 1ull << 41);
    XT_EXPECT_EQ(t, ioctl(big, BDIO_REREAD, 0), 0);
    close(big);

    unsigned int ra = 0;
    // Set by value but fetched through a pointer, in sectors: 256 of them are 128 KB.
    XT_EXPECT_EQ(t, ioctl(fd, BDIO_SET_READAHEAD, 256), 0);
    XT_EXPECT_EQ(t, ioctl(fd, BDIO_GET_READAHEAD, &ra), 0);
    XT_EXPECT_EQ(t, ra, 256u);
    XT_EXPECT_EQ(t, sys_number("/sys/block/xts0/queue/read_ahead_kb"), 128ull); // 32 pages
    XT_EXPECT_ERRNO(t, ioctl(fd, BDIO_GET_READAHEAD, 0), EINVAL);

    static const struct {
        unsigned long cmd;
        int value;
    } values[] = {
        {BDIO_GET_LOGICAL_BLOCK, 512}, {BDIO_GET_PHYS_BLOCK, 512}, {BDIO_GET_IO_MIN, 512},
        {BDIO_GET_IO_OPT, 0},          {BDIO_GET_ALIGNMENT, 0},    {BDIO_GET_RO, 0},
    };
    for (size_t i = 0; i < sizeof(values) / sizeof(values[0]); i++) {
        // No row expects -7, so a call that returns 0 without storing an answer fails the next
        // check.
        int v = -7;
        XT_EXPECT_EQ(t, ioctl(fd, values[i].cmd, &v), 0);
        XT_EXPECT_EQ(t, v, values[i].value);
    }
    unsigned short max = 0;
    XT_EXPECT_EQ(t, ioctl(fd, BDIO_GET_MAX_SECTORS, &max), 0);
    // The same 255 sectors bound a single SG_IO transfer in sg_io_nodes.
    XT_EXPECT_EQ(t, max, 255);
    struct bdio_geometry geo;
    XT_EXPECT_EQ(t, ioctl(part, BDIO_GET_GEOMETRY, &geo), 0);
    // The geometry is the whole disk's even when asked through a partition: 4 * 16 * 128 is its
    // 8192 sectors. Only start belongs to p3.
    XT_EXPECT(t, geo.heads == 4 && geo.sectors == 16 && geo.cylinders == 128 && geo.start == 5200);
    XT_EXPECT_ERRNO(t, ioctl(part, BDIO_GET_GEOMETRY, 0), EINVAL);

    // Read-only state of one partition.
    int one = 1, ro = 0;
    XT_EXPECT_EQ(t, ioctl(part, BDIO_SET_RO, &one), 0);
    XT_EXPECT_EQ(t, ioctl(part, BDIO_GET_RO, &ro), 0);
    XT_EXPECT_EQ(t, ro, 1);
    XT_EXPECT_EQ(t, ioctl(fd, BDIO_GET_RO, &ro), 0);
    XT_EXPECT_EQ(t, ro, 0);
    // Made writable again because partition_ops later opens p3 for writing.
    one = 0;
    XT_EXPECT_EQ(t, ioctl(part, BDIO_SET_RO, &one), 0);

    // Re-reading: a partition is not a disk; a disk with an open partition is busy.
    XT_EXPECT_ERRNO(t, ioctl(part, BDIO_REREAD, 0), EINVAL);
    XT_EXPECT_ERRNO(t, ioctl(fd, BDIO_REREAD, 0), EBUSY);

    // Discard: bytes in whole sectors, on a writable open.
    unsigned long long range[2] = {513, 512};
    XT_EXPECT_ERRNO(t, ioctl(fd, BDIO_DISCARD, range), EINVAL);
    // Aligned this time, but it begins exactly at the end of the 8192 sectors.
    range[0] = 8192ull * 512;
    XT_EXPECT_ERRNO(t, ioctl(fd, BDIO_DISCARD, range), EINVAL);
    // A range the disk itself could take, so the refusal comes from the read-only descriptor and
    // not from the numbers.
    range[0] = 0;
    XT_EXPECT_ERRNO(t, ioctl(part, BDIO_DISCARD, range), EBADF);

    XT_EXPECT_ERRNO(t, ioctl(fd, 0xC0481273, 0), ENOTTY);
    XT_EXPECT_ERRNO(t, ioctl(fd, 0x20001299, 0), ENOTTY);
    close(part);
    close(fd);
}

// Start and length are in bytes, unlike struct part. Returns what ioctl returns and leaves errno
// for the caller.
static int part_op(int fd, int op, long long start, long long length, int pno) {
    struct bdio_partition p;
    memset(&p, 0, sizeof(p));
    p.start = start;
    p.length = length;
    p.pno = pno;
    struct bdio_partition_op a = {op, 0, sizeof(p), &p};
    return ioctl(fd, BDIO_PARTITION, &a);
}

static void partition_ops(struct xtest *t) {
    int fd = open("/dev/xts0", O_RDWR);
    XT_ASSERT(t, fd >= 0);
    // The rows depend on their order: number 8 is added, found taken, deleted, then found missing.
    // p3 covers sectors 5200 to 6699, so a start of 6700 just touches it and 6699 overlaps its
    // last sector.
    static const struct {
        const char *what;
        int op;
        long long start, length;
        int pno, err;
    } cases[] = {
        {"touching p3's end and p4's start", BDIO_PART_ADD, 6700 * 512LL, 100 * 512LL, 8, 0},
        {"the same number again", BDIO_PART_ADD, 8000 * 512LL, 512, 8, EBUSY},
        {"overlapping by a sector", BDIO_PART_ADD, 6699 * 512LL, 512, 9, EBUSY},
        {"a negative start", BDIO_PART_ADD, -512, 512, 9, EINVAL},
        {"no length", BDIO_PART_ADD, 0, 0, 9, EINVAL},
        {"a negative length", BDIO_PART_ADD, 0, -4096, 9, EINVAL},
        {"less than a sector", BDIO_PART_ADD, 0, 511, 9, EINVAL},
        {"an end that wraps", BDIO_PART_ADD, 0x7FFFFFFFFFFFF000LL, 0x7FFFFFFFFFFFF000LL, 9, EINVAL},
        {"number 0", BDIO_PART_ADD, 6700 * 512LL, 512, 0, EINVAL},
        {"beyond the slots", BDIO_PART_ADD, 1070 * 512LL, 512, 256, EINVAL},
        {"an extended number", BDIO_PART_ADD, 1080 * 512LL, 512, 20, 0},
        {"another operation", 3, 0, 512, 9, EINVAL},
        {"deleting 8", BDIO_PART_DELETE, 0, 0, 8, 0},
        {"deleting 8 again", BDIO_PART_DELETE, 0, 0, 8, ENXIO},
        {"deleting 20", BDIO_PART_DELETE, 0, 0, 20, 0},
        {"deleting 0", BDIO_PART_DELETE, 0, 0, 0, EINVAL},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        t->row = cases[i].what;
        int r = part_op(fd, cases[i].op, cases[i].start, cases[i].length, cases[i].pno);
        // errno is looked at only after a failure, since a successful call leaves an older value
        // in it.
        XT_EXPECT_EQ(t, r ? errno : 0, cases[i].err);
        if (!strcmp(cases[i].what, "touching p3's end and p4's start"))
            XT_EXPECT_EQ(t, sys_number("/sys/block/xts0/xts0p8/size"), 100ull);
        if (!strcmp(cases[i].what, "an extended number")) {
            char dev[32] = "";
            FILE *f = fopen("/sys/block/xts0/xts0p20/dev", "r");
            // Number 20 lies beyond the disk's 16 minors, so its device number comes from major
            // 259.
            XT_EXPECT(t, f && fgets(dev, sizeof(dev), f) && !strncmp(dev, "259:", 4));
            if (f)
                fclose(f);
        }
    }
    t->row = NULL;
    // An open partition stays.
    int p1 = open("/dev/xts0p1", O_RDONLY);
    XT_ASSERT(t, p1 >= 0);
    XT_EXPECT_ERRNO(t, part_op(fd, BDIO_PART_DELETE, 0, 0, 1), EBUSY);
    close(p1);
    int part = open("/dev/xts0p3", O_RDWR);
    XT_ASSERT(t, part >= 0);
    // Number 8 is gone, so sector 6700 and number 9 are both free; what is refused is asking
    // through a partition's node.
    XT_EXPECT_ERRNO(t, part_op(part, BDIO_PART_ADD, 6700 * 512LL, 512, 9), EINVAL);
    close(part);
    close(fd);
}

// A return of 0 means that the request was carried out, not that the disk accepted the command:
// callers look at h->status for that. The sense buffer is shared, so each call may overwrite the
// previous one's.
static int sg(int fd, const unsigned char *cmd, int cmd_len, int dir, void *data, unsigned len,
              struct sg_io_header *h) {
    static unsigned char sense[32];
    memset(h, 0, sizeof(*h));
    h->interface_id = SG_INTERFACE_TAG;
    h->dxfer_direction = dir;
    h->cmd_len = (unsigned char)cmd_len;
    h->cmdp = (unsigned char *)cmd;
    h->dxferp = data;
    h->dxfer_len = len;
    h->sbp = sense;
    h->mx_sb_len = sizeof(sense);
    return ioctl(fd, SG_IO, h);
}

// One sector more than the 255 a request may carry, so the transfer that is a byte too long still
// names memory the program owns.
static unsigned char sg_data[256 * 512] __attribute__((aligned(4096)));

static void sg_io_nodes(struct xtest *t) {
    int fd = open("/dev/xts0", O_RDONLY);
    XT_ASSERT(t, fd >= 0);
    struct sg_io_header h;
    static const unsigned char inquiry[6] = {0x12, 0, 0, 0, 36, 0};
    XT_EXPECT_EQ(t, sg(fd, inquiry, 6, SG_DXFER_FROM_DEV, sg_data, 36, &h), 0);
    XT_EXPECT(t, h.status == 0 && !memcmp(sg_data + 8, "XUMEL", 5));
    int version = 0;
    XT_EXPECT_EQ(t, ioctl(fd, SGIO_GET_VERSION, &version), 0);
    XT_EXPECT_EQ(t, version, 30527);

    // READ(10) of the MBR's sector and of p1's first page, against read(2).
    static const unsigned char read10[10] = {0x28, 0, 0, 0, 0, 64, 0, 0, 8, 0};
    XT_EXPECT_EQ(t, sg(fd, read10, 10, SG_DXFER_FROM_DEV, sg_data, 4096, &h), 0);
    unsigned char direct[4096];
    XT_EXPECT_EQ(t, pread(fd, direct, 4096, 64 * 512), 4096);
    XT_EXPECT(t, h.status == 0 && h.resid == 0 && !memcmp(direct, sg_data, 4096));

    static const unsigned char capacity[10] = {0x25};
    XT_EXPECT_EQ(t, sg(fd, capacity, 10, SG_DXFER_FROM_DEV, sg_data, 8, &h), 0);
    // The disk reports its last block, not its count: 0x1FFF is 8191 for 8192 sectors. Byte 6 is
    // the 2 of the block length 0x200.
    XT_EXPECT(t, sg_data[2] == 0x1F && sg_data[3] == 0xFF && sg_data[6] == 2);

    XT_EXPECT_ERRNO(t, sg(fd, read10, 17, SG_DXFER_FROM_DEV, sg_data, 512, &h), EINVAL);
    // The limit is on the buffer length given: 255 sectors and one byte fail, while exactly 255
    // sectors pass below, though the command itself still asks for 8 blocks.
    XT_EXPECT_ERRNO(t, sg(fd, read10, 10, SG_DXFER_FROM_DEV, sg_data, 255 * 512 + 1, &h), EIO);
    XT_EXPECT_EQ(t, sg(fd, read10, 10, SG_DXFER_FROM_DEV, sg_data, 255 * 512, &h), 0);

    // Unprivileged: read-safe commands pass, a write needs a writable open,
    // and a partition refuses the call.
    pid_t pid = fork();
    if (pid == 0) {
        // Opened before setuid, because the nodes have mode 0600 and user 1000 could not open
        // them. Each failure leaves with its own code through _exit, which does not flush output
        // buffers copied from the parent.
        int rw = open("/dev/xts0", O_RDWR), p = open("/dev/xts0p1", O_RDONLY);
        if (rw < 0 || p < 0 || setuid(1000))
            _exit(10);
        // Writes block 0x1FF0, which is 8176, among the last 16 sectors of the disk.
        static const unsigned char write10[10] = {0x2A, 0, 0, 0, 0x1F, 0xF0, 0, 0, 1, 0};
        struct sg_io_header hh;
        if (sg(fd, inquiry, 6, SG_DXFER_FROM_DEV, sg_data, 36, &hh))
            _exit(11);
        if (sg(fd, write10, 10, SG_DXFER_TO_DEV, sg_data, 512, &hh) != -1 || errno != EPERM)
            _exit(12);
        // The same command that was just refused on the inherited read-only descriptor, so the
        // open mode alone makes the difference.
        if (sg(rw, write10, 10, SG_DXFER_TO_DEV, sg_data, 512, &hh) || hh.status)
            _exit(13);
        if (sg(p, inquiry, 6, SG_DXFER_FROM_DEV, sg_data, 36, &hh) != -1 || errno != ENOTTY)
            _exit(14);
        int v;
        if (ioctl(p, SGIO_GET_VERSION, &v))
            _exit(15);
        _exit(0);
    }
    int status = -1;
    XT_ASSERT(t, waitpid(pid, &status, 0) == pid);
    // The raw status is 0 only for a normal exit with code 0; a child leaving with 13 shows here
    // as 13 * 256, or 3328.
    XT_EXPECT_EQ(t, status, 0);
    static char log[65536];
    // Action 3 reads the kernel's log without clearing it, so the searches below see older
    // messages as well as those of this case. One byte is kept back for the terminator.
    int n = klogctl(3, log, sizeof(log) - 1);
    XT_ASSERT(t, n > 0);
    log[n] = '\0';
    XT_EXPECT(t, strstr(log, "sending ioctl 2285 to a partition!") != NULL);
    XT_EXPECT(t, strstr(log, "sending ioctl 2282 to a partition!") == NULL);
    close(fd);
}

XTEST_SUITE(partitions, XTEST_CASE(mbr_layout), XTEST_CASE(mac_layout), XTEST_CASE(patterns_through_partitions),
            XTEST_CASE(ioctls), XTEST_CASE(partition_ops), XTEST_CASE(sg_io_nodes));
