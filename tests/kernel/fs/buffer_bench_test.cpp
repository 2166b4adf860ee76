// The cost of a metadata block found again: __getblk served by the first
// slot of the lookup LRU, with the __brelse that gives the reference back.
//
// Floor 41: the interrupt state read and tested (3); slot 0 loaded and tested for none (3); the match (12: the
// block number's two words loaded and compared 6, the device 3, the size 3);
// the reference taken atomically (4: the reservation, the add, the
// conditional store, its branch); the page loaded and marked accessed (5:
// its flag word loaded and the active and referenced bits tested); the
// result tested and returned (3); __brelse (7: the count loaded and tested
// 3, the atomic decrement 4); the loop's step (4). __getblk, its lookup, the
// marking and __brelse are called directly, so their calls, frames, returns
// and the arguments put in place price nothing. The kernel does not preempt, so keeping the
// LRU's lookup whole costs nothing.
//
// As built, 51: __getblk and __brelse keep no frame (their rare paths are
// branched to), so what lies above the floor is their calls and returns, the
// table's address made, the referenced page's flags tested again for its LRU
// state and the arguments moved.
#include <asm/time.h>
#include <xumel/buffer_head.h>

#include <tests/kernel/block/block_fixture.h>

static const int HITS = 4096;

static void getblk_lru_hit_bench(xtest *t) {
    td_fixture f(td_config(2048));
    XT_ASSERT(t, f.ok);
    invalidate_bh_lrus();
    buffer_head *bh = __getblk(f.bdev(), 7, 4096);
    XT_ASSERT(t, bh);
    for (int i = 0; i < 8; i++)
        brelse(__getblk(f.bdev(), 7, 4096));
    u64 t0 = get_tb();
    for (int i = 0; i < HITS; i++)
        __brelse(__getblk(f.bdev(), 7, 4096));
    u64 t1 = get_tb();
    XT_EXPECT_EQ(t, atomic_read(&bh->b_refs), 2);
    xtest_bench("buffer cache __getblk hit in the LRU, with __brelse", t1 - t0, HITS, 41);
    brelse(bh);
    invalidate_bh_lrus();
}

XTEST_SUITE(fs_buffer_bench, XTEST_CASE(getblk_lru_hit_bench));
