// IPv4 output: the header of a connected socket's segment, the local-out
// and post-routing stages, multicast and broadcast loop-back copies,
// fragmentation by the path MTU and the hand-off to the neighbour layer;
// datagrams corked from several sends, and replies to received packets.
#include <asm/leaf_branch.h>
#include <net/icmp.h>
#include <net/ip.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/netdevice.h>
#include <net/netfilter.h>
#include <net/route.h>
#include <net/sch_generic.h>
#include <net/snmp.h>
#include <net/sock.h>
#include <net/utils.h>
#include <xumel/bug.h>
#include <xumel/export.h>
#include <xumel/highmem.h>
#include <xumel/printk.h>
#include <xumel/rcupdate.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/time.h>

#include "ip_internal.h"
#include "ip_output_internal.h"

// The link-layer class of a looped-back copy.
#define PACKET_LOOPBACK 5

int sysctl_ip_default_ttl = 64;
EXPORT_KSYM(sysctl_ip_default_ttl);

extern "C" unsigned ip_link_reserve(const net_device *dev) {
    return netdev_reserved_space(dev);
}
EXPORT_KSYM(ip_link_reserve);

// A header with options: its sum over all its words.
extern "C" void ip_send_check_options(iphdr *iph) {
    iph->check = 0;
    iph->check = (u16)ip_fast_csum(iph, ip_hdr_words(iph));
}

// A leaf with no frame for the 20-byte header; a header with options goes
// on to ip_send_check_options by a branch with its argument in place.
extern "C" __noinline void ip_send_check(iphdr *iph) {
    // 0x45 is version 4 with a header of five words, so one compare tells whether the fixed
    // five-word sum covers the whole header.
    if (unlikely(iph->version_ihl != 0x45)) {
        LEAF_BRANCH1(ip_send_check_options, iph);
    }
    // The sum runs over the checksum field too, so a value left from before must be cleared or it
    // would be counted in.
    iph->check = 0;
    iph->check = (u16)ip_header_csum5(iph);
}
EXPORT_KSYM(ip_send_check);

static void ip_select_ident_more(iphdr *iph, dst *d, inet_sock *inet, int more) {
    ip_select_ident_df(iph, d, inet, more, iph->frag_off & htons(IP_DF));
}

extern "C" int dst_send(skbuff *skb) { return skb->route->output_handler(skb); }
EXPORT_KSYM(dst_send);

// A result of 1 means the hooks let the packet pass and the caller must still call the route's
// output handler, as ip_queue_xmit does with the in-line form. With another result the packet is
// no longer the caller's.
extern "C" int ip_local_out_hook(skbuff *skb) { return ip_local_out_hook_inline(skb); }
EXPORT_KSYM(ip_local_out_hook);

extern "C" int ip_local_out(skbuff *skb) { return ip_local_out_inline(skb); }
EXPORT_KSYM(ip_local_out);

// The header of a socket's packet in front of its data, options written
// with final destination daddr.
static __always_inline iphdr *ip_push_header(skbuff *skb, sock *sk, rt_cache_entry *rt, ip_option_state *opt,
                                             bool df, __be32 daddr) {
    // The total length, ident and checksum are not set here. Both callers choose the ident next,
    // with the DF bit already settled, because the choice depends on it.
    inet_sock *inet = inet_sk(sk);
    unsigned optlen = opt ? opt->opt_len : 0;
    // skb_push in line.
    __skb_push(skb, sizeof(iphdr) + optlen);
    if (unlikely(skb->data < skb->head))
        skb_under_panic(skb, (int)(sizeof(iphdr) + optlen), __builtin_return_address(0));
    skb_reset_network_header(skb);
    iphdr *iph = ip_hdr(skb);
    // The low nibble counts 32-bit words: 8 bytes of options give 5 + 2 and the byte 0x47. An
    // option length that is not a multiple of 4 would be cut here, which is why the option code
    // pads it.
    iph->version_ihl = (u8)(0x40 | (5 + optlen / 4));
    iph->tos = inet->ip_tos;
    iph->frag_off = df ? htons(IP_DF) : 0;
    iph->ttl = (u8)ip_select_ttl(inet, &rt->u);
    iph->protocol = sk->ip_protocol;
    iph->saddr = rt->route_src;
    // The addresses are the route's. With a source route the packet is routed to the first hop, so
    // route_dst is that hop, while daddr goes into the option's last slot.
    iph->daddr = rt->route_dst;
    if (optlen)
        ip_options_write(skb, opt, daddr, rt, 0);
    skb->queue_priority = sk->tx_priority;
    skb->pkt_mark = sk->sock_mark;
    return iph;
}

// The 20-byte header of a socket's packet without options, built in five
// words with its length and checksum: the words are summed as they are,
// not read back.
static __always_inline void ip_push_plain_header(skbuff *skb, sock *sk, rt_cache_entry *rt, u32 frag_off,
                                                 int more) {
    inet_sock *inet = inet_sk(sk);
    __skb_push(skb, sizeof(iphdr));
    if (unlikely(skb->data < skb->head))
        skb_under_panic(skb, (int)sizeof(iphdr), __builtin_return_address(0));
    skb_reset_network_header(skb);
    iphdr *iph = ip_hdr(skb);
    u32 w[5];
    // The length is read after the push, so it includes the header. For TOS 0 and 1500 bytes the
    // word is 0x450005dc; the mask keeps a longer buffer's length from running into the TOS bits.
    w[0] = htonl(0x45000000u | (u32)inet->ip_tos << 16 | (skb->len & 0xffff));
    __be16 id = ip_ident_value(iph, &rt->u, inet, more, frag_off != 0, false, &rt->route_dst);
    w[1] = htonl((u32)ntohs(id) << 16 | frag_off);
    // The low half is the checksum field and stays zero for the sum. TTL 64 with protocol 6 gives
    // 0x40060000.
    w[2] = htonl((u32)(u8)ip_select_ttl(inet, &rt->u) << 24 | (u32)sk->ip_protocol << 16);
    w[3] = rt->route_src;
    w[4] = rt->route_dst;
    __builtin_memcpy(iph, w, sizeof(w));
    // The copy above stored a zero checksum; the real one is summed from the registers and put in
    // its place.
    iph->check = (u16)ip_header_words_csum5(w[0], w[1], w[2], w[3], w[4]);
    skb->queue_priority = sk->tx_priority;
    skb->pkt_mark = sk->sock_mark;
}

extern "C" int ip_build_and_send_pkt(skbuff *skb, sock *sk, __be32 saddr, __be32 daddr,
                                     ip_option_state *opt) {
    rt_cache_entry *rt = skb_rtable(skb);
    // The buffer must carry a route already, since the header's addresses, TTL and DF choice
    // depend on it.
    iphdr *iph = ip_push_header(skb, sk, rt, opt, ip_dont_fragment(inet_sk(sk), &rt->u), daddr);
    ip_select_ident_more(iph, &rt->u, inet_sk(sk), 0);
    return ip_local_out(skb);
}
EXPORT_KSYM(ip_build_and_send_pkt);

// A header with options, under the caller's RCU section, which it ends:
// apart, so that the common way keeps no condition across its calls.
static __noinline int ip_queue_xmit_options(skbuff *skb, sock *sk, rt_cache_entry *rt, ip_option_state *opt,
                                            bool df, int more) {
    inet_sock *inet = inet_sk(sk);
    iphdr *iph = ip_push_header(skb, sk, rt, opt, df, inet->peer_addr);
    ip_select_ident_df(iph, &rt->u, inet, more, df);
    // The options are protected by the RCU section, so it can end no sooner than here, with the
    // header written. The hooks run outside it.
    rcu_read_unlock();
    return ip_local_out_hook_inline(skb);
}

// Sends a socket's segment by the first route it finds: the buffer's own, the socket's cached one
// unless retired, or a fresh lookup. The buffer is given up on every path, also when no route is
// found. With frag_ok set the DF bit is left clear whatever the socket's path MTU setting.
extern "C" int ip_queue_xmit(skbuff *skb, int frag_ok) {
    sock *sk = skb->owner_sock;
    inet_sock *inet = inet_sk(sk);
    net_namespace *net = sk->netns;
    rcu_read_lock();
    ip_option_buf *optbuf = rcu_dereference(inet->ip_options_set);
    ip_option_state *opt = optbuf ? &optbuf->opt : nullptr;
    rt_cache_entry *rt = skb_rtable(skb);
    if (!rt) {
        dst *cached = sk->route_cache;
        if (cached && !cached->retired) {
            rt = (rt_cache_entry *)cached;
        } else {
            flow_key key = {};
            key.out_ifindex = sk->bound_ifindex;
            key.fw_mark = sk->sock_mark;
            // With a source route the packet first travels to its first hop, so that is what must
            // be routed; the peer's address goes into the option.
            key.dst_ip = opt && opt->srr_off ? opt->first_hop : inet->peer_addr;
            key.src_ip = inet->saddr;
            key.tos_bits = (u8)((inet->ip_tos & 0x1e) | ((sk->sock_flags >> SOCK_LOCALROUTE) & 1));
            key.ip_proto = sk->ip_protocol;
            key.key_flags = inet->transparent_mode ? KEY_ANY_SOURCE : 0;
            key.src_port = inet->source_port;
            key.dst_port = inet->peer_port;
            // Its own slot: rt stays in a register on the cached way.
            rt_cache_entry *found;
            if (ip_route_output_flow(net, &found, &key, sk, 0))
                goto no_route;
            rt = found;
            // The new route's device decides what the socket may hand it.
            sk_setup_caps(sk, &rt->u);
        }
        // The buffer takes a reference of its own, as it may outlive the socket's cached route.
        dst_hold(&rt->u);
        skb->route = &rt->u;
    }
    // Tested again from here, not kept in a condition field the frame
    // would save across the route's calls.
    asm("" : "+r"(opt));
    // A strict route allows no router between this host and the first hop: the gateway must be the
    // destination itself.
    if (opt && opt->strict_route && rt->route_dst != rt->route_gateway)
        goto no_route;

    {
        bool df = !frag_ok && ip_dont_fragment(inet, &rt->u);
        u16 segs = skb_shinfo(skb)->seg_count;
        // The number of idents needed beyond the first. Three segments give 2; an unsegmented
        // buffer has a count of 0, is taken as one segment and gives 0.
        int more = (segs ? segs : 1) - 1;
        int err;
        if (likely(!opt)) {
            // Without options nothing read under RCU is needed once the header stands, and the
            // buffer holds its route, so the section ends before the hooks.
            ip_push_plain_header(skb, sk, rt, df ? IP_DF : 0, more);
            rcu_read_unlock();
            err = ip_local_out_hook_done(skb);
        } else {
            err = ip_queue_xmit_options(skb, sk, rt, opt, df, more);
        }
        // The local output in line, and a unicast route's output with it.
        if (likely(err == 1)) {
            int (*output)(skbuff *) = skb->route->output_handler;
            err = likely(output == ip_send_routed) ? ip_send_routed_body(skb, false) : output(skb);
        }
        return err;
    }

no_route:
    rcu_read_unlock();
    IP_INC_STATS(net, IPSTATS_MIB_OUTNOROUTES);
    kfree_skb(skb);
    return -EHOSTUNREACH;
}
EXPORT_KSYM(ip_queue_xmit);

// Gives a fragment the routing, mark and tracking state of its packet. Whatever the target already
// held is released first; the source keeps its own references, so this cannot free an object both
// share. The owner and its memory charge are not touched and stay with the callers.
extern "C" void ip_copy_packet_state(skbuff *to, skbuff *from) {
    to->rx_class = from->rx_class;
    to->queue_priority = from->queue_priority;
    to->protocol = from->protocol;
    if (to->route)
        dst_release(to->route);
    to->route = from->route ? dst_clone(from->route) : nullptr;
    to->dev = from->dev;
    to->pkt_mark = from->pkt_mark;
    IPCB(to)->flags = IPCB(from)->flags;
    if (to->conntrack_ref && atomic_dec_and_test(conntrack_refs(to->conntrack_ref)))
        nf_conntrack_destroy(to->conntrack_ref);
    to->conntrack_ref = from->conntrack_ref;
    if (to->conntrack_ref)
        atomic_inc(conntrack_refs(to->conntrack_ref));
    to->conntrack_info = from->conntrack_info;
    if (to->reasm_buffer)
        kfree_skb(to->reasm_buffer);
    to->reasm_buffer = from->reasm_buffer ? skb_get(from->reasm_buffer) : nullptr;
    to->trace_flag = from->trace_flag;
}
EXPORT_KSYM(ip_copy_packet_state);

// Out of line: a group route's counters, a header grown for the link.
void ip_count_group_out(skbuff *skb, int type) {
    net_namespace *net = dev_net(skb->route->net_dev);
    if (type == RTN_MULTICAST) {
        IP_INC_STATS(net, IPSTATS_MIB_OUTMCASTPKTS);
        IP_ADD_STATS(net, IPSTATS_MIB_OUTMCASTOCTETS, skb->len);
    } else {
        IP_INC_STATS(net, IPSTATS_MIB_OUTBCASTPKTS);
        IP_ADD_STATS(net, IPSTATS_MIB_OUTBCASTOCTETS, skb->len);
    }
}

// The old buffer is freed whether or not the copy succeeds, so on null the caller has nothing left
// to free. The copy is charged to the same socket, which keeps the sender's memory account
// covering the packet.
skbuff *ip_output_grow_head(skbuff *skb, unsigned hh_len) {
    skbuff *skb2 = skb_realloc_headroom(skb, hh_len);
    if (skb2 && skb->owner_sock)
        skb_set_owner_w(skb2, skb->owner_sock);
    kfree_skb(skb);
    return skb2;
}

int ip_output_no_neighbour(skbuff *skb) {
    if (net_ratelimit())
        printk(KERN_DEBUG "ip_finish_output2: No header cache and no neighbour!\n");
    kfree_skb(skb);
    return -EINVAL;
}

extern "C" int ip_finish_output2(skbuff *skb) { return ip_finish_output2_body(skb, false); }
EXPORT_KSYM(ip_finish_output2);

extern "C" int ip_output_mtu_check(skbuff *skb) { return ip_output_mtu_check_body(skb, false); }
EXPORT_KSYM(ip_output_mtu_check);

extern "C" int ip_send_routed(skbuff *skb) { return ip_send_routed_body(skb, false); }
EXPORT_KSYM(ip_send_routed);

extern "C" int ip_loopback_copy_send(skbuff *skb) {
    // The buffer is cut back to its IP header, so the receive path sees it as it would see one
    // from a device. It never left the host, so its checksum counts as verified.
    skb_reset_mac_header(skb);
    BUG_ON(skb->len - (unsigned)skb_network_offset(skb) < skb->data_len);
    __skb_pull(skb, (unsigned)skb_network_offset(skb));
    skb->rx_class = PACKET_LOOPBACK;
    skb->ip_summed = csum_verified;
    WARN_ON(!skb->route);
    netif_rx(skb);
    return 0;
}
EXPORT_KSYM(ip_loopback_copy_send);

static void ip_loop_copy(skbuff *skb) {
    // The copy is a best effort: if the clone fails, the local listeners miss the packet while the
    // original still goes out.
    if (skbuff *newskb = skb_clone(skb, GFP_ATOMIC))
        ip_hook(NF_INET_POST_ROUTING, newskb, nullptr, newskb->dev, ip_loopback_copy_send);
}

extern "C" int ip_send_multicast(skbuff *skb) {
    rt_cache_entry *rt = skb_rtable(skb);
    // Must come before the loop-back copies, because it sets skb->dev, which the copy inherits and
    // passes to the hooks.
    ip_count_out(skb, false);
    if (rt->route_flags & RF_MULTICAST) {
        inet_sock *inet = ip_owner(skb);
        // A packet without a socket is looped back, one with an IPv4 socket when that socket asks
        // for it. For an owner of another family inet is null and no copy is made.
        if (!skb->owner_sock || (inet && inet->multicast_loop))
            ip_loop_copy(skb);
        // Scope zero: for this host's listeners only.
        if (ip_hdr(skb)->ttl == 0) {
            kfree_skb(skb);
            return 0;
        }
    }
    if (rt->route_flags & RF_BROADCAST)
        ip_loop_copy(skb);
    return ip_post_routing(skb, false);
}
EXPORT_KSYM(ip_send_multicast);

// A chain laid out in fragment-sized pieces goes out without copying.
static bool ip_fragment_chain_fits(skbuff *skb, unsigned hlen, unsigned mtu) {
    unsigned first_len = skb_pagelen(skb);
    // mtu is payload room here, without the header. Fragment offsets count units of 8 bytes, so
    // the first piece must be a multiple of 8. A packet that is already a fragment, or whose data
    // is shared with a clone, has to be copied, as its header is rewritten in place.
    if (first_len - hlen > mtu || ((first_len - hlen) & 7) ||
        (ip_hdr(skb)->frag_off & htons(IP_MF | IP_OFFSET)) || skb_cloned(skb))
        return false;
    skbuff *frag;
    for (frag = skb_shinfo(skb)->frag_chain; frag; frag = frag->queue_next) {
        // The last piece alone may have a length that is no multiple of 8. Each needs headroom for
        // a copy of the header, and none may have another user, since it is changed in place.
        if (frag->len > mtu || ((frag->len & 7) && frag->queue_next) || skb_headroom(frag) < hlen ||
            skb_shared(frag))
            break;
        // ip_pending_push had gathered the charge of the whole chain on the head. Each piece now
        // leaves on its own, so it takes its share back and returns it to the socket when freed;
        // the total stays the same.
        if (skb->owner_sock) {
            frag->owner_sock = skb->owner_sock;
            frag->release_hook = sock_wfree;
            skb->mem_charge -= frag->mem_charge;
        }
    }
    if (!frag)
        return true;
    // Undo the transfer on the buffers already visited.
    for (skbuff *f2 = skb_shinfo(skb)->frag_chain; f2 != frag; f2 = f2->queue_next) {
        if (skb->owner_sock) {
            f2->owner_sock = nullptr;
            f2->release_hook = nullptr;
            skb->mem_charge += f2->mem_charge;
        }
    }
    return false;
}

static int ip_fragment_chain(skbuff *skb, unsigned hlen, int (*output)(skbuff *), net_namespace *net) {
    iphdr *iph = ip_hdr(skb);
    unsigned first_len = skb_pagelen(skb);
    skbuff *frag = skb_shinfo(skb)->frag_chain;
    // The chain is cut off before the head is sent, or sending and freeing the head would take the
    // other pieces along. Its lengths are then reduced to its own bytes.
    skb_shinfo(skb)->frag_chain = nullptr;
    skb->data_len = first_len - skb_headlen(skb);
    skb->len = first_len;
    iph->tot_len = htons((u16)first_len);
    iph->frag_off = htons(IP_MF);
    ip_send_check(iph);

    unsigned offset = 0;
    int err;
    for (;;) {
        // The next piece is finished before the current one is sent, because output consumes skb,
        // and with it the header and state copied here.
        if (frag) {
            frag->ip_summed = csum_none;
            skb_reset_transport_header(frag);
            __skb_push(frag, hlen);
            skb_reset_network_header(frag);
            memcpy(skb_network_header(frag), iph, hlen);
            iph = ip_hdr(frag);
            iph->tot_len = htons((u16)frag->len);
            ip_copy_packet_state(frag, skb);
            if (offset == 0)
                ip_options_strip_for_fragments(frag);
            // The piece starts where the previous payload ended: after a first fragment of 1500
            // bytes with a 20-byte header the offset is 1480, stored as 185.
            offset += skb->len - hlen;
            iph->frag_off = htons((u16)(offset >> 3));
            if (frag->queue_next)
                iph->frag_off |= htons(IP_MF);
            ip_send_check(iph);
        }
        err = output(skb);
        if (!err)
            IP_INC_STATS(net, IPSTATS_MIB_FRAGCREATES);
        if (err || !frag)
            break;
        skb = frag;
        frag = skb->queue_next;
        skb->queue_next = nullptr;
    }
    if (!err) {
        IP_INC_STATS(net, IPSTATS_MIB_FRAGOKS);
        return 0;
    }
    // The failed buffer went with output; the pieces not yet sent are still owned here and are
    // freed one by one.
    while (frag) {
        skb = frag->queue_next;
        frag->queue_next = nullptr;
        kfree_skb(frag);
        frag = skb;
    }
    IP_INC_STATS(net, IPSTATS_MIB_FRAGFAILS);
    return err;
}

// Cuts a packet to the path MTU and hands each fragment to output. It takes over skb whatever the
// result. A chain already cut at fitting boundaries is sent piece by piece, otherwise each
// fragment is copied into a new buffer.
extern "C" int ip_fragment(skbuff *skb, int (*output)(skbuff *)) {
    dst *d = skb->route;
    net_device *dev = d->net_dev;
    net_namespace *net = dev_net(dev);
    iphdr *iph = ip_hdr(skb);
    // DF forbids cutting unless the sender allowed it on this buffer. The ICMP answer carries the
    // MTU that would have fitted, so the source can send smaller packets.
    if ((iph->frag_off & htons(IP_DF)) && !skb->local_frag_ok) {
        IP_INC_STATS(net, IPSTATS_MIB_FRAGFAILS);
        icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, htonl(ip_skb_dst_mtu(skb)));
        kfree_skb(skb);
        return -EMSGSIZE;
    }
    unsigned hlen = ip_hdr_bytes(iph);
    // From here on mtu is the payload of one fragment: 1500 with a 20-byte header leaves 1480.
    unsigned mtu = dst_mtu(d) - hlen;
    IPCB(skb)->flags |= IPCB_LOCALLY_FRAGMENTED;

    if (skb_has_frags(skb) && ip_fragment_chain_fits(skb, hlen, mtu))
        return ip_fragment_chain(skb, hlen, output, net);

    // Copying: each fragment a new buffer.
    unsigned left = skb->len - hlen;
    unsigned ptr = hlen;
    unsigned ll_rs = ip_link_reserve(dev);
    // The packet may itself be a fragment. Its pieces then continue from its own offset, and the
    // last of them keeps MF set if the packet had it.
    unsigned offset = (ntohs(iph->frag_off) & IP_OFFSET) << 3;
    bool not_last_frag = iph->frag_off & htons(IP_MF);
    int err = 0;
    while (left > 0) {
        // With 3000 bytes left and room for 1480 the pieces are 1480, 1480 and 40. A piece that is
        // not the last is rounded down to 8 bytes, so room for 986 gives 984.
        unsigned len = left > mtu ? mtu : left;
        if (len < left)
            len &= ~7u;
        skbuff *skb2 = alloc_skb(len + hlen + ll_rs, GFP_ATOMIC);
        if (!skb2) {
            if (net_msg_warn)
                printk(KERN_INFO "IP: frag: no memory for new fragment!\n");
            err = -ENOMEM;
            goto fail;
        }
        ip_copy_packet_state(skb2, skb);
        skb_reserve(skb2, (int)ll_rs);
        skb_put(skb2, len + hlen);
        skb_reset_network_header(skb2);
        skb2->l4_header = skb2->l3_header + hlen;
        if (skb->owner_sock)
            skb_set_owner_w(skb2, skb->owner_sock);
        // The header is read from the linear area, while the payload may lie in pages or chained
        // buffers, hence skb_copy_bits. A failure there would mean the lengths disagree, so it is
        // fatal.
        memcpy(skb_network_header(skb2), skb->data, hlen);
        BUG_ON(skb_copy_bits(skb, (int)ptr, skb_transport_header(skb2), (int)len));
        left -= len;
        iphdr *fiph = ip_hdr(skb2);
        fiph->frag_off = htons((u16)(offset >> 3));
        // Later fragments copy the header with the options stripped.
        if (offset == 0)
            ip_options_strip_for_fragments(skb);
        if (left > 0 || not_last_frag)
            fiph->frag_off |= htons(IP_MF);
        ptr += len;
        offset += len;
        fiph->tot_len = htons((u16)(len + hlen));
        // Comes last, because the checksum covers the offset, flags and total length set above.
        ip_send_check(fiph);
        err = output(skb2);
        if (err)
            goto fail;
        IP_INC_STATS(net, IPSTATS_MIB_FRAGCREATES);
    }
    kfree_skb(skb);
    IP_INC_STATS(net, IPSTATS_MIB_FRAGOKS);
    return 0;

fail:
    // Fragments already handed to output are not called back. What is left to free is the
    // original, as the failed fragment went with output.
    kfree_skb(skb);
    IP_INC_STATS(net, IPSTATS_MIB_FRAGFAILS);
    return err;
}
EXPORT_KSYM(ip_fragment);

// Corked datagrams: data appended in buffers cut at fragment boundaries,
// joined into one buffer with a fragment chain when the datagram is sent.

#define CORK_OPTS 1

extern "C" int ip_generic_getfrag(void *from, u8 *to, int offset, int len, int odd, skbuff *skb) {
    return ip_generic_getfrag_inline(from, to, offset, len, odd, skb);
}
EXPORT_KSYM(ip_generic_getfrag);

extern "C" void ip_cork_drop(inet_sock *inet) {
    // Pointers are cleared as they are released, so a second call finds nothing to do, and a new
    // cork can tell whether an old route is still held.
    inet->cork.flags &= ~CORK_OPTS;
    if (unlikely(inet->cork.opts)) {
        kfree(inet->cork.opts);
        inet->cork.opts = nullptr;
    }
    if (inet->cork.route) {
        dst_release(&inet->cork.route->u);
        inet->cork.route = nullptr;
    }
}
EXPORT_KSYM(ip_cork_drop);

// Fills the page of the socket with copy bytes behind the last fragment
// of skb, or a fresh page: 0, -EMSGSIZE with no fragment left, -ENOMEM.
static int ip_append_to_page(sock *sk, skbuff *skb, int (*getfrag)(void *, u8 *, int, int, int, skbuff *),
                             void *from, int offset, int *copy) {
    skb_shared_area *sh = skb_shinfo(skb);
    unsigned i = sh->frag_count;
    page *pg = sk->send_page;
    u32 off = sk->send_page_off;
    if (pg && off < PAGE_SIZE) {
        unsigned left = PAGE_SIZE - off;
        if ((unsigned)*copy > left)
            *copy = (int)left;
        // If the last fragment lies in this page it simply grows. Otherwise a new entry is opened
        // with size 0, and it takes its own page reference, which is dropped when the buffer is
        // freed.
        if (i == 0 || sh->page_frags[i - 1].page != pg) {
            if (i == MAX_PAGE_FRAGS)
                return -EMSGSIZE;
            get_page(pg);
            sh->page_frags[i] = { pg, off, 0 };
            sh->frag_count = (u16)++i;
        }
    } else if (i < MAX_PAGE_FRAGS) {
        if ((unsigned)*copy > PAGE_SIZE)
            *copy = (int)PAGE_SIZE;
        pg = alloc_pages(sk->alloc_mode, 0);
        if (!pg)
            return -ENOMEM;
        // The allocation's one reference belongs to the fragment entry. send_page merely borrows
        // the page, so ip_append_user_body clears it when a new cork starts and the old buffers
        // may be gone.
        sk->send_page = pg;
        sk->send_page_off = off = 0;
        sh->page_frags[i] = { pg, 0, 0 };
        sh->frag_count = (u16)++i;
    } else {
        return -EMSGSIZE;
    }
    page_frag *frag = &sh->page_frags[i - 1];
    if (getfrag(from, (u8 *)page_address(frag->page) + frag->page_offset + frag->size, offset, *copy,
                (int)skb->len, skb) < 0)
        return -EFAULT;
    // Advanced after a successful copy. The bytes are charged to the buffer and to the socket
    // alike, so that freeing the buffer returns what was taken.
    sk->send_page_off += (u32)*copy;
    frag->size += (u32)*copy;
    skb->len += (u32)*copy;
    skb->data_len += (u32)*copy;
    skb->mem_charge += (u32)*copy;
    atomic_add(*copy, &sk->wmem_charged);
    return 0;
}

// The frames of a datagram that has options, takes more than one frame or
// is appended to the cork: exthdrlen, transhdrlen and mtu as the cork
// set-up left them.
static __noinline int ip_append_frames(sock *sk, int (*getfrag)(void *, u8 *, int, int, int, skbuff *),
                                       void *from, int length, int transhdrlen, int exthdrlen, int mtu,
                                       ip_cmsg_cookie *ipc, unsigned flags) {
    inet_sock *inet = inet_sk(sk);
    rt_cache_entry *rt = inet->cork.route;
    ip_option_state *opt = nullptr;
    if (inet->cork.flags & CORK_OPTS)
        opt = &inet->cork.opts->opt;
    net_device *dev = rt->u.net_dev;
    int hh_len = (int)ip_link_reserve(dev);
    int fragheaderlen = (int)sizeof(iphdr) + (opt ? opt->opt_len : 0);
    // The longest length a frame may have if another follows, its payload being a multiple of 8.
    // An MTU of 1006 with a 20-byte header leaves 986, rounded to 984, so maxfraglen is 1004.
    int maxfraglen = ((mtu - fragheaderlen) & ~7) + fragheaderlen;

    // Tested before anything is counted, so a refused send leaves the cork's length as it was. The
    // limit holds for the sum of all sends, as they end in one datagram.
    if ((int)inet->cork.length + length > IP_MAX_PACKET - fragheaderlen) {
        ip_report_local_error(sk, EMSGSIZE, rt->route_dst, inet->peer_port, (u32)(mtu - exthdrlen));
        return -EMSGSIZE;
    }
    u8 csummode = csum_none;
    // The device can sum a datagram just when it leaves as one frame, with its transport header
    // and without a transform's header in front. In the other cases the sum is made while copying.
    if (transhdrlen && length + fragheaderlen <= mtu && (dev->features & NETIF_F_ALL_CSUM) && !exthdrlen)
        csummode = csum_offload;
    inet->cork.length += (u32)length;

    int offset = 0, err = 0;
    skbuff *skb = skb_peek_tail(&sk->tx_queue);
    while (length > 0) {
        // The last buffer may be filled to the MTU if that takes all the data. If more follows it
        // may go no further than maxfraglen, and a result of zero or less asks for a new buffer.
        int copy = skb ? mtu - (int)skb->len : 0;
        if (skb && copy < length)
            copy = maxfraglen - (int)skb->len;
        if (copy <= 0) {
            // A new buffer; the bytes of the last one beyond a fragment
            // boundary move to its front.
            skbuff *skb_prev = skb;
            // An earlier send may have filled a buffer to the MTU as if it were the last. With
            // 1006 bytes in it and a maxfraglen of 1004, the 2 extra bytes move to the new one.
            int fraggap = skb_prev ? (int)skb_prev->len - maxfraglen : 0;
            int datalen = length + fraggap;
            if (datalen > mtu - fragheaderlen)
                datalen = maxfraglen - fragheaderlen;
            int fraglen = datalen + fragheaderlen;
            // If more data is announced and the device cannot gather pages, later sends must fit
            // into this linear area, so it is made a full MTU long at once.
            int alloclen = (flags & MSG_MORE) && !(dev->features & NETIF_F_SG) ? mtu : fraglen;
            if (datalen == length + fraggap)
                alloclen += rt->u.trailer_room;
            // The first buffer may wait for send memory unless the caller forbids it. Later ones
            // never wait, but are refused once the socket has more than twice its send limit
            // charged.
            if (transhdrlen) {
                skb = sock_alloc_send_skb(sk, (unsigned long)(alloclen + hh_len + 15), flags & MSG_DONTWAIT, &err);
            } else {
                skb = nullptr;
                if (atomic_read(&sk->wmem_charged) <= 2 * sk->sndbuf_limit)
                    skb = sock_wmalloc(sk, (unsigned long)(alloclen + hh_len + 15), 1, sk->alloc_mode);
                if (!skb)
                    err = -ENOBUFS;
                else
                    ipc->cookie_tx_flags = 0;
            }
            if (!skb)
                goto error;
            u8 *data = ip_frame_start(skb, csummode, hh_len, ipc, fraglen, exthdrlen, fragheaderlen);
            if (fraggap) {
                // The moved bytes are summed as they are copied, and the same sum is taken off the
                // previous buffer, so both match their contents again.
                skb->csum = skb_copy_and_csum_bits(skb_prev, maxfraglen, data + transhdrlen, fraggap, 0);
                skb_prev->csum = csum_sub(skb_prev->csum, skb->csum);
                data += fraggap;
                skb_trim(skb_prev, (unsigned)maxfraglen);
            }
            copy = datalen - transhdrlen - fraggap;
            if (copy > 0 && getfrag(from, data + transhdrlen, offset, copy, fraggap, skb) < 0) {
                err = -EFAULT;
                kfree_skb(skb);
                goto error;
            }
            // offset counts the caller's bytes, length the transport header as well, and gap bytes
            // in neither since they were counted before. With 2008 bytes, an 8-byte header and a
            // payload of 1480, offset becomes 1472 and length 528.
            offset += copy;
            length -= datalen - fraggap;
            transhdrlen = 0;
            exthdrlen = 0;
            csummode = csum_none;
            __skb_queue_tail(&sk->tx_queue, skb);
            continue;
        }
        if (copy > length)
            copy = length;
        if (!(dev->features & NETIF_F_SG)) {
            unsigned off = skb->len;
            // The room is taken before the copy, so a fault trims the buffer back to the bytes
            // that were valid before.
            if (getfrag(from, skb_put(skb, (unsigned)copy), offset, copy, (int)off, skb) < 0) {
                __skb_trim(skb, off);
                err = -EFAULT;
                goto error;
            }
        } else {
            err = ip_append_to_page(sk, skb, getfrag, from, offset, &copy);
            if (err)
                goto error;
        }
        offset += copy;
        length -= copy;
    }
    return 0;

error:
    // length holds what was not queued, so the cork again counts just the queued bytes. Those stay
    // until ip_pending_push or ip_pending_flush.
    inet->cork.length -= (u32)length;
    IP_INC_STATS(sk->netns, IPSTATS_MIB_OUTDISCARDS);
    return err;
}

// The one frame of a datagram without options that its first send fills
// no further than the MTU: the frame loop's steps for that case, in line.
// With iovec, the copy from a vector in line in place of getfrag's call.
static __always_inline int ip_append_lone_frame(sock *sk, int (*getfrag)(void *, u8 *, int, int, int, skbuff *),
                                                void *from, int length, int transhdrlen, int exthdrlen, int mtu,
                                                ip_cmsg_cookie *ipc, unsigned flags, bool iovec) {
    inet_sock *inet = inet_sk(sk);
    rt_cache_entry *rt = inet->cork.route;
    net_device *dev = rt->u.net_dev;
    int hh_len = (int)ip_link_reserve(dev);
    const int fragheaderlen = (int)sizeof(iphdr);
    u8 csummode = (dev->features & NETIF_F_ALL_CSUM) && !exthdrlen ? csum_offload : csum_none;
    inet->cork.length += (u32)length;
    int fraglen = length + fragheaderlen;
    int alloclen = (flags & MSG_MORE) && !(dev->features & NETIF_F_SG) ? mtu : fraglen;
    alloclen += rt->u.trailer_room;
    int err = 0;
    skbuff *skb = sock_alloc_send_skb(sk, (unsigned long)(alloclen + hh_len + 15), flags & MSG_DONTWAIT, &err);
    if (!skb)
        goto error;
    {
        u8 *data = ip_frame_start(skb, csummode, hh_len, ipc, fraglen, exthdrlen, fragheaderlen);
        // The transport header is only given room here. A datagram without payload leaves copy at
        // 0, and getfrag is not called.
        int copy = length - transhdrlen;
        if (copy > 0 && (iovec ? ip_generic_getfrag_inline(from, data + transhdrlen, 0, copy, 0, skb, true, csummode)
                               : getfrag(from, data + transhdrlen, 0, copy, 0, skb)) < 0) {
            err = -EFAULT;
            kfree_skb(skb);
            goto error;
        }
    }
    __skb_queue_tail(&sk->tx_queue, skb);
    return 0;

error:
    // Nothing was queued, so the whole length is taken back.
    inet->cork.length -= (u32)length;
    IP_INC_STATS(sk->netns, IPSTATS_MIB_OUTDISCARDS);
    return err;
}

static __always_inline int ip_append_user_body(sock *sk, int (*getfrag)(void *, u8 *, int, int, int, skbuff *),
                                               void *from, int length, int transhdrlen, ip_cmsg_cookie *ipc,
                                               rt_cache_entry **rtp, unsigned flags, bool iovec) {
    inet_sock *inet = inet_sk(sk);
    if (flags & MSG_PROBE)
        return 0;
    rt_cache_entry *rt;
    int exthdrlen, mtu;
    // An empty transmit queue marks the start of a datagram: options, route and MTU are fixed in
    // the cork now, and later sends up to the push reuse them.
    if (skb_queue_empty(&sk->tx_queue)) {
        if (ipc->cookie_opts) {
            if (!inet->cork.opts) {
                inet->cork.opts = (ip_option_buf *)kmalloc(sizeof(ip_option_buf), sk->alloc_mode);
                if (!inet->cork.opts)
                    return -ENOBUFS;
            }
            // The options are copied because they must last until the push, while the caller's may
            // live on its stack, as in ip_reply_send.
            memcpy(inet->cork.opts, ipc->cookie_opts, sizeof(ip_option_state) + ipc->cookie_opts->opt.opt_len);
            inet->cork.flags |= CORK_OPTS;
            inet->cork.addr = ipc->cookie_addr;
        }
        // The caller's route reference moves to the cork, and *rtp is set to null to say so. On
        // the error returns up to here the reference is still the caller's to release.
        rt = *rtp;
        if (!rt)
            return -EFAULT;
        *rtp = nullptr;
        // A cork left by a refused datagram that was never flushed.
        if (inet->cork.route)
            dst_release(&inet->cork.route->u);
        mtu = (int)(inet->pmtu_mode == IP_PMTUDISC_PROBE ? rt->u.net_dev->mtu : dst_mtu(rt->u.path_entry));
        // Kept for the later sends, so they cut at the same boundaries even if the path MTU has
        // changed meanwhile.
        inet->cork.fragsize = (u32)mtu;
        inet->cork.route = rt;
        inet->cork.length = 0;
        sk->send_page = nullptr;
        sk->send_page_off = 0;
        // Room for a transform's header is treated as part of the first frame's transport header,
        // so it is counted once per datagram.
        exthdrlen = rt->u.header_room;
        length += exthdrlen;
        transhdrlen += exthdrlen;
        if (likely(!(inet->cork.flags & CORK_OPTS) && length + (int)sizeof(iphdr) <= mtu &&
                   length <= IP_MAX_PACKET - (int)sizeof(iphdr) && transhdrlen))
            return ip_append_lone_frame(sk, getfrag, from, length, transhdrlen, exthdrlen, mtu, ipc, flags, iovec);
    } else {
        // The first frame already has the transport header, so an appended send brings payload
        // alone.
        transhdrlen = 0;
        exthdrlen = 0;
        mtu = (int)inet->cork.fragsize;
    }
    return ip_append_frames(sk, getfrag, from, length, transhdrlen, exthdrlen, mtu, ipc, flags);
}

extern "C" int ip_append_user_data(sock *sk, int (*getfrag)(void *, u8 *, int, int, int, skbuff *),
                                   void *from, int length, int transhdrlen, ip_cmsg_cookie *ipc,
                                   rt_cache_entry **rtp, unsigned flags) {
    return ip_append_user_body(sk, getfrag, from, length, transhdrlen, ipc, rtp, flags, false);
}
EXPORT_KSYM(ip_append_user_data);

extern "C" int ip_append_user_iovec(sock *sk, iovec *iov, int length, int transhdrlen, ip_cmsg_cookie *ipc,
                                    rt_cache_entry **rtp, unsigned flags) {
    return ip_append_user_body(sk, ip_generic_getfrag, iov, length, transhdrlen, ipc, rtp, flags, true);
}
EXPORT_KSYM(ip_append_user_iovec);

// Appends part of a page by reference, without copying it. A cork must be open with at least one
// buffer queued, since the route and the transport header come from there.
extern "C" int ip_append_page_data(sock *sk, page *pg, int offset, size_t size, unsigned flags) {
    inet_sock *inet = inet_sk(sk);
    if (inet->header_included)
        return -EPERM;
    if (flags & MSG_PROBE)
        return 0;
    if (skb_queue_empty(&sk->tx_queue))
        return -EINVAL;
    rt_cache_entry *rt = inet->cork.route;
    net_device *dev = rt->u.net_dev;
    if (!(dev->features & NETIF_F_SG))
        return -EOPNOTSUPP;
    ip_option_state *opt = inet->cork.flags & CORK_OPTS ? &inet->cork.opts->opt : nullptr;
    int hh_len = (int)ip_link_reserve(dev);
    int fragheaderlen = (int)sizeof(iphdr) + (opt ? opt->opt_len : 0);
    int mtu = (int)inet->cork.fragsize;
    int maxfraglen = ((mtu - fragheaderlen) & ~7) + fragheaderlen;
    if ((int)inet->cork.length + (int)size > IP_MAX_PACKET - fragheaderlen) {
        ip_report_local_error(sk, EMSGSIZE, rt->route_dst, inet->peer_port, (u32)mtu);
        return -EMSGSIZE;
    }
    skbuff *skb = skb_peek_tail(&sk->tx_queue);
    inet->cork.length += (u32)size;
    // The device is to cut this datagram itself, so it stays one buffer. seg_size is the payload
    // of each fragment, 1480 for an MTU of 1500, and being nonzero it turns off the MTU limit in
    // the loop below.
    if ((int)(size + skb->len) > mtu && sk->ip_protocol == IPPROTO_UDP && (dev->features & NETIF_F_UFO)) {
        skb_shinfo(skb)->seg_size = (u16)(mtu - fragheaderlen);
        skb_shinfo(skb)->seg_type = SKB_GSO_UDP;
    }
    int err = 0;
    while (size > 0) {
        int len;
        if (skb_shinfo(skb)->seg_size) {
            len = (int)size;
        } else {
            len = mtu - (int)skb->len;
            if (len < (int)size)
                len = maxfraglen - (int)skb->len;
        }
        if (len <= 0) {
            // A new buffer; the bytes of the last one beyond a fragment
            // boundary move to its front.
            skbuff *skb_prev = skb;
            int fraggap = (int)skb_prev->len - maxfraglen;
            // The linear area holds just the header and the moved bytes, as the payload stays in
            // pages.
            int alloclen = fragheaderlen + hh_len + fraggap + 15;
            skb = sock_wmalloc(sk, (unsigned long)alloclen, 1, sk->alloc_mode);
            if (!skb) {
                err = -ENOBUFS;
                goto error;
            }
            skb->ip_summed = csum_none;
            skb->csum = 0;
            skb_reserve(skb, hh_len);
            u8 *data = skb_put(skb, (unsigned)(fragheaderlen + fraggap));
            skb->l3_header = skb->data;
            skb->l4_header = skb->l3_header + fragheaderlen;
            if (fraggap) {
                skb->csum = skb_copy_and_csum_bits(skb_prev, maxfraglen, data + fragheaderlen, fraggap, 0);
                skb_prev->csum = csum_sub(skb_prev->csum, skb->csum);
                pskb_trim(skb_prev, (unsigned)maxfraglen);
            }
            __skb_queue_tail(&sk->tx_queue, skb);
            continue;
        }
        if (len > (int)size)
            len = (int)size;
        skb_shared_area *sh = skb_shinfo(skb);
        unsigned i = sh->frag_count;
        // Data that continues the last entry's page range extends it: an entry at offset 0 with
        // size 100 takes in a piece at offset 100. This saves one of the limited entries and a
        // page reference.
        if (i && sh->page_frags[i - 1].page == pg &&
            sh->page_frags[i - 1].page_offset + sh->page_frags[i - 1].size == (u32)offset) {
            sh->page_frags[i - 1].size += (u32)len;
        } else if (i < MAX_PAGE_FRAGS) {
            get_page(pg);
            sh->page_frags[i] = { pg, (u32)offset, (u32)len };
            sh->frag_count = (u16)(i + 1);
        } else {
            err = -EMSGSIZE;
            goto error;
        }
        // A buffer the device will sum is skipped. Bottom halves stay off while the atomic mapping
        // is in use, so softirq code on this CPU cannot take the same slot.
        if (skb->ip_summed == csum_none) {
            local_bh_disable();
            u8 *va = (u8 *)kmap_atomic(pg, km_skb_data);
            u32 c = csum_partial(va + offset, len, 0);
            kunmap_atomic(va, km_skb_data);
            local_bh_enable();
            // skb->len is still the offset of the new block, so it must be read before it grows
            // below: a block that starts at an odd offset has its sum's bytes swapped before the
            // addition.
            skb->csum = csum_block_add(skb->csum, c, (int)skb->len);
        }
        skb->len += (u32)len;
        skb->data_len += (u32)len;
        skb->mem_charge += (u32)len;
        atomic_add(len, &sk->wmem_charged);
        offset += len;
        size -= (size_t)len;
    }
    return 0;

error:
    inet->cork.length -= (u32)size;
    IP_INC_STATS(sk->netns, IPSTATS_MIB_OUTDISCARDS);
    return err;
}
EXPORT_KSYM(ip_append_page_data);

extern "C" int ip_pending_push(sock *sk) {
    inet_sock *inet = inet_sk(sk);
    int err = 0;
    skbuff *skb = __skb_dequeue(&sk->tx_queue);
    if (skb) {
        rt_cache_entry *rt = inet->cork.route;
        skbuff **tail = &skb_shinfo(skb)->frag_chain;
        if (skb->data < skb_network_header(skb))
            __skb_pull(skb, (unsigned)skb_network_offset(skb));
        unsigned hdrlen = (unsigned)(skb->l4_header - skb->l3_header);
        while (skbuff *tmp = __skb_dequeue(&sk->tx_queue)) {
            // The pieces lose their header room and keep the payload. ip_fragment_chain can push
            // the header back into that same room when the datagram is cut.
            __skb_pull(tmp, hdrlen);
            *tail = tmp;
            tail = &tmp->queue_next;
            skb->len += tmp->len;
            skb->data_len += tmp->len;
            // The head takes over the charge, and the piece loses its owner and release hook, so
            // the memory is returned to the socket once, by the head.
            skb->mem_charge += tmp->mem_charge;
            tmp->release_hook = nullptr;
            tmp->owner_sock = nullptr;
        }
        ip_option_state *opt = inet->cork.flags & CORK_OPTS ? &inet->cork.opts->opt : nullptr;
        // The cork's route is the packet's now.
        inet->cork.route = nullptr;
        err = ip_push_datagram(sk, skb, rt, opt);
        // Freed after the push, because opt points into these options while the header is written.
        inet->cork.flags &= ~CORK_OPTS;
        if (unlikely(inet->cork.opts)) {
            kfree(inet->cork.opts);
            inet->cork.opts = nullptr;
        }
        return err;
    }
    // With nothing queued there is no datagram, but a cork may still hold a route or options.
    ip_cork_drop(inet);
    return err;
}
EXPORT_KSYM(ip_pending_push);


extern "C" void ip_pending_flush(sock *sk) {
    while (skbuff *skb = __skb_dequeue_tail(&sk->tx_queue))
        kfree_skb(skb);
    ip_cork_drop(inet_sk(sk));
}
EXPORT_KSYM(ip_pending_flush);

// A reply's payload, summed into the buffer as it is copied.
static int ip_reply_copy_bits(void *dptr, u8 *to, int offset, int len, int odd, skbuff *skb) {
    memcpy(to, (const u8 *)dptr + offset, (size_t)len);
    u32 csum = csum_partial(to, len, 0);
    // odd is the number of bytes before this block; its parity decides whether the block's sum
    // must be swapped before it is added.
    skb->csum = csum_block_add(skb->csum, csum, odd);
    return 0;
}

// Answers a received packet through a control socket that serves many replies. Route and options
// come from the packet, with source and destination exchanged. There is no error return: if
// options, route or memory fail, no reply is sent.
extern "C" void ip_reply_send(sock *ctl, skbuff *skb, ip_reply_request *arg, unsigned len) {
    inet_sock *inet = inet_sk(ctl);
    rt_cache_entry *rt = skb_rtable(skb);
    ip_option_buf replyopts;
    if (ip_options_reply(&replyopts.opt, skb))
        return;
    __be32 daddr = rt->route_src;
    ip_cmsg_cookie ipc = {};
    ipc.cookie_addr = daddr;
    if (replyopts.opt.opt_len) {
        ipc.cookie_opts = &replyopts;
        if (replyopts.opt.srr_off)
            daddr = replyopts.opt.first_hop;
    }
    flow_key key = {};
    key.out_ifindex = arg->reply_ifindex;
    key.dst_ip = daddr;
    key.src_ip = rt->route_prefsrc;
    key.tos_bits = (u8)(ip_hdr(skb)->tos & 0x1e);
    // The ports are swapped: the second port of the received header, its destination, is the
    // reply's source.
    key.src_port = ((const __be16 *)skb_transport_header(skb))[1];
    key.dst_port = ((const __be16 *)skb_transport_header(skb))[0];
    key.ip_proto = ctl->ip_protocol;
    key.key_flags = arg->reply_flags & 1 ? KEY_ANY_SOURCE : 0;
    rt_cache_entry *out = nullptr;
    if (ip_route_output_key(ctl->netns, &out, &key))
        return;
    // The fields of ctl are set anew for each reply and read while it is built and pushed, so the
    // lock is held until the datagram has left the queue.
    spin_lock(&ctl->sk_lock.slock);
    inet->ip_tos = ip_hdr(skb)->tos;
    ctl->tx_priority = skb->queue_priority;
    ctl->ip_protocol = ip_hdr(skb)->protocol;
    ctl->bound_ifindex = arg->reply_ifindex;
    // With a transport header length of 0 this takes the general frame path, whose buffers are
    // allocated without waiting. The result is not looked at; an empty queue shows the failure.
    ip_append_user_data(ctl, ip_reply_copy_bits, (void *)arg->reply_payload, (int)len, 0, &ipc, &out, MSG_DONTWAIT);
    if (skbuff *nskb = skb_peek(&ctl->tx_queue)) {
        // The offset counts 16-bit units: 8 puts the result at byte 16, the place of TCP's
        // checksum. The caller's partial sum is added to that of the copied payload; a negative
        // offset means no checksum is written.
        if (arg->reply_csum_offset >= 0)
            *((u16 *)skb_transport_header(nskb) + arg->reply_csum_offset) =
                csum_fold(csum_add(nskb->csum, arg->reply_csum));
        nskb->ip_summed = csum_none;
        ip_pending_push(ctl);
    }
    spin_unlock(&ctl->sk_lock.slock);
    // Null once the cork has taken the route over; otherwise the append failed before that and the
    // reference is still held here.
    if (out)
        dst_release(&out->u);
}
EXPORT_KSYM(ip_reply_send);
