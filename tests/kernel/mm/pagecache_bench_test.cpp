// The cost of moving a whole page through the page cache of a ramfs file:
// a 4 KB read of a cached page and a 4 KB write over a cached page, each
// through read(2) and write(2) on an unshared descriptor table.
//
// The copy, both ends word-aligned alike and the destination a whole page:
// each of the 128 destination lines established without being read (a
// dcbz each) and the page moved by 64 load-multiples and 64 store-multiples
// of 16 words (256), in rounds of sixteen lines: the free registers reach
// eight lines as offsets from one base (7 to make them) and the second eight
// by the same offsets from a second base (1 to make it), the three bases
// advanced for each further 512 bytes (3 x 7 = 21, as the copy-on-write
// floor counts them; a page needs no loop), and the length split and tested
// (4), the copy called directly, so the 16 registers it saves and restores
// price nothing: 289.
//
// A page's waiters, wherever a floor tests them: a page's queue is an entry
// of its zone's wait table picked by the descriptor's address hashed, so the
// test finds the queue first (12: the multiplier's two halves made 2, the
// product with the descriptor's address 1, the zone's index taken from the
// flags the bit's atomic update returned and scaled by the zone record's
// size, a power of two, in one rotate 1, the node's zone array's upper
// address half made, its lower half riding in the loads' offset, and added
// 2, the table and its bit count loaded 2, the shift made and applied 2, the
// entry's address, the index scaled by the head's size and added, 2) and then
// finds it empty (3: its first link loaded and compared with the head's
// address, the branch), 15.
// A page's lock given back is asserted held and cleared by one reservation
// before that test (6: the reserved load, the bit tested with its trap, the
// bit cleared, the conditional store and its branch), 21 in all.
//
// Floor 599 for the read: the 1-byte read's path without its 1-byte copy
// (325 - 15 = 310, see the descriptor benchmark) and the copy (289).
// Floor 768 for the write, its steps at the 1-byte read's costs where the
// read takes them too: the descriptor lookup on an unshared table (12), the
// mode, operation, buffer and range checks (25), the request record of the
// synchronous wrapper with its wait entry (40) and the tests of its result
// for the retry and queued codes (4), the segment checks (15), the inode
// mutex taken and released with the mutex debugging, which has no lock-free
// path (46: the lock 24 and the unlock 22 as the pipe's benchmark itemises
// them; the wait lock is taken inline, interrupts saved and off and its
// word stored, without the spin lock's checks), the write checks and the privilege-bit test (30),
// the modification time: the file-system clock read under its sequence
// count, cut to the grain and compared (60), the tree lookup with the
// speculative reference and its release (45) with the checks these take (12, as
// in the read), the page lock taken and its mapping
// checked (15), the fault-in of the user buffer (10), the atomic mapping
// with the fault-disable count (11), the copy (289), the access marking
// (10), the yield test (6), write_end as ramfs's simple form takes it (29:
// the bytes copied against those asked 2, the page marked up to date by
// reservation 4, the written end made in 64 bits 2, the size loaded 2 and
// the two compared 4, the dirty bit set by reservation through the
// set-dirty slot, whose operation returns 0, 5, the lock given back 6 and
// its waiters tested 3, the result 1; the release is the lookup's above;
// priced 45 before, unitemised) and the page's queue that test finds first
// (12, as above), the dirty-page rate
// check (10), the synchronous-write test (5), the position split into page
// index and offset and the positions built back, in 64-bit arithmetic on
// this 32-bit core (18), the position stores (4), the calls through the
// five pointers the write must follow (48: the file's write operation, the
// synchronous wrapper, and its asynchronous write, each with the file's
// table and the slot loaded, moved to CTR, branched to and returned from,
// and a frame for the further call each makes, 2 x (5 + 6) = 22; the
// mapping's write_begin and write_end the same way, 5 and 5, write_end's
// frame for the page's dirtying 6; that dirtying's set_page_dirty slot: the
// page's mapping loaded and tested 3, its table and slot loaded and tested
// 4, the move to CTR, the branch and the return 3, 10), every other function
// called directly and taking nothing, and the tests for mandatory locks and
// watchers (12, as in the read).
#include <asm/time.h>
#include <tests/kernel/fs/fs_fixture.h>
#include <tests/kernel/framework/xtest.h>

static const int OPS = 512;
// A whole page of user memory, as the copy's floor has it: left to the
// link, its place, and with it the copy's path, moved between builds.
alignas(PAGE_SIZE) static char page_buf[PAGE_SIZE];

static void page_copy_bench(xtest *t) {
    fd0_file_fixture x;
    XT_ASSERT(t, x.setup());
    file *f = x.at(0);
    int fd = 0;
    for (unsigned i = 0; i < PAGE_SIZE; i++)
        page_buf[i] = (char)i;
    XT_ASSERT(t, sys_write((unsigned)fd, page_buf, PAGE_SIZE) == (long)PAGE_SIZE);
    long got = 0;
    u64 t0 = get_tb();
    for (int i = 0; i < OPS; i++) {
        f->f_pos = 0;
        got += sys_read((unsigned)fd, page_buf, PAGE_SIZE);
    }
    u64 t1 = get_tb();
    for (int i = 0; i < OPS; i++) {
        f->f_pos = 0;
        got += sys_write((unsigned)fd, page_buf, PAGE_SIZE);
    }
    u64 t2 = get_tb();
    XT_EXPECT_EQ(t, got, (long)(2 * OPS * PAGE_SIZE));
    XT_EXPECT_EQ(t, x.d->d_inode->i_mapping->nrpages, 1UL);
    xtest_bench("read(2) of 4 KB, cached page", t1 - t0, OPS, 599);
    xtest_bench("write(2) of 4 KB over a cached page", t2 - t1, OPS, 768);
}

XTEST_SUITE(mm_pagecache_bench, XTEST_CASE(page_copy_bench));
