// A FIB lookup through the three default rules with 1000 routes in the
// main table.
//
// Floor 167, for a lookup answered by an unreachable route of table 254
// after table 255 gave nothing:
// - the call with its frame and the rule list's head (10);
// - the two rules walked, each: its link read and compared, the input
//   interface and mark tests, the family's match of source, destination
//   and TOS, the action read and tested, the action called with its frame,
//   the table found in its bucket of 256 (2 x 31 = 62);
// - table 255 absent or missing the key (6);
// - table 254: the zone lookup called (10), the read lock taken and
//   released with bottom halves held off (20), the key masked (1) and
//   hashed (8), the bucket and node read and the key compared (4), the
//   alias match called (10), its TOS and scope tests (3), the accessed bit
//   (3), the type's error read and returned (3);
// - the rule's reference taken and stored (5) and the answer returned (3);
// - the release of the result: no route attributes (1), the rule's
//   reference dropped (5) and the call (5);
// - the loop's result cleared, compared and counted (8).
//
// As built some 380: the rule walk (112) keeps seven saved registers and
// per rule tests the invert flag and the goto and no-op actions besides
// the items above; the family's match (19 a rule) and action (30 a rule,
// the table found in line) are calls of their own; table 254's lookup
// (85) keeps seven saved registers and hashes the key in 19, its alias
// match (30) is a call of its own; ipv4_rules_lookup's record for the
// rule (18) and the rule's release (15).
#include <asm/time.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <xumel/delay.h>
#include <tests/kernel/framework/xtest.h>

static const int OPS = 1000;

static void fib_lookup_bench(xtest *t) {
    rtnl_lock();
    fib_routing_table *tb = fib_table_by_id_or_new(&init_net, RT_TABLE_MAIN);
    fib_route_spec c = {};
    c.dst_len = 24;
    c.type = RTN_UNREACHABLE;
    c.nlflags = NLM_F_CREATE;
    c.net = &init_net;
    int err = 0;
    for (u32 i = 0; i < 1000 && !err; i++) {
        c.dst = (10u << 24) | ((100 + (i >> 8)) << 16) | ((i & 0xff) << 8);
        err = tb->insert(tb, &c);
    }
    rtnl_unlock();
    XT_ASSERT(t, err == 0);
    flow_key fl = {};
    fl.dst_ip = (10u << 24) | (101u << 16) | (7u << 8) | 9;
    int bad = 0;
    // What the set-up left to the softirq threads runs first: a softirq
    // left pending makes every bottom-half enable of the loop call out.
    msleep(1);
    u64 t0 = get_tb();
    for (int i = 0; i < OPS; i++) {
        fib_lookup_result res = {};
        bad += ipv4_rules_lookup(&init_net, &fl, &res) != -EHOSTUNREACH;
        fib_result_release(&res);
    }
    u64 t1 = get_tb();
    XT_EXPECT_EQ(t, bad, 0);
    rtnl_lock();
    for (u32 i = 0; i < 1000; i++) {
        c.dst = (10u << 24) | ((100 + (i >> 8)) << 16) | ((i & 0xff) << 8);
        c.scope = RT_SCOPE_NOWHERE;
        tb->remove(tb, &c);
    }
    rtnl_unlock();
    xtest_bench("FIB lookup through the default rules, 1000 routes in main", t1 - t0, OPS, 167);
}

XTEST_SUITE(net_ipv4_fib_bench, XTEST_CASE(fib_lookup_bench));
