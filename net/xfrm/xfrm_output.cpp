// IPsec output: each entry of a packet's bundle applies its SA in turn,
// with the post-routing hook between tunnel layers.
#include "xfrm_internal.h"
#include <net/dst.h>
#include <net/ip.h>
#include <net/netdevice.h>
#include <net/netfilter.h>
#include <net/skbuff.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/export.h>

// Applies the SAs of a packet's route chain one by one, moving the packet to the child route after
// each. xfrm_output_one runs until the next entry is a tunnel or has no SA; xfrm_output_resume
// then passes the packet through local output and post-routing before the next stretch, or sends
// it. The err argument steers entry: 1 starts a new transform, while 0 or a negative value reports
// how an asynchronous one ended.
static int xfrm_output_next(skbuff *skb) { return xfrm_output_resume(skb, 1); }

// Room for the entry's headers in front and the device's at the end.
static int xfrm_output_room(skbuff *skb) {
    dst *d = skb->route;
    net_device *dev = d->net_dev;
    // Only a shortfall counts: a need of 80 bytes with 64 free gives 16, while a negative result
    // means there is room enough. A nonlinear packet gets no tail growth.
    int nhead = (int)(d->header_room + ip_link_reserve(dev)) - (int)skb_headroom(skb);
    int ntail = skb_is_nonlinear(skb) ? 0 : (int)dev->extra_tailroom - (int)skb_tailroom(skb);
    if (nhead <= 0 && ntail <= 0)
        return 0;
    return pskb_expand_head(skb, nhead > 0 ? nhead : 0, ntail > 0 ? ntail : 0, GFP_ATOMIC);
}

static int xfrm_output_one(skbuff *skb, int err) {
    dst *d = skb->route;
    xfrm_state *x;
    // The transform has already run, so entry is past it, at the check of its result.
    if (err <= 0)
        goto resume;
    do {
        x = dst_xfrm(d);
        err = xfrm_output_room(skb);
        if (err)
            goto error_nolock;
        err = x->outer_mode->output(x, skb);
        if (err)
            goto error_nolock;
        {
            bh_spin_guard g(&x->lock);
            err = xfrm_state_check_expire(x);
            if (err) {
                g.unlock();
                goto error_nolock;
            }
            if (x->type->flags & XFRM_TYPE_REPLAY_PROT) {
                XFRM_SEQ_CB(skb)->seq.output = ++x->replay.oseq;
                // The counter wrapped from 0xffffffff to 0. It is stepped back so that later
                // packets fail too, instead of reusing sequence numbers.
                if (unlikely(!x->replay.oseq)) {
                    x->replay.oseq--;
                    err = -EOVERFLOW;
                    g.unlock();
                    goto error_nolock;
                }
                if (xfrm_aevent_has_listeners(x->net))
                    xfrm_replay_event(x, XFRM_REPLAY_UPDATE);
            }
            x->curlft.bytes += skb->len;
            x->curlft.packets++;
            g.unlock();
        }

        err = x->type->output(x, skb);
        // The packet is now the pending transform's, so it is not freed here; xfrm_output_resume
        // later turns this into 0.
        if (err == -EINPROGRESS)
            return err;
    resume:
        if (err)
            goto error_nolock;
        {
            // The child is held before the parent is released, since the parent's reference may be
            // all that keeps it alive.
            dst *child = dst_clone(d->child_entry);
            dst_release(skb->route);
            skb->route = child;
            d = child;
        }
        if (!d) {
            err = -EHOSTUNREACH;
            goto error_nolock;
        }
        x = dst_xfrm(d);
    } while (x && !(x->outer_mode->flags & XFRM_MODE_FLAG_TUNNEL));
    return 0;

error_nolock:

    kfree_skb(skb);
    return err;
}

extern "C" int xfrm_output_resume(skbuff *skb, int err) {
    while (likely((err = xfrm_output_one(skb, err)) == 0)) {
        nf_reset(skb);
        dst *d = skb->route;
        // A result of 1 means the packet is still ours to carry on with; anything else means it
        // was consumed or held.
        err = d->family_ops->send_local(skb);
        if (unlikely(err != 1))
            goto out;
        if (!dst_xfrm(skb->route))
            return dst_send(skb);
        u8 pf = (u8)skb->route->family_ops->addr_family;
        if (!list_empty(&nf_hooks[pf][NF_INET_POST_ROUTING])) {
            err = nf_hook_slow(pf, NF_INET_POST_ROUTING, skb, nullptr, skb->route->net_dev,
                               xfrm_output_next, (int)0x80000000);
            if (unlikely(err != 1))
                goto out;
        }
        // Makes the next xfrm_output_one start a transform rather than take the resume path.
        err = 1;
    }
out:
    if (err == -EINPROGRESS)
        err = 0;
    return err;
}
EXPORT_KSYM(xfrm_output_resume);

extern "C" int xfrm_output(skbuff *skb) {
    // Segments are cut before the transform, so each gets its own sequence number. After a failure
    // the segments not yet sent are freed here; the failed one is already gone.
    if (skb_is_gso(skb)) {
        skbuff *segs = skb_gso_segment(skb, 0);
        kfree_skb(skb);
        if (IS_ERR(segs))
            return (int)PTR_ERR(segs);
        while (segs) {
            skbuff *next = segs->queue_next;
            segs->queue_next = nullptr;
            int err = xfrm_output_next(segs);
            if (err) {
                while ((segs = next)) {
                    next = segs->queue_next;
                    kfree_skb(segs);
                }
                return err;
            }
            segs = next;
        }
        return 0;
    }
    // The checksum must be filled in now, as the device cannot compute it once the payload is
    // transformed.
    if (skb->ip_summed == csum_offload) {
        int err = skb_checksum_help(skb);
        if (err) {
            kfree_skb(skb);
            return err;
        }
    }
    return xfrm_output_next(skb);
}
EXPORT_KSYM(xfrm_output);

extern "C" int xfrm_inner_extract_output(xfrm_state *x, skbuff *skb) {
    xfrm_mode_ops *inner = x->inner_mode;
    // With no selector family, the route's family picks the mode: family 10 on an SA of family 2
    // gives 41 and so inner_mode_iaf.
    if (!x->sel.family) {
        u16 fam = skb->route->family_ops->addr_family;
        int proto = fam == 2 ? 4 : fam == 10 ? 41 : 0;
        if (!((proto == 4 && x->props.family == 2) || (proto == 41 && x->props.family == 10)))
            inner = x->inner_mode_iaf;
    }
    if (!inner)
        return -EAFNOSUPPORT;
    return inner->afinfo->extract_output(x, skb);
}
EXPORT_KSYM(xfrm_inner_extract_output);
