// Character devices: regions and their overlaps, dynamic majors, ranges
// split at major boundaries, the /proc/devices lines of a chain, and the
// open of a device node with and without a driver behind its number.
#include <tests/kernel/framework/log_text.h>
#include <tests/kernel/kernel/task_fixture.h>

#include <xumel/cdev.h>
#include <xumel/errno.h>
#include <xumel/kdev_t.h>
#include <xumel/namei.h>
#include <xumel/seq_file.h>
#include <xumel/string.h>

#include "fs_fixture.h"

// The /proc/devices lines of one chain.
static const char *chain_text(int index, char *buf, size_t size) {
    seq_file m = {};
    m.buf = buf;
    m.size = size;
    chrdev_list_major(&m, index);
    buf[m.count < size ? m.count : size - 1] = '\0';
    return buf;
}

// Minor ranges of one major registered in turn: overlaps of every shape
// are refused, neighbours coexist.
static void chrdev_region_overlaps(xtest *t) {
    const unsigned major = 200;
    XT_ASSERT(t, register_chrdev_region(MKDEV(major, 10), 10, "mid") == 0); // 10-19
    static const struct {
        unsigned first, count;
        int want;
    } cases[] = {
        { 5, 10, -EBUSY },  // its end in the range
        { 15, 10, -EBUSY }, // its start in the range
        { 12, 3, -EBUSY },  // inside
        { 0, 30, -EBUSY },  // around it
        { 0, 10, 0 },       // just below
        { 20, 10, 0 },      // just above
    };
    for (const auto &c : cases) {
        int err = register_chrdev_region(MKDEV(major, c.first), c.count, "probe");
        XT_EXPECT_EQ(t, err, c.want);
        if (!err)
            unregister_chrdev_region(MKDEV(major, c.first), c.count);
    }
    char buf[128];
    XT_EXPECT_STREQ(t, chain_text(major, buf, sizeof(buf)), "200 mid\n");
    unregister_chrdev_region(MKDEV(major, 10), 10);
    XT_EXPECT_STREQ(t, chain_text(major, buf, sizeof(buf)), "");
}

// Dynamic majors come from the highest empty chain down.
static void chrdev_region_dynamic(xtest *t) {
    char buf[128];
    int highest = 0;
    for (int i = CHRDEV_MAJOR_HASH_SIZE - 1; i > 0 && !highest; i--)
        if (!*chain_text(i, buf, sizeof(buf)))
            highest = i;
    XT_ASSERT(t, highest > 1);
    dev_t a, b;
    XT_ASSERT(t, alloc_chrdev_region(&a, 3, 2, "dyn-a") == 0);
    XT_EXPECT_EQ(t, MAJOR(a), (unsigned)highest);
    XT_EXPECT_EQ(t, MINOR(a), 3u);
    XT_ASSERT(t, alloc_chrdev_region(&b, 0, 1, "dyn-b") == 0);
    XT_EXPECT_EQ(t, MAJOR(b), (unsigned)highest - 1);
    unregister_chrdev_region(a, 2);
    unregister_chrdev_region(b, 1);
}

// A range past the end of a major goes on in the next one; the listing
// sorts a chain by major, so 300 follows 45 in chain 45.
static void chrdev_region_split_and_list(xtest *t) {
    char buf[128];
    XT_ASSERT(t, register_chrdev_region(MKDEV(60, 0), (1u << 20) + 10, "wide") == 0);
    XT_EXPECT_STREQ(t, chain_text(60, buf, sizeof(buf)), " 60 wide\n");
    XT_EXPECT_STREQ(t, chain_text(61, buf, sizeof(buf)), " 61 wide\n");
    XT_EXPECT_EQ(t, register_chrdev_region(MKDEV(61, 5), 1, "clash"), -EBUSY);
    // A range from a free major into a taken one: the part already
    // registered is undone.
    XT_EXPECT_EQ(t, register_chrdev_region(MKDEV(59, 0xffff0), 0x20, "across"), -EBUSY);
    XT_EXPECT_STREQ(t, chain_text(59, buf, sizeof(buf)), "");
    unregister_chrdev_region(MKDEV(60, 0), (1u << 20) + 10);
    XT_EXPECT_STREQ(t, chain_text(61, buf, sizeof(buf)), "");

    XT_ASSERT(t, register_chrdev_region(MKDEV(300, 0), 1, "far") == 0);
    XT_ASSERT(t, register_chrdev_region(MKDEV(45, 0), 1, "near") == 0);
    XT_EXPECT_STREQ(t, chain_text(45, buf, sizeof(buf)), " 45 near\n300 far\n");
    unregister_chrdev_region(MKDEV(300, 0), 1);
    unregister_chrdev_region(MKDEV(45, 0), 1);
    XT_EXPECT_STREQ(t, chain_text(300, buf, sizeof(buf)), "");
}

// A driver whose open counts calls and may fail.
static int drv_opens;
static int drv_open_error;
static int drv_open(inode *ino, file *f) {
    drv_opens++;
    f->private_data = (void *)(long)cdev_index(ino);
    return drv_open_error;
}
static ssize_t drv_read(file *f, char *buf, size_t n, loff_t *pos) { return 7; }
static const file_operations drv_fops = { .read = drv_read, .open = drv_open };

// Opening nodes: no driver asks for a module by number and fails; a mapped
// number binds the inode, switches the operations and passes the index; an
// open error of the driver is returned; a deleted cdev lets go of the inode.
static void chrdev_open_binds(xtest *t) {
    run_in_thread([&]() {
        ramfs_fixture fs;
        XT_ASSERT(t, fs.mount() == 0);
        dentry *none = fs.mknod(fs.root(), "none", S_IFCHR | 0600, MKDEV(201, 7));
        dentry *dev = fs.mknod(fs.root(), "dev", S_IFCHR | 0600, MKDEV(201, 3));
        XT_ASSERT(t, none && dev);
        vfs_counts before = vfs_counts_now();

        u32 mark = log_mark();
        XT_EXPECT(t, fs.open(none, file_can_read) == nullptr);
        XT_EXPECT_EQ(t, fs.error, -ENXIO);
        XT_EXPECT(t, log_contains(mark, "char-major-201-7"));

        cdev *c = cdev_alloc();
        XT_ASSERT(t, c);
        c->ops = &drv_fops;
        XT_ASSERT(t, cdev_add(c, MKDEV(201, 2), 4) == 0);
        drv_opens = 0;
        file *f = fs.open(dev, file_can_read);
        XT_ASSERT(t, f);
        XT_EXPECT(t, f->f_op == &drv_fops);
        XT_EXPECT_EQ(t, (long)f->private_data, 1L); // minor 3 of a range from 2
        XT_EXPECT(t, dev->d_inode->i_cdev == c);
        file *g = fs.open(dev, file_can_read);
        XT_EXPECT(t, g != nullptr);
        XT_EXPECT_EQ(t, drv_opens, 2);
        char b[8];
        loff_t pos = 0;
        XT_EXPECT_EQ(t, vfs_read(f, b, sizeof(b), &pos), 7);

        drv_open_error = -EIO;
        XT_EXPECT(t, fs.open(dev, file_can_read) == nullptr);
        XT_EXPECT_EQ(t, fs.error, -EIO);
        drv_open_error = 0;

        // The files keep the record alive past cdev_del; the last close frees
        // it and unbinds the inode.
        cdev_del(c);
        XT_EXPECT(t, dev->d_inode->i_cdev == c);
        fput(f);
        fput(g);
        fs_fixture_settle();
        XT_EXPECT(t, dev->d_inode->i_cdev == nullptr);
        XT_EXPECT(t, fs.open(dev, file_can_read) == nullptr);
        XT_EXPECT_EQ(t, fs.error, -ENXIO);
        XT_EXPECT_COUNTS(t, before);
    });
}

// The whole-major form: a dynamic major with its cdev, found on open, gone
// after unregistering.
static void chrdev_register_major(xtest *t) {
    run_in_thread([&]() {
        int major = __register_chrdev(0, 0, 256, "whole", &drv_fops);
        XT_ASSERT(t, major > 0);
        char buf[64], want[64];
        snprintf(want, sizeof(want), "%3d whole\n", major);
        XT_EXPECT_STREQ(t, chain_text(major, buf, sizeof(buf)), want);
        XT_EXPECT_EQ(t, __register_chrdev((unsigned)major, 10, 1, "again", &drv_fops), -EBUSY);

        ramfs_fixture fs;
        XT_ASSERT(t, fs.mount() == 0);
        dentry *d = fs.mknod(fs.root(), "n", S_IFCHR | 0600, MKDEV(major, 200));
        XT_ASSERT(t, d);
        file *f = fs.open(d, file_can_read);
        XT_ASSERT(t, f);
        XT_EXPECT_EQ(t, (long)f->private_data, 200L);
        fput(f);
        __unregister_chrdev((unsigned)major, 0, 256, "whole");
        XT_EXPECT_STREQ(t, chain_text(major, buf, sizeof(buf)), "");
        fs_fixture_settle();
        XT_EXPECT(t, fs.open(d, file_can_read) == nullptr);
        XT_EXPECT_EQ(t, cdev_index(d->d_inode), -1);
    });
}

// Device nodes made by mknod and opened by name.
static void chrdev_by_path(xtest *t) {
    run_in_thread([&]() {
        ns_scratch x;
        XT_ASSERT(t, x.setup() == 0);
        XT_ASSERT(t, sys_mknod(x.at("c"), S_IFCHR | 0600, (202 << 8) | 1) == 0);
        vfs_counts before = vfs_counts_now();
        XT_EXPECT_EQ(t, sys_open(x.at("c"), O_RDONLY, 0), -ENXIO);
        XT_EXPECT_COUNTS(t, before);
        cdev c;
        cdev_init(&c, &drv_fops);
        XT_ASSERT(t, cdev_add(&c, MKDEV(202, 0), 2) == 0);
        long fd = sys_open(x.at("c"), O_RDONLY, 0);
        XT_ASSERT(t, fd >= 0);
        char b[8];
        XT_EXPECT_EQ(t, sys_read((unsigned)fd, b, sizeof(b)), 7L);
        XT_EXPECT_EQ(t, sys_close((unsigned)fd), 0L);
        cdev_del(&c);
        fs_fixture_settle();
        XT_EXPECT_COUNTS(t, before);
    });
}

XTEST_SUITE(fs_char_dev, XTEST_CASE(chrdev_region_overlaps), XTEST_CASE(chrdev_region_dynamic),
            XTEST_CASE(chrdev_region_split_and_list), XTEST_CASE(chrdev_open_binds),
            XTEST_CASE(chrdev_register_major), XTEST_CASE(chrdev_by_path));
