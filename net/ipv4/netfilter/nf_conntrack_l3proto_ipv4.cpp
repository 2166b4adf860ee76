// IPv4 connection tracking: tuples from IPv4 headers, the hooks that
// track packets and confirm their connections, and the option that gives
// a socket the original destination of its connection.
#include "ipv4_nf_internal.h"
#include <asm/leaf_branch.h>
#include <asm/uaccess.h>
#include <net/in.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/netdevice.h>
#include <net/netfilter.h>
#include <net/netfilter/nf_conntrack_helper.h>
#include <net/netfilter/nf_conntrack_ipv4.h>
#include <net/netfilter/nf_conntrack_tcp.h>
#include <net/netfilter/nf_conntrack_udp.h>
#include <net/netfilter/nf_header.h>
#include <net/sock.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/printk.h>
#include <xumel/seq_file.h>
#include <xumel/softirq.h>

// The hooks sit at both ends of a packet's path: pre-routing and local output hand it to
// nf_conntrack_in_ipv4, and local input and post-routing run the helper, adjust sequence numbers
// and confirm the connection. nf_ct_ipv4_tracker supplies the callbacks that read and print IPv4
// addresses and find the transport header. The two header readers have a short path for data in
// the packet head and a noinline one that needs a stack buffer. nf_ct_ipv4_init registers the
// trackers before the hooks, so that packets do not arrive before there is something to parse
// them.
#define IP_ORIGINAL_DST 80
#define IPPROTO_TCP_NUM 6
#define IPPROTO_SCTP_NUM 132

static __attribute__((noinline)) bool ipv4_pkt_to_tuple_copy(const skbuff *skb, unsigned nhoff,
                                                              nf_ct_tuple *tuple) {
    u32 buf[2];
    // The source address starts 12 bytes into the IPv4 header and the destination follows it, so
    // one read of 8 bytes fetches both. A packet too short for that gives null, and the tuple is
    // left untouched.
    const u32 *ap = (const u32 *)nf_header_pointer(skb, nhoff + 12, sizeof(buf), buf);
    if (!ap)
        return false;
    tuple->src.u3.ip = ap[0];
    tuple->dst.u3.ip = ap[1];
    return true;
}

// Addresses in the head are read in place without a frame.
static bool ipv4_pkt_to_tuple(const skbuff *skb, unsigned nhoff, nf_ct_tuple *tuple) {
    if (likely(nf_header_in_head(skb, nhoff + 12, 8))) {
        nf_ct_ipv4_tuple_addrs(skb, nhoff, tuple);
        return true;
    }
    return ipv4_pkt_to_tuple_copy(skb, nhoff, tuple);
}

// Only the addresses are swapped here; ports or ICMP fields are the business of the layer 4
// tracker's own invert_tuple. Unlike the ICMP one, this cannot fail.
static bool ipv4_invert_tuple(nf_ct_tuple *inverse, const nf_ct_tuple *orig) {
    inverse->src.u3.ip = orig->dst.u3.ip;
    inverse->dst.u3.ip = orig->src.u3.ip;
    return true;
}

static int ipv4_print_tuple(seq_file *s, const nf_ct_tuple *tuple) {
    const u8 *src = (const u8 *)&tuple->src.u3.ip, *dst = (const u8 *)&tuple->dst.u3.ip;
    return seq_printf(s, "src=%u.%u.%u.%u dst=%u.%u.%u.%u ", src[0], src[1], src[2], src[3],
                      dst[0], dst[1], dst[2], dst[3]);
}

static __attribute__((noinline)) int ipv4_get_l4proto_copy(const skbuff *skb, unsigned nhoff,
                                                           unsigned *dataoff, u8 *protonum) {
    iphdr buf;
    const iphdr *iph = (const iphdr *)nf_header_pointer(skb, nhoff, sizeof(buf), &buf);
    // NF_DROP is 0, so this returns 0 and not a negative number; a caller that tested only for
    // negative results would miss the failure.
    if (!iph)
        return -NF_DROP;
    return nf_ct_ipv4_l4proto_of(iph, nhoff, dataoff, protonum);
}

// A header in the head is read in place without a frame.
static int ipv4_get_l4proto(const skbuff *skb, unsigned nhoff, unsigned *dataoff, u8 *protonum) {
    if (likely(nf_header_in_head(skb, nhoff, sizeof(iphdr))))
        return nf_ct_ipv4_l4proto_of((const iphdr *)(skb->data + nhoff), nhoff, dataoff,
                                     protonum);
    return ipv4_get_l4proto_copy(skb, nhoff, dataoff, protonum);
}

extern "C" {
nf_ct_l3proto_record nf_ct_ipv4_tracker = {
    .l3proto = AF_INET,
    .name = "ipv4",
    .pkt_to_tuple = ipv4_pkt_to_tuple,
    .invert_tuple = ipv4_invert_tuple,
    .print_tuple = ipv4_print_tuple,
    .get_l4proto = ipv4_get_l4proto,
};
EXPORT_KSYM(nf_ct_ipv4_tracker);
}

// The tracking hooks go on to nf_conntrack_in_ipv4 by a branch with its
// arguments in place, not a call: no frame of their own.
extern "C" __noinline unsigned nf_ct_ipv4_in(unsigned hooknum, skbuff *skb, const net_device *in,
                                             const net_device *, nf_okfn) {
    LEAF_BRANCH3(nf_conntrack_in_ipv4, hooknum, skb, dev_net(in));
}

extern "C" __noinline unsigned nf_ct_ipv4_local(unsigned hooknum, skbuff *skb, const net_device *,
                                                const net_device *out, nf_okfn) {
    // Raw sockets may send what is no IPv4 header.
    if (skb->len < sizeof(iphdr) || ip_hdr_words(ip_hdr(skb)) < 5)
        return NF_ACCEPT;
    // Here the packet has at least 20 bytes and a header length of at least 5 words; anything less
    // was accepted untracked. A locally sent packet has no incoming device, so the namespace is
    // taken from the outgoing one.
    LEAF_BRANCH3(nf_conntrack_in_ipv4, hooknum, skb, dev_net(out));
}

// The long path of nf_ct_ipv4_confirm, which has already ruled out a null connection; it is not
// tested again here. The order matters: the helper sees the packet first, then sequence numbers
// are adjusted, and only a packet that passed both may confirm its connection.
extern "C" __noinline unsigned nf_ct_ipv4_help_confirm(unsigned hooknum, skbuff *skb,
                                                       const net_device *in,
                                                       const net_device *out) {
    unsigned ctinfo;
    nf_conn *ct = nf_ct_get(skb, &ctinfo);
    if (ct == &nf_conntrack_untracked)
        return NF_ACCEPT;
    // An ICMP error travelling in the reply direction is not part of the connection's own stream,
    // so it skips both the helper and the sequence adjustment.
    if (ctinfo == IP_CT_RELATED_REPLY)
        goto confirm;
    if (const nf_ct_helper_ext *help = nfct_help(ct)) {
        // Read once, so that the pointer tested is the one called even if another CPU clears the
        // field in between.
        const nf_ct_helper *helper = READ_ONCE(help->helper);
        if (helper) {
            // The helper is given the offset of the transport header, IP options included: a
            // header length of 6 words adds 24 bytes, not 20.
            unsigned ret =
                (unsigned)helper->help(skb, skb_network_offset(skb) + ip_hdr_bytes(ip_hdr(skb)),
                                       ct, ctinfo);
            if (ret != NF_ACCEPT) {
                nf_log_packet(AF_INET, hooknum, skb, in, out, nullptr, "nf_ct_%s: dropping packet",
                              helper->name);
                return ret;
            }
        }
    }
    if (test_bit(IPS_SEQ_ADJUST_BIT, &ct->status)) {
        // A connection marked for adjustment cannot have its packet sent on with the old numbers,
        // so an unset hook drops the packet just as a failed adjustment does.
        int (*adjust)(skbuff *, nf_conn *, unsigned) = READ_ONCE(nf_nat_seq_adjust_hook);
        if (!adjust || !adjust(skb, ct, ctinfo)) {
            // With bottom halves off, a softirq on this CPU cannot cut in between the read and the
            // write of the increment.
            local_bh_disable();
            nf_ct_net(ct)->ct.stat->drop++;
            local_bh_enable();
            return NF_DROP;
        }
    }
confirm:
    // Confirming is for a connection not yet in the table; one already there must not be inserted
    // twice, and a dying one must not be put back.
    if (nf_ct_is_confirmed(ct) || nf_ct_is_dying(ct))
        return NF_ACCEPT;
    return (unsigned)__nf_conntrack_confirm(skb);
}

// A confirmed connection with no helper and no sequence adjustment passes
// without a frame; the rest go on by a branch with the arguments in place.
extern "C" __noinline unsigned nf_ct_ipv4_confirm(unsigned hooknum, skbuff *skb,
                                                  const net_device *in, const net_device *out,
                                                  nf_okfn) {
    unsigned ctinfo;
    nf_conn *ct = nf_ct_get(skb, &ctinfo);
    if (!ct)
        return NF_ACCEPT;
    // Confirmed with no sequence adjustment, the two bits tested at once,
    // and no helper extension; the untracked connection, confirmed and
    // without extensions, passes here too.
    if (likely(ctinfo != IP_CT_RELATED_REPLY &&
               (ct->status & (IPS_CONFIRMED | IPS_SEQ_ADJUST)) == IPS_CONFIRMED &&
               !nf_ct_ext_exist(ct, NF_CT_EXT_HELPER)))
        return NF_ACCEPT;
    LEAF_BRANCH4(nf_ct_ipv4_help_confirm, hooknum, skb, in, out);
}

// Netfilter runs lower priorities first. Tracking at -200 therefore precedes hooks with higher
// numbers, and confirmation at the largest int comes last, so a packet dropped on the way does not
// leave its new connection in the table.
static nf_hook_registration nf_ct_ipv4_hooks[] = {
    { .hook = nf_ct_ipv4_in, .pf = AF_INET, .hooknum = NF_INET_PRE_ROUTING, .priority = -200 },
    { .hook = nf_ct_ipv4_local, .pf = AF_INET, .hooknum = NF_INET_LOCAL_OUT, .priority = -200 },
    { .hook = nf_ct_ipv4_confirm,
      .pf = AF_INET,
      .hooknum = NF_INET_POST_ROUTING,
      .priority = 2147483647 },
    { .hook = nf_ct_ipv4_confirm,
      .pf = AF_INET,
      .hooknum = NF_INET_LOCAL_IN,
      .priority = 2147483647 },
};

static int nf_ct_ipv4_original_dst(sock *sk, int, void *user, int *len) {
    const inet_sock *inet = inet_sk(sk);
    nf_ct_tuple tuple = {};
    tuple.src.u3.ip = inet->bound_addr;
    tuple.src.u.port = inet->source_port;
    tuple.dst.u3.ip = inet->peer_addr;
    tuple.dst.u.port = inet->peer_port;
    tuple.src.l3num = AF_INET;
    tuple.dst.protonum = sk->ip_protocol;
    if (sk->ip_protocol != IPPROTO_TCP_NUM && sk->ip_protocol != IPPROTO_SCTP_NUM)
        return -ENOPROTOOPT;
    int ulen;
    if (copy_from_user(&ulen, len, sizeof(ulen)))
        return -EFAULT;
    // The cast keeps the comparison signed; otherwise a length of -1 would become a huge unsigned
    // value and pass.
    if (ulen < (int)sizeof(sockaddr_in))
        return -EINVAL;
    nf_ct_tuple_node *h = nf_conntrack_find_get(sock_net(sk), &tuple);
    if (!h)
        return -ENOENT;
    nf_conn *ct = nf_ct_tuplehash_to_ctrack(h);
    // Cleared as a whole because all of it is copied to user space, including the bytes that are
    // not set below.
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = ct->tuplehash[IP_CT_DIR_ORIGINAL].tuple.dst.u.port;
    sin.sin_addr = ct->tuplehash[IP_CT_DIR_ORIGINAL].tuple.dst.u3.ip;
    // Drops the reference taken by the lookup. The address is already in sin, so the connection is
    // no longer needed, and a failing copy cannot leak it.
    nf_ct_put(ct);
    return copy_to_user(user, &sin, sizeof(sin)) ? -EFAULT : 0;
}

// The upper bound is exclusive, so this range covers the single option 80.
static nf_sockopt_registration nf_ct_sockopt = {
    .pf = AF_INET,
    .get_optmin = IP_ORIGINAL_DST,
    .get_optmax = IP_ORIGINAL_DST + 1,
    .get = nf_ct_ipv4_original_dst,
};

int nf_ct_ipv4_init(void) {
    need_conntrack();
    int ret = nf_register_sockopt(&nf_ct_sockopt);
    if (ret < 0) {
        printk(KERN_ERR "Unable to register netfilter socket option\n");
        return ret;
    }
    ret = nf_conntrack_l4proto_register(&nf_conntrack_l4proto_tcp4);
    if (ret < 0) {
        printk("nf_conntrack_ipv4: can't register tcp.\n");
        goto out_tcp;
    }
    ret = nf_conntrack_l4proto_register(&nf_conntrack_l4proto_udp4);
    if (ret < 0) {
        printk("nf_conntrack_ipv4: can't register udp.\n");
        goto out_udp;
    }
    ret = nf_conntrack_l4proto_register(&nf_ct_icmp_tracker);
    if (ret < 0) {
        printk("nf_conntrack_ipv4: can't register icmp.\n");
        goto out_icmp;
    }
    ret = nf_conntrack_l3proto_register(&nf_ct_ipv4_tracker);
    if (ret < 0) {
        printk("nf_conntrack_ipv4: can't register ipv4\n");
        goto out_ipv4;
    }
    ret = nf_register_hooks(nf_ct_ipv4_hooks, ARRAY_SIZE(nf_ct_ipv4_hooks));
    if (ret < 0) {
        printk("nf_conntrack_ipv4: can't register hooks.\n");
        goto out_hooks;
    }
    return 0;
// Each label undoes the step before the one that failed and falls through to the earlier ones,
// while ret keeps the first error. A new registration needs its own label at the matching place.
out_hooks:
    nf_conntrack_l3proto_unregister(&nf_ct_ipv4_tracker);
out_ipv4:
    nf_conntrack_l4proto_unregister(&nf_ct_icmp_tracker);
out_icmp:
    nf_conntrack_l4proto_unregister(&nf_conntrack_l4proto_udp4);
out_udp:
    nf_conntrack_l4proto_unregister(&nf_conntrack_l4proto_tcp4);
out_tcp:
    nf_unregister_sockopt(&nf_ct_sockopt);
    return ret;
}
device_initcall_ranked(nf_ct_ipv4_init, 229);

void nf_ct_ipv4_exit(void) {
    synchronize_net();
    // The hooks go before the trackers they lead to, the reverse of the order in nf_ct_ipv4_init.
    nf_unregister_hooks(nf_ct_ipv4_hooks, ARRAY_SIZE(nf_ct_ipv4_hooks));
    nf_conntrack_l3proto_unregister(&nf_ct_ipv4_tracker);
    nf_conntrack_l4proto_unregister(&nf_ct_icmp_tracker);
    nf_conntrack_l4proto_unregister(&nf_conntrack_l4proto_udp4);
    nf_conntrack_l4proto_unregister(&nf_conntrack_l4proto_tcp4);
    nf_unregister_sockopt(&nf_ct_sockopt);
}
