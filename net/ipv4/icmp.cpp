// ICMP: the receive handler of protocol 1 with its dispatch by type, echo
// and timestamp replies, received errors passed to raw sockets and to the
// transport they quote, errors sent for the rest of the stack with their
// token-bucket limit, and each namespace's control socket and settings.
#include <net/xfrm.h>
#include <net/dst.h>
#include <net/dualstack.h>
#include <net/icmp.h>
#include <net/in.h>
#include <net/inetdevice.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/netdevice.h>
#include <net/netfilter.h>
#include <net/protocol.h>
#include <net/route.h>
#include <net/snmp.h>
#include <net/sock.h>
#include <net/utils.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/jiffies.h>
#include <xumel/printk.h>
#include <xumel/rcupdate.h>
#include <xumel/softirq.h>
#include <xumel/string.h>
#include <xumel/time.h>

#include "icmp_internal.h"
#include "ip_output_internal.h"
#include "raw_internal.h"
#include "xfrm4_internal.h"

#define IPTOS_TOS_MASK 0x1e
#define IPTOS_PREC_INTERNETCONTROL 0xc0
#define IPTOS_RT_MASK 0x1c
// The most an error may carry, its IPv4 header included.
#define ICMP_ERROR_MAX 576
// The bucket holds this many intervals of tokens.
#define XRLIM_BURST_FACTOR 6

extern "C" const icmp_err_entry icmp_err_convert[NR_ICMP_UNREACH + 1] = {
    { ENETUNREACH, 0 },                  // network unreachable
    { EHOSTUNREACH, 0 },                 // host unreachable
    { ENOPROTOOPT, ICMP_ERR_FATAL },     // protocol unreachable
    { ECONNREFUSED, ICMP_ERR_FATAL },    // port unreachable
    { EMSGSIZE, 0 },                     // fragmentation needed
    { EOPNOTSUPP, 0 },                   // source route failed
    { ENETUNREACH, ICMP_ERR_FATAL },     // network unknown
    { EHOSTDOWN, ICMP_ERR_FATAL },       // host unknown
    { ENONET, ICMP_ERR_FATAL },          // host isolated
    { ENETUNREACH, ICMP_ERR_FATAL },     // network prohibited
    { EHOSTUNREACH, ICMP_ERR_FATAL },    // host prohibited
    { ENETUNREACH, 0 },                  // network unreachable for TOS
    { EHOSTUNREACH, 0 },                 // host unreachable for TOS
    { EHOSTUNREACH, ICMP_ERR_FATAL },    // administratively filtered
    { EHOSTUNREACH, ICMP_ERR_FATAL },    // precedence violation
    { EHOSTUNREACH, ICMP_ERR_FATAL },    // precedence cut-off
};
EXPORT_KSYM(icmp_err_convert);

static inline icmphdr *icmp_hdr(const skbuff *skb) { return (icmphdr *)skb_transport_header(skb); }

static void icmp_handle_other(skbuff *skb);
static void icmp_handle_unreachable(skbuff *skb);
static void icmp_handle_redirect(skbuff *skb);
static void icmp_handle_echo(skbuff *skb);
static void icmp_handle_timestamp(skbuff *skb);
static void icmp_handle_mask_request(skbuff *skb) {}
static void icmp_handle_mask_reply(skbuff *skb);

struct icmp_type_entry {
    void (*handler)(skbuff *skb);
    s16 error; // an error message: never answered by an error
};

static const icmp_type_entry icmp_type_handlers[NR_ICMP_TYPES + 1] = {
    { icmp_handle_other, 0 },         // 0 echo reply
    { icmp_handle_other, 1 },         // 1
    { icmp_handle_other, 1 },         // 2
    { icmp_handle_unreachable, 1 },   // 3 destination unreachable
    { icmp_handle_unreachable, 1 },   // 4 source quench
    { icmp_handle_redirect, 1 },      // 5 redirect
    { icmp_handle_other, 1 },         // 6
    { icmp_handle_other, 1 },         // 7
    { icmp_handle_echo, 0 },          // 8 echo
    { icmp_handle_other, 1 },         // 9
    { icmp_handle_other, 1 },         // 10
    { icmp_handle_unreachable, 1 },   // 11 time exceeded
    { icmp_handle_unreachable, 1 },   // 12 parameter problem
    { icmp_handle_timestamp, 0 },     // 13 timestamp
    { icmp_handle_other, 0 },         // 14 timestamp reply
    { icmp_handle_other, 0 },         // 15 information request
    { icmp_handle_other, 0 },         // 16 information reply
    { icmp_handle_mask_request, 0 },  // 17 address mask request
    { icmp_handle_mask_reply, 0 },    // 18 address mask reply
};

static inline bool icmp_is_error_type(int type) {
    return (unsigned)type <= NR_ICMP_TYPES && icmp_type_handlers[type].error;
}

// What a send hands to the builder: the header (and timestamps) to send,
// and where the copied data comes from.
struct icmp_reply_params {
    struct {
        icmphdr icmph;
        __be32 times[3];
    } data;
    int head_len;
    ip_option_buf replyopts;
    skbuff *skb;
    int offset;
    int data_len;
};

// Counters.

extern "C" void icmp_count_output(net_namespace *net, int type) { icmp_count_output_inline(net, type); }
EXPORT_KSYM(icmp_count_output);

// The rate limit.

extern "C" int xrlim_allow(dst *d, int timeout) {
    u32 now = (u32)jiffies;
    u32 interval = (u32)timeout;
    u32 tokens = d->icmp_tokens + (now - d->icmp_refill_at);
    d->icmp_refill_at = now;
    if (tokens > XRLIM_BURST_FACTOR * interval)
        tokens = XRLIM_BURST_FACTOR * interval;
    int rc = 0;
    if (tokens >= interval) {
        tokens -= interval;
        rc = 1;
    }
    d->icmp_tokens = tokens;
    return rc;
}
EXPORT_KSYM(xrlim_allow);

// Only a type of the mask is limited: its bit is tested first.
static bool icmp_rate_allows(net_namespace *net, rt_cache_entry *rt, int type, int code) {
    if (type > NR_ICMP_TYPES || !((1 << type) & net->sysctl_icmp_ratemask))
        return true;
    if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED)
        return true;
    if (rt->u.net_dev && (rt->u.net_dev->flags & IFF_LOOPBACK))
        return true;
    return xrlim_allow(&rt->u, net->sysctl_icmp_ratelimit);
}

// The control socket, taken with softirqs off; false when busy (the send
// path re-entered from the output path on this processor).
static __always_inline bool icmp_xmit_trylock(sock *sk) NO_THREAD_SAFETY_ANALYSIS {
    local_bh_disable();
    if (!spin_trylock_inline(&sk->sk_lock.slock)) {
        local_bh_enable();
        return false;
    }
    return true;
}

static void icmp_xmit_unlock(sock *sk) NO_THREAD_SAFETY_ANALYSIS { spin_unlock_bh(&sk->sk_lock.slock); }

// Building a message.

// A reply's data (Reply) comes from the request's pulled header on, where
// an error's may start before the buffer's data and is the one to attach
// the quoted packet's tracking; a fresh frame's sum (Fresh, the lone
// frame's one copy at offset 0) is stored without reading it back. A
// reply's lone frame is given the request itself as from: a reply's data
// start at offset 0 of it.
template <bool Reply, bool Fresh>
static __always_inline int icmp_copy_payload(void *from, u8 *to, int offset, int len, int odd, skbuff *skb) {
    constexpr bool request = Reply && Fresh;
    icmp_reply_params *p = request ? nullptr : (icmp_reply_params *)from;
    const skbuff *src = request ? (const skbuff *)from : p->skb;
    int at = request ? offset : p->offset + offset;
    // Bytes of the linear part are summed as they are copied, in place.
    u32 csum;
    if (at + len <= (int)skb_headlen(src) && (Reply || src->data + at >= src->head)) {
        const u8 *from_at = src->data + at;
        // A short run of whole aligned words, an echo's, copied in line.
        csum = len <= 64 && !(((unsigned long)from_at | (unsigned long)to | (unsigned)len) & 3)
                   ? csum_copy_words_short(from_at, to, (unsigned)len)
                   : csum_partial_copy_generic(from_at, to, len, 0, nullptr, nullptr);
    } else {
        csum = skb_copy_and_csum_bits(src, at, to, len, 0);
    }
    skb->csum = Fresh ? csum : csum_block_add(skb->csum, csum, odd);
    if (!Reply && icmp_is_error_type(p->data.icmph.type))
        nf_ct_attach(skb, p->skb);
    return 0;
}

// The header's first 8 bytes as two words, the checksum 0, and its
// length: taken from the parameters before any call, so that they stay in
// registers.
struct icmp_head {
    u32 w0, w1;
    int len;
};

static __always_inline icmp_head icmp_head_of(const icmp_reply_params *p) {
    icmp_head h;
    __builtin_memcpy(&h.w0, &p->data.icmph, 4);
    __builtin_memcpy(&h.w1, (const u8 *)&p->data.icmph + 4, 4);
    h.w0 &= htonl(0xffff0000);
    h.len = p->head_len;
    return h;
}

static __always_inline int icmp_head_type(const icmp_head &h) { return (int)(ntohl(h.w0) >> 24); }
static __always_inline int icmp_head_code(const icmp_head &h) { return (int)(ntohl(h.w0) >> 16 & 0xff); }

// The message's header written into its first frame with the sum of the
// frames' data (csum) folded into it; a lone frame's summing mode is none
// from the start.
static __always_inline void icmp_write_header(skbuff *first, icmp_reply_params *p, u32 csum, bool lone,
                                              const icmp_head &h) {
    icmphdr *icmph = icmp_hdr(first);
    u32 head_sum;
    if (likely(h.len == sizeof(icmphdr))) {
        // The 8-byte header of an echo reply: two words moved and added.
        __builtin_memcpy(icmph, &h.w0, 4);
        __builtin_memcpy((u8 *)icmph + 4, &h.w1, 4);
        head_sum = csum_add(h.w0, h.w1);
    } else {
        p->data.icmph.checksum = 0;
        head_sum = csum_partial_copy_generic(&p->data, icmph, p->head_len, 0, nullptr, nullptr);
    }
    csum = csum_add(csum, head_sum);
    icmph->checksum = csum_fold(csum);
    if (!lone)
        first->ip_summed = csum_none;
}

// Sent with the control socket held, bottom halves off, to cookie_addr
// with the options opts when not null.
template <bool Reply>
// A reply's data_len bytes come from its request; p's source and lengths
// are set here, for the cork alone.
static __always_inline void icmp_push_frames(sock *sk, icmp_reply_params *p, __be32 cookie_addr, ip_option_buf *opts,
                                             rt_cache_entry **rtp, const icmp_head &h, skbuff *request,
                                             int data_len) {
    // A message without options of one frame is sent at once, without the
    // cork; the lone frame reads no more of the cookie than its options.
    static const ip_cmsg_cookie no_options = {};
    int err = 0;
    if (!opts) {
        rt_cache_entry *rt = *rtp;
        if (skbuff *lone = ip_lone_frame_body(sk, icmp_copy_payload<Reply, true>,
                                              Reply ? (void *)request : (void *)p, data_len + h.len, h.len,
                                              &no_options, rt, MSG_DONTWAIT, &err, false, true)) {
            icmp_write_header(lone, p, lone->csum, true, h);
            ip_push_datagram(sk, lone, rt, nullptr, true, true, icmp_head_type(h));
            *rtp = nullptr;
            return;
        }
    }
    if (Reply) {
        p->skb = request;
        p->offset = 0;
        p->data_len = data_len;
        p->head_len = h.len;
    }
    ip_cmsg_cookie ipc = {};
    ipc.cookie_addr = cookie_addr;
    ipc.cookie_opts = opts;
    if (err || ip_append_user_data(sk, icmp_copy_payload<Reply, false>, p, p->data_len + p->head_len, p->head_len,
                                   &ipc, rtp, MSG_DONTWAIT) < 0) {
        ICMP_INC_STATS_BH(sk->netns, ICMP_MIB_OUTERRORS);
        ip_pending_flush(sk);
        return;
    }
    skbuff *first = skb_peek(&sk->tx_queue);
    if (!first)
        return;
    u32 csum = 0;
    skbuff *skb;
    skb_queue_walk(&sk->tx_queue, skb) csum = csum_add(csum, skb->csum);
    icmp_write_header(first, p, csum, false, h);
    ip_pending_push(sk);
}

// The options a reply to the packet carries: none without options of its
// own.
static inline int icmp_options_reply(ip_option_buf *opts, skbuff *skb) {
    if (!IPCB(skb)->opt.opt_len) {
        opts->opt.opt_len = 0;
        opts->opt.srr_off = 0;
        return 0;
    }
    return ip_options_reply(&opts->opt, skb);
}

// A reply's key: the words an IPv4 lookup reads or a transform lookup
// matches, stored whole. The IPv6 space is left: the output lookup clears
// it before a transform lookup hashes the key.
static __always_inline void icmp_reply_key(flow_key *k, __be32 daddr, __be32 saddr, u8 tos) {
    static_assert(offsetof(flow_key, tos_bits) % 4 == 0 && offsetof(flow_key, scope_limit) == 21);
    static_assert(offsetof(flow_key, ip_proto) == offsetof(flow_key, ipv6_space) + 28 &&
                  offsetof(flow_key, ip_proto) % 4 == 2);
    k->out_ifindex = 0;
    k->in_ifindex = 0;
    k->fw_mark = 0;
    k->dst_ip = daddr;
    k->src_ip = saddr;
    // tos_bits, scope_limit 0 and the space's first two bytes
    const u32 tos_word = (u32)(tos & IPTOS_RT_MASK) << 24;
    __builtin_memcpy(&k->tos_bits, &tos_word, 4);
    // the space's last two bytes, ip_proto and key_flags 0
    const u32 proto_word = IPPROTO_ICMP << 8;
    __builtin_memcpy(&k->ipv6_space[26], &proto_word, 4);
    k->src_port = 0;
    k->dst_port = 0;
    k->secid = 0;
}

// A reply to an echo or timestamp request, in line in each handler.
// h is the reply's header (icmp_head_of p's, or made by the handler); rt
// and net are the request's input route and its device's namespace, kept
// by the caller, not read again past the counters' stores.
static __always_inline void icmp_send_reply(icmp_reply_params *p, skbuff *skb, rt_cache_entry *rt, net_namespace *net,
                                            const icmp_head h, int data_len) {
    // A request without options is answered without them: no record is
    // built, and the reply's options are known absent in a register.
    ip_option_buf *opts = nullptr;
    if (unlikely(IPCB(skb)->opt.opt_len)) {
        if (ip_options_reply(&p->replyopts.opt, skb))
            return;
        if (p->replyopts.opt.opt_len)
            opts = &p->replyopts;
    }
    sock *sk = net->icmp_sk;
    if (!icmp_xmit_trylock(sk))
        return;
    const u8 tos = ip_hdr(skb)->tos;
    inet_sk(sk)->ip_tos = tos;
    const __be32 cookie_addr = rt->route_src;
    __be32 daddr = cookie_addr;
    if (opts && opts->opt.srr_off)
        daddr = opts->opt.first_hop;
    flow_key key;
    icmp_reply_key(&key, daddr, rt->route_prefsrc, tos);
    rt_cache_entry *out = nullptr;
    if (!ip_route_output_key(net, &out, &key)) {
        if (icmp_rate_allows(net, out, icmp_head_type(h), icmp_head_code(h)))
            icmp_push_frames<true>(sk, p, cookie_addr, opts, &out, h, skb, data_len);
        if (out)
            dst_release(&out->u);
    }
    icmp_xmit_unlock(sk);
}

extern "C" void icmp_send(skbuff *skb_in, int type, int code, __be32 info) {
    rt_cache_entry *rt = skb_rtable(skb_in);
    if (!rt)
        return;
    net_namespace *net = dev_net(rt->u.net_dev);
    const iphdr *iph = ip_hdr(skb_in);
    if ((u8 *)iph < skb_in->head || (u8 *)(iph + 1) > skb_in->tail)
        return;
    // Only about a packet for this host at the link layer, routed to one
    // host, and its first fragment.
    if (skb_in->rx_class != PACKET_HOST)
        return;
    if (rt->route_flags & (RF_BROADCAST | RF_MULTICAST))
        return;
    if (iph->frag_off & htons(IP_OFFSET))
        return;
    // Never an error about an error.
    if (icmp_is_error_type(type) && iph->protocol == IPPROTO_ICMP) {
        u8 inner;
        int off = (int)((u8 *)iph - skb_in->data) + (int)ip_hdr_bytes(iph) + (int)offsetof(icmphdr, type);
        if (skb_copy_bits(skb_in, off, &inner, 1))
            return;
        if (inner > NR_ICMP_TYPES || icmp_type_handlers[inner].error)
            return;
    }
    sock *sk = net->icmp_sk;
    if (!icmp_xmit_trylock(sk))
        return;

    __be32 saddr = iph->daddr;
    if (!(rt->route_flags & RF_LOCAL)) {
        saddr = 0;
        if (rt->route_key.in_ifindex && net->sysctl_icmp_errors_use_inbound_ifaddr) {
            if (net_device *dev = dev_get_by_index(net, rt->route_key.in_ifindex)) {
                saddr = inet_select_addr(dev, 0, RT_SCOPE_LINK);
                dev_put(dev);
            }
        }
    }
    u8 tos = icmp_is_error_type(type) ? (u8)((iph->tos & IPTOS_TOS_MASK) | IPTOS_PREC_INTERNETCONTROL) : iph->tos;

    icmp_reply_params p;
    if (icmp_options_reply(&p.replyopts, skb_in))
        goto out_unlock;
    {
        p.data.icmph.type = (u8)type;
        p.data.icmph.code = (u8)code;
        p.data.icmph.un.gateway = info;
        p.data.icmph.checksum = 0;
        p.skb = skb_in;
        p.offset = skb_network_offset(skb_in);
        p.head_len = sizeof(icmphdr);
        inet_sk(sk)->ip_tos = tos;

        const __be32 cookie_addr = iph->saddr;
        __be32 daddr = cookie_addr;
        ip_option_buf *opts = nullptr;
        if (p.replyopts.opt.opt_len) {
            opts = &p.replyopts;
            if (p.replyopts.opt.srr_off)
                daddr = p.replyopts.opt.first_hop;
        }
        flow_key key = {};
        key.dst_ip = daddr;
        key.src_ip = saddr;
        key.tos_bits = (u8)(tos & IPTOS_RT_MASK);
        key.ip_proto = IPPROTO_ICMP;
        key.src_port = htons((u16)type);
        key.dst_port = htons((u16)code);
        rt_cache_entry *out = nullptr;
        if (__ip_route_output_key(net, &out, &key))
            goto out_unlock;
        {
            // Compared, never followed: a bundle found releases the route.
            const rt_cache_entry *plain = out;
            int err = xfrm_lookup(net, (dst **)&out, &key, nullptr, 0);
            if (err && err != -EPERM)
                goto out_unlock;
            if (out == plain || !out) {
                if (xfrm4_icmp_reverse_route(net, skb_in, &out) == -EPERM && out) {
                    dst_release(&out->u);
                    out = nullptr;
                }
                if (!out)
                    goto out_unlock;
            }
        }
        if (icmp_rate_allows(net, out, type, code)) {
            int room = (int)dst_metric(&out->u, DST_METRIC_MTU);
            if (room > ICMP_ERROR_MAX)
                room = ICMP_ERROR_MAX;
            room -= (int)sizeof(iphdr) + p.replyopts.opt.opt_len + (int)sizeof(icmphdr);
            p.data_len = (int)skb_in->len - p.offset;
            if (p.data_len > room)
                p.data_len = room;
            icmp_push_frames<false>(sk, &p, cookie_addr, opts, &out, icmp_head_of(&p), skb_in, p.data_len);
        }
        if (out)
            dst_release(&out->u);
    }
out_unlock:
    icmp_xmit_unlock(sk);
}
EXPORT_KSYM(icmp_send);

// Handlers of received types.

static void icmp_handle_other(skbuff *skb) { inet_dualstack_handler(IPPROTO_ICMP, skb); }

static void icmp_handle_unreachable(skbuff *skb) {
    net_namespace *net = dev_net(skb_rtable(skb)->u.net_dev);
    if (!pskb_may_pull(skb, sizeof(iphdr))) {
        ICMP_INC_STATS_BH(net, ICMP_MIB_INERRORS);
        return;
    }
    const icmphdr *icmph = icmp_hdr(skb);
    const iphdr *iph = (const iphdr *)skb->data;
    if (ip_hdr_words(iph) < 5) {
        ICMP_INC_STATS_BH(net, ICMP_MIB_INERRORS);
        return;
    }
    u32 info = 0;
    if (icmph->type == ICMP_DEST_UNREACH) {
        switch (icmph->code & 15) {
        case ICMP_FRAG_NEEDED:
            if (sysctl_ip_no_pmtu_disc) {
                if (net_msg_warn && net_ratelimit())
                    printk(KERN_INFO "ICMP: %pI4: fragmentation needed and DF set.\n", &iph->daddr);
            } else {
                info = route_pmtu_from_icmp(net, iph, ntohs(icmph->un.frag.mtu), skb->dev);
                if (!info)
                    return;
            }
            break;
        case ICMP_SR_FAILED:
            if (net_msg_warn && net_ratelimit())
                printk(KERN_INFO "ICMP: %pI4: Source Route Failed.\n", &iph->daddr);
            break;
        default:
            break;
        }
        if (icmph->code > NR_ICMP_UNREACH)
            return;
    } else if (icmph->type == ICMP_PARAMETERPROB) {
        info = ntohl(icmph->un.gateway) >> 24;
    }

    if (!net->sysctl_icmp_ignore_bogus_error_responses && inet_addr_type(net, iph->daddr) == RTN_BROADCAST) {
        if (net_ratelimit())
            printk(KERN_WARNING "%pI4 sent an invalid ICMP type %u, code %u error to a broadcast: %pI4 on %s\n",
                   &ip_hdr(skb)->saddr, icmph->type, icmph->code, &iph->daddr, skb->dev->name);
        return;
    }
    // The quoted header and the first 8 bytes of what it carried.
    if (!pskb_may_pull(skb, ip_hdr_bytes(iph) + 8))
        return;
    iph = (const iphdr *)skb->data;
    int protocol = iph->protocol;
    raw_icmp_deliver(skb, protocol, info);
    rcu_read_lock();
    const inet_protocol_handler *ipprot = rcu_dereference(ipv4_protocol_table[protocol & (MAX_INET_PROTOS - 1)]);
    if (ipprot && ipprot->err_handler)
        ipprot->err_handler(skb, info);
    rcu_read_unlock();
}

static void icmp_handle_redirect(skbuff *skb) {
    if (skb->len < sizeof(iphdr)) {
        ICMP_INC_STATS_BH(dev_net(skb->dev), ICMP_MIB_INERRORS);
        return;
    }
    if (!pskb_may_pull(skb, sizeof(iphdr)))
        return;
    const iphdr *iph = (const iphdr *)skb->data;
    const icmphdr *icmph = icmp_hdr(skb);
    switch (icmph->code & 7) {
    case ICMP_REDIR_NET:
    case ICMP_REDIR_NETTOS:
    // Network redirects are learned as host redirects.
    case ICMP_REDIR_HOST:
    case ICMP_REDIR_HOSTTOS:
        route_redirect_received(ip_hdr(skb)->saddr, iph->daddr, icmph->un.gateway, iph->saddr, skb->dev);
        break;
    default:
        break;
    }
}

static __always_inline void icmp_echo_reply(rt_cache_entry *rt, net_namespace *net, skbuff *skb) {
    if (net->sysctl_icmp_echo_ignore_all)
        return;
    // The reply's header is the request's retyped, its checksum 0: an
    // 8-byte header is written from h alone, so p holds no copy of it.
    icmp_head h;
    __builtin_memcpy(&h.w0, icmp_hdr(skb), 4);
    __builtin_memcpy(&h.w1, (const u8 *)icmp_hdr(skb) + 4, 4);
    h.w0 = (h.w0 & htonl(0x00ff0000)) | htonl((u32)ICMP_ECHOREPLY << 24);
    h.len = sizeof(icmphdr);
    icmp_reply_params p;
    icmp_send_reply(&p, skb, rt, net, h, (int)skb->len);
}

static void icmp_handle_echo(skbuff *skb) {
    rt_cache_entry *rt = skb_rtable(skb);
    icmp_echo_reply(rt, dev_net(rt->u.net_dev), skb);
}

static void icmp_handle_timestamp(skbuff *skb) {
    if (skb->len < 4) {
        ICMP_INC_STATS_BH(dev_net(skb->dev), ICMP_MIB_INERRORS);
        return;
    }
    icmp_reply_params p;
    if (skb_copy_bits(skb, 0, &p.data.times[0], 4))
        return;
    timespec now;
    getnstimeofday(&now);
    p.data.times[1] = htonl((u32)((now.tv_sec % 86400) * 1000 + now.tv_nsec / 1000000));
    p.data.times[2] = p.data.times[1];
    p.data.icmph = *icmp_hdr(skb);
    p.data.icmph.type = ICMP_TIMESTAMPREPLY;
    p.data.icmph.code = 0;
    p.head_len = sizeof(icmphdr) + 12;
    rt_cache_entry *rt = skb_rtable(skb);
    icmp_send_reply(&p, skb, rt, dev_net(rt->u.net_dev), icmp_head_of(&p), 0);
}

static void icmp_handle_mask_reply(skbuff *skb) {
    rt_cache_entry *rt = skb_rtable(skb);
    net_device *dev = skb->dev;
    if (skb->len < 4 || !(rt->route_flags & RF_DIRECTSRC))
        return;
    rcu_read_lock();
    in_device *in_dev = __in_dev_get_rcu(dev);
    if (in_dev && in_dev->ifa_list && IN_DEV_ORCONF(in_dev, LOG_MARTIANS) && IN_DEV_CONF_GET(in_dev, FORWARDING)) {
        __be32 mask = 0;
        const in_ifaddr *ifa = nullptr;
        if (!skb_copy_bits(skb, 0, &mask, 4))
            for (ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next)
            if (mask == ifa->ifa_mask && inet_ifa_match(rt->route_src, ifa))
                break;
        if (!ifa && net_ratelimit())
            printk(KERN_INFO "Wrong address mask %pI4 from %s/%pI4\n", &mask, dev->name, &rt->route_src);
    }
    rcu_read_unlock();
}

// Receive.

// An error that fails inbound policy passes when its last SA allows ICMP
// and the quoted packet passes it reversed.
static bool icmp_policy_check(skbuff *skb) {
    if (xfrm4_policy_check(nullptr, 0, skb))
        return true;
    sec_path *sp = skb->security_path;
    if (!sp || !sp->len || !(sp->xvec[sp->len - 1]->props.flags & XFRM_STATE_ICMP))
        return false;
    if (!pskb_may_pull(skb, sizeof(icmphdr) + sizeof(iphdr)))
        return false;
    u8 *nh = skb->l3_header;
    skb->l3_header = skb->data + sizeof(icmphdr);
    bool ok = xfrm4_policy_check(nullptr, 4, skb);
    skb->l3_header = nh;
    return ok;
}

extern "C" int icmp_receive(skbuff *skb) {
    rt_cache_entry *rt = skb_rtable(skb);
    net_namespace *net = dev_net(rt->u.net_dev);
    if (!icmp_policy_check(skb)) {
        kfree_skb(skb);
        return 0;
    }
    ICMP_INC_STATS_BH(net, ICMP_MIB_INMSGS);
    switch (skb->ip_summed) {
    case csum_complete:
        if (!csum_fold(skb->csum))
            break;
        [[fallthrough]];
    case csum_none:
        skb->csum = 0;
        if (skb_is_nonlinear(skb)) {
            if (csum_fold(skb_checksum(skb, 0, (int)skb->len, 0)))
                goto error;
        } else if (skb->len <= 64 && !(((unsigned long)skb->data | skb->len) & 3)) {
            // A short message of whole aligned words, an echo's or most
            // errors', summed in line.
            if (csum_fold(csum_words_short(skb->data, skb->len)))
                goto error;
        } else if (csum_fold(csum_partial(skb->data, (int)skb->len, 0))) {
            goto error;
        }
        break;
    default:
        break;
    }
    if (!pskb_may_pull(skb, sizeof(icmphdr)))
        goto error;
    __skb_pull(skb, sizeof(icmphdr));
    {
        // The type read once: the counters' stores cannot change it.
        const u8 type = icmp_hdr(skb)->type;
        ICMPMSGIN_INC_STATS_BH(net, type);
        if (type > NR_ICMP_TYPES)
            goto error;
        if (rt->route_flags & (RF_BROADCAST | RF_MULTICAST)) {
            if ((type == ICMP_ECHO || type == ICMP_TIMESTAMP) && net->sysctl_icmp_echo_ignore_broadcasts)
                goto error;
            if (type != ICMP_ECHO && type != ICMP_TIMESTAMP && type != ICMP_ADDRESS && type != ICMP_ADDRESSREPLY)
                goto error;
        }
        if (skb_is_nonlinear(skb))
            ip_send_check(ip_hdr(skb));
        if (inet_dualstack_offer(IPPROTO_ICMP, skb) != 0) {
            // The echo request's handler called directly: the table is
            // constant.
            if (likely(type == ICMP_ECHO))
                icmp_echo_reply(rt, net, skb);
            else
                icmp_type_handlers[type].handler(skb);
        }
    }
    kfree_skb(skb);
    return 0;
error:
    ICMP_INC_STATS_BH(net, ICMP_MIB_INERRORS);
    kfree_skb(skb);
    return 0;
}

extern "C" const inet_protocol_handler icmp_protocol = {
    .handler = icmp_receive,
    .flags = INET_PROTO_OWN_POLICY_CHECK | INET_PROTO_NETNS_READY,
};

// Namespaces.

static int icmp_net_start(net_namespace *net) {
    sock *sk;
    int err = inet_ctl_sock_create(&sk, AF_INET, SOCK_RAW, IPPROTO_ICMP, net);
    if (err < 0)
        return err;
    // Room for two 64 KB messages with their buffers.
    sk->sndbuf_limit = 131424;
    inet_sk(sk)->pmtu_mode = IP_PMTUDISC_DONT;
    net->icmp_sk = sk;
    net->sysctl_icmp_echo_ignore_all = 0;
    net->sysctl_icmp_echo_ignore_broadcasts = 1;
    net->sysctl_icmp_ignore_bogus_error_responses = 1;
    net->sysctl_icmp_ratelimit = HZ;
    net->sysctl_icmp_ratemask = 0x1818;
    net->sysctl_icmp_errors_use_inbound_ifaddr = 0;
    return 0;
}

static void icmp_net_stop(net_namespace *net) {
    inet_ctl_sock_destroy(net->icmp_sk);
    net->icmp_sk = nullptr;
}

static pernet_ops icmp_net_ops = {
    .init = icmp_net_start,
    .exit = icmp_net_stop,
};

extern "C" int icmp_start(void) { return register_pernet_subsys(&icmp_net_ops); }
