// The cost of a 1-byte read(2) of a cached ramfs file through an unshared
// descriptor table: the descriptor lookup without a reference, the checks,
// the synchronous wrapper over the generic read, one page-cache lookup and
// a one-byte copy, the access time, the tests for locks and watchers.
//
// Floor 325: the descriptor lookup on an unshared table (12), the mode,
// operation, buffer and range checks (25), the test of the inode's lock
// list for mandatory locks (4: the dentry, the inode, the list, the
// branch), the request record of the
// synchronous wrapper with its wait entry (40) and the tests of its result
// for the retry and queued codes (4), the segment checks of the generic
// read (15), the tree lookup with the speculative reference and its
// release (45) with the checks these take (12: the assertions that the lookup
// runs outside interrupts and on no tail page, a load, a test and a branch
// each, 6, the compound-page test 3, the zero-count assertion of the release 3;
// the two counter updates need no barrier on one processor), the yield test
// each page pass makes (6: the preemption count and the
// reschedule flag, each loaded, tested and branched on), the size and
// up-to-date checks (12), the access marking (10), the 1-byte copy with its
// fault-handling set-up (15), the probe store of the user byte before it
// (4: the range check 3 and the store 1), the atomic mapping (11: the
// high-memory test 3, the direct address 2, the fault-disable count raised
// and dropped 6), the position in 64-bit arithmetic on this 32-bit core
// (18: split into page index and offset 4, the end page from the 64-bit
// size 6, the previous and new positions built back 8), the read-ahead
// state update (6), the access time: the file-system clock read under its
// sequence count, cut to the grain and compared (60), the position stores
// (4), the one call the path makes through a table and the frames that
// call needs (14: the file's asynchronous read entry, to which the
// synchronous wrapper in its read slot leads, called with its return, the
// operations and the entry loaded, the move to CTR, the call and the
// return 5, as the Unix stream's floor counts it; its arguments, the
// request record's and the segment's addresses and the segment count, 3;
// the frame of the system call's function, which keeps its return address
// across that call, 6, as the Unix stream's; the file kept for the steps
// after the call and the generic read's registers beyond the volatile
// ones are saved registers, which price nothing, and the generic read
// calls through no pointer, so keeps no frame), and after the read
// the change notification's tests of the inode's mask and the dentry's
// watch flags (8: the dentry and the inode again, then a load, mask and
// branch each).
#include <asm/time.h>
#include <tests/kernel/framework/xtest.h>

#include "fs_fixture.h"

static const int READS = 2048;

static void one_byte_read_bench(xtest *t) {
    fd0_file_fixture x;
    XT_ASSERT(t, x.setup());
    file *f = x.at(0);
    int fd = 0;
    static char byte;
    loff_t pos = 0;
    XT_ASSERT(t, vfs_write(f, "x", 1, &pos) == 1);
    long got = 0;
    u64 t0 = get_tb();
    for (int i = 0; i < READS; i++) {
        f->f_pos = 0;
        got += sys_read((unsigned)fd, &byte, 1);
    }
    u64 t1 = get_tb();
    XT_EXPECT_EQ(t, got, (long)READS);
    XT_EXPECT_EQ(t, byte, 'x');
    xtest_bench("read(2) of 1 byte, cached ramfs file", t1 - t0, READS, 325);
}

XTEST_SUITE(fs_rw_bench, XTEST_CASE(one_byte_read_bench));
