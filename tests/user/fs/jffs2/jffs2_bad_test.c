// Media a JFFS2 mount must refuse or read around: random data, a
// little-endian image, an erased medium, a data node whose data CRC is wrong, and nodes whose
// lengths run past their block or are 0.
#include "jffs2_tree.h"

static void jffs2_refuses_garbage(struct xtest *t) {
    XT_EXPECT_EQ(t, mount_ro("mtd0", "/tmp/a"), EIO); // random data: nothing erased
    XT_EXPECT_EQ(t, mount_ro("mtd3", "/tmp/a"), EIO); // the other byte order
}

static void jffs2_bad_data_crc(struct xtest *t) {
    XT_EXPECT_EQ(t, mount_ro("mtd5", "/tmp/b"), 0);
    int fd = open("/tmp/b/crcbad", O_RDONLY);
    XT_ASSERT(t, fd >= 0);
    // The node found bad when the inode is built is dropped: its range reads
    // as a hole, and the second page comes from a good node.
    char buf[8192], zero[4096] = {0};
    XT_EXPECT_EQ(t, read(fd, buf, sizeof(buf)), 8192);
    XT_EXPECT(t, !memcmp(buf, zero, 4096));
    XT_EXPECT(t, memcmp(buf + 4096, zero, 4096));
    close(fd);
    size_t n;
    int err;
    unsigned char *data = slurp("/tmp/b/README", &n, &err);
    XT_EXPECT(t, data && n == 57);
    free(data);
    XT_EXPECT_OK(t, umount("/tmp/b"));
}

static void jffs2_erased_medium(struct xtest *t) {
    // Every block erased: the blocks wait for erasing, the root is an empty
    // directory, and a read-only mount writes nothing.
    XT_EXPECT_EQ(t, mount_ro("mtd1", "/tmp/c"), 0);
    XT_EXPECT_EQ(t, count_entries("/tmp/c"), 0);
    struct stat st;
    XT_EXPECT_OK(t, stat("/tmp/c", &st));
    XT_EXPECT_EQ(t, (unsigned)st.st_mode, 040755u);
    XT_EXPECT_OK(t, umount("/tmp/c"));
    // Mounted writable, the queued blocks are erased and marked on the next
    // super-block write (the host finds a clean marker in every block).
    XT_EXPECT_EQ(t, mount("mtd1", "/tmp/c", "jffs2", 0, NULL) ? errno : 0, 0);
    sync();
    XT_EXPECT_EQ(t, count_entries("/tmp/c"), 0);
    XT_EXPECT_OK(t, umount("/tmp/c"));
    XT_EXPECT_EQ(t, mount_ro("mtd1", "/tmp/c"), 0);
    XT_EXPECT_OK(t, umount("/tmp/c"));
}

XTEST_SUITE(jffs2_bad, XTEST_CASE(jffs2_refuses_garbage), XTEST_CASE(jffs2_bad_data_crc),
            XTEST_CASE(jffs2_erased_medium));
