// IPv4 route semantics: the shared route attribute records (fib_info)
// with their hashes, next-hop validation, the choice among the aliases of
// a prefix, next hops killed by device and address events, and the route
// messages of dumps and notifications.
#include <asm/keeping_call.h>
#include <net/fib_rules.h>
#include <net/inetdevice.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/socket.h>
#include <net/rtnetlink.h>
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/gfp.h>
#include <xumel/lock_guard.h>
#include <xumel/mm.h>
#include <xumel/printk.h>
#include <xumel/slab.h>
#include <xumel/spinlock.h>
#include <xumel/string.h>

#include "fib_internal.h"

const fib_route_type_prop fib_route_type_props[RTN_MAX + 1] = {
    { 0, RT_SCOPE_NOWHERE },         // unspecified
    { 0, RT_SCOPE_UNIVERSE },        // unicast
    { 0, RT_SCOPE_HOST },            // local
    { 0, RT_SCOPE_LINK },            // broadcast
    { 0, RT_SCOPE_LINK },            // anycast
    { 0, RT_SCOPE_UNIVERSE },        // multicast
    { -EINVAL, RT_SCOPE_UNIVERSE },  // blackhole
    { -EHOSTUNREACH, RT_SCOPE_UNIVERSE },
    { -EACCES, RT_SCOPE_UNIVERSE },  // prohibit
    { -EAGAIN, RT_SCOPE_UNIVERSE },  // throw
    { -EINVAL, RT_SCOPE_NOWHERE },   // nat
    { -EINVAL, RT_SCOPE_NOWHERE },   // external resolve
};
EXPORT_KSYM(fib_route_type_props);

static DEFINE_SPINLOCK(fib_infos_lock);
static hlist_head *fib_info_by_key;
static hlist_head *fib_info_by_source;
static unsigned fib_info_buckets;
int fib_info_count;
#define DEVINDEX_HASHSIZE 256
static hlist_head fib_nexthop_by_device[DEVINDEX_HASHSIZE];

static unsigned devindex_hash(unsigned i) { return (i ^ (i >> 8) ^ (i >> 16)) & (DEVINDEX_HASHSIZE - 1); }

static unsigned fib_info_hashfn(const fib_info *fi) {
    unsigned mask = fib_info_buckets - 1;
    unsigned v = (unsigned)fi->nhs ^ (unsigned)fi->protocol ^ fi->prefsrc ^ fi->priority ^
                 devindex_hash((unsigned)fi->nh.oif);
    return (v ^ (v >> 7) ^ (v >> 12)) & mask;
}

static unsigned fib_source_hashfn(__be32 a) {
    return (a ^ (a >> 7) ^ (a >> 14)) & (fib_info_buckets - 1);
}

// The smallest page order that holds bytes.
static unsigned bucket_order(size_t bytes) {
    unsigned order = 0;
    while ((PAGE_SIZE << order) < bytes)
        order++;
    return order;
}

// Zeroed bucket arrays: from the general allocator up to a page, whole
// pages above.
hlist_head *fib_buckets_alloc(size_t bytes) {
    if (bytes <= PAGE_SIZE)
        return (hlist_head *)kzalloc(bytes, GFP_KERNEL);
    return (hlist_head *)__get_free_pages(GFP_KERNEL | __GFP_ZERO, bucket_order(bytes));
}

void fib_buckets_free(hlist_head *h, size_t bytes) {
    if (!h)
        return;
    if (bytes <= PAGE_SIZE)
        kfree(h);
    else
        free_pages((unsigned long)h, bucket_order(bytes));
}

static void fib_info_hashes_grow(void) {
    unsigned n = fib_info_buckets ? fib_info_buckets * 2 : 1;
    size_t bytes = n * sizeof(hlist_head);
    hlist_head *key = fib_buckets_alloc(bytes), *src = fib_buckets_alloc(bytes);
    if (!key || !src) {
        fib_buckets_free(key, bytes);
        fib_buckets_free(src, bytes);
        return;
    }
    hlist_head *old_key = fib_info_by_key, *old_src = fib_info_by_source;
    unsigned old = fib_info_buckets;
    {
        bh_spin_guard g(&fib_infos_lock);
        fib_info_buckets = n;
        for (unsigned i = 0; i < old; i++) {
            hlist_node *p = old_key[i].first;
            while (p) {
                hlist_node *next = p->next;
                fib_info *fi = hlist_entry(p, fib_info, hash);
                hlist_add_head(&fi->hash, &key[fib_info_hashfn(fi)]);
                p = next;
            }
            p = old_src[i].first;
            while (p) {
                hlist_node *next = p->next;
                fib_info *fi = hlist_entry(p, fib_info, lhash);
                hlist_add_head(&fi->lhash, &src[fib_source_hashfn(fi->prefsrc)]);
                p = next;
            }
        }
        fib_info_by_key = key;
        fib_info_by_source = src;
    }
    fib_buckets_free(old_key, old * sizeof(hlist_head));
    fib_buckets_free(old_src, old * sizeof(hlist_head));
}

extern "C" void fib_info_free(fib_info *fi) {
    if (!fi->dead) {
        printk(KERN_WARNING "Freeing alive fib_info %p\n", fi);
        return;
    }
    if (fi->nh.dev)
        dev_put(fi->nh.dev);
    fib_info_count--;
    kfree(fi);
}
EXPORT_KSYM(fib_info_free);

extern "C" void fib_info_release(fib_info *fi) {
    bh_spin_guard g(&fib_infos_lock);
    if (fi && --fi->treeref == 0) {
        hlist_del_init(&fi->hash);
        if (fi->prefsrc)
            hlist_del_init(&fi->lhash);
        if (fi->nh.dev)
            hlist_del_init(&fi->nh.hash);
        fi->dead = 1;
        fib_info_put(fi);
    }
}
EXPORT_KSYM(fib_info_release);

static bool fib_info_equal(const fib_info *a, const fib_info *b) {
    const fib_next_hop *x = &a->nh, *y = &b->nh;
    return a->net == b->net && a->nhs == b->nhs && a->protocol == b->protocol &&
           a->prefsrc == b->prefsrc && a->priority == b->priority &&
           !memcmp(a->metrics, b->metrics, sizeof(a->metrics)) &&
           !((a->flags ^ b->flags) & ~RTNH_F_DEAD) && x->oif == y->oif && x->gw == y->gw &&
           x->scope == y->scope && !((x->flags ^ y->flags) & ~RTNH_F_DEAD);
}

static fib_info *fib_info_find(const fib_info *nfi) {
    fib_info *fi;
    hlist_for_each_entry(fi, &fib_info_by_key[fib_info_hashfn(nfi)], hash) {
        if (!fi->dead && fib_info_equal(fi, nfi))
            return fi;
    }
    return nullptr;
}

// The next hop of a route with a gateway or a device.
static int fib_nexthop_check(fib_route_spec *cfg, fib_info *fi, fib_next_hop *nh) {
    net_namespace *net = cfg->net;
    if (nh->gw) {
        if (nh->flags & RTNH_F_ONLINK) {
            if (cfg->scope >= RT_SCOPE_LINK)
                return -EINVAL;
            if (inet_addr_type(net, nh->gw) != RTN_UNICAST)
                return -EINVAL;
            net_device *dev = __dev_get_by_index(net, nh->oif);
            if (!dev)
                return -ENODEV;
            if (!(dev->flags & IFF_UP))
                return -ENETDOWN;
            nh->dev = dev;
            dev_hold(dev);
            nh->scope = RT_SCOPE_LINK;
            return 0;
        }
        flow_key fl = {};
        fl.dst_ip = nh->gw;
        fl.scope_limit = (u8)(cfg->scope + 1 > RT_SCOPE_LINK ? cfg->scope + 1 : RT_SCOPE_LINK);
        fl.out_ifindex = nh->oif;
        fib_lookup_result res = {};
        int err = ipv4_rules_lookup(net, &fl, &res);
        if (err)
            return err;
        err = -EINVAL;
        if (res.type == RTN_UNICAST || res.type == RTN_LOCAL) {
            nh->scope = res.scope;
            nh->oif = res.fi->nh.oif;
            nh->dev = res.fi->nh.dev;
            if (nh->dev) {
                dev_hold(nh->dev);
                err = (nh->dev->flags & IFF_UP) ? 0 : -ENETDOWN;
            }
        }
        fib_result_release(&res);
        return err;
    }
    if (nh->flags & (RTNH_F_PERVASIVE | RTNH_F_ONLINK))
        return -EINVAL;
    in_device *in_dev = inetdev_by_index(net, nh->oif);
    if (!in_dev)
        return -ENODEV;
    int err = 0;
    if (!(in_dev->dev->flags & IFF_UP)) {
        err = -ENETDOWN;
    } else {
        nh->dev = in_dev->dev;
        dev_hold(nh->dev);
        nh->scope = RT_SCOPE_HOST;
    }
    in_dev_put(in_dev);
    return err;
}

extern "C" fib_info *fib_info_create(fib_route_spec *cfg) {
    if (cfg->type > RTN_MAX || fib_route_type_props[cfg->type].scope > cfg->scope)
        return (fib_info *)ERR_PTR(-EINVAL);
    if ((unsigned)fib_info_count >= fib_info_buckets)
        fib_info_hashes_grow();
    if (!fib_info_buckets)
        return (fib_info *)ERR_PTR(-ENOBUFS);

    fib_info *fi = (fib_info *)kzalloc(sizeof(*fi), GFP_KERNEL);
    if (!fi)
        return (fib_info *)ERR_PTR(-ENOBUFS);
    fib_info_count++;
    fi->net = cfg->net;
    fi->protocol = cfg->protocol;
    fi->flags = cfg->flags;
    fi->priority = cfg->priority;
    fi->prefsrc = cfg->prefsrc;
    fi->nhs = 1;
    fi->nh.parent = fi;

    int err = -EINVAL;
    fib_next_hop *nh = &fi->nh;
    if (cfg->mx) {
        int rem = cfg->mx_len;
        for (nlattr *a = cfg->mx; nla_ok(a, rem); a = nla_next(a, &rem)) {
            int type = a->nla_type;
            if (!type)
                continue;
            // A metric is a 32-bit value: a shorter one would be read past
            // its attribute.
            if (type > RTAX_MAX || nla_len(a) < 4)
                goto failure;
            fi->metrics[type - 1] = nla_get_u32(a);
        }
    }
    if (cfg->mp)
        goto failure;
    nh->oif = cfg->oif;
    nh->gw = cfg->gw;
    nh->flags = cfg->flags;

    if (fib_route_type_props[cfg->type].error) {
        if (cfg->gw || cfg->oif || cfg->mp)
            goto failure;
        goto link_it;
    }
    if (cfg->scope > RT_SCOPE_HOST)
        goto failure;
    if (cfg->scope == RT_SCOPE_HOST) {
        if (nh->gw)
            goto failure;
        nh->scope = RT_SCOPE_NOWHERE;
        nh->dev = __dev_get_by_index(cfg->net, nh->oif);
        err = -ENODEV;
        if (!nh->dev)
            goto failure;
        dev_hold(nh->dev);
    } else {
        err = fib_nexthop_check(cfg, fi, nh);
        if (err)
            goto failure;
    }
    if (fi->prefsrc && !(cfg->type == RTN_LOCAL && cfg->dst == fi->prefsrc) &&
        inet_addr_type(cfg->net, fi->prefsrc) != RTN_LOCAL) {
        err = -EINVAL;
        goto failure;
    }

link_it:
    {
        fib_info *ofi = fib_info_find(fi);
        if (ofi) {
            fi->dead = 1;
            fib_info_free(fi);
            ofi->treeref++;
            return ofi;
        }
    }
    fi->treeref = 1;
    atomic_set(&fi->clntref, 1);
    {
        bh_spin_guard g(&fib_infos_lock);
        hlist_add_head(&fi->hash, &fib_info_by_key[fib_info_hashfn(fi)]);
        if (fi->prefsrc)
            hlist_add_head(&fi->lhash, &fib_info_by_source[fib_source_hashfn(fi->prefsrc)]);
        if (nh->dev)
            hlist_add_head(&nh->hash,
                           &fib_nexthop_by_device[devindex_hash((unsigned)nh->dev->ifindex)]);
    }
    return fi;

failure:
    fi->dead = 1;
    fib_info_free(fi);
    return (fib_info *)ERR_PTR(err);
}
EXPORT_KSYM(fib_info_create);

static __attribute__((noinline)) void fib_bad_type_warn(unsigned type) {
    printk(KERN_WARNING "fib_semantic_match bad type %#x\n", type);
}

// Its one call, the warning, keeps every register: a match needs no frame.
extern "C" int fib_semantic_match(list_head *head, const flow_key *fl, fib_lookup_result *res,
                                  int prefixlen) {
    fib_route_alias *fa;
    list_for_each_entry_rcu(fa, head, fa_list) {
        if (fa->fa_tos && fa->fa_tos != fl->tos_bits)
            continue;
        if (fa->fa_scope < fl->scope_limit)
            continue;
        fa->fa_state |= FA_S_ACCESSED;
        int err = fib_route_type_props[fa->fa_type].error;
        if (err)
            return err;
        fib_info *fi = fa->fa_info;
        if (fi->flags & RTNH_F_DEAD)
            continue;
        if (fa->fa_type < RTN_UNICAST || fa->fa_type > RTN_MULTICAST) {
            keeping_call(fib_bad_type_warn, (unsigned)fa->fa_type);
            return -EINVAL;
        }
        if (fi->nh.flags & RTNH_F_DEAD)
            continue;
        if (fl->out_ifindex && fl->out_ifindex != fi->nh.oif)
            continue;
        res->prefixlen = (u8)prefixlen;
        res->nh_sel = 0;
        res->type = fa->fa_type;
        res->scope = fa->fa_scope;
        res->fi = fi;
        atomic_inc(&fi->clntref);
        return 0;
    }
    return 1;
}
EXPORT_KSYM(fib_semantic_match);

extern "C" int fib_nexthop_matches(fib_route_spec *cfg, fib_info *fi) {
    if (cfg->priority && cfg->priority != fi->priority)
        return 1;
    if (cfg->oif && cfg->oif != fi->nh.oif)
        return 1;
    if (cfg->gw && cfg->gw != fi->nh.gw)
        return 1;
    return 0;
}
EXPORT_KSYM(fib_nexthop_matches);

extern "C" int fib_route_fill(skbuff *skb, u32 portid, u32 seq, int event, u32 tb_id, u8 type,
                              u8 scope, __be32 dst, int dst_len, u8 tos, fib_info *fi,
                              unsigned flags) {
    nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(rtmsg), (int)flags);
    if (!nlh)
        return -EMSGSIZE;
    rtmsg *rtm = (rtmsg *)nlmsg_data(nlh);
    memset(rtm, 0, sizeof(*rtm));
    rtm->rtm_family = AF_INET;
    rtm->rtm_dst_len = (u8)dst_len;
    rtm->rtm_tos = tos;
    rtm->rtm_table = tb_id < 256 ? (u8)tb_id : 252;
    rtm->rtm_protocol = (u8)fi->protocol;
    rtm->rtm_scope = scope;
    rtm->rtm_type = type;
    rtm->rtm_flags = fi->flags;
    if (nla_put_u32(skb, RTA_TABLE, tb_id) < 0)
        goto full;
    if (dst_len && nla_put_u32(skb, RTA_DST, dst) < 0)
        goto full;
    if (fi->priority && nla_put_u32(skb, RTA_PRIORITY, fi->priority) < 0)
        goto full;
    if (rtnetlink_put_metrics(skb, fi->metrics) < 0)
        goto full;
    if (fi->prefsrc && nla_put_u32(skb, RTA_PREFSRC, fi->prefsrc) < 0)
        goto full;
    if (fi->nh.gw && nla_put_u32(skb, RTA_GATEWAY, fi->nh.gw) < 0)
        goto full;
    if (fi->nh.oif && nla_put_u32(skb, RTA_OIF, (u32)fi->nh.oif) < 0)
        goto full;
    return nlmsg_end(skb, nlh);
full:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}
EXPORT_KSYM(fib_route_fill);

static size_t fib_route_msg_size(void) {
    return NLMSG_ALIGN(sizeof(rtmsg)) + nla_total_size(4) * 4 +
           nla_total_size(RTAX_MAX * nla_total_size(4)) + nla_total_size(4) * 2;
}

extern "C" void fib_route_notify(int event, __be32 key, int dst_len, u8 tos, u8 type, u8 scope,
                                 fib_info *fi, u32 tb_id, fib_route_spec *cfg, unsigned nlflags) {
    u32 seq = cfg->nlh ? cfg->nlh->nlmsg_seq : 0;
    int err = -ENOBUFS;
    skbuff *skb = nlmsg_new(fib_route_msg_size(), GFP_KERNEL);
    if (skb) {
        err = fib_route_fill(skb, cfg->portid, seq, event, tb_id, type, scope, key, dst_len, tos,
                             fi, nlflags);
        if (err >= 0) {
            rtnl_notify(skb, cfg->net, cfg->portid, RTNLGRP_IPV4_ROUTE, cfg->nlh, GFP_KERNEL);
            return;
        }
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
    }
    rtnl_set_sk_err(cfg->net, RTNLGRP_IPV4_ROUTE, err);
}
EXPORT_KSYM(fib_route_notify);

extern "C" int fib_nexthops_down_dev(net_device *dev, int force) {
    int scope = force ? -1 : RT_SCOPE_NOWHERE;
    int killed = 0;
    fib_info *prev = nullptr;
    fib_next_hop *nh;
    hlist_for_each_entry(nh, &fib_nexthop_by_device[devindex_hash((unsigned)dev->ifindex)], hash) {
        fib_info *fi = nh->parent;
        if (nh->dev != dev || fi == prev)
            continue;
        prev = fi;
        bool dead = false;
        if (nh->flags & RTNH_F_DEAD) {
            dead = true;
        } else if (nh->dev == dev && nh->scope != scope) {
            nh->flags |= RTNH_F_DEAD;
            dead = true;
        }
        // One next hop per record: dead next hop, dead record.
        if (dead) {
            fi->flags |= RTNH_F_DEAD;
            killed++;
        }
    }
    return killed;
}
EXPORT_KSYM(fib_nexthops_down_dev);

extern "C" int fib_infos_down_source(net_namespace *net, __be32 local) {
    int found = 0;
    if (!local || !fib_info_by_source)
        return 0;
    fib_info *fi;
    hlist_for_each_entry(fi, &fib_info_by_source[fib_source_hashfn(local)], lhash) {
        if (fi->net == net && fi->prefsrc == local) {
            fi->flags |= RTNH_F_DEAD;
            found++;
        }
    }
    return found;
}
EXPORT_KSYM(fib_infos_down_source);

extern "C" __be32 fib_result_prefsrc(fib_lookup_result *res) {
    return inet_select_addr(res->fi->nh.dev, res->fi->nh.gw, res->scope);
}
EXPORT_KSYM(fib_result_prefsrc);

extern "C" int fib_gateway_in_use(__be32 gw, net_device *dev) {
    spin_guard g(&fib_infos_lock);
    fib_next_hop *nh;
    hlist_for_each_entry(nh, &fib_nexthop_by_device[devindex_hash((unsigned)dev->ifindex)], hash) {
        if (nh->dev == dev && nh->gw == gw && !(nh->flags & RTNH_F_DEAD))
            return 0;
    }
    return -1;
}
EXPORT_KSYM(fib_gateway_in_use);
