// Odd JFFS2 media: nodes of unknown incompatible and read-only classes, an
// image made for 128 KiB blocks, and a zlib-only image with odd nodes
// behind it (an old magic, CRC errors, a name with a NUL, a directory named
// twice, a data node of an unknown compression).
#include "jffs2_tree.h"

static void jffs2_unknown_classes(struct xtest *t) {
    XT_EXPECT_EQ(t, mount_ro("mtd1", "/tmp/a"), EINVAL);
    mkdir("/tmp/b", 0755);
    XT_EXPECT_EQ(t, mount("mtd3", "/tmp/b", "jffs2", 0, NULL) ? errno : 0, EROFS);
    XT_EXPECT_EQ(t, mount_ro("mtd3", "/tmp/b"), 0);
    XT_EXPECT_EQ(t, tree_matches(t, "/tmp/b", "/xtest/jffs2.manifest"), 20);
    XT_EXPECT_EQ(t, mount("mtd3", "/tmp/b", "jffs2", MS_REMOUNT, NULL) ? errno : 0, EROFS);
    XT_EXPECT_OK(t, umount("/tmp/b"));
}

static void jffs2_wrong_erase_size(struct xtest *t) {
    // Nodes that cross a 64 KiB boundary are lost; the rest still mounts.
    XT_EXPECT_EQ(t, mount_ro("mtd0", "/tmp/c"), 0);
    struct stat st;
    XT_EXPECT_OK(t, stat("/tmp/c", &st));
    XT_EXPECT(t, S_ISDIR(st.st_mode));
    XT_EXPECT_OK(t, umount("/tmp/c"));
}

static void jffs2_odd_nodes(struct xtest *t) {
    XT_EXPECT_EQ(t, mount_ro("mtd5", "/tmp/d"), 0);
    // ab (its name cut at the NUL), badcomp, and twice, a second name of a
    // that the hard-link check reports but leaves listed, with a's 5 entries.
    XT_EXPECT_EQ(t, tree_matches_extra(t, "/tmp/d", "/xtest/jffs2.manifest", 3 + 5), 20);
    size_t n;
    int err;
    unsigned char *data = slurp("/tmp/d/ab", &n, &err);
    XT_EXPECT(t, data && n == 10 && !memcmp(data, "0123456789", 10));
    free(data);
    XT_EXPECT_ERRNO(t, open("/tmp/d/x", O_RDONLY), ENOENT); // header CRC error
    XT_EXPECT_ERRNO(t, open("/tmp/d/y", O_RDONLY), ENOENT); // body CRC error
    int fd = open("/tmp/d/badcomp", O_RDONLY);
    XT_ASSERT(t, fd >= 0);
    char buf[16];
    XT_EXPECT_ERRNO(t, read(fd, buf, sizeof(buf)), EIO);
    close(fd);
    XT_EXPECT_OK(t, umount("/tmp/d"));
}

XTEST_SUITE(jffs2_odd, XTEST_CASE(jffs2_unknown_classes), XTEST_CASE(jffs2_wrong_erase_size),
            XTEST_CASE(jffs2_odd_nodes));
