// A packet whose addresses changed gets a new route: from a local source
// by an output lookup, from a foreign one as if it came in by the device
// that leads back to its source; a packet queued at local-out keeps its
// route unless its key changed.
#include <net/netfilter.h>
#include <net/netfilter/nf_conntrack_ipv4.h>
#include <xumel/netlink-abi.h>
#include <tests/kernel/net/netfilter/nf_fixture.h>
#include "../route_fixture.h"

namespace {

skbuff *routed_packet(__be32 saddr, __be32 daddr) {
    flow_key fl = {};
    fl.dst_ip = daddr;
    rt_cache_entry *rt;
    if (ip_route_output_key(&init_net, &rt, &fl))
        return nullptr;
    skbuff *skb = alloc_skb(128, GFP_KERNEL);
    if (!skb) {
        ip_rt_put(rt);
        return nullptr;
    }
    skb_reserve(skb, 64);
    skb_reset_network_header(skb);
    iphdr *iph = (iphdr *)skb_put(skb, 28);
    memset(iph, 0, 28);
    iph->version_ihl = 0x45;
    iph->tot_len = htons(28);
    iph->ttl = 64;
    iph->protocol = IPPROTO_UDP;
    iph->saddr = saddr;
    iph->daddr = daddr;
    ip_send_check(iph);
    skb->route = &rt->u;
    return skb;
}

const rt_cache_entry *route_of(const skbuff *skb) { return (const rt_cache_entry *)skb->route; }

void nf_reroute_by_source(xtest *t) {
    route_ports p;
    XT_ASSERT(t, p.ok());
    static const struct {
        const char *name;
        __be32 saddr;
    } cases[] = {
        { "local source", IP(10, 1, 0, 1) },
        { "foreign source", IP(10, 1, 0, 50) },
    };
    for (const auto &c : cases) {
        skbuff *skb = routed_packet(c.saddr, IP(10, 1, 0, 9));
        XT_ASSERT(t, skb);
        XT_EXPECT(t, route_of(skb)->u.net_dev == p.a);
        ip_hdr(skb)->daddr = IP(10, 3, 0, 7);
        XT_CASE_EQ(t, c.name, ip_route_me_harder(skb, RTN_UNSPEC), 0);
        XT_CASE_EQ(t, c.name, route_of(skb)->u.net_dev == p.b, 1);
        XT_CASE_EQ(t, c.name, route_of(skb)->route_gateway, IP(10, 2, 0, 254));
        kfree_skb(skb);
    }
}

void nf_reroute_queued(xtest *t) {
    route_ports p;
    XT_ASSERT(t, p.ok());
    const nf_afinfo_record *afinfo = nf_afinfo[AF_INET];
    XT_ASSERT(t, afinfo && afinfo->route_key_size == 16);
    struct {
        nf_queued_packet entry;
        u8 key[16];
    } q = {};
    q.entry.hook = NF_INET_LOCAL_OUT;
    skbuff *skb = routed_packet(IP(10, 1, 0, 1), IP(10, 1, 0, 9));
    XT_ASSERT(t, skb);
    afinfo->saveroute(skb, &q.entry);
    const dst *before = skb->route;
    XT_EXPECT_EQ(t, afinfo->reroute(skb, &q.entry), 0);
    XT_EXPECT(t, skb->route == before);
    ip_hdr(skb)->daddr = IP(10, 3, 0, 7);
    XT_EXPECT_EQ(t, afinfo->reroute(skb, &q.entry), 0);
    XT_EXPECT(t, route_of(skb)->u.net_dev == p.b);
    // Only packets queued at local-out are rerouted.
    q.entry.hook = NF_INET_POST_ROUTING;
    ip_hdr(skb)->daddr = IP(10, 1, 0, 9);
    const dst *kept = skb->route;
    XT_EXPECT_EQ(t, afinfo->reroute(skb, &q.entry), 0);
    XT_EXPECT(t, skb->route == kept);
    kfree_skb(skb);
}

} // namespace

XTEST_SUITE(net_nf_ipv4_reroute, XTEST_CASE(nf_reroute_by_source), XTEST_CASE(nf_reroute_queued));
