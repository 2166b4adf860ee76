// Benchmarks of JFFS2 on the board's flash: creating an empty file and
// unlinking it, a thousand times, on mtd1 mounted writable.
#include <xtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#define FILES 1000

// Floor 1548 a file. The create writes two nodes: an inode node of 68
// bytes and a directory entry of 40 bytes and a 5-byte name (48 with its
// padding). Their CRCs cover the two 8-byte headers, the 60- and 32-byte
// bodies and the name, 113 bytes, at the table CRC's 18 a word (113 x 18 /
// 4 = 508). Each node is one write-buffer cycle of the chip, a 16-bit bus
// word costing its load and its store (2 x 58 = 116: 34 words and 24), and
// the cycle's command sequence and programming switch (2 x 180 = 360), as
// the flash program benchmark counts them. The unlink writes no node on
// this flash: the entry's header is read back and its valid bit cleared in
// place, and at eviction the inode node's likewise, each a 12-byte header
// read a 32-bit word at a time and stored again (2 x 12 = 24: three words
// read, six bus words stored, a load and a store each) in a cycle of its
// own (2 x 180 = 360). The three system calls, open, close and unlink, come
// at the null call's floor (3 x 60 = 180).
//
// As built, most of a file's cost lies outside the nodes: the name's
// lookups, the dentry and the inode made and torn down, a reservation per
// node with its wake-up test of the collector.
static void jffs2_bench_create_unlink(struct xtest *t) {
    mkdir("/tmp/b", 0755);
    XT_ASSERT(t, mount("mtd1", "/tmp/b", "jffs2", 0, NULL) == 0);
    sleep(2); // the collector checks the image's inodes first
    char name[32];
    unsigned long long t0 = xtest_tb();
    for (int i = 0; i < FILES; i++) {
        snprintf(name, sizeof(name), "/tmp/b/f%04d", i);
        int fd = open(name, O_CREAT | O_WRONLY, 0644);
        if (fd < 0)
            break;
        close(fd);
        unlink(name);
    }
    unsigned long long ticks = xtest_tb() - t0;
    struct stat st;
    XT_EXPECT_ERRNO(t, stat("/tmp/b/f0999", &st), ENOENT);
    xtest_bench("JFFS2 create and unlink of an empty file, a file", ticks, FILES, 1548);
    XT_EXPECT_OK(t, umount("/tmp/b"));
}

XTEST_SUITE(jffs2_bench, XTEST_CASE(jffs2_bench_create_unlink));
