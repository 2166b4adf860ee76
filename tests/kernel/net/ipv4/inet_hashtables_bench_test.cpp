// The established lookup of an arriving segment among 1000 connections,
// with the release of the reference it returns.
//
// Floor 106 for one lookup of the connection first in its chain and its
// sock_put:
// - the hash of the 4-tuple (46: the secret loaded 2, the namespace mix
//   shifted and added 2, the ports word made 1, the golden ratio made 2 and
//   added to two words 2, the seed added 1, the nine mixing rows of four
//   operations 36);
// - the bucket (5: the mask loaded and applied 2, the table loaded, the
//   index scaled and added 3), its head loaded and tested for the end
//   marker (3);
// - the match: the stored hash, namespace, remote and local addresses and
//   ports word each loaded, compared and branched on, the bound device
//   loaded and tested (18);
// - the reference taken unless the count is zero (8: the barriers 2, the
//   reservation loop with its test 6);
// - the match checked again after the reference (18);
// - the release: the count lowered in a reservation loop between barriers
//   and tested (8).
// The lookup and the release are called directly: their calls, frames and
// returns price nothing.
#include <asm/time.h>
#include <net/net_namespace.h>
#include <xumel/slab.h>
#include <xumel/softirq.h>
#include <tests/kernel/net/ipv4/inet_fixture.h>

static const int CONNS = 1000, OPS = 1000, BUCKETS = 1024;

static void inet_established_lookup_bench(xtest *t) {
    static inet_fixture f;
    XT_ASSERT(t, inet_fixture_init(&f, "xt_inet_bench"));
    auto *ehash = (inet_ehash_bucket *)kmalloc(BUCKETS * sizeof(inet_ehash_bucket), GFP_KERNEL);
    auto **socks = (sock **)kmalloc(CONNS * sizeof(sock *), GFP_KERNEL);
    XT_ASSERT(t, ehash && socks);
    for (u32 i = 0; i < BUCKETS; i++) {
        INIT_HLIST_NULLS_HEAD(&ehash[i].chain, i);
        INIT_HLIST_NULLS_HEAD(&ehash[i].twchain, i);
    }
    f.h.ehash = ehash;
    f.h.ehash_mask = BUCKETS - 1;
    const __be32 local = xt_ip(10, 0, 3, 1);
    for (int i = 0; i < CONNS; i++) {
        socks[i] = inet_fixture_sock(&f, &init_net, local, 80, xt_ip(10, 0, 4, (u8)(i / 250)),
                                     (u16)(10000 + i));
        XT_ASSERT(t, socks[i]);
        socks[i]->sk_state = TCP_ESTABLISHED;
        local_bh_disable();
        __inet_hash_nolisten(socks[i], nullptr);
        local_bh_enable();
    }
    // The newest connection leads its chain.
    sock *want = socks[CONNS - 1];
    __be32 saddr = inet_sk(want)->peer_addr;
    __be16 sport = inet_sk(want)->peer_port;
    sock *found = __inet_lookup_established(&init_net, &f.h, saddr, sport, local, 80, 2);
    XT_EXPECT_EQ(t, found, want);
    if (found)
        sock_put(found);
    u64 t0 = get_tb();
    for (int i = 0; i < OPS; i++)
        sock_put(__inet_lookup_established(&init_net, &f.h, saddr, sport, local, 80, 2));
    u64 t1 = get_tb();
    XT_EXPECT_EQ(t, atomic_read(&want->sock_refs), 1);
    for (int i = 0; i < CONNS; i++)
        inet_fixture_release(socks[i]);
    kfree(socks);
    kfree(ehash);
    inet_fixture_fini(&f);
    xtest_bench("established lookup among 1000 connections, with its release", t1 - t0, OPS, 106);
}

XTEST_SUITE(net_ipv4_inet_bench, XTEST_CASE(inet_established_lookup_bench));
