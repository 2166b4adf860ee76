// The cost of a receive buffer's allocation and release, and of the clone
// a transmission makes of a fast-clone buffer and its release.
//
// Floor 136 for the allocation and release of a 64-byte receive buffer:
// - the length with its 32 bytes of headroom, the size check and the
//   rounding to 32 (6), the headroom reserved (4);
// - the header from "skbuff_head_cache" and back, the kmalloc pair's floor
//   without its size-class search and without kfree's slab-bit test and
//   cache load, as the free is given its cache (39 - 6 - 3 = 30);
// - the area, 96 bytes and the 416-byte shared record, from the
//   "kmalloc-512" class and back at the kmalloc pair's floor (39);
// - the header's 172 bytes before tail cleared: the object is aligned to
//   the 32-byte line, so five lines are zeroed by dcbz, their four
//   offsets formed, and the three words after them stored (12); the
//   charge, the count
//   and the four area pointers (8), the shared record's data count and its
//   nine other fields (12);
// - the release: the count test (3), the route, security path, release
//   hook, tracking and reassembly pointers tested as one (10), the clone
//   bit, the fragment count and the chain tests (8), the pair-state
//   dispatch (4);
// The allocation and the release are called directly, and so are the
// slab's pairs they call: their calls and frames price nothing.
//
// Floor 97 for a clone of a fast-clone lead and its release:
// - the lead and companion state tests and the companion marked (10), the
//   pair count raised in a reservation loop (5: on one processor it
//   needs no barrier);
// - the fields the clone takes over lie in three runs of whole words, each
//   moved by one load-multiple and one store-multiple, whose registers the
//   frame's own store- and load-multiple keep (6: time stamp, device,
//   route, security path and control block, 18 words; the lengths, the
//   link-header and writable lengths, checksum and priority, 5; the
//   tracking and reassembly pointers, indexes, marks, tag, header
//   pointers, the four area words and the charge, 14), and the protocol
//   (2); the tracking and reassembly pointers' reference tests and those
//   of the route and security path, loaded and tested as one (8), the
//   flag word merged: the two words loaded and masked, merged, the clone
//   bit set and the word stored (7);
// - the clone's own fields: queue links and owner cleared (3), the
//   writable length's payload-only test (3), the release hook and flags
//   (6), the count (2); the data count raised (7); the lead marked cloned
//   from its word the merge loaded (2);
// - the release of the companion: the count test (3), the five state
//   pointers tested as one (10), the clone bit and the data count lowered
//   (7), the pair-state dispatch and the companion freed
//   for the next clone (7), the pair count read and lowered (9);
// The clone and the release are called directly: their calls and frames
// price nothing.
#include <asm/time.h>
#include <net/core/skbuff_internal.h>
#include <net/skbuff.h>
#include <tests/kernel/framework/xtest.h>

#include <tests/kernel/mm/slab_fixture.h>

static const int OPS = 1000;

static void skb_alloc_free_bench(xtest *t) {
    // A first round fills the caches' slots.
    kfree_skb(dev_alloc_skb(64));
    u64 t0 = get_tb();
    for (int i = 0; i < OPS; i++)
        kfree_skb(dev_alloc_skb(64));
    u64 t1 = get_tb();
    xtest_bench("socket buffer of 64 bytes allocated and freed", t1 - t0, OPS, 136);
}

static void skb_fast_clone_bench(xtest *t) {
    skbuff *skb = alloc_skb_fclone(1500, GFP_KERNEL);
    XT_ASSERT(t, skb);
    skb_put(skb, 1000);
    long heads = slab_cache_in_use(skbuff_head_cache);
    u64 t0 = get_tb();
    for (int i = 0; i < OPS; i++)
        kfree_skb(skb_clone(skb, GFP_ATOMIC));
    u64 t1 = get_tb();
    XT_EXPECT_EQ(t, slab_cache_in_use(skbuff_head_cache), heads); // the companion, never a header
    kfree_skb(skb);
    xtest_bench("fast-clone companion cloned and freed", t1 - t0, OPS, 97);
}

XTEST_SUITE(net_skb_bench, XTEST_CASE(skb_alloc_free_bench), XTEST_CASE(skb_fast_clone_bench));
