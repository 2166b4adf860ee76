// A FAT volume on the flash: the host's mkfs.fat image copied onto
// /dev/mtdblock1 the way dd does (64 KiB blocks), mounted, written across
// several erase blocks, unmounted, and read back after a second mount. The
// host then cuts the partition out of the flash image and checks it with
// fsck.fat and mtools (mtd_fat.py).
#include <xtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#define IMAGE "/xtest/drivers/mtd/mtd1-fat.img"
#define DEV "/dev/mtdblock1"
#define MNT "/mnt/flash"
#define PART_SIZE 0x200000
#define CHUNK 0x10000
#define BIG "Written on flash.bin"
#define BIG_LEN 300000
#define SMALL_DIR "A directory"
#define SMALL "in a directory\n"

// The host's pattern (mtd_fat.py).
static void pattern(unsigned char *p, size_t n, unsigned seed) {
    for (size_t i = 0; i < n; i++)
        p[i] = (unsigned char)(i * 7 + (i >> 9) + seed);
}

static int block_node(void) {
    char text[32];
    unsigned maj, min;
    if (xtest_file_read("/sys/block/mtdblock1/dev", text, sizeof(text)) < 0 ||
        sscanf(text, "%u:%u", &maj, &min) != 2)
        return -1;
    unlink(DEV);
    return mknod(DEV, S_IFBLK | 0600, makedev(maj, min));
}

static ssize_t read_file(const char *path, unsigned char *buf, size_t room) {
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    size_t got = 0;
    ssize_t n;
    while (got < room && (n = read(fd, buf + got, room - got)) > 0)
        got += (size_t)n;
    close(fd);
    return (ssize_t)got;
}

static int write_file(const char *path, const void *buf, size_t len) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return -1;
    ssize_t n = write(fd, buf, len);
    int err = close(fd);
    return n == (ssize_t)len && !err ? 0 : -1;
}

static unsigned char big[BIG_LEN], back[BIG_LEN];

static void image_written_mounted(struct xtest *t) {
    XT_ASSERT(t, block_node() == 0);
    int in = open(IMAGE, O_RDONLY);
    int out = open(DEV, O_WRONLY);
    XT_ASSERT(t, in >= 0 && out >= 0);
    static unsigned char chunk[CHUNK];
    size_t copied = 0;
    ssize_t n;
    while ((n = read(in, chunk, sizeof(chunk))) > 0) {
        XT_ASSERT(t, write(out, chunk, (size_t)n) == n);
        copied += (size_t)n;
    }
    XT_EXPECT_EQ(t, copied, PART_SIZE);
    XT_EXPECT_OK(t, fsync(out));
    XT_EXPECT_OK(t, close(out));
    close(in);

    mkdir("/mnt", 0755);
    mkdir(MNT, 0755);
    XT_ASSERT(t, mount(DEV, MNT, "vfat", 0, NULL) == 0);
    unsigned char hello[64];
    ssize_t len = read_file(MNT "/hello.txt", hello, sizeof(hello));
    XT_EXPECT_EQ(t, len, 17);
    XT_EXPECT(t, len == 17 && memcmp(hello, "made on the host\n", 17) == 0);
    pattern(big, BIG_LEN, 3);
    XT_EXPECT_OK(t, write_file(MNT "/" BIG, big, BIG_LEN));
    XT_EXPECT_OK(t, mkdir(MNT "/" SMALL_DIR, 0755));
    XT_EXPECT_OK(t, write_file(MNT "/" SMALL_DIR "/small.txt", SMALL, strlen(SMALL)));
    XT_EXPECT_OK(t, umount(MNT));
}

// What the first mount wrote, through a new mount of the same flash.
static void read_back_remounted(struct xtest *t) {
    XT_ASSERT(t, mount(DEV, MNT, "vfat", MS_RDONLY, NULL) == 0);
    memset(back, 0, sizeof(back));
    XT_EXPECT_EQ(t, read_file(MNT "/" BIG, back, sizeof(back)), BIG_LEN);
    pattern(big, BIG_LEN, 3);
    XT_EXPECT(t, memcmp(back, big, BIG_LEN) == 0);
    char small[32] = { 0 };
    XT_EXPECT_EQ(t, read_file(MNT "/" SMALL_DIR "/small.txt", (unsigned char *)small, sizeof(small)),
                 (ssize_t)strlen(SMALL));
    XT_EXPECT(t, strcmp(small, SMALL) == 0);
    // Read-only: nothing new lands on the flash.
    XT_EXPECT(t, open(MNT "/other", O_WRONLY | O_CREAT, 0644) < 0 && errno == EROFS);
    XT_EXPECT_OK(t, umount(MNT));
}

XTEST_SUITE(mtd_fat, XTEST_CASE(image_written_mounted), XTEST_CASE(read_back_remounted));
