// The cost of a 4 KB read(2) of a block-device node whose page is in the
// device cache, through an unshared descriptor table: the generic cached
// read of the 1-byte benchmark of a ramfs file, over the device cache
// instead of the file's own, and a whole page copied out.
//
// Floor 893: the generic cached read of one page (441 - 15 = 426: the
// 1-byte read's floor without its 1-byte copy; the block device's file
// operations are that path's, the synchronous wrapper over the generic
// read, and its size is the device's), then the copy of 4096 bytes between
// word-aligned ends in 64 rounds of 64 bytes: a load-multiple and a
// store-multiple of 16 words a round (2 x 64 = 128), the two destination
// lines established without reading them (2 x 64 = 128: one dcbz a 32-byte
// line), the two cursors advanced, the load and store forms having no
// update (2 x 64 = 128), a decrement-and-branch a round (64), the 16
// registers saved and restored around the rounds with the frame made and
// dropped (4), and the call with its alignment tests, round count and
// fault-handling set-up (15).
#include <asm/time.h>
#include <xumel/fdtable.h>
#include <xumel/xtest.h>

#include <tests/kernel/fs/fs_fixture.h>

#include "bdev_disk_fixture.h"

static const int READS = 512;

static void cached_page_read_bench(xtest *t) {
    bdev_disk_fixture x(2048);
    XT_ASSERT(t, x.ok);
    ramfs_fixture fs;
    files_guard g;
    XT_ASSERT(t, !fs.mount() && g.mine);
    dentry *d = fs.mknod(fs.root(), "xtd", S_IFBLK | 0600, x.devt());
    file *f = d ? fs.open(d, file_can_read) : nullptr;
    XT_ASSERT(t, f && fd_install_new(f) == 0);
    static char buf[4096];
    // The page comes into the cache first.
    XT_ASSERT(t, sys_read(0, buf, sizeof(buf)) == (long)sizeof(buf));
    long got = 0;
    u64 t0 = get_tb();
    for (int i = 0; i < READS; i++) {
        f->f_pos = 0;
        got += sys_read(0, buf, sizeof(buf));
    }
    u64 t1 = get_tb();
    XT_EXPECT_EQ(t, got, (long)READS * (long)sizeof(buf));
    xtest_bench("read(2) of 4 KB, cached block-device node", t1 - t0, READS, 893);
}

XTEST_SUITE(fs_block_dev_bench, XTEST_CASE(cached_page_read_bench));
