// The cost of a destination entry's life: allocated, taken, released and
// destroyed.
//
// Floor 113 for dst_alloc, a hold, dst_release and dst_destroy of an entry
// of a family without operations:
// - the family's collect operation tested (2);
// - the entry from the family's cache and back, the kmalloc pair's floor
//   without its size-class search and without kfree's slab-bit test and
//   cache load, as the free is given its cache (39 - 6 - 3 = 30);
// - the 38 words of the entry cleared (38);
// - the family table, the time of use read and stored, the path entry and
//   the two handlers with their address made (9), the live count raised
//   (4: the reservation loop);
// - the hold (4: the reservation loop);
// - the release: the null test (1), the count read and tested (2), the
//   count lowered by a compare-and-swap (6);
// - the destroy: the header cache, neighbour and child read and tested
//   (6), the two cleared (2), the live count lowered (4), the private
//   release and the device tested (4), the child tested (1).
// dst_alloc, dst_release and dst_destroy are called directly, and so is the
// slab's pair: their calls and frames price nothing.
#include <asm/time.h>
#include <net/dst.h>
#include <xumel/slab.h>
#include <tests/kernel/framework/xtest.h>

static const int OPS = 1000;

static void dst_life_bench(xtest *t) {
    static dst_family_ops ops;
    ops.entry_cache = kmem_cache_create("xt_dst_bench", sizeof(dst) + 16, 0, 0, nullptr);
    XT_ASSERT(t, ops.entry_cache);
    dst_destroy((dst *)dst_alloc(&ops)); // fills the cache's slots
    u64 t0 = get_tb();
    for (int i = 0; i < OPS; i++) {
        dst *d = (dst *)dst_alloc(&ops);
        dst_hold(d);
        dst_release(d);
        dst_destroy(d);
    }
    u64 t1 = get_tb();
    XT_EXPECT_EQ(t, atomic_read(&ops.live_entries), 0);
    kmem_cache_destroy(ops.entry_cache);
    xtest_bench("destination entry allocated, held, released and destroyed", t1 - t0, OPS, 113);
}

XTEST_SUITE(net_dst_bench, XTEST_CASE(dst_life_bench));
