// RAM-disk images made by the host's tools, loaded into RAM disks as the
// initial RAM disk is: each format is found and copied whole, plain or
// through gzip; a medium shorter than its header reads as zeros past its
// end; images too big, junk, a corrupt stream, a missing decompressor and a
// size that comes to nothing load nothing. A block device as the source
// copies by its own size.
#include <init/init_internal.h>
#include <xumel/errno.h>
#include <xumel/fcntl.h>
#include <xumel/fdtable.h>
#include <xumel/fs.h>
#include <xumel/kdev_t.h>
#include <xumel/kernel.h>
#include <xumel/namei.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <tests/kernel/framework/log_text.h>
#include <tests/kernel/framework/xtest.h>

#define RD_DIR "/xtest/rd/"

// Loads image into RAM disk n as the boot does, from "/initrd.image".
static int rd_load(const char *image, int n) {
    sys_unlink("/initrd.image");
    int in = (int)sys_open(image, O_RDONLY, 0);
    int out = (int)sys_open("/initrd.image", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char *buf = (char *)kmalloc(4096, GFP_KERNEL);
    long got;
    while (in >= 0 && out >= 0 && buf && (got = sys_read(in, buf, 4096)) > 0)
        sys_write(out, buf, got);
    kfree(buf);
    sys_close(in);
    sys_close(out);
    devnode_create("/dev/ram", MKDEV(1, n));
    int r = ramdisk_image_load("/initrd.image");
    sys_unlink("/initrd.image");
    return r;
}

// Whether RAM disk n holds the first len bytes of file and zeros for the
// next zeros bytes.
static bool rd_holds(int n, const char *file, long len, long zeros) {
    devnode_create("/dev/xtrd", MKDEV(1, n));
    int disk = (int)sys_open("/dev/xtrd", O_RDONLY, 0);
    int in = (int)sys_open(file, O_RDONLY, 0);
    char *a = (char *)kmalloc(1024, GFP_KERNEL), *b = (char *)kmalloc(1024, GFP_KERNEL);
    bool same = disk >= 0 && in >= 0 && a && b;
    for (long off = 0; same && off < len + zeros; off += 1024) {
        long want = off < len ? (len - off < 1024 ? len - off : 1024) : 0;
        if (sys_read(disk, a, 1024) != 1024)
            same = false;
        memset(b, 0, 1024);
        if (want && sys_read(in, b, want) != want)
            same = false;
        if (same && memcmp(a, b, 1024))
            same = false;
    }
    kfree(a);
    kfree(b);
    sys_close(disk);
    sys_close(in);
    sys_unlink("/dev/xtrd");
    return same;
}

struct rd_case {
    const char *image;
    const char *found;  // the line naming what was found
    const char *source; // what the disk must then hold, or none
    long bytes;         // of it
    long zeros;         // after it
};

// Every format plain and gzipped: the RAM disk holds the image (its size as
// its header gives it, rounded up to 1 KB).
static const rd_case rd_loads[] = {
    { "ext2.img", "RAMDISK: ext2 filesystem found at block 0\n", "ext2.img", 1048576, 0 },
    { "minix.img", "RAMDISK: Minix filesystem found at block 0\n", "minix.img", 524288, 0 },
    { "romfs.img", "RAMDISK: romfs filesystem found at block 0\n", "romfs.img", 5120, 0 },
    { "squashfs.img", "RAMDISK: squashfs filesystem found at block 0\n", "squashfs.img", 1024, 0 },
    { "cramfs.img", "RAMDISK: cramfs filesystem found at block 0\n", "cramfs.img", 512, 512 },
    { "ext2.img.gz", "RAMDISK: gzip image found at block 0\n", "ext2.img", 1048576, 0 },
    { "minix.img.gz", "RAMDISK: gzip image found at block 0\n", "minix.img", 524288, 0 },
    { "romfs.img.gz", "RAMDISK: gzip image found at block 0\n", "romfs.img", 5120, 0 },
    { "squashfs.img.gz", "RAMDISK: gzip image found at block 0\n", "squashfs.img", 4096, 0 },
    // Cut short of its header's 5 KB: the rest reads as zeros, not as the
    // last block read.
    { "short.img", "RAMDISK: romfs filesystem found at block 0\n", "short.img", 2660, 2460 },
};

static void rd_formats_load(xtest *t) {
    int n = 1;
    for (const rd_case &c : rd_loads) {
        char path[64];
        snprintf(path, sizeof(path), RD_DIR "%s", c.image);
        u32 mark = log_mark();
        XT_EXPECT_EQ(t, rd_load(path, n), 1);
        if (!log_contains(mark, c.found))
            xtest_fail(t, __FILE__, __LINE__, "%s: no \"%s\"", c.image, c.found);
        if (strstr(c.found, "gzip"))
            XT_EXPECT(t, !log_contains(mark, "RAMDISK: Loading"));
        else
            XT_EXPECT(t, log_contains(mark, "KiB [1 disk] into ram disk... "));
        snprintf(path, sizeof(path), RD_DIR "%s", c.source);
        if (!rd_holds(n, path, c.bytes, c.zeros))
            xtest_fail(t, __FILE__, __LINE__, "%s", c.image);
        n++;
    }
}

// The plain copy's line: its size, the spinner, and the end.
static void rd_plain_copy_line(xtest *t) {
    u32 mark = log_mark();
    XT_ASSERT(t, rd_load(RD_DIR "ext2.img", 11) == 1);
    char *buf = (char *)kmalloc(4096, GFP_KERNEL);
    XT_ASSERT(t, buf);
    const char *text = log_since(mark, buf, 4096);
    const char *line = strstr(text, "RAMDISK: Loading 1024KiB [1 disk] into ram disk... |\b/\b-\b\\\b|");
    XT_EXPECT(t, line);
    XT_EXPECT(t, line && strstr(line, "done.\n"));
    // One spinner step every 16 blocks.
    XT_EXPECT_EQ(t, line ? count_substr(line, "\b") : 0, 64);
    kfree(buf);
}

struct rd_refusal {
    const char *image;
    const char *message;
};

static const rd_refusal rd_refusals[] = {
    { "big.img", "RAMDISK: image too big! (3072KiB/2048KiB)\n" },
    { "junk.img", "RAMDISK: Couldn't find valid RAM disk image starting at 0.\n" },
    { "ext2.img.bz2", "RAMDISK: bzip2 decompressor not configured!\n" },
    { "corrupt.img.gz", "RAMDISK: gzip image found at block 0\n" },
    // A block size past 32 bits of shift is no size at all.
    { "shift.img", "RAMDISK: Couldn't find valid RAM disk image starting at 0.\n" },
};

static void rd_bad_images_refused(xtest *t) {
    for (const rd_refusal &c : rd_refusals) {
        char path[64];
        snprintf(path, sizeof(path), RD_DIR "%s", c.image);
        u32 mark = log_mark();
        XT_EXPECT_EQ(t, rd_load(path, 12), 0);
        if (!log_contains(mark, c.message))
            xtest_fail(t, __FILE__, __LINE__, "%s: no \"%s\"", c.image, c.message);
        XT_EXPECT(t, !log_contains(mark, "RAMDISK: Loading"));
    }
    // The stream's own error, said as the decompressor says it.
    u32 mark = log_mark();
    rd_load(RD_DIR "corrupt.img.gz", 12);
    XT_EXPECT(t, log_contains(mark, "error\n"));
}

// From a block device: the image in RAM disk 13 copied by the size of that
// disk into RAM disk 14; ramdisk_start= moves the start block.
static void rd_device_source(xtest *t) {
    devnode_create("/dev/xtsrc", MKDEV(1, 13));
    int src = (int)sys_open("/dev/xtsrc", O_WRONLY, 0);
    int in = (int)sys_open(RD_DIR "romfs.img", O_RDONLY, 0);
    XT_ASSERT(t, src >= 0 && in >= 0);
    char *buf = (char *)kmalloc(8192, GFP_KERNEL);
    XT_ASSERT(t, buf);
    memset(buf, 0, 8192);
    long got = sys_read(in, buf + 4096, 4096);
    XT_EXPECT_EQ(t, got, 4096);
    sys_write(src, buf, 8192);
    sys_close(in);
    sys_close(src);
    kfree(buf);

    int saved = ramdisk_image_start;
    ramdisk_image_start = 4;
    devnode_create("/dev/ram", MKDEV(1, 14));
    u32 mark = log_mark();
    XT_EXPECT_EQ(t, ramdisk_image_load("/dev/xtsrc"), 1);
    XT_EXPECT(t, log_contains(mark, "RAMDISK: romfs filesystem found at block 4\n"));
    ramdisk_image_start = saved;
    XT_EXPECT(t, rd_holds(14, RD_DIR "romfs.img", 4096, 0));
    // No source, no RAM disk node: nothing, and the node is gone.
    XT_EXPECT_EQ(t, ramdisk_image_load("/nonexistent"), 0);
    XT_EXPECT_EQ(t, ramdisk_image_load("/dev/xtsrc"), 0);
    sys_unlink("/dev/xtsrc");
}

XTEST_SUITE(ramdisk_image, XTEST_CASE(rd_formats_load), XTEST_CASE(rd_plain_copy_line),
            XTEST_CASE(rd_bad_images_refused), XTEST_CASE(rd_device_source));
