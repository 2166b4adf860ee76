// Reading mkfs.jffs2 images on the board's partitions: the three device
// names on one super block, the tree of every image against the host's
// manifest, statfs, and the devices a mount must refuse.
#include <sys/statfs.h>

#include "jffs2_tree.h"

#define MANIFEST "/xtest/jffs2.manifest"
#define TREE_FILES 20

static void jffs2_three_names(struct xtest *t) {
    XT_EXPECT_EQ(t, mount_ro("mtd1", "/tmp/a"), 0);
    XT_EXPECT_EQ(t, mount_ro("mtd:VEDL Data", "/tmp/b"), 0);
    XT_EXPECT_OK(t, mknod("/tmp/mtdblock1", S_IFBLK | 0600, makedev(31, 1)));
    XT_EXPECT_EQ(t, mount_ro("/tmp/mtdblock1", "/tmp/c"), 0);
    struct stat a, b, c;
    XT_EXPECT_OK(t, stat("/tmp/a/README", &a));
    XT_EXPECT_OK(t, stat("/tmp/b/README", &b));
    XT_EXPECT_OK(t, stat("/tmp/c/README", &c));
    XT_EXPECT(t, a.st_dev == b.st_dev && b.st_dev == c.st_dev && a.st_ino == c.st_ino);
    XT_EXPECT_EQ(t, major(a.st_dev), 31u);
    XT_EXPECT_EQ(t, minor(a.st_dev), 1u);
    struct statfs sf;
    XT_EXPECT_OK(t, statfs("/tmp/a", &sf));
    XT_EXPECT_EQ(t, (long)sf.f_type, 0x72b6L);
    XT_EXPECT_EQ(t, (long)sf.f_bsize, 4096L);
    XT_EXPECT_EQ(t, (long)sf.f_blocks, 0x200000L / 4096);
    XT_EXPECT_EQ(t, (long)sf.f_namelen, 254L);
    XT_EXPECT_EQ(t, tree_matches(t, "/tmp/a", MANIFEST), TREE_FILES);
    struct stat root;
    XT_EXPECT_OK(t, stat("/tmp/a", &root));
    XT_EXPECT_EQ(t, (unsigned)root.st_nlink, 5u); // a and empty_dir, and the root's extra
    XT_EXPECT_OK(t, umount("/tmp/c"));
    XT_EXPECT_OK(t, umount("/tmp/b"));
    XT_EXPECT_OK(t, umount("/tmp/a"));
}

static void jffs2_image_options(struct xtest *t) {
    // No clean markers and padded; rtime alone; no compression.
    const char *devs[] = {"mtd0", "mtd3", "mtd5"};
    for (int i = 0; i < 3; i++) {
        t->row = devs[i];
        XT_EXPECT_EQ(t, mount_ro(devs[i], "/tmp/d"), 0);
        XT_EXPECT_EQ(t, tree_matches(t, "/tmp/d", MANIFEST), TREE_FILES);
        XT_EXPECT_OK(t, umount("/tmp/d"));
    }
}

static void jffs2_refused(struct xtest *t) {
    XT_EXPECT_OK(t, mknod("/tmp/ram0", S_IFBLK | 0600, makedev(1, 0)));
    XT_EXPECT_EQ(t, mount_ro("/tmp/ram0", "/tmp/e"), EINVAL);
    XT_EXPECT_EQ(t, mount_ro("mtd4", "/tmp/e"), EINVAL);   // two blocks
    XT_EXPECT_EQ(t, mount_ro("mtd:nothing", "/tmp/e"), ENOENT);
    XT_EXPECT_EQ(t, mount_ro("mtd99", "/tmp/e"), ENODEV);
    // Reading a directory through read(2), and writing on a read-only mount.
    XT_EXPECT_EQ(t, mount_ro("mtd1", "/tmp/e"), 0);
    int fd = open("/tmp/e/a", O_RDONLY);
    char c;
    XT_EXPECT_ERRNO(t, read(fd, &c, 1), EISDIR);
    close(fd);
    XT_EXPECT_ERRNO(t, open("/tmp/e/README", O_WRONLY), EROFS);
    XT_EXPECT_ERRNO(t, open("/tmp/e/missing", O_RDONLY), ENOENT);
    XT_EXPECT_OK(t, umount("/tmp/e"));
}

XTEST_SUITE(jffs2_read, XTEST_CASE(jffs2_three_names), XTEST_CASE(jffs2_image_options),
            XTEST_CASE(jffs2_refused));
