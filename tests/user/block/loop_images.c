// File-system images made on the host (ext2 with 1 KB and 4 KB blocks,
// FAT, ISO 9660 with MD5 sums; /xtest/block/loop-images.txt names them)
// through loop devices: read buffered, direct and mapped, each equals the
// file; written through a device bound at an odd offset of an empty file,
// a third each way, then read back through a device bound there again;
// and copied onto the region disk (240:0) at 1 MiB a slot, which the host
// checks with each format's own checker after the run.
#include "loop_util.h"

#define OFFSET 5120 // ten sectors: not a page
#define SLOT (1L << 20)

static uint8_t *dev_read(const char *dev, int how, long len) {
    uint8_t *buf;
    if (posix_memalign((void **)&buf, 4096, (size_t)len))
        return NULL;
    int fd = open(dev, O_RDONLY | (how == 1 ? O_DIRECT : 0));
    int ok = fd >= 0;
    if (ok && how < 2) {
        ok = pread(fd, buf, (size_t)len, 0) == len;
    } else if (ok) {
        uint8_t *m = mmap(NULL, (size_t)len, PROT_READ, MAP_SHARED, fd, 0);
        ok = m != MAP_FAILED;
        if (ok) {
            memcpy(buf, m, (size_t)len);
            munmap(m, (size_t)len);
        }
    }
    if (fd >= 0)
        close(fd);
    if (!ok) {
        free(buf);
        return NULL;
    }
    return buf;
}

// Writes img[from, to) to the device one way (0 buffered, 1 direct, 2 mapped).
static long dev_write(const char *dev, int how, const uint8_t *img, long from, long to) {
    int fd = open(dev, O_RDWR | (how == 1 ? O_DIRECT : 0));
    if (fd < 0)
        return -1;
    long n = -1;
    if (how == 0) {
        n = pwrite(fd, img + from, (size_t)(to - from), from);
    } else if (how == 1) {
        uint8_t *buf;
        if (!posix_memalign((void **)&buf, 4096, (size_t)(to - from))) {
            memcpy(buf, img + from, (size_t)(to - from));
            n = pwrite(fd, buf, (size_t)(to - from), from);
            free(buf);
        }
    } else {
        uint8_t *m = mmap(NULL, (size_t)(to - from), PROT_READ | PROT_WRITE, MAP_SHARED, fd, from);
        if (m != MAP_FAILED) {
            memcpy(m, img + from, (size_t)(to - from));
            n = msync(m, (size_t)(to - from), MS_SYNC) ? -1 : to - from;
            munmap(m, (size_t)(to - from));
        }
    }
    if (fsync(fd))
        n = -1;
    close(fd);
    return n;
}

static void image_round_trip(struct xtest *t, const char *name, int slot) {
    static char path[96], row[3][64];
    static const char *ways[] = { "buffered", "direct", "mapped" };
    t->row = name;
    snprintf(path, sizeof(path), "/xtest/block/%s", name);
    long len;
    uint8_t *img = file_slurp(path, &len);
    XT_ASSERT(t, img && len > 0 && len <= SLOT && len % 4096 == 0);
    const char *rd = loop_node(0), *wr = loop_node(1);
    XT_ASSERT(t, rd && wr);
    // Reads equal the file.
    XT_ASSERT(t, loop_bind(rd, path, 1, 0) == 0);
    XT_EXPECT_EQ(t, xtest_file_number("/sys/block/loop0/size", ""), len / 512);
    for (int how = 0; how < 3; how++) {
        snprintf(row[how], sizeof(row[how]), "%s, %s read", name, ways[how]);
        t->row = row[how];
        uint8_t *got = dev_read(rd, how, len);
        XT_EXPECT(t, got && !memcmp(got, img, (size_t)len));
        free(got);
    }
    t->row = name;
    XT_EXPECT_EQ(t, loop_unbind(rd), 0);
    // Written a third each way at the offset of an empty file.
    XT_ASSERT(t, file_zeroed("/loop-image", OFFSET + len) == 0);
    XT_ASSERT(t, loop_bind(wr, "/loop-image", 0, OFFSET) == 0);
    long a = (len / 3) & ~4095L, b = (2 * len / 3) & ~4095L;
    XT_EXPECT_EQ(t, dev_write(wr, 0, img, 0, a), a);
    XT_EXPECT_EQ(t, dev_write(wr, 1, img, a, b), b - a);
    XT_EXPECT_EQ(t, dev_write(wr, 2, img, b, len), len - b);
    XT_EXPECT_EQ(t, loop_unbind(wr), 0);
    long flen;
    uint8_t *file = file_slurp("/loop-image", &flen);
    XT_ASSERT(t, file && flen == OFFSET + len);
    long nonzero = 0;
    for (long i = 0; i < OFFSET; i++)
        nonzero += file[i] != 0;
    XT_EXPECT_EQ(t, nonzero, 0);
    XT_EXPECT(t, !memcmp(file + OFFSET, img, (size_t)len));
    // Bound at the offset again, the device reads the image.
    XT_ASSERT(t, loop_bind(rd, "/loop-image", 1, OFFSET) == 0);
    uint8_t *got = dev_read(rd, 1, len);
    XT_EXPECT(t, got && !memcmp(got, img, (size_t)len));
    free(got);
    XT_EXPECT_EQ(t, loop_unbind(rd), 0);
    // What the device wrote, onto the region disk for the host's checker.
    int fd = open("/dev/xtr0", O_RDWR);
    XT_ASSERT(t, fd >= 0);
    XT_EXPECT_EQ(t, pwrite(fd, file + OFFSET, (size_t)len, (off_t)slot * SLOT), len);
    XT_EXPECT_EQ(t, fsync(fd), 0);
    close(fd);
    free(file);
    unlink("/loop-image");
    free(img);
    t->row = NULL;
}

static void loop_images(struct xtest *t) {
    unlink("/dev/xtr0");
    XT_ASSERT(t, mknod("/dev/xtr0", S_IFBLK | 0600, makedev(240, 0)) == 0);
    static char list[512], names[8][48];
    XT_ASSERT(t, xtest_file_read("/xtest/block/loop-images.txt", list, sizeof(list)) > 0);
    int slot = 0;
    for (char *line = strtok(list, "\n"); line; line = strtok(NULL, "\n"), slot++) {
        long size;
        XT_ASSERT(t, slot < 8 && sscanf(line, "%47s %ld", names[slot], &size) == 2);
    }
    for (int i = 0; i < slot; i++)
        image_round_trip(t, names[i], i);
    XT_EXPECT_EQ(t, slot, 4);
}

XTEST_SUITE(loop_images, XTEST_CASE(loop_images));
