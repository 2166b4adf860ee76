// Expectations and helpers over the TFTP helper: a read request expects
// the server's answer from any port, a second request restarts it, the
// answer is related to the request; the per-master policy, the table's
// limit, clashes, masters not yet confirmed, the listing, TFTP through
// NAT, and a departing helper's expectations and connections.
#include <net/net_namespace.h>
#include <net/netfilter/nf_conntrack_expect.h>
#include <net/netfilter/nf_conntrack_helper.h>
#include <net/netfilter/nf_nat.h>
#include <xumel/errno.h>
#include <xumel/jiffies.h>
#include <xumel/string.h>
#include <tests/kernel/framework/proc_files.h>
#include <tests/kernel/framework/xtest.h>
#include <tests/kernel/net/net_fixture.h>
#include <tests/kernel/net/netfilter/nf_fixture.h>
#include <tests/kernel/net/netfilter/nf_packet_fixture.h>

namespace {

using namespace nf_fixture;

constexpr __be32 HOST = 0x0a00020f;   // 10.0.2.15
constexpr __be32 PEER = 0x0a000202;   // 10.0.2.2
constexpr __be32 LAN_A = 0xc0a80102;  // 192.168.1.2

// Builds a 20-byte datagram: 8 bytes of UDP header, a two-byte opcode and ten bytes of text. The
// text is the same for every opcode, so only the opcode (1 or 2 for a request, 3 for data, 4 for
// an acknowledgement) decides how the helper treats the packet.
skbuff *tftp(net_device *dev, __be32 saddr, u16 sport, __be32 daddr, u16 dport, u16 opcode) {
    u8 udp[8 + 12];
    udp_header(udp, sport, dport, 12);
    // High byte first, as on the wire: opcode 1 becomes 00 01.
    udp[8] = (u8)(opcode >> 8);
    udp[9] = (u8)opcode;
    // Bytes 10 to 19 hold the file name, its zero and "oct"; the mode is cut short there, with no
    // closing zero.
    memcpy(udp + 10, "README\0octe", 10);
    return v4_packet(dev, saddr, daddr, IPPROTO_UDP, udp, sizeof(udp));
}

// The packet tracked at hook and through the confirmation hook (which
// runs the helper); the verdict of the latter.
unsigned track_confirm(net_namespace *net, skbuff *skb, unsigned hook, nf_conn **ct, int *state,
                       const nat_range *snat = nullptr) {
    // On this early way out *ct and *state are not written; a caller may read them only once
    // tracking has accepted the packet.
    if (nf_conntrack_in(net, AF_INET, hook, skb) != NF_ACCEPT) {
        kfree_skb(skb);
        return NF_DROP;
    }
    *ct = (nf_conn *)skb->conntrack_ref;
    *state = *ct ? (int)skb->conntrack_info : -1;
    // The source must be rewritten before the confirmation hook: confirmation enters the reply
    // tuple in the table, and the helper run there takes the expected port from it.
    if (snat && *ct)
        nf_nat_setup_info(*ct, snat, NAT_MANIP_SRC);
    // Post-routing runs whatever hook the packet was tracked at, so a packet that came in through
    // pre-routing is confirmed here as well.
    unsigned v = registered(NF_INET_POST_ROUTING, 2147483647)(NF_INET_POST_ROUTING, skb, nullptr,
                                                    skb->dev, nullptr);
    // Frees the packet's reference on the connection. What the caller has in *ct is a bare
    // pointer, kept alive by the table's reference, so it is good only for a confirmed connection
    // and until that one is killed or flushed.
    kfree_skb(skb);
    return v;
}

// Walks the buckets in order and returns the head of the first one in use, or null. With a single
// expectation in the namespace that is the one wanted; with several, the hash decides which comes
// back. No reference is taken.
const nf_conntrack_expect *first_expectation(net_namespace *net) {
    for (unsigned i = 0; i < nf_ct_expect_hsize; i++)
        if (net->ct.expect_hash[i].first)
            return hlist_entry(net->ct.expect_hash[i].first, nf_conntrack_expect, hnode);
    return nullptr;
}

// The division drops the fraction: one tick after a 300 s timer is set this gives 299, so the
// checks accept both. The signed cast keeps an expiry already past from turning into a huge
// number.
long seconds_left(const nf_conntrack_expect *exp) {
    return (long)(exp->timeout.expires - jiffies) / HZ;
}

void expect_tftp_request(xtest *t) {
    netns_guard g;
    XT_ASSERT(t, g.net);
    net_namespace *net = g.net;
    net_device *lo = net->loopback_dev;
    nf_conn *req;
    int state;
    XT_EXPECT_EQ(t, track_confirm(net, tftp(lo, HOST, 1025, PEER, 69, 1), NF_INET_LOCAL_OUT, &req,
                                  &state),
                 NF_ACCEPT);
    XT_ASSERT(t, req);
    // Set on the request alone, so that the same mark on the answer's connection further down
    // shows it was copied from the master.
    req->mark = 0x77;
    const nf_ct_helper_ext *help = nfct_help(req);
    XT_ASSERT(t, help && help->helper);
    XT_EXPECT_STREQ(t, help->helper->name, "tftp");
    XT_EXPECT_EQ(t, net->ct.expect_count, 1u);
    const nf_conntrack_expect *exp = first_expectation(net);
    XT_ASSERT(t, exp);
    XT_EXPECT_EQ(t, exp->tuple.src.u3.ip, PEER);
    // A zero mask leaves the source port out of the comparison, which is what lets the answer come
    // from port 3333 below.
    XT_EXPECT_EQ(t, exp->mask.all, 0);
    XT_EXPECT_EQ(t, exp->tuple.dst.u3.ip, HOST);
    XT_EXPECT_EQ(t, ntohs(exp->tuple.dst.u.port), 1025);
    XT_EXPECT_EQ(t, exp->tuple.dst.protonum, IPPROTO_UDP);
    XT_EXPECT(t, seconds_left(exp) >= 299 && seconds_left(exp) <= 300);
    // The listing shows the current namespace's table, so it has to be read from inside this one.
    in_netns(net, [t] {
        char buf[160] = {};
        XT_EXPECT(t, proc_read_text("net/nf_conntrack_expect", buf, sizeof(buf)) >= 0);
        XT_EXPECT(t, strstr(buf, "l3proto = 2 proto=17 src=10.0.2.2 dst=10.0.2.15 sport=0 "
                                 "dport=1025 \n") != nullptr);
        // A line starts with the seconds left: "299" or "300".
        XT_EXPECT(t, buf[0] == '2' || buf[0] == '3');
    });

    // Asked again 290 s later: the same expectation, 300 s again.
    mod_timer(&((nf_conntrack_expect *)exp)->timeout, jiffies + 10 * HZ);
    nf_conn *again;
    track_confirm(net, tftp(lo, HOST, 1025, PEER, 69, 1), NF_INET_LOCAL_OUT, &again, &state);
    XT_EXPECT(t, again == req);
    XT_EXPECT_EQ(t, net->ct.expect_count, 1u);
    XT_EXPECT(t, first_expectation(net) == exp);
    // Only ten seconds were left before the repeat, so 299 or more means the timer was started
    // afresh.
    XT_EXPECT(t, seconds_left(exp) >= 299);

    // Data and acknowledgements announce nothing.
    nf_conn *other;
    track_confirm(net, tftp(lo, HOST, 1030, PEER, 69, 3), NF_INET_LOCAL_OUT, &other, &state);
    XT_EXPECT_EQ(t, net->ct.expect_count, 1u);

    // The server answers from a port of its own: related to the request.
    nf_conn *data;
    XT_EXPECT_EQ(t, track_confirm(net, tftp(lo, PEER, 3333, HOST, 1025, 3), NF_INET_PRE_ROUTING,
                                  &data, &state),
                 NF_ACCEPT);
    XT_ASSERT(t, data && data != req);
    // The state was noted at tracking time, before confirmation, so the very first packet of the
    // answer is already related.
    XT_EXPECT_EQ(t, state, (int)IP_CT_RELATED);
    XT_EXPECT(t, data->master == req);
    XT_EXPECT(t, data->status & IPS_EXPECTED);
    XT_EXPECT_EQ(t, data->mark, 0x77u);
    // The expectation serves one connection: the match takes it out of the table.
    XT_EXPECT_EQ(t, net->ct.expect_count, 0u);
    XT_EXPECT_EQ(t, net->ct.stat->expect_new, 1u);
    nf_conntrack_flush_report(net, 0, 0);
}

// An expectation of the master's helper with another destination port.
nf_conntrack_expect *expectation(nf_conn *master, u16 dport, __be32 src = PEER) {
    // The caller owns the reference this returns and must put it, whether or not the expectation
    // is later accepted.
    nf_conntrack_expect *exp = nf_ct_expect_alloc(master);
    if (!exp)
        return nullptr;
    nf_ct_addr s = {}, d = {};
    s.ip = src;
    d.ip = HOST;
    __be16 port = htons(dport);
    // Class 0 is the one whose count and policy apply; the null source port stands for any port.
    nf_ct_expect_init(exp, 0, AF_INET, &s, &d, IPPROTO_UDP, nullptr, &port);
    return exp;
}

int relate(nf_conn *master, u16 dport, __be32 src = PEER) {
    nf_conntrack_expect *exp = expectation(master, dport, src);
    if (!exp)
        return -ENOMEM;
    int ret = nf_ct_expect_related(exp);
    // Drops the allocation's reference on both outcomes. An accepted expectation lives on by the
    // table's own reference; a refused one is freed here.
    nf_ct_expect_put(exp);
    return ret;
}

void expect_policy_and_limits(xtest *t) {
    netns_guard g;
    XT_ASSERT(t, g.net);
    net_namespace *net = g.net;
    net_device *lo = net->loopback_dev;
    nf_conn *a, *b, *plain;
    int state;
    track_confirm(net, tftp(lo, HOST, 2001, PEER, 69, 1), NF_INET_LOCAL_OUT, &a, &state);
    track_confirm(net, tftp(lo, HOST, 2002, PEER, 69, 1), NF_INET_LOCAL_OUT, &b, &state);
    // Port 70 has no helper, so this request is tracked but announces nothing and the count stays
    // at two.
    track_confirm(net, tftp(lo, HOST, 2003, PEER, 70, 1), NF_INET_LOCAL_OUT, &plain, &state);
    XT_ASSERT(t, a && b && plain);
    XT_EXPECT_EQ(t, net->ct.expect_count, 2u);
    // One per master: a second of a's evicts its first.
    XT_EXPECT_EQ(t, relate(a, 4001), 0);
    XT_EXPECT_EQ(t, net->ct.expect_count, 2u);
    XT_EXPECT_EQ(t, nfct_help(a)->expecting[0], 1);
    // The source port stays zero in the probe; it matches all the same, since expectations here
    // accept any source port.
    nf_ct_tuple probe = {};
    probe.src.l3num = AF_INET;
    probe.dst.protonum = IPPROTO_UDP;
    probe.src.u3.ip = PEER;
    probe.dst.u3.ip = HOST;
    probe.dst.u.port = htons(2001);
    XT_EXPECT(t, !__nf_ct_expect_find(net, &probe));
    probe.dst.u.port = htons(4001);
    XT_EXPECT(t, __nf_ct_expect_find(net, &probe) != nullptr);
    static const struct {
        const char *name;
        int err;
    } results[] = { { "clash", -EBUSY }, { "no helper", -ESHUTDOWN }, { "table full", -EMFILE } };
    // b asks for what a expects; the plain connection has no helper.
    XT_CASE_EQ(t, results[0].name, relate(b, 4001), results[0].err);
    XT_CASE_EQ(t, results[1].name, relate(plain, 4500), results[1].err);
    unsigned max = nf_ct_expect_max;
    // Two expectations are standing, so with the limit at two the next one is already too many.
    // The limit is global, hence saved and put back.
    nf_ct_expect_max = 2;
    nf_conn *c;
    // A write request needs an expectation too. When the helper can't add it the packet is
    // dropped, and the unconfirmed connection goes with it, so c must not be read afterwards.
    XT_EXPECT_EQ(t, track_confirm(net, tftp(lo, HOST, 2004, PEER, 69, 2), NF_INET_LOCAL_OUT, &c,
                                  &state),
                 NF_DROP);
    nf_conn *d;
    // Data announces nothing, so this connection passes and has a helper but no expectation. That
    // leaves the table's limit, not the one per master, to refuse the next call.
    track_confirm(net, tftp(lo, HOST, 2005, PEER, 69, 3), NF_INET_LOCAL_OUT, &d, &state);
    XT_ASSERT(t, d);
    XT_CASE_EQ(t, results[2].name, relate(d, 4600), results[2].err);
    nf_ct_expect_max = max;
    XT_EXPECT_EQ(t, net->ct.expect_count, 2u);
    nf_conntrack_flush_report(net, 0, 0);
    // The masters' expectations go with them in the flush.
    XT_EXPECT_EQ(t, net->ct.expect_count, 0u);
}

void expect_unconfirmed_master(xtest *t) {
    netns_guard g;
    XT_ASSERT(t, g.net);
    net_namespace *net = g.net;
    net_device *lo = net->loopback_dev;
    skbuff *skb = tftp(lo, HOST, 2100, PEER, 69, 1);
    XT_ASSERT(t, skb);
    // Tracked by hand, since track_confirm would confirm the master and free its packet.
    XT_ASSERT(t, nf_conntrack_in(net, AF_INET, NF_INET_LOCAL_OUT, skb) == NF_ACCEPT);
    nf_conn *master = (nf_conn *)skb->conntrack_ref;
    XT_ASSERT(t, master && !nf_ct_is_confirmed(master));
    XT_EXPECT_EQ(t, relate(master, 2100), 0);
    // The answer comes before the request left: a connection of its own.
    tracked r = track(net, tftp(lo, PEER, 3400, HOST, 2100, 3));
    // The answer fits the expectation's addresses and port, yet an unconfirmed master is passed
    // over, so the expectation is neither matched nor used up.
    XT_EXPECT_EQ(t, r.state, (int)IP_CT_NEW);
    XT_EXPECT(t, r.ct && !r.ct->master);
    XT_EXPECT_EQ(t, net->ct.expect_count, 1u);
    // Dropped unconfirmed, the master takes its expectation along.
    kfree_skb(skb);
    XT_EXPECT_EQ(t, net->ct.expect_count, 0u);
    nf_conntrack_flush_report(net, 0, 0);
}

void expect_tftp_through_nat(xtest *t) {
    netns_guard g;
    XT_ASSERT(t, g.net);
    net_namespace *net = g.net;
    net_device *lo = net->loopback_dev;
    // The LAN client's request leaves as HOST:1025 (HOST:1025 is taken, so
    // its port changes too).
    nf_conn *taken;
    int state;
    // An acknowledgement takes the tuple without announcing anything, so the only expectation
    // found later is the translated request's.
    track_confirm(net, tftp(lo, HOST, 1025, PEER, 69, 4), NF_INET_LOCAL_OUT, &taken, &state);
    XT_ASSERT(t, taken);
    nat_range snat = {};
    // Only the address is mapped and no port range is given; the port changes solely because
    // HOST:1025 to PEER:69 is in use.
    snat.flags = NAT_RANGE_MAP_IPS;
    snat.min_ip = snat.max_ip = HOST;
    nf_conn *req;
    XT_EXPECT_EQ(t, track_confirm(net, tftp(lo, LAN_A, 1025, PEER, 69, 1), NF_INET_PRE_ROUTING,
                                  &req, &state, &snat),
                 NF_ACCEPT);
    XT_ASSERT(t, req && (req->status & IPS_SRC_NAT));
    // The reply's destination is where the server will send, so this is the port chosen by the
    // translation.
    u16 port = ntohs(req->tuplehash[IP_CT_DIR_REPLY].tuple.dst.u.port);
    XT_EXPECT(t, port != 1025);
    const nf_conntrack_expect *exp = first_expectation(net);
    XT_ASSERT(t, exp);
    // The expectation waits on the translated port, while saved_proto keeps the client's 1025 for
    // the way back.
    XT_EXPECT_EQ(t, ntohs(exp->tuple.dst.u.port), port);
    XT_EXPECT_EQ(t, ntohs(exp->saved_proto), 1025);
    // The server's answer to HOST:port goes back to the client's own
    // address and port.
    nf_conn *data;
    track_confirm(net, tftp(lo, PEER, 3500, HOST, port, 3), NF_INET_PRE_ROUTING, &data, &state);
    XT_ASSERT(t, data);
    XT_EXPECT_EQ(t, state, (int)IP_CT_RELATED);
    // The reply tuple runs from the real receiver to the server, so its source shows where the
    // answer was sent on to: LAN_A:1025, not HOST:port.
    const nf_ct_tuple &reply = data->tuplehash[IP_CT_DIR_REPLY].tuple;
    XT_EXPECT_EQ(t, reply.src.u3.ip, LAN_A);
    XT_EXPECT_EQ(t, ntohs(reply.src.u.port), 1025);
    XT_EXPECT(t, data->status & IPS_DST_NAT);
    nf_conntrack_flush_report(net, 0, 0);
}

// Accepts without announcing, so the expectations counted below are just those added through
// relate.
int probe_help(skbuff *, unsigned, nf_conn *, unsigned) { return NF_ACCEPT; }

void expect_helper_unregister(xtest *t) {
    netns_guard g;
    XT_ASSERT(t, g.net);
    net_namespace *net = g.net;
    net_device *lo = net->loopback_dev;
    // Up to four per master, so the second expectation stands beside the first instead of evicting
    // it as with TFTP.
    static const nf_ct_expect_policy policy = { .max_expected = 4, .timeout = 60 };
    // Static, because registration links this very object, as the lookup by name shows.
    static nf_ct_helper probe = {};
    strcpy(probe.name, "xtprobe");
    probe.expect_policy = &policy;
    probe.tuple.src.l3num = AF_INET;
    probe.tuple.dst.protonum = IPPROTO_UDP;
    // The server's port goes in the source, as helpers are matched against the reply tuple; a
    // packet sent to port 7777 finds this one.
    probe.tuple.src.u.port = htons(7777);
    probe.help = probe_help;
    XT_ASSERT(t, nf_conntrack_helper_register(&probe) == 0);
    XT_EXPECT(t, __nf_conntrack_helper_find_byname("xtprobe") == &probe);
    tracked r = track(net, tftp(lo, HOST, 2200, PEER, 7777, 1), NF_INET_LOCAL_OUT);
    XT_ASSERT(t, r.ct && nfct_help(r.ct) && nfct_help(r.ct)->helper == &probe);
    XT_EXPECT_EQ(t, relate(r.ct, 2200), 0);
    XT_EXPECT_EQ(t, relate(r.ct, 2201), 0);
    XT_EXPECT_EQ(t, net->ct.expect_count, 2u);
    nf_conntrack_helper_unregister(&probe);
    XT_EXPECT_EQ(t, net->ct.expect_count, 0u);
    // The connection outlives its helper: the extension stays with a null helper, so code using it
    // must test the pointer.
    XT_EXPECT(t, !nfct_help(r.ct)->helper);
    XT_EXPECT(t, !(r.ct->status & IPS_DYING));
    XT_EXPECT(t, !__nf_conntrack_helper_find_byname("xtprobe"));
    nf_conntrack_flush_report(net, 0, 0);
}

// "nf_conntrack_tftp.ports": each port's helpers, "tftp" for 69 and
// "tftp-<index>" otherwise.
void expect_tftp_ports(xtest *t) {
    // The suffix is the port's place in the list, not its number: 6969 comes second, at index 1.
    static const struct {
        const char *name;
        u16 port;
    } helpers[] = { { "tftp", 69 }, { "tftp-1", 6969 } };
    for (const auto &h : helpers) {
        const nf_ct_helper *found = __nf_conntrack_helper_find_byname(h.name);
        XT_ASSERT(t, found);
        XT_CASE_EQ(t, h.name, ntohs(found->tuple.src.u.port), h.port);
        XT_CASE_EQ(t, h.name, found->tuple.dst.protonum, IPPROTO_UDP);
    }
    netns_guard g;
    XT_ASSERT(t, g.net);
    tracked r = track(g.net, tftp(g.net->loopback_dev, HOST, 2300, PEER, 6969, 1),
                      NF_INET_LOCAL_OUT);
    XT_ASSERT(t, r.ct && nfct_help(r.ct) && nfct_help(r.ct)->helper);
    XT_EXPECT_STREQ(t, nfct_help(r.ct)->helper->name, "tftp-1");
    XT_EXPECT_EQ(t, nfct_help(r.ct)->helper->tuple.src.l3num, 2);
    nf_conntrack_flush_report(g.net, 0, 0);
}

} // namespace

XTEST_SUITE(net_nf_conntrack_expect, XTEST_CASE(expect_tftp_request),
            XTEST_CASE(expect_policy_and_limits), XTEST_CASE(expect_unconfirmed_master),
            XTEST_CASE(expect_tftp_through_nat), XTEST_CASE(expect_helper_unregister));
// A suite of its own, as it passes only where the ports parameter lists 69 and then 6969.
XTEST_SUITE(net_nf_tftp_ports, XTEST_CASE(expect_tftp_ports));
