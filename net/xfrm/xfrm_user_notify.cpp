// The messages the IPsec configuration protocol sends on its own: SA and
// policy events, acquires, reports and NAT mappings, each to its group.
#include "xfrm_internal.h"
#include "xfrm_user_internal.h"
#include <xumel/errno.h>
#include <xumel/printk.h>
#include <xumel/string.h>

// Turns kernel-side SA and policy changes into netlink messages and multicasts them. The two
// notify functions switch on the event type and hand over to a builder; the acquire, report and
// mapping senders are entered directly. A builder sizes a buffer, puts the header, fills the body,
// adds any attributes and ends in xfrm_user_broadcast. That step takes over the buffer: without a
// netlink socket in the namespace it frees it and gives -ESRCH, otherwise netlink_broadcast
// consumes it. Builders therefore free the buffer themselves only on failures before that call.
// Allocations are GFP_ATOMIC, so they do not sleep.
static int xfrm_user_broadcast(net_namespace *net, skbuff *skb, u32 group) {
    sock *nlsk = READ_ONCE(net->xfrm.nlsk);
    if (!nlsk) {
        kfree_skb(skb);
        return -ESRCH;
    }
    int err = netlink_broadcast(nlsk, skb, 0, group, GFP_ATOMIC);
    return err > 0 ? 0 : err;
}

// Key lengths are in bits and round up to whole bytes: 160 bits take 20 bytes, 161 take 21. The
// addition is done in 64 bits because a u32 near its top would wrap. nla_total_size then adds the
// attribute header and padding.
static int xfrm_user_alg_size(u32 head, u32 key_bits) {
    return nla_total_size((int)(head + ((u64)key_bits + 7) / 8));
}

// Has to count at least what xfrm_user_sa_fill_attrs puts for the same SA, or the event ends in
// -EMSGSIZE. An attribute added there needs its term here.
static int xfrm_user_sa_attrs_size(const xfrm_state *x) {
    int l = 0;
    if (x->aead)
        l += xfrm_user_alg_size(sizeof(xfrm_wire_aead_alg), x->aead->alg_key_len);
    if (x->aalg)
        l += xfrm_user_alg_size(sizeof(xfrm_wire_alg), x->aalg->alg_key_len);
    if (x->ealg)
        l += xfrm_user_alg_size(sizeof(xfrm_wire_alg), x->ealg->alg_key_len);
    // The compression record is sent without key bytes, so the bare struct is enough.
    if (x->calg)
        l += nla_total_size(sizeof(xfrm_wire_alg));
    if (x->encap)
        l += nla_total_size(sizeof(xfrm_udp_encap));
    if (x->coaddr)
        l += nla_total_size(sizeof(xfrm_address));
    // The last-used time is counted even when lastused is zero and the filler leaves it out; the
    // message is then shorter than its buffer.
    return l + nla_total_size(sizeof(u64));
}

// Cleared first so that padding and unused address bytes do not carry old kernel memory to user
// space. Shared by delete events and NAT mappings.
static void xfrm_user_sa_key_fill(const xfrm_state *x, xfrm_wire_sa_key *id) {
    memset(id, 0, sizeof(*id));
    id->daddr = x->id.daddr;
    id->spi = x->id.spi;
    id->family = x->props.family;
    id->proto = x->id.proto;
}

// The message of an add, update or delete event under way.
struct xfrm_user_ev {
    skbuff *skb;
    nlmsghdr *nlh;
    void *key; // a delete's body
    void *rec; // the full record: the body, or a delete's attribute
};

// Starts the message: the record is the body, or for a delete the key
// is and the record goes in attribute rec_attr; extra bytes follow.
static int xfrm_user_ev_start(xfrm_user_ev *ev, const xfrm_km_event *c, bool del, int extra, int rec_len,
                              int key_len, int rec_attr) {
    int headlen = del ? key_len : rec_len;
    // NLMSG_ALIGN covers the gap between the body and the first attribute: a 21-byte body takes
    // 24. For an add or update the record is already in headlen; a delete needs room for it a
    // second way, as an attribute.
    int len = extra + (int)NLMSG_ALIGN(headlen) + (del ? nla_total_size(rec_len) : 0);
    ev->skb = nlmsg_new((size_t)len, GFP_ATOMIC);
    if (!ev->skb)
        return -ENOMEM;
    ev->nlh = nlmsg_put(ev->skb, c->pid, c->seq, (int)c->event, headlen, 0);
    // Reserved before the other attributes, so a delete's record comes first. The space stays
    // uninitialised until the caller fills ev->rec. Without a header nothing is reserved.
    nlattr *a = ev->nlh && del ? nla_reserve(ev->skb, rec_attr, rec_len) : nullptr;
    // The buffer is freed here on failure, so callers just return the error and leave ev alone.
    if (!ev->nlh || (del && !a)) {
        kfree_skb(ev->skb);
        return -EMSGSIZE;
    }
    // A null key tells the caller that there is no key to fill, only the record.
    ev->key = del ? nlmsg_data(ev->nlh) : nullptr;
    ev->rec = del ? nla_data(a) : nlmsg_data(ev->nlh);
    return 0;
}

// Takes over ev->skb either way; filled says whether the caller's attributes fitted. The message
// is closed this late because nlmsg_end takes its length from what has been appended so far.
static int xfrm_user_ev_send(xfrm_user_ev *ev, net_namespace *net, bool filled, u32 group) {
    if (!filled) {
        kfree_skb(ev->skb);
        return -EMSGSIZE;
    }
    nlmsg_end(ev->skb, ev->nlh);
    return xfrm_user_broadcast(net, ev->skb, group);
}

static int xfrm_user_sa_event(xfrm_state *x, const xfrm_km_event *c) {
    xfrm_user_ev ev;
    int err = xfrm_user_ev_start(&ev, c, c->event == XFRM_MSG_DELSA, xfrm_user_sa_attrs_size(x),
                                 sizeof(xfrm_wire_sa), sizeof(xfrm_wire_sa_key), XFRMA_SA);
    if (err)
        return err;
    if (ev.key)
        xfrm_user_sa_key_fill(x, (xfrm_wire_sa_key *)ev.key);
    // Works for the body and for the reserved attribute alike, since xfrm_user_sa_fill clears the
    // record itself.
    xfrm_user_sa_fill(x, (xfrm_wire_sa *)ev.rec);
    // The filler gives 0 on success, hence the negation.
    return xfrm_user_ev_send(&ev, x->net, !xfrm_user_sa_fill_attrs(x, ev.skb), XFRMNLGRP_SA);
}

static int xfrm_user_sa_expire_event(xfrm_state *x, const xfrm_km_event *c) {
    skbuff *skb = nlmsg_new(sizeof(xfrm_wire_expire), GFP_ATOMIC);
    if (!skb)
        return -ENOMEM;
    // The sequence number is 0 and c->seq is not used, unlike in the add, delete and flush events.
    nlmsghdr *nlh = nlmsg_put(skb, c->pid, 0, XFRM_MSG_EXPIRE, sizeof(xfrm_wire_expire), 0);
    if (!nlh) {
        kfree_skb(skb);
        return -EMSGSIZE;
    }
    xfrm_wire_expire *ue = (xfrm_wire_expire *)nlmsg_data(nlh);
    memset(ue, 0, sizeof(*ue));
    xfrm_user_sa_fill(x, &ue->state);
    // Folded to a flag: a c->data of 5 goes out as 1.
    ue->hard = c->data ? 1 : 0;
    nlmsg_end(skb, nlh);
    return xfrm_user_broadcast(x->net, skb, XFRMNLGRP_EXPIRE);
}

// c->data is the protocol of the flush request, put there by xfrm_user_sa_flush.
static int xfrm_user_sa_flush_event(net_namespace *net, const xfrm_km_event *c) {
    skbuff *skb = nlmsg_new(sizeof(xfrm_wire_flush), GFP_ATOMIC);
    if (!skb)
        return -ENOMEM;
    nlmsghdr *nlh = nlmsg_put(skb, c->pid, c->seq, XFRM_MSG_FLUSHSA, sizeof(xfrm_wire_flush), 0);
    if (!nlh) {
        kfree_skb(skb);
        return -EMSGSIZE;
    }
    // The length stays 17: the padding is not the body's.
    ((xfrm_wire_flush *)nlmsg_data(nlh))->proto = (u8)c->data;
    return xfrm_user_broadcast(net, skb, XFRMNLGRP_SA);
}

static int xfrm_user_ae_event(xfrm_state *x, const xfrm_km_event *c) {
    skbuff *skb = nlmsg_new(116, GFP_ATOMIC);
    if (!skb)
        return -ENOMEM;
    // The builder is shared with the get request and gives the message length on success, so the
    // test is for a negative value, not for nonzero.
    if (xfrm_user_ae_build(skb, x, c) < 0) {
        kfree_skb(skb);
        return -EMSGSIZE;
    }
    return xfrm_user_broadcast(x->net, skb, XFRMNLGRP_AEVENTS);
}

// A flush names no SA: the event carries its namespace.
extern "C" int xfrm_user_notify_sa(xfrm_state *x, const xfrm_km_event *c) {
    switch (c->event) {
    case XFRM_MSG_EXPIRE:
        return xfrm_user_sa_expire_event(x, c);
    case XFRM_MSG_NEWAE:
        return xfrm_user_ae_event(x, c);
    case XFRM_MSG_DELSA:
    case XFRM_MSG_UPDSA:
    case XFRM_MSG_NEWSA:
        return xfrm_user_sa_event(x, c);
    // x is null here, so x->net cannot be used.
    case XFRM_MSG_FLUSHSA:
        return xfrm_user_sa_flush_event(c->net, c);
    // An unknown event is logged and gives 0, so the caller sees no error.
    default:
        printk(KERN_NOTICE "xfrm_user: Unknown SA event %d\n", (int)c->event);
        return 0;
    }
}

// With no templates this still counts an empty attribute of 4 bytes, though xfrm_user_tmpl_put
// then adds none.
static int xfrm_user_tmpl_size(const xfrm_policy *xp) {
    return nla_total_size((int)sizeof(xfrm_wire_template) * xp->xfrm_nr);
}

static int xfrm_user_policy_event(xfrm_policy *xp, int dir, const xfrm_km_event *c) {
    xfrm_user_ev ev;
    int err = xfrm_user_ev_start(&ev, c, c->event == XFRM_MSG_DELPOLICY, xfrm_user_tmpl_size(xp),
                                 sizeof(xfrm_wire_policy), sizeof(xfrm_wire_policy_key), XFRMA_POLICY);
    if (err)
        return err;
    if (xfrm_wire_policy_key *id = (xfrm_wire_policy_key *)ev.key) {
        memset(id, 0, sizeof(*id));
        id->dir = (u8)dir;
        // c->data is the index named in the delete request. Nonzero, the key carries the policy's
        // index and a zeroed selector; zero, it carries the selector and index 0. Listeners thus
        // see the policy named the way the request named it.
        if (c->data)
            id->index = xp->index;
        else
            id->sel = xp->selector;
    }
    xfrm_user_policy_fill(xp, (xfrm_wire_policy *)ev.rec, dir);
    return xfrm_user_ev_send(&ev, xp->net, !xfrm_user_tmpl_put(xp, ev.skb), XFRMNLGRP_POLICY);
}

static int xfrm_user_policy_expire_event(xfrm_policy *xp, int dir, const xfrm_km_event *c) {
    skbuff *skb = nlmsg_new(NLMSG_ALIGN(sizeof(xfrm_wire_policy_expire)) + xfrm_user_tmpl_size(xp) + 4, GFP_ATOMIC);
    if (!skb)
        return -ENOMEM;
    nlmsghdr *nlh = nlmsg_put(skb, c->pid, 0, XFRM_MSG_POLEXPIRE, sizeof(xfrm_wire_policy_expire), 0);
    if (!nlh)
        goto fail;
    {
        // The inner block ends the scope of upe before the fail label, since C++ does not let a
        // goto jump past an initialised variable into its scope. The acquire and report senders do
        // the same.
        xfrm_wire_policy_expire *upe = (xfrm_wire_policy_expire *)nlmsg_data(nlh);
        memset(upe, 0, sizeof(*upe));
        xfrm_user_policy_fill(xp, &upe->pol, dir);
        upe->hard = c->data ? 1 : 0;
    }
    if (xfrm_user_tmpl_put(xp, skb))
        goto fail;
    nlmsg_end(skb, nlh);
    return xfrm_user_broadcast(xp->net, skb, XFRMNLGRP_EXPIRE);
fail:
    kfree_skb(skb);
    return -EMSGSIZE;
}

static int xfrm_user_policy_flush_event(net_namespace *net, const xfrm_km_event *c) {
    skbuff *skb = nlmsg_new(0, GFP_ATOMIC);
    if (!skb)
        return -ENOMEM;
    // The header is the whole message: a policy flush has no body.
    nlmsghdr *nlh = nlmsg_put(skb, c->pid, c->seq, XFRM_MSG_FLUSHPOLICY, 0, 0);
    if (!nlh) {
        kfree_skb(skb);
        return -EMSGSIZE;
    }
    nlmsg_end(skb, nlh);
    return xfrm_user_broadcast(net, skb, XFRMNLGRP_POLICY);
}

extern "C" int xfrm_user_notify_policy(xfrm_policy *xp, int dir, const xfrm_km_event *c) {
    switch (c->event) {
    case XFRM_MSG_NEWPOLICY:
    case XFRM_MSG_UPDPOLICY:
    case XFRM_MSG_DELPOLICY:
        return xfrm_user_policy_event(xp, dir, c);
    case XFRM_MSG_FLUSHPOLICY:
        return xfrm_user_policy_flush_event(c->net, c);
    case XFRM_MSG_POLEXPIRE:
        return xfrm_user_policy_expire_event(xp, dir, c);
    default:
        printk(KERN_NOTICE "xfrm_user: Unknown Policy event %d\n", (int)c->event);
        return 0;
    }
}

// Asks the key managers for an SA. The policy's templates all go along as an attribute, while the
// algorithm masks in the body are those of t alone. Port and sequence in the header are 0, as no
// request is being answered.
extern "C" int xfrm_user_send_acquire(xfrm_state *x, xfrm_policy_template *t, xfrm_policy *xp, int dir) {
    skbuff *skb = nlmsg_new(NLMSG_ALIGN(sizeof(xfrm_wire_acquire)) + xfrm_user_tmpl_size(xp) + 4, GFP_ATOMIC);
    if (!skb)
        return -ENOMEM;
    nlmsghdr *nlh = nlmsg_put(skb, 0, 0, XFRM_MSG_ACQUIRE, sizeof(xfrm_wire_acquire), 0);
    if (!nlh)
        goto fail;
    {
        xfrm_wire_acquire *ua = (xfrm_wire_acquire *)nlmsg_data(nlh);
        memset(ua, 0, sizeof(*ua));
        ua->id = x->id;
        ua->saddr = x->props.saddr;
        ua->sel = x->sel;
        xfrm_user_policy_fill(xp, &ua->policy, dir);
        ua->aalgos = t->aalgos;
        ua->ealgos = t->ealgos;
        ua->calgos = t->calgos;
        // Kept in the SA as well as in the message, so that an SPI request quoting this number can
        // find the SA again through xfrm_find_acq_byseq.
        ua->seq = x->km.seq = xfrm_get_acqseq();
    }
    if (xfrm_user_tmpl_put(xp, skb))
        goto fail;
    nlmsg_end(skb, nlh);
    return xfrm_user_broadcast(xp->net, skb, XFRMNLGRP_ACQUIRE);
fail:
    kfree_skb(skb);
    return -EMSGSIZE;
}

extern "C" int xfrm_user_send_report(net_namespace *net, u8 proto, xfrm_traffic_selector *sel,
                                     xfrm_address *addr) {
    skbuff *skb = nlmsg_new(NLMSG_ALIGN(sizeof(xfrm_wire_report)) + nla_total_size(sizeof(*addr)), GFP_ATOMIC);
    if (!skb)
        return -ENOMEM;
    nlmsghdr *nlh = nlmsg_put(skb, 0, 0, XFRM_MSG_REPORT, sizeof(xfrm_wire_report), 0);
    if (!nlh)
        goto fail;
    {
        xfrm_wire_report *ur = (xfrm_wire_report *)nlmsg_data(nlh);
        memset(ur, 0, sizeof(*ur));
        ur->proto = proto;
        ur->sel = *sel;
    }
    // addr may be null, and the report then has no address attribute; sel is dereferenced and may
    // not be.
    if (addr && nla_put(skb, XFRMA_COADDR, sizeof(*addr), addr))
        goto fail;
    nlmsg_end(skb, nlh);
    return xfrm_user_broadcast(net, skb, XFRMNLGRP_REPORT);
fail:
    kfree_skb(skb);
    return -EMSGSIZE;
}

extern "C" int xfrm_user_send_mapping(xfrm_state *x, xfrm_address *ipaddr, __be16 sport) {
    // The encapsulation record is read below for the old port, so an SA without one is turned away
    // before anything is allocated.
    if (x->id.proto != IPPROTO_ESP || !x->encap)
        return -EINVAL;
    skbuff *skb = nlmsg_new(sizeof(xfrm_wire_mapping), GFP_ATOMIC);
    if (!skb)
        return -ENOMEM;
    nlmsghdr *nlh = nlmsg_put(skb, 0, 0, XFRM_MSG_MAPPING, sizeof(xfrm_wire_mapping), 0);
    if (!nlh) {
        kfree_skb(skb);
        return -EMSGSIZE;
    }
    xfrm_wire_mapping *um = (xfrm_wire_mapping *)nlmsg_data(nlh);
    memset(um, 0, sizeof(*um));
    xfrm_user_sa_key_fill(x, &um->id);
    um->reqid = x->props.reqid;
    // The old address and port are read from the SA itself, so the call has to come before the SA
    // takes over the new ones.
    um->old_saddr = x->props.saddr;
    um->new_saddr = *ipaddr;
    um->old_sport = x->encap->encap_sport;
    um->new_sport = sport;
    nlmsg_end(skb, nlh);
    return xfrm_user_broadcast(x->net, skb, XFRMNLGRP_MAPPING);
}

// Migration is not supported: the answer is a fixed error and nothing is sent.
extern "C" int xfrm_user_send_migrate(void) { return -ENOPROTOOPT; }
