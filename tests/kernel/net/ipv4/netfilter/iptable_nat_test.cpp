// The "nat" table and the NAT hooks: the initial table, the hooks at their
// priorities, null bindings for connections no rule translates, SNAT and
// DNAT rules deciding a connection's first packet only, ICMP errors never
// walking the table, a connection confirmed before NAT left alone, and the
// rules the table refuses.
#include <net/icmp.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/netfilter/ip_tables.h>
#include <net/netfilter/nf_conntrack_ipv4.h>
#include <net/netfilter/nf_nat.h>
#include <net/netfilter/nf_nat_rule.h>
#include <net/xfrm.h>
#include <net/dst.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <net/ipv4/netfilter/ipv4_nf_internal.h>
#include <net/ipv4/netfilter/nf_nat_internal.h>
#include <net/netfilter/nf_conntrack_helper.h>
#include <net/netfilter/nf_internal.h>
#include <net/netfilter/nf_conntrack_expect.h>
#include <tests/kernel/framework/proc_files.h>
#include <tests/kernel/framework/xtest.h>
#include <tests/kernel/kernel/task_fixture.h>
#include <tests/kernel/net/net_fixture.h>
#include <tests/kernel/net/netfilter/nf_fixture.h>
#include <tests/kernel/net/netfilter/nf_packet_fixture.h>

namespace {

using namespace nf_fixture;

constexpr __be32 LAN_A = 0xc0a80102;   // 192.168.1.2
constexpr __be32 SERVER = 0xc0a80164;  // 192.168.1.100
constexpr __be32 HOST = 0x0a00020f;    // 10.0.2.15
constexpr __be32 PEER = 0x0a000202;    // 10.0.2.2
constexpr unsigned PRE = NF_INET_PRE_ROUTING, OUT = NF_INET_LOCAL_OUT,
                   POST = NF_INET_POST_ROUTING;
constexpr unsigned NAT_HOOKS = (1u << PRE) | (1u << OUT) | (1u << POST);

const xt_table_def nat_def = { .valid_hooks = NAT_HOOKS, .af = 2, .name = "nat" };

nat_target_data target(__be32 addr, u32 rangesize = 1, u32 flags = 0, u16 lo = 0, u16 hi = 0) {
    nat_target_data d = {};
    d.rangesize = rangesize;
    d.range.flags = NAT_RANGE_MAP_IPS | flags;
    d.range.min_ip = d.range.max_ip = addr;
    d.range.min = htons(lo);
    d.range.max = htons(hi);
    return d;
}

// A nat table: PREROUTING's and POSTROUTING's rules from the callers, each
// chain ending in its ACCEPT policy. null when the builder ran out.
struct nat_blob {
    ipt_replace_request *req;
    ipt_blob_builder b;
    nat_blob() {
        req = (ipt_replace_request *)kzalloc(sizeof(*req) + 4096, GFP_KERNEL);
        if (req) {
            strcpy(req->name, "nat");
            req->valid_hooks = NAT_HOOKS;
        }
        ipt_build_init(&b, req ? (void *)(req + 1) : nullptr, req ? 4096 : 0);
    }
    ~nat_blob() { kfree(req); }
    nat_blob(const nat_blob &) = delete;
    void chain(unsigned hook, const char *name, const nat_target_data *d, __be32 src = 0,
               __be32 mask = 0) {
        req->hook_entry[hook] = b.size;
        if (name) {
            ipt_rule_ip ip = {};
            ip.src = src;
            ip.src_mask = mask;
            ipt_build_rule(&b, &ip, 0);
            ipt_build_target(&b, name, 0, d, sizeof(*d));
        }
        req->underflow[hook] = ipt_build_rule(&b, nullptr, 0);
        ipt_build_standard(&b, IPT_VERDICT_ACCEPT);
    }
    const ipt_replace_request *done() {
        ipt_build_rule(&b, nullptr, 0);
        ipt_build_error(&b, "ERROR");
        req->size = b.size;
        req->num_rules = b.num_rules;
        return b.failed ? nullptr : req;
    }
};

// The namespace's nat table replaced by the request's rules: 0 or the
// error, the old table kept on error.
int load(net_namespace *net, const ipt_replace_request *req) {
    if (!req)
        return -ENOMEM;
    xt_table_def *old = net->nat_table;
    ipt_unregister_table(net, old);
    xt_table_def *t = ipt_register_table(net, &nat_def, req);
    if (!IS_ERR(t)) {
        net->nat_table = t;
        return 0;
    }
    ipt_replace_request *init = ipt_alloc_initial_table(&nat_def);
    net->nat_table = ipt_register_table(net, &nat_def, init);
    kfree(init);
    return (int)PTR_ERR(t);
}

// The packet through tracking and the NAT hook of a point, as the stack
// runs them (no routes: post-routing's IPsec step is left out).
unsigned through(unsigned hook, skbuff *skb, net_device *dev) {
    nf_hook_func ct_hook = registered((int)hook, -200);
    if (ct_hook && ct_hook(hook, skb, dev, dev, nullptr) != NF_ACCEPT)
        return NF_DROP;
    nf_hook_func nat = registered((int)hook, hook == PRE || hook == OUT ? -100 : 100);
    return nat(hook, skb, dev, dev, nullptr);
}

void nat_initial_table(xtest *t) {
    netns_guard g;
    XT_ASSERT(t, g.net);
    xt_table_def *tab = g.net->nat_table;
    XT_ASSERT(t, tab);
    XT_EXPECT_STREQ(t, tab->name, "nat");
    XT_EXPECT_EQ(t, tab->valid_hooks, 0x19u);
    XT_EXPECT_EQ(t, tab->rules->size, 728u);
    XT_EXPECT_EQ(t, tab->rules->number, 4u);
    static const struct {
        int hook, priority;
    } hooks[] = { { PRE, -100 }, { POST, 100 }, { OUT, -100 }, { NF_INET_LOCAL_IN, 100 } };
    for (const auto &h : hooks) {
        char name[32];
        snprintf(name, sizeof(name), "hook %d priority %d", h.hook, h.priority);
        XT_CASE_EQ(t, name, registered(h.hook, h.priority) != nullptr, 1);
    }
}

void nat_null_bindings(xtest *t) {
    netns_guard g;
    XT_ASSERT(t, g.net);
    net_device *lo = g.net->loopback_dev;
    // Through the empty table at pre-routing and local-in: both
    // manipulations done, nothing translated, the bytes as they were.
    skbuff *skb = udp_datagram(lo, PEER, 4000, HOST, 53);
    XT_ASSERT(t, skb);
    u8 before[32];
    memcpy(before, skb->data, 32);
    XT_EXPECT_EQ(t, through(PRE, skb, lo), NF_ACCEPT);
    XT_EXPECT_EQ(t, registered(NF_INET_LOCAL_IN, 100)(NF_INET_LOCAL_IN, skb, lo, nullptr, nullptr),
                 NF_ACCEPT);
    nf_conn *ct = (nf_conn *)skb->conntrack_ref;
    XT_ASSERT(t, ct);
    XT_EXPECT_EQ(t, ct->status & 0x1f0, IPS_SRC_NAT_DONE | IPS_DST_NAT_DONE);
    XT_EXPECT(t, nfct_nat(ct) != nullptr);
    XT_EXPECT(t, !memcmp(before, skb->data, 32));
    kfree_skb(skb);
    nf_conntrack_flush_report(g.net, 0, 0);
}

void nat_rules_decide_first_packet(xtest *t) {
    netns_guard g;
    XT_ASSERT(t, g.net);
    net_namespace *net = g.net;
    net_device *lo = net->loopback_dev;
    // DNAT of what reaches HOST to the LAN server; SNAT of the LAN to HOST.
    nat_target_data dnat = target(SERVER), snat = target(HOST);
    nat_blob nb;
    nb.chain(PRE, "DNAT", &dnat, PEER, 0xffffffff);
    nb.chain(OUT, nullptr, nullptr);
    nb.chain(POST, "SNAT", &snat, 0xc0a80100, 0xffffff00);
    XT_ASSERT(t, load(net, nb.done()) == 0);

    // The peer's datagram to HOST goes to the server, its route dropped.
    skbuff *in = udp_datagram(lo, PEER, 4000, HOST, 53);
    XT_ASSERT(t, in);
    XT_EXPECT_EQ(t, through(PRE, in, lo), NF_ACCEPT);
    XT_EXPECT_EQ(t, ip_hdr(in)->daddr, SERVER);
    XT_EXPECT(t, !in->route);
    nf_conn *ct = (nf_conn *)in->conntrack_ref;
    XT_ASSERT(t, ct && (ct->status & IPS_DST_NAT));
    __nf_conntrack_confirm(in);
    kfree_skb(in);
    u64 walked = net->nat_table->rules->number ? ((ipt_rule *)net->nat_table->rules->entries)->counters.pcnt : 0;
    XT_EXPECT_EQ(t, walked, 1ull);
    // Later packets are rewritten without walking the table.
    in = udp_datagram(lo, PEER, 4000, HOST, 53);
    XT_ASSERT(t, in);
    XT_EXPECT_EQ(t, through(PRE, in, lo), NF_ACCEPT);
    XT_EXPECT_EQ(t, ip_hdr(in)->daddr, SERVER);
    kfree_skb(in);
    XT_EXPECT_EQ(t, ((ipt_rule *)net->nat_table->rules->entries)->counters.pcnt, 1ull);
    // The server's answer leaves from HOST again.
    skbuff *back = udp_datagram(lo, SERVER, 53, PEER, 4000);
    XT_ASSERT(t, back);
    XT_EXPECT_EQ(t, registered(PRE, -200)(PRE, back, lo, lo, nullptr), NF_ACCEPT);
    XT_EXPECT_EQ(t, nf_nat_packet(ct, back->conntrack_info, POST, back), NF_ACCEPT);
    XT_EXPECT_EQ(t, ip_hdr(back)->saddr, HOST);
    kfree_skb(back);
    // And through the post-routing hook as registered, which passes only
    // a connection translated neither way as it is (the IPsec step marked
    // done, as there are no routes).
    back = udp_datagram(lo, SERVER, 53, PEER, 4000);
    XT_ASSERT(t, back);
    XT_EXPECT_EQ(t, registered(PRE, -200)(PRE, back, lo, lo, nullptr), NF_ACCEPT);
    IPCB(back)->flags |= IPCB_XFRM_TRANSFORMED;
    XT_EXPECT_EQ(t, registered(POST, 100)(POST, back, lo, lo, nullptr), NF_ACCEPT);
    XT_EXPECT_EQ(t, ip_hdr(back)->saddr, HOST);
    kfree_skb(back);
    // An established packet that carries a route gives it up when its
    // destination changes.
    dst_family_ops ops = {};
    ops.entry_cache = kmem_cache_create("xt_nat_route", sizeof(dst), 0, 0, nullptr);
    XT_ASSERT(t, ops.entry_cache);
    dst *d = (dst *)dst_alloc(&ops);
    XT_ASSERT(t, d);
    dst_hold(d); // ours
    in = udp_datagram(lo, PEER, 4000, HOST, 53);
    XT_ASSERT(t, in);
    in->route = dst_clone(d);
    XT_EXPECT_EQ(t, through(PRE, in, lo), NF_ACCEPT);
    XT_EXPECT_EQ(t, in->conntrack_info, (unsigned)IP_CT_ESTABLISHED);
    XT_EXPECT_EQ(t, ip_hdr(in)->daddr, SERVER);
    XT_EXPECT(t, !in->route);
    XT_EXPECT_EQ(t, atomic_read(&d->refcount), 1);
    kfree_skb(in);
    dst_release(d);
    dst_destroy(d);
    kmem_cache_destroy(ops.entry_cache);

    // A LAN client's first packet takes the SNAT rule at post-routing.
    skbuff *out = udp_datagram(lo, LAN_A, 5000, PEER, 53);
    XT_ASSERT(t, out);
    XT_EXPECT_EQ(t, through(PRE, out, lo), NF_ACCEPT);
    nf_conn *sct = (nf_conn *)out->conntrack_ref;
    XT_ASSERT(t, sct);
    XT_EXPECT_EQ(t, nat_table_lookup(out, POST, lo, lo, sct), NF_ACCEPT);
    XT_EXPECT(t, sct->status & IPS_SRC_NAT);
    XT_EXPECT_EQ(t, nf_nat_packet(sct, out->conntrack_info, POST, out), NF_ACCEPT);
    XT_EXPECT_EQ(t, ip_hdr(out)->saddr, HOST);
    kfree_skb(out);

    // An ICMP error about the translated connection is translated at the
    // hook and never walks the table.
    u64 pre_hits = ((ipt_rule *)net->nat_table->rules->entries)->counters.pcnt;
    u8 quote[28], m[64];
    skbuff *q = udp_datagram(lo, HOST, 4000, PEER, 53);
    XT_ASSERT(t, q);
    memcpy(quote, q->data, 28);
    kfree_skb(q);
    // The server's answer as translated, quoted back by the peer.
    memcpy(quote + 12, "\x0a\x00\x02\x0f", 4);
    quote[20] = 0, quote[21] = 53, quote[22] = 4000 >> 8, quote[23] = 4000 & 0xff;
    memcpy(quote + 16, "\x0a\x00\x02\x02", 4);
    ip_send_check((iphdr *)quote);
    unsigned n = icmp_msg(m, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0, quote, sizeof(quote));
    skbuff *err = v4_packet(lo, PEER, HOST, IPPROTO_ICMP, m, n);
    XT_ASSERT(t, err);
    XT_EXPECT_EQ(t, through(PRE, err, lo), NF_ACCEPT);
    XT_EXPECT(t, err->conntrack_ref == &ct->ct_general);
    XT_EXPECT_EQ(t, ip_hdr(err)->daddr, SERVER);
    kfree_skb(err);
    XT_EXPECT_EQ(t, ((ipt_rule *)net->nat_table->rules->entries)->counters.pcnt, pre_hits);
    nf_conntrack_flush_report(net, 0, 0);
}

// A connection confirmed before NAT gave it its record passes as it is.
void nat_confirmed_before(xtest *t) {
    netns_guard g;
    XT_ASSERT(t, g.net);
    net_device *lo = g.net->loopback_dev;
    tracked r = track(g.net, udp_datagram(lo, PEER, 4100, HOST, 53));
    XT_ASSERT(t, r.ct && nf_ct_is_confirmed(r.ct));
    XT_EXPECT(t, !nfct_nat(r.ct));
    skbuff *skb = udp_datagram(lo, PEER, 4100, HOST, 53);
    XT_ASSERT(t, skb);
    XT_EXPECT_EQ(t, through(PRE, skb, lo), NF_ACCEPT);
    XT_EXPECT(t, skb->conntrack_ref == &r.ct->ct_general);
    XT_EXPECT(t, !nfct_nat(r.ct));
    XT_EXPECT_EQ(t, r.ct->status & 0x1f0, 0u);
    kfree_skb(skb);
    nf_conntrack_flush_report(g.net, 0, 0);
}

void nat_bad_rules(xtest *t) {
    netns_guard g;
    XT_ASSERT(t, g.net);
    nat_target_data two = target(HOST, 2), one = target(HOST),
                    reversed = target(HOST, 1, NAT_RANGE_PROTO_SPECIFIED, 2000, 1000),
                    dnat_two = target(SERVER, 2);
    static const struct {
        const char *name;
        unsigned hook;
        const char *target;
        const nat_target_data *data;
    } cases[] = {
        { "SNAT with two ranges", POST, "SNAT", &two },
        { "DNAT with two ranges", PRE, "DNAT", &dnat_two },
        { "SNAT reachable from PREROUTING", PRE, "SNAT", &one },
        { "DNAT at POSTROUTING", POST, "DNAT", &one },
        { "reversed port range", POST, "SNAT", &reversed },
    };
    for (const auto &c : cases) {
        nat_blob nb;
        static const unsigned chains[] = { PRE, OUT, POST };
        for (unsigned h : chains)
            nb.chain(h, h == c.hook ? c.target : nullptr, c.data);
        XT_CASE_EQ(t, c.name, load(g.net, nb.done()), -EINVAL);
        XT_CASE_EQ(t, c.name, g.net->nat_table->rules->size, 728u);
    }
}

void expect_dnat(xtest *t);

// NAT's teardown undoes its start-up in reverse: hooks, table and targets,
// the decoder, the TFTP hook, then the core's hooks; starting again brings
// each back and translation works as before.
void nat_teardown_and_again(xtest *t) {
    auto present = [](const char *target) {
        int err;
        return xt_find_revision(AF_INET, target, 0, 1, &err) == 1;
    };
    nat_standalone_exit();
    XT_EXPECT(t, !registered(PRE, -100) && !registered(POST, 100) && !registered(OUT, -100) &&
                     !registered(NF_INET_LOCAL_IN, 100));
    XT_EXPECT(t, !init_net.nat_table);
    XT_EXPECT(t, !present("SNAT") && !present("DNAT"));
    XT_EXPECT(t, !ip_nat_decode_session);
    nat_tftp_exit();
    XT_EXPECT(t, !nf_nat_tftp_hook);
    nat_core_exit();
    XT_EXPECT(t, !nf_nat_seq_adjust_hook && !nf_ct_nat_offset && !init_net.nat_bysource);
    XT_ASSERT(t, nat_core_init() == 0);
    XT_ASSERT(t, nat_tftp_init() == 0);
    XT_ASSERT(t, nat_standalone_init() == 0);
    XT_EXPECT(t, nf_nat_seq_adjust_hook && nf_ct_nat_offset && nf_nat_tftp_hook &&
                     ip_nat_decode_session && present("SNAT") && present("DNAT"));
    XT_ASSERT(t, init_net.nat_table);
    XT_EXPECT_EQ(t, init_net.nat_table->rules->size, 728u);
    expect_dnat(t);
}

// Tracking, reassembly, the rule tables, their registry and the TFTP
// helper tear down after NAT in the reverse of their start-up, and start
// again in its order: every hook and listing comes back, and translation
// works as before.
void tracking_teardown_and_again(xtest *t) {
    constexpr int LAST = 2147483647;
    auto hooks = [] {
        return (registered(PRE, -400) ? 1 : 0) + (registered(OUT, -400) ? 2 : 0) +
               (registered(PRE, -200) ? 4 : 0) + (registered(OUT, -200) ? 8 : 0) +
               (registered(POST, LAST) ? 16 : 0) + (registered(NF_INET_LOCAL_IN, LAST) ? 32 : 0);
    };
    auto listing = [](const char *path, char *buf, size_t size) {
        ssize_t n = -1;
        run_in_thread([&] { n = proc_read_text(path, buf, size); });
        return n;
    };
    char buf[64] = {};
    XT_ASSERT(t, hooks() == 63);
    nf_conntrack_flush_report(&init_net, 0, 0);
    nat_standalone_exit();
    nat_tftp_exit();
    nat_core_exit();
    tftp_ct_stop();
    XT_EXPECT(t, !__nf_conntrack_helper_find_byname("tftp"));
    nf_ct_ipv4_exit();
    XT_EXPECT_EQ(t, hooks(), 3);
    nf_ct_defrag_exit();
    XT_EXPECT_EQ(t, hooks(), 0);
    ipt_subsystem_exit();
    XT_EXPECT(t, listing("net/ip_tables_names", buf, sizeof(buf)) < 0);
    xt_tcpudp_unregister();
    xt_registry_exit();

    XT_ASSERT(t, tftp_ct_start() == 0);
    XT_ASSERT(t, xt_registry_init() == 0);
    XT_ASSERT(t, xt_tcpudp_register() == 0);
    XT_ASSERT(t, nf_ct_ipv4_init() == 0);
    XT_ASSERT(t, nat_core_init() == 0);
    XT_ASSERT(t, nf_ct_defrag_init() == 0);
    XT_ASSERT(t, ipt_subsystem_init() == 0);
    XT_ASSERT(t, nat_tftp_init() == 0);
    XT_ASSERT(t, nat_standalone_init() == 0);
    XT_EXPECT_EQ(t, hooks(), 63);
    XT_EXPECT(t, __nf_conntrack_helper_find_byname("tftp"));
    XT_EXPECT(t, listing("net/ip_tables_matches", buf, sizeof(buf)) > 0);
    XT_EXPECT_STREQ(t, buf, "icmp\nudplite\nudp\ntcp\n");
    memset(buf, 0, sizeof(buf));
    XT_EXPECT(t, listing("net/ip_tables_names", buf, sizeof(buf)) > 0);
    XT_EXPECT_STREQ(t, buf, "nat\n");
    expect_dnat(t);
}

// A DNAT rule in a new namespace translates a datagram's destination.
void expect_dnat(xtest *t) {
    netns_guard g;
    XT_ASSERT(t, g.net);
    nat_blob nb;
    nat_target_data dnat = target(SERVER);
    nb.chain(PRE, "DNAT", &dnat);
    nb.chain(OUT, nullptr, nullptr);
    nb.chain(POST, nullptr, nullptr);
    XT_ASSERT(t, load(g.net, nb.done()) == 0);
    net_device *lo = g.net->loopback_dev;
    skbuff *skb = udp_datagram(lo, PEER, 4000, HOST, 53);
    XT_ASSERT(t, skb);
    XT_EXPECT_EQ(t, through(PRE, skb, lo), NF_ACCEPT);
    XT_EXPECT_EQ(t, ip_hdr(skb)->daddr, SERVER);
    kfree_skb(skb);
    nf_conntrack_flush_report(g.net, 0, 0);
}

} // namespace

XTEST_SUITE(net_nf_nat_table, XTEST_CASE(nat_initial_table), XTEST_CASE(nat_null_bindings),
            XTEST_CASE(nat_rules_decide_first_packet), XTEST_CASE(nat_confirmed_before),
            XTEST_CASE(nat_bad_rules), XTEST_CASE(nat_teardown_and_again),
            XTEST_CASE(tracking_teardown_and_again));
