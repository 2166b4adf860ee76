// IPsec input: security paths, and the receive loop that undoes one
// transform after another through the SAs their SPIs name.
#include "xfrm_internal.h"
#include <net/netdevice.h>
#include <net/skbuff.h>
#include <xumel/byteorder.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/slab.h>

// Strips IPsec layers from a received packet in a loop: each round finds the SA by destination,
// SPI and protocol, appends it to the packet's security path, and has its type and inner mode undo
// one transform. The path owns a reference on each SA it lists, so freeing it drops them. A tunnel
// layer ends the loop and requeues the packet; otherwise it runs while xfrm_header_spi finds
// another IPsec header. An asynchronous transform leaves midway, and xfrm_input_resume re-enters
// with state kept in the path and control block.
extern "C" void __secpath_destroy(sec_path *sp) {
    for (int i = 0; i < sp->len; i++)
        xfrm_state_put(sp->xvec[i]);
    kfree(sp);
}
EXPORT_KSYM(__secpath_destroy);

extern "C" sec_path *secpath_dup(sec_path *src) {
    sec_path *sp = (sec_path *)kmalloc(sizeof(*sp), GFP_ATOMIC);
    if (!sp)
        return nullptr;
    sp->len = 0;
    // The struct copy duplicates bare pointers, so the new path takes its own hold on each SA. A
    // null src gives an empty path.
    if (src) {
        *sp = *src;
        for (int i = 0; i < sp->len; i++)
            xfrm_state_hold(sp->xvec[i]);
    }
    atomic_set(&sp->refcnt, 1);
    return sp;
}
EXPORT_KSYM(secpath_dup);

// Returns 0 with both values in network order, 1 when nexthdr is none of the three protocols, and
// -EINVAL when the header cannot be pulled.
extern "C" int xfrm_header_spi(skbuff *skb, int nexthdr, __be32 *spi, __be32 *seq) {
    unsigned off, need;
    switch (nexthdr) {
    case IPPROTO_AH:
        off = 4;
        need = 12;
        break;
    case IPPROTO_ESP:
        off = 0;
        need = 8;
        break;
    // The 16-bit CPI at offset 2 is widened to an SPI: bytes 12 34 become 00 00 12 34.
    case IPPROTO_COMP: {
        if (!pskb_may_pull(skb, (unsigned)skb_transport_offset(skb) + 4))
            return -EINVAL;
        *spi = htonl(ntohs(*(const __be16 *)(skb_transport_header(skb) + 2)));
        *seq = 0;
        return 0;
    }
    default:
        return 1;
    }
    if (!pskb_may_pull(skb, (unsigned)skb_transport_offset(skb) + need))
        return -EINVAL;
    // Taken only after the pull, which may move the packet's data.
    const __be32 *w = (const __be32 *)(skb_transport_header(skb) + off);
    *spi = w[0];
    *seq = w[1];
    return 0;
}
EXPORT_KSYM(xfrm_header_spi);

// The inner mode for a packet whose next header is protocol: the SA's,
// or for an SA that carries either family, the one of that protocol.
static xfrm_mode_ops *xfrm_inner_mode_for(xfrm_state *x, int protocol) {
    if (x->sel.family)
        return x->inner_mode;
    // Family 2 with protocol 41 matches neither pair and gets inner_mode_iaf, which can be null,
    // so callers check.
    if ((protocol == 4 && x->props.family == 2) || (protocol == 41 && x->props.family == 10))
        return x->inner_mode;
    return x->inner_mode_iaf;
}

extern "C" int xfrm_prepare_input(xfrm_state *x, skbuff *skb) {
    int err = x->outer_mode->afinfo->extract_input(x, skb);
    if (err)
        return err;
    xfrm_mode_ops *inner = xfrm_inner_mode_for(x, XFRM_HEADER_CB(skb)->protocol);
    if (!inner)
        return -EAFNOSUPPORT;
    skb->protocol = inner->afinfo->eth_proto;
    return inner->input2(x, skb);
}
EXPORT_KSYM(xfrm_prepare_input);

extern "C" int xfrm_input(skbuff *skb, int nexthdr, __be32 spi, int encap_type) {
    net_namespace *net = dev_net(skb->dev);
    xfrm_state *x;
    xfrm_address *daddr = nullptr;
    unsigned family;
    __be32 seq;
    int decaps = 0, async = 0, err;

    // A resumed packet's SA is the last one in its path, and its sequence number was saved before
    // the transform began.
    if (encap_type < 0) {
        async = 1;
        x = skb->security_path->xvec[skb->security_path->len - 1];
        family = x->outer_mode->afinfo->family;
        seq = XFRM_SEQ_CB(skb)->seq.input;
        goto resume;
    }
    // A path shared with other packets must not be appended to, so this packet gets a private copy
    // first.
    if (!skb->security_path || atomic_read(&skb->security_path->refcnt) != 1) {
        sec_path *sp = secpath_dup(skb->security_path);
        if (!sp)
            goto drop;
        if (skb->security_path && atomic_dec_and_test(&skb->security_path->refcnt))
            __secpath_destroy(skb->security_path);
        skb->security_path = sp;
    }
    daddr = (xfrm_address *)(skb_network_header(skb) + XFRM_RCV_CB(skb)->daddroff);
    family = XFRM_RCV_CB(skb)->family;
    seq = 0;
    if (!spi && xfrm_header_spi(skb, nexthdr, &spi, &seq))
        goto drop;

    do {
        if (skb->security_path->len == XFRM_MAX_DEPTH)
            goto drop;
        x = xfrm_state_lookup(net, daddr, spi, (u8)nexthdr, (unsigned short)family);
        if (!x)
            goto drop;
        // From here the path holds the SA, which is why the drops below put nothing.
        skb->security_path->xvec[skb->security_path->len++] = x;

        {
            spin_guard g(&x->lock);
            if (x->km.state != XFRM_STATE_VALID ||
                (x->encap ? (int)x->encap->encap_type : 0) != encap_type ||
                (x->props.replay_window && xfrm_replay_verify(x, skb, seq)) ||
                xfrm_state_check_expire(x)) {
                g.unlock();
                goto drop;
            }
            g.unlock();
        }

        XFRM_SEQ_CB(skb)->seq.input = seq;
        nexthdr = x->type->input(x, skb);
        // The packet now belongs to the pending transform and must not be touched.
        if (nexthdr == -EINPROGRESS)
            return 0;
    resume: {
        spin_guard g(&x->lock);
        if (nexthdr <= 0) {
            if (nexthdr == -EBADMSG)
                x->stats.integrity_failed++;
            g.unlock();
            goto drop;
        }
        // Only the first SA is matched against the caller's encapsulation; SAs of further rounds
        // must have none.
        encap_type = 0;
        // Recorded only after the transform succeeded, so a packet that fails it cannot move the
        // replay window.
        if (x->props.replay_window)
            xfrm_replay_record(x, seq);
        x->curlft.bytes += skb->len;
        x->curlft.packets++;
        g.unlock();
    }


        XFRM_HEADER_CB(skb)->protocol = (u8)nexthdr;
        {
            xfrm_mode_ops *inner = xfrm_inner_mode_for(x, nexthdr);
            if (!inner || inner->input(x, skb))
                goto drop;
        }
        if (x->outer_mode->flags & XFRM_MODE_FLAG_TUNNEL) {
            decaps = 1;
            break;
        }
        daddr = &x->id.daddr;
        family = x->outer_mode->afinfo->family;
        // A result of 1 means no further IPsec header and ends the loop; 0 starts another round
        // with the new SPI.
        err = xfrm_header_spi(skb, nexthdr, &spi, &seq);
        if (err < 0)
            goto drop;
    } while (!err);

    nf_reset(skb);
    if (decaps) {
        dst_release(skb->route);
        skb->route = nullptr;
        netif_rx(skb);
        return 0;
    }
    return x->inner_mode->afinfo->transport_finish(skb, async);

drop:
    kfree_skb(skb);
    return 0;
}
EXPORT_KSYM(xfrm_input);

extern "C" int xfrm_input_resume(skbuff *skb, int nexthdr) { return xfrm_input(skb, nexthdr, 0, -1); }
EXPORT_KSYM(xfrm_input_resume);
