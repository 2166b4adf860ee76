// The block map's hot paths on files1k: mapping a mapped 64-block run
// (file 13's blocks 20-83, behind its single-indirect block) and
// allocating a 64-block run in a handle.
//
// Floor 5 a block for the mapped run. Each block of the run costs its
// pointer loaded in disk order, the number it must hold made from the
// run's first by the slot's constant, the two told apart and the result
// folded into its step's test (4: 1, 1, 1, 1); the test's branch and the
// count raised and tested against the run's limit are made once a step of
// eight slots (4 / 8 = 0: they were priced once a slot, 4, the cost of a
// loop of one slot a step, which the work does not require). The walk is paid once for the 64
// blocks (89 / 64 = 1: the path computed 12, the inode's slot loaded,
// tested and its pointer checked to lie in the data area 8, the indirect
// block found and let go in the buffer cache's per-CPU list 41 as
// buffer_bench's floor for an LRU hit with its release, its state tested
// 2, its slot loaded and checked 8, the path checked unchanged once 6, the
// result mapped and flagged at the boundary 12; the walk's functions are
// called directly and take nothing).
//
// Floor 25 a block for the allocation. Each block costs its bitmap bit
// found clear (4: the word loaded, the bit tested), set atomically (6),
// tested in the last commit's copy (3), its slot in the indirect block
// tested empty before the run is asked for, at a step of eight slots as
// the mapped run's, the step's eight pointers loaded by one load-multiple,
// since an empty slot is 0 in either byte order and needs no reversed
// load, and folded into the step's test (1: 1 + 7 = 8 a step, 8 / 8 = 1;
// the step's branch and its count raised and tested against the run's
// limit 4 / 8 = 0; the eight registers' save and reload once a call, 2 /
// 64 = 0), and its pointer stored in the
// indirect block (3). Each call
// changes four blocks already in the running transaction, the bitmap, the
// descriptor, the indirect block and the inode's table block, each given
// write access and dirtied, the bitmap by undo access, which tests its
// committed copy as well (218 / 64 = 3: the journal handle bench's write
// access and dirtying of a buffer its transaction holds, its floor of 322
// without the handle's start and stop 264 and its loop 4, 4 x
// 54, and the committed copy's test 2); the free counts, the goal and
// window bounds, the inode's record stored once behind the spliced branch
// (the allocator's charge of its bytes, made in the same handle before
// it, is in that store), the kept indirect block tested, and the locks the
// call's steps are taken under are paid once (262 / 64 = 4: the counts
// 10, the goal and bounds 40, the inode 60, the kept block tested and the
// run's index in it made from its first block and bounded by the slots a
// block holds 4, its up-to-date bit tested 2, the first slot loaded and
// tested 2, where the path and branch set up were priced 50 before, the
// indirect block whose slots the last allocation took being kept with
// its first file block, the inode's
// truncate mutex held over the allocation, taken and released 46 as the
// pipe's benchmark itemises the pair with its debugging, the group's spin
// lock around the descriptor's free count 38 as the journal handle's
// floor prices a checked spin lock pair, the bitmap's state bit lock held
// over the claim of the run 12, the inode's byte charge raised under the
// inode's spin lock 48: the pair 38 and the 64-bit add with its remainder
// 10); the blocks read are found in the buffer cache, the kept indirect
// block, the bitmap by the allocator and the inode's table block by the
// store (3 x 41 / 64 = 1: buffer_bench's floor for an LRU hit with its
// release; the walk's double-indirect block was priced before, which the
// kept block spares). The run's goal, the block behind the one the
// handle's one-block call took before it, is allocatable in every round:
// each round's blocks lie past all that earlier rounds freed, which stay
// set in the last commit's copy, the benchmark's commit period keeping the
// commit off, so the call takes none of the search through the bitmap a
// goal that is not allocatable needs.
//
// As built, some 11 a block for the mapped run: the scan 5 a block, two
// slots a step, and the walk some 380 once (the entry's frame and path,
// the branch read with the indirect block found in the buffer cache)
// against the 89 priced.
//
// As built, some 34 a block for the allocation: a block costs some 9
// (the slots tested empty and the pointers stored four a step, the claim
// a word of the bitmap at a time), and each call some 1600 of fixed work:
// the inode's record stored behind the spliced branch, finding its table
// block, taking write access and filling the record, some 340 against the
// 60 priced (the allocator's charge marks the inode dirty while the
// allocation defers the store to the splice); the four journal accesses,
// their common cases made in line by the allocator, the map and the store;
// three buffer-cache lookups, the kept indirect block's, the bitmap's and
// the record's, some 160 in all, and the page of the indirect block
// made by the call before activated on its second touch, some 140; the
// allocator's group, window and descriptor steps some 700; the truncate
// mutex and the window's lock some 120.
#include <asm/time.h>

#include "ext3_data_fixture.h"

static void ext3_map_bench(xtest *t) {
    ext3_open_vol v("bmp");
    XT_ASSERT(t, v.err == 0);
    inode *ino = v.iget(13);
    XT_ASSERT(t, !IS_ERR(ino));
    buffer_head bh = {};
    bh.b_size = 64 * 1024;
    XT_ASSERT(t, ext3_map_file_blocks(nullptr, ino, 20, 64, &bh, 0) == 64);
    const int rounds = 256;
    u64 t0 = get_tb();
    for (int i = 0; i < rounds; i++)
        ext3_map_file_blocks(nullptr, ino, 20, 64, &bh, 0);
    u64 t1 = get_tb();
    xtest_bench("ext3 mapped 64-block run, a block", t1 - t0, rounds * 64, 5);
    iput(ino);
}

static void ext3_alloc_bench(xtest *t) {
    ext3_open_vol v("bmp");
    XT_ASSERT(t, v.err == 0);
    inode *ino = v.iget(12);
    XT_ASSERT(t, !IS_ERR(ino));
    v.j->j_commit_period = 1000000;
    u64 best = ~0ull;
    for (int round = 0; round < 4; round++) {
        journal_handle *h = ext3_journal_start_sb(v.sb, 40);
        XT_ASSERT(t, !IS_ERR(h));
        buffer_head bh = {};
        bh.b_size = 64 * 1024;
        // Warm: the bitmap, the descriptor and the inode's block in the
        // transaction, as in a write that goes on.
        buffer_head one = {};
        one.b_size = 1024;
        XT_ASSERT(t, ext3_map_file_blocks(h, ino, 300, 1, &one, 1) == 1);
        u64 t0 = get_tb();
        int n = ext3_map_file_blocks(h, ino, 301, 64, &bh, 1);
        u64 ticks = get_tb() - t0;
        XT_EXPECT_EQ(t, n, 64);
        if (ticks < best)
            best = ticks;
        ext3_handle_stop("ext3_alloc_bench", h);
        i_size_write(ino, 3000);
        ext3_truncate(ino);
    }
    xtest_bench("ext3 allocation of a 64-block run in a handle, a block", best, 64, 25);
    iput(ino);
}

XTEST_SUITE(ext3_bench, XTEST_CASE(ext3_map_bench), XTEST_CASE(ext3_alloc_bench));
