// The cost of a 4 KB read(2) of a block-device node whose page is in the
// device cache, through an unshared descriptor table.
//
// Floor 599: the 4 KB read of a cached ramfs page (599, see its benchmark
// in the page cache's suites): the block device's file operations take that
// path, the synchronous wrapper over the generic read, over the device
// cache, whose size is the device's, and add no step of their own.
#include <asm/time.h>
#include <xumel/fdtable.h>
#include <tests/kernel/framework/xtest.h>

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
    // A whole page of user memory, as the copy's floor has it.
    alignas(4096) static char buf[4096];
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
    xtest_bench("read(2) of 4 KB, cached block-device node", t1 - t0, READS, 599);
}

XTEST_SUITE(fs_block_dev_bench, XTEST_CASE(cached_page_read_bench));
