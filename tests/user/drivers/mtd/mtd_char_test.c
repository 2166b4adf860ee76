// The board's flash through the MTD character devices: /proc/mtd, the
// class attributes and the block devices' numbers and worker, which nodes open how, reads, writes and seeks at the
// ends, erase, lock and the information ioctls with their errors, file
// modes, and bad user pointers. The run starts from a seed image with test
// patterns in mtd1 (0x00a00000) and the running boot ROM, mtd5
// (0x00e20000); the host checks the image afterwards (mtd_char.flash).
#include <xtest.h>

#include <xumel/mtd/mtd-abi.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

// Each case opens MTD nodes through open_mtd, which makes them on first use, and compares results,
// errno values and file positions with fixed expectations. The cases share no descriptors, only
// the nodes and the flash itself. Only mtd1 has its contents changed: mtd_write_and_erase works in
// blocks 0 to 2 and 31, mtd_bad_pointers erases block 3, so neither depends on the other having
// run. The offsets and bytes written there are what the flash holds afterwards, so changing them
// changes the image the host receives.
#define MTD0_SIZE 0xa00000u
#define BOOT_ROM_SIZE 0x1e0000u
#define BLOCK 0x10000u

// The test pattern of the seed and check tables (tools/flash_image.py).
static unsigned char pattern_byte(unsigned i, unsigned seed) {
    // The page term makes neighbouring 256-byte pages differ, and the whole sequence repeats every
    // 64 KiB. For i = 0x1003 and seed 5: 0x1003 + 16 * 13 + 5 = 4312, which is 0xd8 as a byte.
    return (unsigned char)(i + (i >> 8) * 13 + seed);
}

// /dev/NAME made from its class device's number.
static int node(const char *name) {
    char path[64], dev[64];
    snprintf(path, sizeof(path), "/sys/class/mtd/%s/dev", name);
    snprintf(dev, sizeof(dev), "/dev/%s", name);
    unsigned maj, min;
    if (sscanf(xtest_file_text(path), "%u:%u", &maj, &min) != 2)
        return -1;
    // mknod fails on an existing name, so a node left from before, perhaps with another number,
    // goes first. The result is ignored because usually there is nothing to remove.
    unlink(dev);
    return mknod(dev, S_IFCHR | 0600, makedev(maj, min));
}

// Runs its body once per process. Failures are not reported here; they show up when open_mtd
// cannot open the node.
static void setup_nodes(void) {
    static int made;
    if (made)
        return;
    made = 1;
    for (int i = 0; i < 6; i++) {
        char name[16];
        snprintf(name, sizeof(name), "mtd%d", i);
        node(name);
        snprintf(name, sizeof(name), "mtd%dro", i);
        node(name);
    }
    // No class device exists for mtd32, so its numbers are written out. Device N has minor 2N and
    // its "ro" twin 2N + 1: 64 and 65 here, as mtd3ro is 90:7 in the attribute table.
    mknod("/dev/mtd32", S_IFCHR | 0600, makedev(90, 64));
    mknod("/dev/mtd32ro", S_IFCHR | 0600, makedev(90, 65));
}

// Returns open's result unchanged, so a caller can check errno straight after a failure.
static int open_mtd(const char *name, int flags) {
    setup_nodes();
    char dev[64];
    snprintf(dev, sizeof(dev), "/dev/%s", name);
    return open(dev, flags);
}

static void mtd_proc_and_attributes(struct xtest *t) {
    XT_EXPECT_STREQ(t, xtest_file_text("/proc/mtd"),
                    "dev:    size   erasesize  name\n"
                    "mtd0: 00a00000 00010000 \"Crashdump\"\n"
                    "mtd1: 00200000 00010000 \"VEDL Data\"\n"
                    "mtd2: 00020000 00010000 \"NVRAM Backup\"\n"
                    "mtd3: 001e0000 00010000 \"Upgrade Boot Rom\"\n"
                    "mtd4: 00020000 00010000 \"NVRAM\"\n"
                    "mtd5: 001e0000 00010000 \"Running Boot Rom\"\n");
    // Sizes are hexadecimal in /proc/mtd but decimal here: 0x00a00000 reads as 10485760. The flags
    // of mtd5 lack the 0x400 bit that mtd0 has, and mtd5 is the partition that refuses to be
    // opened for writing.
    static const struct {
        const char *path, *want;
    } attrs[] = {
        { "/sys/class/mtd/mtd0/type", "nor\n" },
        { "/sys/class/mtd/mtd0/flags", "0xc00\n" },
        { "/sys/class/mtd/mtd0/size", "10485760\n" },
        { "/sys/class/mtd/mtd0/erasesize", "65536\n" },
        { "/sys/class/mtd/mtd0/name", "Crashdump\n" },
        { "/sys/class/mtd/mtd0/dev", "90:0\n" },
        { "/sys/class/mtd/mtd3ro/dev", "90:7\n" },
        { "/sys/class/mtd/mtd5/flags", "0x800\n" },
        { "/sys/class/mtd/mtd5/numeraseregions", "0\n" },
        { "/sys/block/mtdblock0/dev", "31:0\n" },
        { "/sys/block/mtdblock5/dev", "31:5\n" },
        { "/sys/dev/block/31:1/dev", "31:1\n" },
    };
    for (unsigned i = 0; i < sizeof(attrs) / sizeof(attrs[0]); i++) {
        t->row = attrs[i].path;
        XT_EXPECT_STREQ(t, xtest_file_text(attrs[i].path), attrs[i].want);
    }
    t->row = NULL;
    // The block devices' worker.
    char stat[128];
    int found = 0;
    DIR *proc = opendir("/proc");
    XT_ASSERT(t, proc);
    // Testing found before readdir ends the scan at the first match. Entries that are not
    // processes mostly have no stat file and are skipped.
    for (struct dirent *e; !found && (e = readdir(proc));) {
        char path[300];
        snprintf(path, sizeof(path), "/proc/%s/stat", e->d_name);
        FILE *f = fopen(path, "r");
        if (!f)
            continue;
        // The search runs only if a line was read, so stat is never examined before it is filled.
        // A process's name stands in parentheses near the start of the line, so 128 bytes are
        // enough; the surrounding spaces and parentheses demand the whole name.
        found = fgets(stat, sizeof(stat), f) && strstr(stat, " (mtdblockd) ");
        fclose(f);
    }
    closedir(proc);
    XT_EXPECT(t, found);
}

static void mtd_open_rules(struct xtest *t) {
    // An err of 0 means the open must succeed. A "ro" node refuses both writing modes even on a
    // writable partition, mtd5 refuses them through its plain node too, and a missing device gives
    // ENODEV whatever the mode.
    static const struct {
        const char *name;
        int flags, err;
    } cases[] = {
        { "mtd0", O_RDWR, 0 },       { "mtd0ro", O_RDONLY, 0 },     { "mtd0ro", O_WRONLY, EACCES },
        { "mtd1ro", O_RDWR, EACCES }, { "mtd5", O_RDONLY, 0 },       { "mtd5", O_RDWR, EACCES },
        { "mtd5", O_WRONLY, EACCES }, { "mtd5ro", O_RDONLY, 0 },     { "mtd32", O_RDONLY, ENODEV },
        { "mtd32", O_RDWR, ENODEV },  { "mtd32ro", O_RDONLY, ENODEV },
    };
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        t->row = cases[i].name;
        errno = 0;
        int fd = open_mtd(cases[i].name, cases[i].flags);
        if (cases[i].err) {
            XT_EXPECT_EQ(t, fd, -1);
            XT_EXPECT_EQ(t, errno, cases[i].err);
        } else {
            XT_EXPECT(t, fd >= 0);
        }
        // Also closes a descriptor from an open that should have been refused, so one failure does
        // not leak into later cases.
        if (fd >= 0)
            close(fd);
    }
    t->row = NULL;
}

static void mtd_info_ioctl(struct xtest *t) {
    static const struct {
        const char *name;
        unsigned flags, size;
    } cases[] = { { "mtd0", 0xc00, MTD0_SIZE }, { "mtd3", 0xc00, 0x1e0000 }, { "mtd5ro", 0x800, 0x1e0000 } };
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        t->row = cases[i].name;
        int fd = open_mtd(cases[i].name, O_RDONLY);
        XT_ASSERT(t, fd >= 0);
        struct mtd_info_rec info;
        // The filler makes a field that the ioctl leaves unwritten show up as 0x55 bytes instead
        // of passing as a zero by chance.
        memset(&info, 0x55, sizeof(info));
        XT_EXPECT_OK(t, ioctl(fd, MTDIOC_INFO, &info));
        XT_EXPECT_EQ(t, info.type, MTD_TYPE_NOR);
        // The OR is zero only if all three are, so one check covers them; the ECC counters below
        // are tested the same way.
        XT_EXPECT_EQ(t, info.reserved[0] | info.reserved[1] | info.reserved[2], 0);
        XT_EXPECT_EQ(t, info.flags, cases[i].flags);
        XT_EXPECT_EQ(t, info.size, cases[i].size);
        XT_EXPECT_EQ(t, info.erasesize, BLOCK);
        XT_EXPECT_EQ(t, info.writesize, 1);
        XT_EXPECT_EQ(t, info.oobsize, 0);
        XT_EXPECT_EQ(t, info.ecc_type, 0xffffffffu);
        XT_EXPECT_EQ(t, info.ecc_size, 0);
        // Starts non-zero so that the 0 expected below must come from the kernel.
        unsigned regions = 7;
        XT_EXPECT_OK(t, ioctl(fd, MTDIOC_REGION_COUNT, &regions));
        XT_EXPECT_EQ(t, regions, 0);
        // With a region count of 0, even index 0 is out of range.
        struct mtd_region_rec r = { .index = 0 };
        XT_EXPECT_ERRNO(t, ioctl(fd, MTDIOC_REGION_INFO, &r), EINVAL);
        struct mtd_ecc_counters ecc;
        memset(&ecc, 0x55, sizeof(ecc));
        XT_EXPECT_OK(t, ioctl(fd, MTDIOC_ECC_STATS, &ecc));
        XT_EXPECT_EQ(t, ecc.fixed_count | ecc.failed_count | ecc.bad_block_count, 0);
        close(fd);
    }
    t->row = NULL;
}

// The boot ROM reads as the seed put it there, to its last byte.
static void mtd_read_and_seek(struct xtest *t) {
    int fd = open_mtd("mtd5ro", O_RDONLY);
    XT_ASSERT(t, fd >= 0);
    // The 4096 spare bytes let the read ask for more than the partition holds, so the short count
    // proves that it stops at the end.
    unsigned char *buf = malloc(BOOT_ROM_SIZE + 4096);
    XT_ASSERT(t, buf);
    ssize_t n = read(fd, buf, BOOT_ROM_SIZE + 4096);
    XT_EXPECT_EQ(t, n, BOOT_ROM_SIZE);
    // Mismatches are counted and checked once, rather than raising an expectation for each of
    // nearly two million bytes.
    unsigned bad = 0;
    for (unsigned i = 0; i < BOOT_ROM_SIZE; i++)
        bad += buf[i] != pattern_byte(i, 5);
    XT_EXPECT_EQ(t, bad, 0);
    // The long read left the position at the end, where a read returns 0 and not an error.
    XT_EXPECT_EQ(t, read(fd, buf, 16), 0);
    XT_EXPECT_EQ(t, lseek(fd, 0, SEEK_END), BOOT_ROM_SIZE);
    XT_EXPECT_EQ(t, lseek(fd, -100, SEEK_END), BOOT_ROM_SIZE - 100);
    XT_EXPECT_EQ(t, read(fd, buf, 1 << 20), 100);
    // Byte 99 of the tail is offset 0x1dffff, the partition's last, with pattern value 0xf7.
    XT_EXPECT_EQ(t, buf[99], pattern_byte(BOOT_ROM_SIZE - 1, 5));
    // The end itself is a valid position, as the SEEK_END call above shows; one byte further is
    // refused.
    XT_EXPECT_ERRNO(t, lseek(fd, BOOT_ROM_SIZE + 1, SEEK_SET), EINVAL);
    XT_EXPECT_ERRNO(t, lseek(fd, -1, SEEK_SET), EINVAL);
    XT_EXPECT_ERRNO(t, lseek(fd, 1, SEEK_END), EINVAL);
    XT_EXPECT_ERRNO(t, lseek(fd, 0, 3), EINVAL);
    XT_EXPECT_EQ(t, lseek(fd, 0x12345, SEEK_SET), 0x12345);
    XT_EXPECT_EQ(t, lseek(fd, -0x345, SEEK_CUR), 0x12000);
    XT_EXPECT_EQ(t, pread(fd, buf, 4, 0x1000), 4);
    XT_EXPECT_EQ(t, buf[3], pattern_byte(0x1003, 5));
    free(buf);
    close(fd);
}

static void mtd_write_and_erase(struct xtest *t) {
    int fd = open_mtd("mtd1", O_RDWR);
    XT_ASSERT(t, fd >= 0);
    // Erase the seed's pattern from the first three blocks, then write.
    struct mtd_range_rec r = { 0, 3 * BLOCK };
    XT_EXPECT_OK(t, ioctl(fd, MTDIOC_ERASE, &r));
    unsigned char buf[5000], back[5000];
    for (unsigned i = 0; i < sizeof(buf); i++)
        buf[i] = pattern_byte(i, 11);
    XT_EXPECT_EQ(t, pwrite(fd, buf, sizeof(buf), 0x1000), (ssize_t)sizeof(buf));
    // Three bytes at an odd offset: writes need no alignment, matching the writesize of 1.
    XT_EXPECT_EQ(t, pwrite(fd, "\x12\x34\x56", 3, 0x10001), 3);
    XT_EXPECT_EQ(t, pread(fd, back, sizeof(back), 0x1000), (ssize_t)sizeof(back));
    XT_EXPECT(t, !memcmp(buf, back, sizeof(buf)));
    // Written, then erased again: all ones.
    XT_EXPECT_EQ(t, pwrite(fd, buf, 64, 0x20000), 64);
    struct mtd_range64_rec r64 = { 0x20000, BLOCK };
    XT_EXPECT_OK(t, ioctl(fd, MTDIOC_ERASE64, &r64));
    XT_EXPECT_EQ(t, pread(fd, back, 64, 0x20000), 64);
    // The AND is 0xff only if both the first and the last byte are.
    XT_EXPECT_EQ(t, back[0] & back[63], 0xff);
    // Writes stop at the end; at the end there is no room.
    XT_EXPECT_EQ(t, lseek(fd, -10, SEEK_END), 0x200000 - 10);
    struct mtd_range_rec last = { 0x1f0000, BLOCK };
    XT_EXPECT_OK(t, ioctl(fd, MTDIOC_ERASE, &last));
    XT_EXPECT_EQ(t, write(fd, buf, 100), 10);
    // With no room at all the write fails instead of returning 0, and the position stays at the
    // end.
    XT_EXPECT_ERRNO(t, write(fd, buf, 1), ENOSPC);
    XT_EXPECT_EQ(t, lseek(fd, 0, SEEK_CUR), 0x200000);

    // In order: start not on a block, length not whole blocks, range running past the end, start
    // at the end, and a length whose low 32 bits alone would be a valid 0x10000, so cutting it to
    // 32 bits would wrongly erase block 0.
    static const struct {
        unsigned long long start, length;
    } bad[] = { { 0x1000, BLOCK }, { 0, 0x8000 }, { 0x1f0000, 2 * BLOCK }, { 0x200000, BLOCK },
                { 0, 0x100010000ull } };
    for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
        struct mtd_range64_rec b = { bad[i].start, bad[i].length };
        XT_EXPECT_ERRNO(t, ioctl(fd, MTDIOC_ERASE64, &b), EINVAL);
    }
    XT_EXPECT_OK(t, ioctl(fd, MTDIOC_LOCK, &r));
    XT_EXPECT_OK(t, ioctl(fd, MTDIOC_UNLOCK, &r));
    struct mtd_range_rec odd = { 0x8000, BLOCK };
    XT_EXPECT_ERRNO(t, ioctl(fd, MTDIOC_LOCK, &odd), EINVAL);
    close(fd);

    // Erasing needs a node opened for writing.
    fd = open_mtd("mtd1", O_RDONLY);
    XT_ASSERT(t, fd >= 0);
    // The range is valid, so only the descriptor's access mode can cause the refusal. The open
    // succeeds here and the ioctl reports EPERM, unlike the EACCES of a refused open.
    XT_EXPECT_ERRNO(t, ioctl(fd, MTDIOC_ERASE, &r), EPERM);
    close(fd);
    fd = open_mtd("mtd5ro", O_RDONLY);
    XT_ASSERT(t, fd >= 0);
    XT_EXPECT_ERRNO(t, ioctl(fd, MTDIOC_ERASE, &r), EPERM);
    close(fd);
}

static void mtd_unsupported(struct xtest *t) {
    int fd = open_mtd("mtd2", O_RDWR);
    XT_ASSERT(t, fd >= 0);
    unsigned char oob[16];
    // The record holds the buffer address as a 32-bit number, hence the cast through unsigned
    // long.
    struct mtd_oob_rec o = { 0, sizeof(oob), (unsigned)(unsigned long)oob };
    XT_EXPECT_ERRNO(t, ioctl(fd, MTDIOC_READ_OOB, &o), EOPNOTSUPP);
    XT_EXPECT_ERRNO(t, ioctl(fd, MTDIOC_WRITE_OOB, &o), EOPNOTSUPP);
    struct mtd_oob64_rec o64 = { 0, 0, sizeof(oob), (unsigned long)oob };
    XT_EXPECT_ERRNO(t, ioctl(fd, MTDIOC_READ_OOB64, &o64), EOPNOTSUPP);
    // The length is judged before support: 16 bytes gave EOPNOTSUPP above, 4097 must give EINVAL.
    o.length = 4097;
    XT_EXPECT_ERRNO(t, ioctl(fd, MTDIOC_READ_OOB, &o), EINVAL);
    struct mtd_oob_layout layout;
    XT_EXPECT_ERRNO(t, ioctl(fd, MTDIOC_ECC_LAYOUT, &layout), EOPNOTSUPP);
    struct mtd_oob_select_rec sel;
    XT_EXPECT_ERRNO(t, ioctl(fd, MTDIOC_OOB_SELECT, &sel), EOPNOTSUPP);
    unsigned long long ofs = 0;
    XT_EXPECT_ERRNO(t, ioctl(fd, MTDIOC_BLOCK_ISBAD, &ofs), EOPNOTSUPP);
    XT_EXPECT_ERRNO(t, ioctl(fd, MTDIOC_BLOCK_MARKBAD, &ofs), EOPNOTSUPP);
    // Command codes the driver does not know give ENOTTY, as distinct from known requests this
    // flash cannot serve.
    XT_EXPECT_ERRNO(t, ioctl(fd, 0x40044d7fu, &ofs), ENOTTY);
    XT_EXPECT_ERRNO(t, ioctl(fd, 0x5401, &ofs), ENOTTY);
    close(fd);
    fd = open_mtd("mtd2ro", O_RDONLY);
    XT_ASSERT(t, fd >= 0);
    // Back to a valid length, so that EPERM comes from the read-only descriptor. It also takes
    // precedence over EOPNOTSUPP.
    o.length = sizeof(oob);
    XT_EXPECT_ERRNO(t, ioctl(fd, MTDIOC_WRITE_OOB, &o), EPERM);
    close(fd);
}

static void mtd_file_modes(struct xtest *t) {
    int fd = open_mtd("mtd0ro", O_RDONLY);
    XT_ASSERT(t, fd >= 0);
    // A refused mode can still move the file: RAW leaves the position at 0x4000, while 7 and
    // OTP_USER fail and yet put it at 0. NORMAL comes last, so the read after the loop runs in
    // normal mode from offset 0.
    static const struct {
        unsigned long mode;
        int err;
        off_t pos_after;
    } cases[] = { { MTD_FILE_RAW, EOPNOTSUPP, 0x4000 }, { 7, EINVAL, 0 },
                  { MTD_FILE_OTP_USER, EOPNOTSUPP, 0 }, { MTD_FILE_NORMAL, 0, 0 } };
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        // A non-zero start makes a reset to 0 visible in each row.
        XT_EXPECT_EQ(t, lseek(fd, 0x4000, SEEK_SET), 0x4000);
        if (cases[i].err)
            XT_EXPECT_ERRNO(t, ioctl(fd, MTDIOC_FILE_MODE, cases[i].mode), cases[i].err);
        else
            XT_EXPECT_OK(t, ioctl(fd, MTDIOC_FILE_MODE, cases[i].mode));
        XT_EXPECT_EQ(t, lseek(fd, 0, SEEK_CUR), cases[i].pos_after);
    }
    // The file still reads normally.
    char b[4];
    XT_EXPECT_EQ(t, read(fd, b, 4), 4);
    close(fd);
}

// Records behind pointers the kernel must not follow: unmapped user memory,
// kernel addresses, a record that ends past the mapping.
static void mtd_bad_pointers(struct xtest *t) {
    // Opened for writing so that the erase and lock requests get as far as the pointer and fail
    // with EFAULT, not EPERM.
    int fd = open_mtd("mtd1", O_RDWR);
    XT_ASSERT(t, fd >= 0);
    char *page = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    XT_ASSERT(t, page != MAP_FAILED);
    // The last 8 bytes of the page, exactly one mtd_range_rec. At tail + 4 only half of such a
    // record is mapped, which relies on nothing being mapped right after the page.
    void *tail = page + 4096 - 8;
    // Mapping and unmapping yields an ordinary user address with nothing behind it. A new mapping
    // made before the last use of gone could land there and spoil the check.
    void *gone = mmap(NULL, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    munmap(gone, 4096);
    // From 0xfffffff0 only 16 bytes remain below 4 GiB, so a longer record would wrap round to
    // address 0.
    void *const pointers[] = { NULL, (void *)0xc0000000u, (void *)0xfffffff0u, gone, tail + 4 };
    static const unsigned codes[] = { MTDIOC_INFO, MTDIOC_ERASE, MTDIOC_ERASE64, MTDIOC_LOCK,
                                      MTDIOC_REGION_INFO, MTDIOC_REGION_COUNT, MTDIOC_ECC_STATS };
    for (unsigned p = 0; p < sizeof(pointers) / sizeof(pointers[0]); p++)
        for (unsigned c = 0; c < sizeof(codes) / sizeof(codes[0]); c++) {
            if (pointers[p] == tail + 4 && codes[c] == MTDIOC_REGION_COUNT)
                continue; // four bytes fit
            XT_EXPECT_ERRNO(t, ioctl(fd, codes[c], pointers[p]), EFAULT);
        }
    // Read and write buffers that are not the caller's.
    XT_EXPECT_ERRNO(t, pread(fd, (void *)0xc0000000u, 16, 0), EFAULT);
    // The offset is valid and the descriptor writable, leaving the buffer as the only reason to
    // fail.
    XT_EXPECT_ERRNO(t, pwrite(fd, gone, 16, 0x30000), EFAULT);
    // An erase record that is readable works from its very end of the page.
    struct mtd_range_rec *r = (struct mtd_range_rec *)tail;
    r->start = 0x30000;
    r->length = BLOCK;
    XT_EXPECT_OK(t, ioctl(fd, MTDIOC_ERASE, r));
    munmap(page, 4096);
    close(fd);
}

XTEST_SUITE(mtd_char, XTEST_CASE(mtd_proc_and_attributes), XTEST_CASE(mtd_open_rules),
            XTEST_CASE(mtd_info_ioctl), XTEST_CASE(mtd_read_and_seek),
            XTEST_CASE(mtd_write_and_erase), XTEST_CASE(mtd_unsupported),
            XTEST_CASE(mtd_file_modes), XTEST_CASE(mtd_bad_pointers));
