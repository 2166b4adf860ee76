// The security-association database: SAs per namespace in hashes by
// destination, source and SPI, adding, updating, deleting and flushing,
// the lookups of input and of output resolution with larval SAs, SPI
// allocation, lifetimes, the replay window with its notifications, and
// growth and reaping in work items.
#include "xfrm_internal.h"
#include <net/netlink.h>
#include <xumel/bug.h>
#include <xumel/byteorder.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/jiffies.h>
#include <xumel/kernel.h>
#include <xumel/module.h>
#include <xumel/random.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/time.h>

DEFINE_SPINLOCK(xfrm_sad_lock);
static u32 xfrm_sa_generation; // under xfrm_sad_lock
static DEFINE_SPINLOCK(xfrm_acq_seq_lock);
static u32 xfrm_acq_seq_counter; // under xfrm_acq_seq_lock
static DEFINE_SPINLOCK(xfrm_sa_reap_lock);
static DEFINE_MUTEX(xfrm_sad_resize_mutex);

static u32 xfrm_sa_dst_hash(const xfrm_address *d, const xfrm_address *s, u32 reqid,
                            unsigned short family, u32 hmask) {
    u32 h = family ^ reqid ^ xfrm_addr_hash(d, s, family);
    return (h ^ h >> 16) & hmask;
}

static u32 xfrm_sa_src_hash(const xfrm_address *d, const xfrm_address *s, unsigned short family,
                            u32 hmask) {
    u32 h = family ^ xfrm_addr_hash(d, s, family);
    return (h ^ h >> 16) & hmask;
}

static u32 xfrm_sa_spi_hash(const xfrm_address *d, __be32 spi, u8 proto, unsigned short family,
                            u32 hmask) {
    u32 h = spi ^ proto;
    h ^= family == 2 ? d->a4 : d->a6[2] ^ d->a6[3];
    return (h ^ h >> 10 ^ h >> 20) & hmask;
}

static hlist_head *xfrm_sa_dst_bucket(net_namespace *net, const xfrm_address *d,
                                      const xfrm_address *s, u32 reqid, unsigned short family) {
    return &net->xfrm.state_bydst[xfrm_sa_dst_hash(d, s, reqid, family, net->xfrm.state_hmask)];
}

static hlist_head *xfrm_sa_src_bucket(net_namespace *net, const xfrm_address *d,
                                      const xfrm_address *s, unsigned short family) {
    return &net->xfrm.state_bysrc[xfrm_sa_src_hash(d, s, family, net->xfrm.state_hmask)];
}

static hlist_head *xfrm_sa_spi_bucket(net_namespace *net, const xfrm_address *d, __be32 spi, u8 proto,
                                      unsigned short family) {
    return &net->xfrm.state_byspi[xfrm_sa_spi_hash(d, spi, proto, family, net->xfrm.state_hmask)];
}


static void xfrm_sa_expiry(unsigned long data);
static void xfrm_sa_replay_timer(unsigned long data);

extern "C" xfrm_state *xfrm_state_alloc(net_namespace *net) {
    xfrm_state *x = (xfrm_state *)kzalloc(sizeof(*x), GFP_ATOMIC);
    if (!x)
        return nullptr;
    x->net = net;
    atomic_set(&x->refcnt, 1);
    atomic_set(&x->tunnel_users, 0);
    INIT_LIST_HEAD(&x->km.all);
    INIT_HLIST_NODE(&x->bydst);
    INIT_HLIST_NODE(&x->bysrc);
    INIT_HLIST_NODE(&x->byspi);
    setup_timer(&x->timer, xfrm_sa_expiry, (unsigned long)x);
    setup_timer(&x->rtimer, xfrm_sa_replay_timer, (unsigned long)x);
    x->curlft.add_time = get_seconds();
    x->lft.soft_byte_limit = XFRM_INF;
    x->lft.hard_byte_limit = XFRM_INF;
    x->lft.soft_packet_limit = XFRM_INF;
    x->lft.hard_packet_limit = XFRM_INF;
    __raw_spin_lock_init(&x->lock, "&(&x->lock)->rlock", nullptr);
    return x;
}
EXPORT_KSYM(xfrm_state_alloc);

static void xfrm_sa_free(xfrm_state *x) {
    del_timer_sync(&x->timer);
    del_timer_sync(&x->rtimer);
    kfree(x->aalg);
    kfree(x->ealg);
    kfree(x->calg);
    kfree(x->aead);
    kfree(x->encap);
    kfree(x->coaddr);
    if (x->inner_mode)
        xfrm_mode_release(x->inner_mode);
    if (x->inner_mode_iaf)
        xfrm_mode_release(x->inner_mode_iaf);
    if (x->outer_mode)
        xfrm_mode_release(x->outer_mode);
    if (x->type) {
        if (x->type->destructor)
            x->type->destructor(x);
        module_put(x->type->owner);
    }
    kfree(x);
}

static void xfrm_sad_reaper(work_item *work) {
    net_namespace *net = container_of(work, net_namespace, xfrm.state_gc_work);
    hlist_head list;
    {
        bh_spin_guard g(&xfrm_sa_reap_lock);
        xfrm_hlist_move(&net->xfrm.state_gc_list, &list);
    }
    while (list.first) {
        xfrm_state *x = hlist_entry(list.first, xfrm_state, bydst);
        hlist_del_init(&x->bydst);
        xfrm_sa_free(x);
    }
    wake_up_all(&net->xfrm.km_waitq);
}

extern "C" void __xfrm_state_destroy(xfrm_state *x) {
    WARN_ON(x->km.state != XFRM_STATE_DEAD);
    net_namespace *net = x->net;
    {
        bh_spin_guard g(&xfrm_sa_reap_lock);
        hlist_add_head(&x->bydst, &net->xfrm.state_gc_list);
    }
    schedule_work(&net->xfrm.state_gc_work);
}
EXPORT_KSYM(__xfrm_state_destroy);

static void xfrm_sa_grow_check(net_namespace *net, bool collision) REQUIRES(xfrm_sad_lock) {
    xfrm_netns *xn = &net->xfrm;
    if (collision && xn->state_hmask + 1 < XFRM_HASH_MAX && xn->state_num > xn->state_hmask)
        schedule_work(&xn->state_hash_work);
}

static void xfrm_sa_link(xfrm_state *x) REQUIRES(xfrm_sad_lock) {
    net_namespace *net = x->net;
    unsigned short family = x->props.family;
    x->genid = ++xfrm_sa_generation;
    list_add(&x->km.all, &net->xfrm.state_all);
    hlist_add_head(&x->bydst, xfrm_sa_dst_bucket(net, &x->id.daddr, &x->props.saddr, x->props.reqid, family));
    hlist_add_head(&x->bysrc, xfrm_sa_src_bucket(net, &x->id.daddr, &x->props.saddr, family));
    if (x->id.spi)
        hlist_add_head(&x->byspi, xfrm_sa_spi_bucket(net, &x->id.daddr, x->id.spi, x->id.proto, family));
    mod_timer(&x->timer, jiffies + HZ);
    if (x->replay_maxage)
        mod_timer(&x->rtimer, jiffies + x->replay_maxage);
    wake_up_all(&net->xfrm.km_waitq);
    net->xfrm.state_num++;
    xfrm_sa_grow_check(net, x->bydst.next != nullptr);
}

// Bundles built on the SAs this one supersedes go stale.
static void xfrm_sa_bump_genids(xfrm_state *xnew) REQUIRES(xfrm_sad_lock) {
    unsigned short family = xnew->props.family;
    xfrm_state *x;
    hlist_for_each_entry(x, xfrm_sa_dst_bucket(xnew->net, &xnew->id.daddr, &xnew->props.saddr,
                                               xnew->props.reqid, family), bydst)
        if (x->props.family == family && x->props.reqid == xnew->props.reqid &&
            xfrm_addr_equal(&x->id.daddr, &xnew->id.daddr, family) &&
            xfrm_addr_equal(&x->props.saddr, &xnew->props.saddr, family))
            x->genid = xfrm_sa_generation;
}

extern "C" void xfrm_state_insert(xfrm_state *x) {
    bh_spin_guard g(&xfrm_sad_lock);
    xfrm_sa_bump_genids(x);
    xfrm_sa_link(x);
}
EXPORT_KSYM(xfrm_state_insert);

static xfrm_state *xfrm_sa_lookup_spi(net_namespace *net, const xfrm_address *daddr, __be32 spi,
                                      u8 proto, unsigned short family) REQUIRES(xfrm_sad_lock) {
    xfrm_state *x;
    hlist_for_each_entry(x, xfrm_sa_spi_bucket(net, daddr, spi, proto, family), byspi)
        if (x->props.family == family && x->id.spi == spi && x->id.proto == proto &&
            xfrm_addr_equal(&x->id.daddr, daddr, family)) {
            xfrm_state_hold(x);
            return x;
        }
    return nullptr;
}

static xfrm_state *xfrm_sa_lookup_addr(net_namespace *net, const xfrm_address *daddr,
                                       const xfrm_address *saddr, u8 proto, unsigned short family)
    REQUIRES(xfrm_sad_lock) {
    xfrm_state *x;
    hlist_for_each_entry(x, xfrm_sa_src_bucket(net, daddr, saddr, family), bysrc)
        if (x->props.family == family && x->id.proto == proto &&
            xfrm_addr_equal(&x->id.daddr, daddr, family) &&
            xfrm_addr_equal(&x->props.saddr, saddr, family)) {
            xfrm_state_hold(x);
            return x;
        }
    return nullptr;
}

extern "C" xfrm_state *xfrm_state_lookup(net_namespace *net, const xfrm_address *daddr, __be32 spi,
                                         u8 proto, unsigned short family) {
    bh_spin_guard g(&xfrm_sad_lock);
    return xfrm_sa_lookup_spi(net, daddr, spi, proto, family);
}
EXPORT_KSYM(xfrm_state_lookup);

extern "C" xfrm_state *xfrm_state_lookup_byaddr(net_namespace *net, const xfrm_address *daddr,
                                                const xfrm_address *saddr, u8 proto,
                                                unsigned short family) {
    bh_spin_guard g(&xfrm_sad_lock);
    return xfrm_sa_lookup_addr(net, daddr, saddr, proto, family);
}
EXPORT_KSYM(xfrm_state_lookup_byaddr);

static xfrm_state *xfrm_sa_find_byseq(net_namespace *net, u32 seq) REQUIRES(xfrm_sad_lock) {
    for (u32 i = 0; i <= net->xfrm.state_hmask; i++) {
        xfrm_state *x;
        hlist_for_each_entry(x, &net->xfrm.state_bydst[i], bydst)
            if (x->km.seq == seq && x->km.state == XFRM_STATE_ACQ) {
                xfrm_state_hold(x);
                return x;
            }
    }
    return nullptr;
}

extern "C" xfrm_state *xfrm_find_acq_byseq(net_namespace *net, u32 seq) {
    bh_spin_guard g(&xfrm_sad_lock);
    return xfrm_sa_find_byseq(net, seq);
}
EXPORT_KSYM(xfrm_find_acq_byseq);

extern "C" u32 xfrm_get_acqseq(void) {
    bh_spin_guard g(&xfrm_acq_seq_lock);
    if (!++xfrm_acq_seq_counter)
        xfrm_acq_seq_counter = 1;
    return xfrm_acq_seq_counter;
}
EXPORT_KSYM(xfrm_get_acqseq);

static void xfrm_sa_start_larval(xfrm_state *x) REQUIRES(xfrm_sad_lock) {
    net_namespace *net = x->net;
    u32 secs = net->xfrm.sysctl_acq_expires;
    x->lft.hard_add_expires_seconds = secs;
    mod_timer(&x->timer, jiffies + xfrm_secs_to_jiffies((long)secs));
    net->xfrm.state_num++;
    xfrm_sa_grow_check(net, x->bydst.next != nullptr);
}

static xfrm_state *xfrm_sa_find_larval(net_namespace *net, unsigned short family, u8 mode, u32 reqid,
                                       u8 proto, const xfrm_address *daddr,
                                       const xfrm_address *saddr, int create) REQUIRES(xfrm_sad_lock) {
    hlist_head *bucket = xfrm_sa_dst_bucket(net, daddr, saddr, reqid, family);
    xfrm_state *x;
    hlist_for_each_entry(x, bucket, bydst)
        if (x->props.reqid == reqid && x->props.mode == mode && x->props.family == family &&
            x->km.state == XFRM_STATE_ACQ && !x->id.spi && x->id.proto == proto &&
            xfrm_addr_equal(&x->id.daddr, daddr, family) &&
            xfrm_addr_equal(&x->props.saddr, saddr, family)) {
            xfrm_state_hold(x);
            return x;
        }
    if (!create)
        return nullptr;
    x = xfrm_state_alloc(net);
    if (!x)
        return nullptr;
    u8 plen = family == 10 ? 128 : 32;
    x->sel.daddr = *daddr;
    x->sel.saddr = *saddr;
    x->sel.prefixlen_d = x->sel.prefixlen_s = plen;
    x->km.state = XFRM_STATE_ACQ;
    x->id.daddr = *daddr;
    x->id.proto = proto;
    x->props.saddr = *saddr;
    x->props.mode = mode;
    x->props.reqid = reqid;
    x->props.family = family;
    xfrm_state_hold(x);
    list_add(&x->km.all, &net->xfrm.state_all);
    hlist_add_head(&x->bydst, bucket);
    hlist_add_head(&x->bysrc, xfrm_sa_src_bucket(net, daddr, saddr, family));
    xfrm_sa_start_larval(x);
    return x;
}

extern "C" xfrm_state *xfrm_find_acq(net_namespace *net, u8 mode, u32 reqid, u8 proto,
                                     const xfrm_address *daddr, const xfrm_address *saddr, int create,
                                     unsigned short family) {
    bh_spin_guard g(&xfrm_sad_lock);
    return xfrm_sa_find_larval(net, family, mode, reqid, proto, daddr, saddr, create);
}
EXPORT_KSYM(xfrm_find_acq);

extern "C" xfrm_state *xfrm_stateonly_find(net_namespace *net, const xfrm_address *daddr,
                                           const xfrm_address *saddr, unsigned short family, u8 mode,
                                           u8 proto, u32 reqid) {
    // Softirqs stay off: the SA timer on this processor takes the same lock.
    bh_spin_guard g(&xfrm_sad_lock);
    xfrm_state *x;
    hlist_for_each_entry(x, xfrm_sa_dst_bucket(net, daddr, saddr, reqid, family), bydst)
        if (x->props.family == family && x->props.reqid == reqid &&
            !(x->props.flags & XFRM_STATE_WILDRECV) && xfrm_sa_addr_check(x, daddr, saddr, family) &&
            x->props.mode == mode && x->id.proto == proto && x->km.state == XFRM_STATE_VALID) {
            xfrm_state_hold(x);
            return x;
        }
    return nullptr;
}
EXPORT_KSYM(xfrm_stateonly_find);

struct xfrm_sa_pick_state {
    xfrm_state *best;
    bool acquiring;
    int error;
};

static void xfrm_sa_pick(xfrm_state *x, const flow_key *fl, xfrm_sa_pick_state *p) {
    switch (x->km.state) {
    case XFRM_STATE_VALID:
        if (x->sel.family && !xfrm_sel_match_flow(&x->sel, fl, x->sel.family))
            return;
        if (!p->best || (p->best->km.dying && !x->km.dying) ||
            (p->best->km.dying == x->km.dying && p->best->curlft.add_time < x->curlft.add_time))
            p->best = x;
        break;
    case XFRM_STATE_ACQ:
        p->acquiring = true;
        break;
    case XFRM_STATE_ERROR:
    case XFRM_STATE_EXPIRED:
        if (xfrm_sel_match_flow(&x->sel, fl, x->sel.family))
            p->error = -ESRCH;
        break;
    }
}

static void xfrm_sa_pick_bucket(hlist_head *bucket, const xfrm_address *daddr,
                                const xfrm_address *saddr, const flow_key *fl,
                                const xfrm_policy_template *tmpl, unsigned short family,
                                xfrm_sa_pick_state *p) REQUIRES(xfrm_sad_lock) {
    xfrm_state *x;
    hlist_for_each_entry(x, bucket, bydst)
        if (x->props.family == family && x->props.reqid == tmpl->reqid &&
            !(x->props.flags & XFRM_STATE_WILDRECV) && xfrm_sa_addr_check(x, daddr, saddr, family) &&
            tmpl->mode == x->props.mode && tmpl->id.proto == x->id.proto &&
            (!tmpl->id.spi || tmpl->id.spi == x->id.spi))
            xfrm_sa_pick(x, fl, p);
}

extern "C" xfrm_state *xfrm_sa_resolve(const xfrm_address *daddr, const xfrm_address *saddr,
                                       const flow_key *fl, xfrm_policy_template *tmpl,
                                       xfrm_policy *pol, int *err, unsigned short family) {
    net_namespace *net = pol->net;
    static const xfrm_address any = {};
    xfrm_sa_pick_state p = {};
    bh_spin_guard g(&xfrm_sad_lock);
    hlist_head *bucket = xfrm_sa_dst_bucket(net, daddr, saddr, tmpl->reqid, family);
    xfrm_sa_pick_bucket(bucket, daddr, saddr, fl, tmpl, family, &p);
    if (!p.best)
        xfrm_sa_pick_bucket(xfrm_sa_dst_bucket(net, daddr, &any, tmpl->reqid, family), daddr, saddr,
                            fl, tmpl, family, &p);
    xfrm_state *x = p.best;
    if (!x && !p.error && !p.acquiring) {
        xfrm_state *x0;
        if (tmpl->id.spi &&
            (x0 = xfrm_sa_lookup_spi(net, daddr, tmpl->id.spi, tmpl->id.proto, family))) {
            xfrm_state_put(x0);
            p.error = -EEXIST;
            goto out;
        }
        x = xfrm_state_alloc(net);
        if (!x) {
            p.error = -ENOMEM;
            goto out;
        }
        if (xfrm_state_family_ops *afinfo = xfrm_state_family_find(family)) {
            if (afinfo->init_tempsel)
                afinfo->init_tempsel(x, fl, tmpl, daddr, saddr);
            xfrm_state_family_release(afinfo);
        }
        if (!km_query(x, tmpl, pol)) {
            x->km.state = XFRM_STATE_ACQ;
            list_add(&x->km.all, &net->xfrm.state_all);
            hlist_add_head(&x->bydst, bucket);
            hlist_add_head(&x->bysrc, xfrm_sa_src_bucket(net, daddr, saddr, family));
            if (x->id.spi)
                hlist_add_head(&x->byspi,
                               xfrm_sa_spi_bucket(net, &x->id.daddr, x->id.spi, x->id.proto, family));
            xfrm_sa_start_larval(x);
        } else {
            x->km.state = XFRM_STATE_DEAD;
            xfrm_state_put(x);
            x = nullptr;
            p.error = -ESRCH;
        }
    }
out:
    if (x)
        xfrm_state_hold(x);
    else
        *err = p.acquiring ? -EAGAIN : p.error;
    return x;
}
EXPORT_KSYM(xfrm_sa_resolve);

static bool xfrm_sa_by_spi(const xfrm_state *x) {
    return xfrm_id_proto_match(x->id.proto, IPSEC_PROTO_ANY);
}

static xfrm_state *xfrm_sa_find_existing(xfrm_state *x, bool use_spi) REQUIRES(xfrm_sad_lock) {
    if (use_spi)
        return xfrm_sa_lookup_spi(x->net, &x->id.daddr, x->id.spi, x->id.proto, x->props.family);
    return xfrm_sa_lookup_addr(x->net, &x->id.daddr, &x->props.saddr, x->id.proto, x->props.family);
}

extern "C" int xfrm_state_add(xfrm_state *x) {
    unsigned short family = x->props.family;
    bool use_spi = xfrm_sa_by_spi(x);
    xfrm_state *x1;
    {
        bh_spin_guard g(&xfrm_sad_lock);
        x1 = xfrm_sa_find_existing(x, use_spi);
        if (x1) {
            xfrm_state_put(x1);
            return -EEXIST;
        }
        if (use_spi && x->km.seq) {
            x1 = xfrm_sa_find_byseq(x->net, x->km.seq);
            if (x1 && (x1->id.proto != x->id.proto ||
                       !xfrm_addr_equal(&x1->id.daddr, &x->id.daddr, family))) {
                xfrm_state_put(x1);
                x1 = nullptr;
            }
        }
        if (use_spi && !x1)
            x1 = xfrm_sa_find_larval(x->net, family, x->props.mode, x->props.reqid, x->id.proto,
                                     &x->id.daddr, &x->props.saddr, 0);
        xfrm_sa_bump_genids(x);
        xfrm_sa_link(x);
    }
    if (x1) {
        xfrm_state_delete(x1);
        xfrm_state_put(x1);
    }
    return 0;
}
EXPORT_KSYM(xfrm_state_add);

// The caller holds a reference on x besides the one this takes over.
extern "C" int xfrm_state_update(xfrm_state *x) {
    bool use_spi = xfrm_sa_by_spi(x);
    xfrm_state *x1;
    bool replaced_larval = false;
    {
        bh_spin_guard g(&xfrm_sad_lock);
        x1 = xfrm_sa_find_existing(x, use_spi);
        if (!x1)
            return -ESRCH;
        if (xfrm_state_kern(x1)) {
            xfrm_state_put(x1);
            return -EEXIST;
        }
        if (x1->km.state == XFRM_STATE_ACQ) {
            xfrm_sa_bump_genids(x);
            xfrm_sa_link(x);
            replaced_larval = true;
        }
    }
    if (replaced_larval) {
        xfrm_state_delete(x1);
        xfrm_state_put(x1);
        return 0;
    }
    int err = -EINVAL;
    {
        bh_spin_guard g(&x1->lock);
        if (x1->km.state == XFRM_STATE_VALID) {
            if (x->encap && x1->encap)
                *x1->encap = *x->encap;
            if (x->coaddr && x1->coaddr)
                *x1->coaddr = *x->coaddr;
            if (!use_spi && memcmp(&x1->sel, &x->sel, sizeof(x->sel)))
                x1->sel = x->sel;
            x1->lft = x->lft;
            x1->km.dying = 0;
            mod_timer(&x1->timer, jiffies + HZ);
            if (x1->curlft.use_time)
                xfrm_state_check_expire(x1);
            err = 0;
            x->km.state = XFRM_STATE_DEAD;
            atomic_dec(&x->refcnt);
        }
    }
    xfrm_state_put(x1);
    return err;
}
EXPORT_KSYM(xfrm_state_update);

extern "C" int __xfrm_state_delete(xfrm_state *x) {
    lock_assert_held(&x->lock);
    if (x->km.state == XFRM_STATE_DEAD)
        return -ESRCH;
    x->km.state = XFRM_STATE_DEAD;
    {
        spin_guard g(&xfrm_sad_lock);
        list_del_init(&x->km.all);
        hlist_del_init(&x->bydst);
        hlist_del_init(&x->bysrc);
        hlist_del_init(&x->byspi);
        x->net->xfrm.state_num--;
    }
    xfrm_state_put(x);
    return 0;
}
EXPORT_KSYM(__xfrm_state_delete);

extern "C" int xfrm_state_delete(xfrm_state *x) {
    bh_spin_guard g(&x->lock);
    return __xfrm_state_delete(x);
}
EXPORT_KSYM(xfrm_state_delete);

extern "C" void xfrm_state_delete_tunnel(xfrm_state *x) {
    xfrm_state *t = x->tunnel;
    if (!t)
        return;
    if (atomic_read(&t->tunnel_users) == 2)
        xfrm_state_delete(t);
    atomic_dec(&t->tunnel_users);
    xfrm_state_put(t);
    x->tunnel = nullptr;
}
EXPORT_KSYM(xfrm_state_delete_tunnel);

// The first SA of the bucket the flush takes, with a reference.
static xfrm_state *xfrm_sa_flush_pick(hlist_head *bucket, u8 proto) REQUIRES(xfrm_sad_lock) {
    xfrm_state *x;
    hlist_for_each_entry(x, bucket, bydst)
        if (!xfrm_state_kern(x) && xfrm_id_proto_match(x->id.proto, proto)) {
            xfrm_state_hold(x);
            return x;
        }
    return nullptr;
}

extern "C" int xfrm_state_flush(net_namespace *net, u8 proto, void *) {
    spin_lock_bh(&xfrm_sad_lock);
    for (u32 i = 0; i <= net->xfrm.state_hmask; i++) {
        while (xfrm_state *x = xfrm_sa_flush_pick(&net->xfrm.state_bydst[i], proto)) {
            spin_unlock_bh(&xfrm_sad_lock);
            xfrm_state_delete(x);
            xfrm_state_put(x);
            spin_lock_bh(&xfrm_sad_lock);
        }
    }
    spin_unlock_bh(&xfrm_sad_lock);
    wake_up_all(&net->xfrm.km_waitq);
    return 0;
}
EXPORT_KSYM(xfrm_state_flush);

extern "C" int xfrm_alloc_spi(xfrm_state *x, u32 low, u32 high) {
    net_namespace *net = x->net;
    unsigned short family = x->props.family;
    bh_spin_guard g(&x->lock);
    if (x->km.state == XFRM_STATE_DEAD)
        return -ENOENT;
    if (x->id.spi)
        return 0;
    if (low == high) {
        xfrm_state *x0 = xfrm_state_lookup(net, &x->id.daddr, htonl(low), x->id.proto, family);
        if (x0) {
            xfrm_state_put(x0);
            return -ENOENT;
        }
        x->id.spi = htonl(low);
    } else {
        // The whole 32-bit range counts as none.
        u32 n = high - low + 1;
        for (u32 tries = 0; tries < n; tries++) {
            u32 spi = low + random32() % n;
            xfrm_state *x0 = xfrm_state_lookup(net, &x->id.daddr, htonl(spi), x->id.proto, family);
            if (!x0) {
                x->id.spi = htonl(spi);
                break;
            }
            xfrm_state_put(x0);
        }
    }
    if (!x->id.spi)
        return -ENOENT;
    bh_spin_guard s(&xfrm_sad_lock);
    hlist_add_head(&x->byspi, xfrm_sa_spi_bucket(net, &x->id.daddr, x->id.spi, x->id.proto, family));
    return 0;
}
EXPORT_KSYM(xfrm_alloc_spi);

extern "C" int xfrm_state_check_expire(xfrm_state *x) {
    if (!x->curlft.use_time)
        x->curlft.use_time = get_seconds();
    if (x->km.state != XFRM_STATE_VALID)
        return -EINVAL;
    if (x->curlft.bytes >= x->lft.hard_byte_limit || x->curlft.packets >= x->lft.hard_packet_limit) {
        x->km.state = XFRM_STATE_EXPIRED;
        mod_timer(&x->timer, jiffies);
        return -EINVAL;
    }
    if (!x->km.dying &&
        (x->curlft.bytes >= x->lft.soft_byte_limit || x->curlft.packets >= x->lft.soft_packet_limit)) {
        x->km.dying = 1;
        km_state_expired(x, 0, 0);
    }
    return 0;
}
EXPORT_KSYM(xfrm_state_check_expire);

static s32 xfrm_secs_left(u64 limit, u64 base, unsigned long now) {
    return (s32)(u32)(limit + base - now);
}

static void xfrm_sa_expiry(unsigned long data) {
    xfrm_state *x = (xfrm_state *)data;
    unsigned long now = get_seconds();
    long next = XFRM_TMO_NONE;
    bool warn = false;
    spin_guard g(&x->lock);
    if (x->km.state == XFRM_STATE_DEAD)
        return;
    u64 use_base = x->curlft.use_time ? x->curlft.use_time : now;
    const xfrm_lifetime_limits &l = x->lft;
    if (x->km.state == XFRM_STATE_EXPIRED)
        goto expired;
    if (l.hard_add_expires_seconds) {
        s32 tmo = xfrm_secs_left(l.hard_add_expires_seconds, x->curlft.add_time, now);
        if (tmo <= 0)
            goto expired;
        next = min(next, (long)tmo);
    }
    if (l.hard_use_expires_seconds) {
        s32 tmo = xfrm_secs_left(l.hard_use_expires_seconds, use_base, now);
        if (tmo <= 0)
            goto expired;
        next = min(next, (long)tmo);
    }
    if (!x->km.dying) {
        if (l.soft_add_expires_seconds) {
            s32 tmo = xfrm_secs_left(l.soft_add_expires_seconds, x->curlft.add_time, now);
            if (tmo <= 0)
                warn = true;
            else
                next = min(next, (long)tmo);
        }
        if (l.soft_use_expires_seconds) {
            s32 tmo = xfrm_secs_left(l.soft_use_expires_seconds, use_base, now);
            if (tmo <= 0)
                warn = true;
            else
                next = min(next, (long)tmo);
        }
        x->km.dying = warn;
        if (warn)
            km_state_expired(x, 0, 0);
    }
    if (next != XFRM_TMO_NONE)
        mod_timer(&x->timer, jiffies + xfrm_secs_to_jiffies(next));
    return;

expired:
    // A larval SA lingers 2 seconds as expired, so that waiters see it go.
    if (x->km.state == XFRM_STATE_ACQ && !x->id.spi) {
        x->km.state = XFRM_STATE_EXPIRED;
        wake_up_all(&x->net->xfrm.km_waitq);
        mod_timer(&x->timer, jiffies + 2 * HZ);
        return;
    }
    if (!__xfrm_state_delete(x) && x->id.spi)
        km_state_expired(x, 1, 0);
}

extern "C" bool xfrm_aevent_has_listeners(net_namespace *net) {
    sock *nlsk = net->xfrm.nlsk;
    return nlsk && netlink_has_listeners(nlsk, XFRMNLGRP_AEVENTS);
}

extern "C" int xfrm_replay_verify(xfrm_state *x, skbuff *, __be32 net_seq) {
    u32 seq = ntohl(net_seq);
    if (!seq)
        return -EINVAL;
    if (seq > x->replay.seq)
        return 0;
    u32 diff = x->replay.seq - seq;
    if (diff >= min((u32)x->props.replay_window, 32u)) {
        x->stats.replay_window++;
        return -EINVAL;
    }
    if (x->replay.bitmap & (1u << diff)) {
        x->stats.replay++;
        return -EINVAL;
    }
    return 0;
}
EXPORT_KSYM(xfrm_replay_verify);

extern "C" void xfrm_replay_record(xfrm_state *x, __be32 net_seq) {
    u32 seq = ntohl(net_seq);
    if (seq > x->replay.seq) {
        u32 diff = seq - x->replay.seq;
        if (diff < min((u32)x->props.replay_window, 32u))
            x->replay.bitmap = (x->replay.bitmap << diff) | 1;
        else
            x->replay.bitmap = 1;
        x->replay.seq = seq;
    } else {
        // A number past the window has no bit to set.
        u32 diff = x->replay.seq - seq;
        if (diff < 32)
            x->replay.bitmap |= 1u << diff;
    }
    if (xfrm_aevent_has_listeners(x->net))
        xfrm_replay_event(x, XFRM_REPLAY_UPDATE);
}
EXPORT_KSYM(xfrm_replay_record);

extern "C" void xfrm_replay_event(xfrm_state *x, u32 event) {
    if (event == XFRM_REPLAY_UPDATE) {
        if (x->replay_maxdiff && x->replay.seq - x->preplay.seq < x->replay_maxdiff &&
            x->replay.oseq - x->preplay.oseq < x->replay_maxdiff) {
            if (!(x->xflags & XFRM_TIME_DEFER))
                return;
            event = XFRM_REPLAY_TIMEOUT;
        }
    } else if (event == XFRM_REPLAY_TIMEOUT) {
        if (x->replay.seq == x->preplay.seq && x->replay.bitmap == x->preplay.bitmap &&
            x->replay.oseq == x->preplay.oseq) {
            x->xflags |= XFRM_TIME_DEFER;
            return;
        }
    }
    x->preplay = x->replay;
    xfrm_km_event c = {.data = event, .seq = 0, .pid = 0, .event = XFRM_MSG_NEWAE};
    km_state_notify(x, &c);
    if (x->replay_maxage && !mod_timer(&x->rtimer, jiffies + x->replay_maxage))
        x->xflags &= ~XFRM_TIME_DEFER;
}
EXPORT_KSYM(xfrm_replay_event);

static void xfrm_sa_replay_timer(unsigned long data) {
    xfrm_state *x = (xfrm_state *)data;
    spin_guard g(&x->lock);
    if (x->km.state != XFRM_STATE_VALID)
        return;
    if (xfrm_aevent_has_listeners(x->net))
        xfrm_replay_event(x, XFRM_REPLAY_TIMEOUT);
    else
        x->xflags |= XFRM_TIME_DEFER;
}

extern "C" int xfrm_sa_mtu(xfrm_state *x, int mtu) {
    bh_spin_guard g(&x->lock);
    if (x->km.state == XFRM_STATE_VALID && x->type && x->type->get_mtu)
        return (int)x->type->get_mtu(x, mtu);
    return mtu - x->props.header_len;
}
EXPORT_KSYM(xfrm_sa_mtu);

extern "C" void xfrm_state_walk_init(xfrm_sa_walker *walk, u8 proto) {
    INIT_LIST_HEAD(&walk->walk.all);
    walk->walk.state = XFRM_STATE_DEAD;
    walk->walk.proto = proto;
    walk->count = 0;
}
EXPORT_KSYM(xfrm_state_walk_init);

extern "C" int xfrm_state_walk(net_namespace *net, xfrm_sa_walker *walk,
                               int (*func)(xfrm_state *x, int count, void *data), void *data) {
    if (list_empty(&walk->walk.all) && walk->count)
        return 0;
    bh_spin_guard g(&xfrm_sad_lock);
    return xfrm_walk_resume(
        &net->xfrm.state_all, &walk->walk.all, &walk->count,
        [walk](list_head *pos) {
            xfrm_state_walk_entry *e = list_entry(pos, xfrm_state_walk_entry, all);
            return e->state == XFRM_STATE_DEAD ||
                   !xfrm_id_proto_match(container_of(e, xfrm_state, km)->id.proto, walk->walk.proto);
        },
        [func, data](list_head *pos, int count) {
            return func(container_of(list_entry(pos, xfrm_state_walk_entry, all), xfrm_state, km), count, data);
        });
}
EXPORT_KSYM(xfrm_state_walk);

extern "C" void xfrm_state_walk_done(xfrm_sa_walker *walk) {
    if (list_empty(&walk->walk.all))
        return;
    bh_spin_guard g(&xfrm_sad_lock);
    list_del_init(&walk->walk.all);
}
EXPORT_KSYM(xfrm_state_walk_done);

extern "C" void xfrm_sad_getinfo(net_namespace *net, xfrm_sad_info *si) {
    bh_spin_guard g(&xfrm_sad_lock);
    si->sadhcnt = net->xfrm.state_hmask;
    si->sadhmcnt = XFRM_HASH_MAX;
    si->sadcnt = net->xfrm.state_num;
}
EXPORT_KSYM(xfrm_sad_getinfo);

static void xfrm_sad_hash_grow_work(work_item *work) {
    net_namespace *net = container_of(work, net_namespace, xfrm.state_hash_work);
    xfrm_netns *xn = &net->xfrm;
    mutex_guard m(&xfrm_sad_resize_mutex);
    u32 omask = xn->state_hmask, nmask = (omask + 1) * 2 - 1;
    size_t osize = (omask + 1) * sizeof(hlist_head), nsize = (nmask + 1) * sizeof(hlist_head);
    hlist_head *ndst = xfrm_hash_table_alloc(nsize);
    hlist_head *nsrc = xfrm_hash_table_alloc(nsize);
    hlist_head *nspi = xfrm_hash_table_alloc(nsize);
    if (!ndst || !nsrc || !nspi) {
        xfrm_hash_table_free(ndst, nsize);
        xfrm_hash_table_free(nsrc, nsize);
        xfrm_hash_table_free(nspi, nsize);
        return;
    }
    hlist_head *odst = xn->state_bydst, *osrc = xn->state_bysrc, *ospi = xn->state_byspi;
    {
        bh_spin_guard g(&xfrm_sad_lock);
        for (int i = (int)omask; i >= 0; i--) {
            for (hlist_node *n = odst[i].first, *next; n; n = next) {
                next = n->next;
                xfrm_state *x = hlist_entry(n, xfrm_state, bydst);
                unsigned short family = x->props.family;
                hlist_add_head(&x->bydst,
                               &ndst[xfrm_sa_dst_hash(&x->id.daddr, &x->props.saddr, x->props.reqid, family, nmask)]);
                hlist_add_head(&x->bysrc, &nsrc[xfrm_sa_src_hash(&x->id.daddr, &x->props.saddr, family, nmask)]);
                if (x->id.spi)
                    hlist_add_head(&x->byspi, &nspi[xfrm_sa_spi_hash(&x->id.daddr, x->id.spi, x->id.proto, family, nmask)]);
            }
        }
        xn->state_bydst = ndst;
        xn->state_bysrc = nsrc;
        xn->state_byspi = nspi;
        xn->state_hmask = nmask;
    }
    xfrm_hash_table_free(odst, osize);
    xfrm_hash_table_free(osrc, osize);
    xfrm_hash_table_free(ospi, osize);
}

extern "C" int xfrm_sad_setup(net_namespace *net) {
    xfrm_netns *xn = &net->xfrm;
    size_t sz = 8 * sizeof(hlist_head);
    INIT_LIST_HEAD(&xn->state_all);
    xn->state_bydst = xfrm_hash_table_alloc(sz);
    xn->state_bysrc = xfrm_hash_table_alloc(sz);
    xn->state_byspi = xfrm_hash_table_alloc(sz);
    if (!xn->state_bydst || !xn->state_bysrc || !xn->state_byspi) {
        xfrm_hash_table_free(xn->state_bydst, sz);
        xfrm_hash_table_free(xn->state_bysrc, sz);
        xfrm_hash_table_free(xn->state_byspi, sz);
        return -ENOMEM;
    }
    xn->state_hmask = 7;
    xn->state_num = 0;
    INIT_WORK(&xn->state_hash_work, xfrm_sad_hash_grow_work);
    INIT_HLIST_HEAD(&xn->state_gc_list);
    INIT_WORK(&xn->state_gc_work, xfrm_sad_reaper);
    init_waitqueue_head(&xn->km_waitq);
    return 0;
}

extern "C" void xfrm_sad_teardown(net_namespace *net) {
    xfrm_netns *xn = &net->xfrm;
    flush_work(&xn->state_hash_work);
    xfrm_state_flush(net, IPSEC_PROTO_ANY, nullptr);
    flush_work(&xn->state_gc_work);
    WARN_ON(!list_empty(&xn->state_all));
    size_t sz = (xn->state_hmask + 1) * sizeof(hlist_head);
    WARN_ON(!hlist_empty(&xn->state_byspi[0]));
    WARN_ON(!hlist_empty(&xn->state_bysrc[0]));
    WARN_ON(!hlist_empty(&xn->state_bydst[0]));
    xfrm_hash_table_free(xn->state_byspi, sz);
    xfrm_hash_table_free(xn->state_bysrc, sz);
    xfrm_hash_table_free(xn->state_bydst, sz);
}
