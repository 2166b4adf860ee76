// The cost of a neighbour lookup that hits, and the release of the entry
// it returns.
//
// Floor 55 for neigh_lookup of a 4-byte key in a table of one entry and
// neigh_release:
// - the lookup count raised (3: load, add, store);
// - bottom halves off (4: the thread record found from the stack pointer,
//   its count loaded, raised and stored) and the table lock's check for
//   reading (4: the magic loaded, compared with its constant in two
//   halves, branched on);
// - the protocol's hash called through the table and computed (10: the
//   indirect call 4, the key and device mixed 6), masked (2), the bucket
//   loaded (2) and tested for the chain's end (2);
// - the device compared (2), the 4 key bytes compared (3);
// - the reference taken (4: the reservation loop), the hit count raised
//   (3);
// - the table lock's check for the release (4: the magic loaded, its
//   constant made, compared, branched on) and bottom halves on (7: the
//   count lowered 3, the pending mask's address made and the mask loaded
//   2, tested 2; the thread record found before the hash's call is kept
//   across it in a saved register, which prices nothing);
// - the release lowered and tested (5).
// The lookup and its search are called directly: their calls and frames
// price nothing. The hash is called through the table and priced above.
//
// As built, 94: the hash's call and the test's hash 15 against 10, the
// loop's count and the lookup's arguments and call 7, the key's length
// tested for the word compare 3, three saved registers for the table, the
// key and the device across the hash's call 6 and their moves 5.
#include <asm/time.h>
#include <net/neighbour.h>
#include <xumel/err.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

#include <tests/kernel/drivers/net/xt_netdev.h>

static const int OPS = 1000;

static neigh_table bench_tbl;

// The key is a 4-byte address at the entry's aligned key field: one load,
// as a protocol's hash takes it (a library copy would be the test's cost).
static u32 bench_hash(const void *key, const net_device *dev) {
    u32 k = *(const u32 *)key;
    return (k ^ (u32)(unsigned long)dev) * 0x9e3779b1u ^ bench_tbl.hash_seed;
}

static void neigh_lookup_bench(xtest *t) {
    bench_tbl.addr_family = 98;
    bench_tbl.entry_bytes = sizeof(neighbour) + 4;
    bench_tbl.key_bytes = 4;
    bench_tbl.hash_fn = bench_hash;
    bench_tbl.name = "xt_neigh_bench";
    bench_tbl.defaults.base_reachable_time = 30 * HZ;
    bench_tbl.gc_thresh2 = bench_tbl.gc_thresh3 = 16;
    neigh_table_init(&bench_tbl);
    net_device *dev = xt_netdev_create("xtnbb%d", 1, 131, nullptr);
    XT_ASSERT(t, dev);
    u32 key = 0x0a000001;
    neighbour *n = neigh_create(&bench_tbl, &key, dev);
    XT_ASSERT(t, !IS_ERR(n));
    u64 t0 = get_tb();
    for (int i = 0; i < OPS; i++)
        neigh_release(neigh_lookup(&bench_tbl, &key, dev));
    u64 t1 = get_tb();
    XT_EXPECT_EQ(t, bench_tbl.counters.hits, (u32)OPS);
    neigh_release(n);
    neigh_table_clear(&bench_tbl);
    xt_netdev_destroy(dev);
    xtest_bench("neighbour lookup hit and release", t1 - t0, OPS, 55);
}

XTEST_SUITE(net_neigh_bench, XTEST_CASE(neigh_lookup_bench));
