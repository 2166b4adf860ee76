// A FIB lookup through the three default rules with 1000 routes in the
// main table.
//
// Floor 192, for a lookup answered by an unreachable route of table 254
// after table 255 gave nothing:
// - the rule list's head: the family's rule record loaded and the head's
//   address made (2);
// - the two rules walked (61 + 55 = 116: each its link read and compared
//   with the head 3, the input interface index loaded and tested 3, the
//   mark test 6 (the rule's mark and mask and the flow's mark loaded,
//   combined, branched on), the family's match called through the
//   family's record 4 (the operation loaded, moved to CTR, branched to,
//   returned from), source and destination matched under their masks 12
//   (each three loads, combined, branched on), the TOS loaded and tested 3
//   and the match's answer 1, the invert flag loaded and applied to the
//   answer 3, the action loaded and compared with goto and no-op 5, the
//   action called through the family's record 4 and, for table 254's
//   rule, whose action calls on through the table's lookup slot, its frame
//   6, the action compared with a table lookup 2, the table searched in its
//   bucket of 256 7 (the rule's namespace and table id loaded, the bucket
//   indexed and loaded, its chain tested), the action's answer compared
//   with -EAGAIN by the walk 2);
// - table 255 absent: -EAGAIN made (1);
// - table 254 found: its id compared (3), the zone lookup's answer tested
//   and returned (2);
// - table 254: the zone lookup called through the table's lookup slot,
//   the operation loaded, moved to CTR, branched to and returned from (4);
//   it makes no further pointer call, so it keeps no frame; the read lock taken and
//   released with bottom halves held off (20), the key masked (1) and
//   hashed (8), the bucket and node read and the key compared (4), the
//   alias match, called directly, its TOS and scope tests (3), the accessed bit
//   (3), the type's error read and returned (3);
// - the rule's reference taken and stored (5) and the answer returned (3);
// - the release of the result: no route attributes (1), the rule's
//   reference dropped (5), the release called directly;
// - the loop's result cleared, compared and counted (8).
//
// As built 259: the walk with the IPv4 match and action in line (136 for
// the two rules, the reference and the answer); table 254's lookup (72)
// keeps seven saved registers and hashes the key in 19; the alias match
// (22) and the release (7).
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
    xtest_bench("FIB lookup through the default rules, 1000 routes in main", t1 - t0, OPS, 192);
}

XTEST_SUITE(net_ipv4_fib_bench, XTEST_CASE(fib_lookup_bench));
