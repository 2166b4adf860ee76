// The cost of a cached output route: the lookup of a flow whose entry
// heads its chain, handed out and released.
//
// Floor 113 for ip_route_output_key of a cached key and the release of
// the entry:
// - caching on: the namespace's rebuild count and limit read and
//   compared (3);
// - the namespace's generation read (1);
// - the hash: the three words loaded from the key (3), the golden ratio
//   added to two and the generation to the third (3), the lookup2 mix
//   (36: nine steps of two subtractions, a shift and an exclusive or),
//   the mask read and applied (2);
// - bottom halves off and on around the walk: the thread record found
//   from the stack pointer and the count raised (4), the record found
//   again, the count lowered and the pending mask's address made, loaded
//   and tested (8);
// - the chain head: the table read, the bucket indexed and loaded (3);
// - the match: destination, source, input and output interface, mark
//   and TOS compared with the key's, each a load, a compare and a
//   branch (6 x 3 = 18), the key's mark and TOS, which the hash does not
//   load, loaded (2), the entry's namespace through its device (3), its
//   generation (2);
// - the use: the time read and stored (2), the reference taken (4: the
//   reservation loop), the use count and the hit counter raised (6);
// - the entry stored in the result slot and 0 returned (2);
// - the transport protocol of the key tested (2);
// - the release: the null test (1), the count read and tested (2), the
//   count lowered by a compare-and-swap (6).
// The lookup and dst_release are called directly: their calls, frames and
// returns price nothing.
//
// As built some 145: the key's fields are loaded again for the match, and
// the release's warning test follows its reservation loop.
#include <asm/time.h>
#include <tests/kernel/net/ipv4/route_fixture.h>

static const int OPS = 1000;

static void route_output_hit_bench(xtest *t) {
    route_ports p;
    XT_ASSERT(t, p.ok());
    flow_key fl = {};
    fl.dst_ip = IP(10, 2, 0, 9);
    rt_cache_entry *rt;
    XT_ASSERT(t, ip_route_output_key(&init_net, &rt, &fl) == 0);
    ip_rt_put(rt);
    u32 hits = route_stats.out_hit;
    u64 t0 = get_tb();
    for (int i = 0; i < OPS; i++) {
        ip_route_output_key(&init_net, &rt, &fl);
        ip_rt_put(rt);
    }
    u64 t1 = get_tb();
    XT_EXPECT_EQ(t, route_stats.out_hit, hits + OPS);
    xtest_bench("cached output route looked up and released", t1 - t0, OPS, 113);
}

XTEST_SUITE(net_ipv4_route_bench, XTEST_CASE(route_output_hit_bench));
