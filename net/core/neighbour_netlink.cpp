// Neighbour tables as routing netlink shows them: entries added, deleted
// and listed (types 28-30), tables listed and tuned (66, 67), notices to
// group 3; the sysctl directory of each parameter set; the walk of a
// protocol's /proc file.
#include "neighbour_internal.h"
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <xumel/err.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/jiffies.h>
#include <xumel/kernel.h>
#include <xumel/slab.h>
#include <xumel/string.h>

// Body, destination and link address of at most 32 bytes, cache
// information and probes.
#define NEIGH_NOTICE_SIZE 112

// An entry's output operations can carry a family of their own, which wins over the table's; an
// entry without operations falls back to its table.
static int neigh_family(const neighbour *n) {
    return n->output_ops ? n->output_ops->addr_family : n->table->addr_family;
}

static int nla_put_u64(skbuff *skb, int type, u64 v) { return nla_put(skb, type, 8, &v); }
// Times leave as 64-bit milliseconds, whatever the tick rate; nla_get_msecs is the way back in.
static int nla_put_msecs(skbuff *skb, int type, unsigned long j) {
    return nla_put_u64(skb, type, jiffies_to_msecs(j));
}
// Netlink aligns attributes to four bytes only, so the value is copied out, not read through a
// pointer. The length is not checked here; the policy used for parsing must have demanded it.
static u64 nla_get_u64(const nlattr *nla) {
    u64 v;
    memcpy(&v, nla_data(nla), 8);
    return v;
}
// msecs_to_jiffies takes a 32-bit count, so larger values are clamped before the cast. Without
// that, 0x100000005 ms would wrap round to 5 ms; with it the count becomes 0xffffffff.
static unsigned long nla_get_msecs(const nlattr *nla) {
    u64 ms = nla_get_u64(nla);
    return msecs_to_jiffies(ms > 0xffffffffu ? 0xffffffffu : (unsigned)ms);
}

// Adds one whole message for n or leaves skb as it was: a message that does not fit is trimmed off
// again and the answer is -EMSGSIZE. neigh_nl_dump relies on this to send the entries that did
// fit.
static int neigh_nl_fill(skbuff *skb, neighbour *n, u32 portid, u32 seq, int type, unsigned flags) {
    nlmsghdr *nlh = nlmsg_put(skb, portid, seq, type, sizeof(ndmsg), (int)flags);
    if (!nlh)
        return -EMSGSIZE;
    ndmsg *ndm = (ndmsg *)nlmsg_data(nlh);
    ndm->ndm_family = (u8)neigh_family(n);
    ndm->ndm_pad1 = 0;
    ndm->ndm_pad2 = 0;
    ndm->ndm_flags = n->entry_flags;
    ndm->ndm_type = n->addr_type;
    ndm->ndm_ifindex = n->net_dev->ifindex;
    if (nla_put(skb, NDA_DST, n->table->key_bytes, n->key) < 0)
        goto cancel;
    {
        // State, times and link address are read under one hold of the entry's lock, so that they
        // describe the same moment. That is why ndm_state is filled here and not with the rest of
        // the body.
        read_lock_bh(&n->lock);
        ndm->ndm_state = n->state;
        unsigned long now = jiffies;
        // These are ages in clock ticks, not points in time. The reference count is reported one
        // lower than stored: a stored 1 appears as 0.
        nda_cacheinfo ci = {
            (unsigned)jiffies_to_clock_t(now - n->confirmed_at),
            (unsigned)jiffies_to_clock_t(now - n->used_at),
            (unsigned)jiffies_to_clock_t(now - n->updated_at),
            (unsigned)atomic_read(&n->refcount) - 1,
        };
        // The link address is sent only while the state has a NUD_VALID bit; otherwise the
        // attribute is absent. The result is kept in a variable so that the lock is dropped before
        // the jump to cancel.
        bool fits = !((n->state & NUD_VALID) &&
                      nla_put(skb, NDA_LLADDR, n->net_dev->addr_len, n->link_addr) < 0) &&
                    nla_put(skb, NDA_CACHEINFO, sizeof(ci), &ci) >= 0 &&
                    nla_put_u32(skb, NDA_PROBES, (u32)atomic_read(&n->probe_count)) >= 0;
        read_unlock_bh(&n->lock);
        if (!fits)
            goto cancel;
    }
    return nlmsg_end(skb, nlh);
cancel:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

// Allocates with GFP_ATOMIC, so it does not sleep for memory. Callers get no result: if the
// message cannot be built, the error is set on the group's sockets, which tells listeners that
// they missed a change.
extern "C" void neigh_send_notification(neighbour *n, int type) {
    net_namespace *net = dev_net(n->net_dev);
    int err = -ENOBUFS;
    skbuff *skb = nlmsg_new(NEIGH_NOTICE_SIZE, GFP_ATOMIC);
    if (skb) {
        err = neigh_nl_fill(skb, n, 0, 0, type, 0);
        if (err < 0) {
            // The fill fails only for lack of room, so this fires when NEIGH_NOTICE_SIZE no longer
            // covers what neigh_nl_fill writes: body 12, destination 36, link address 36, cache
            // information 20 and probes 8 make 112, attribute headers included. A new attribute
            // there needs a larger constant.
            WARN_ON(err == -EMSGSIZE);
            kfree_skb(skb);
        } else {
            // rtnl_notify takes over skb, so it must not be freed or touched after this.
            rtnl_notify(skb, net, 0, RTNLGRP_NEIGH, nullptr, GFP_ATOMIC);
            return;
        }
    }
    rtnl_set_sk_err(net, RTNLGRP_NEIGH, err);
}
EXPORT_KSYM(neigh_send_notification);

// Gives null when no table has the family. Family 0 is no wildcard here, unlike in the dumps.
static neigh_table *neigh_find_table(int family) {
    read_lock(&neigh_tbl_lock);
    neigh_table *tbl = neigh_tables;
    while (tbl && tbl->addr_family != family)
        tbl = tbl->table_next;
    read_unlock(&neigh_tbl_lock);
    return tbl;
}

// What a new or delete request names: its table, device and destination.
struct neigh_request {
    ndmsg *ndm;
    // A counted reference, or null when the request gave interface index 0. neigh_request_end
    // drops it.
    net_device *dev;
    neigh_table *tbl;
    // Points into the request message, as lladdr does, so it is usable only as long as the
    // message.
    const nlattr *dst;
    // Null when the attribute is absent, and for every delete request.
    const nlattr *lladdr;
};

// The checks both requests make; on success the device (if any) is held.
static int neigh_nl_request(skbuff *skb, nlmsghdr *nlh, neigh_request *r, bool adding) {
    net_namespace *net = sock_net(skb->owner_sock);
    // The body is read without further checks below, so the message must be long enough to hold
    // it.
    if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(ndmsg)))
        return -EINVAL;
    r->ndm = (ndmsg *)nlmsg_data(nlh);
    r->lladdr = nullptr;
    if (adding) {
        nlattr *tb[NDA_MAX + 1];
        // Parsed without a policy, so attribute lengths are still unchecked; the two that matter
        // are compared by hand below, with the device and with the table.
        int err = nlmsg_parse(nlh, sizeof(ndmsg), tb, NDA_MAX, nullptr);
        if (err < 0)
            return err;
        r->dst = tb[NDA_DST];
        r->lladdr = tb[NDA_LLADDR];
    } else {
        r->dst = nla_find(nlmsg_attrdata(nlh, sizeof(ndmsg)), nlmsg_attrlen(nlh, sizeof(ndmsg)), NDA_DST);
    }
    if (!r->dst)
        return -EINVAL;
    r->dev = nullptr;
    if (r->ndm->ndm_ifindex) {
        r->dev = dev_get_by_index(net, r->ndm->ndm_ifindex);
        if (!r->dev)
            return -ENODEV;
        // The address is later handed on as a bare pointer, so its length has to be checked here.
        // Without a device there is nothing to compare with, and neigh_nl_new then does not use
        // the address.
        if (r->lladdr && nla_len(r->lladdr) < r->dev->addr_len)
            goto inval;
    }
    r->tbl = neigh_find_table(r->ndm->ndm_family);
    if (!r->tbl) {
        if (r->dev)
            dev_put(r->dev);
        return -EAFNOSUPPORT;
    }
    // The lookups also get only a pointer, and the table's key_bytes says how long the key is. A
    // longer attribute is accepted and its tail ignored.
    if (nla_len(r->dst) < r->tbl->key_bytes)
        goto inval;
    return 0;
inval:
    if (r->dev)
        dev_put(r->dev);
    return -EINVAL;
}

// The device reference of a request dropped; its answer.
static int neigh_request_end(neigh_request *r, int err) {
    if (r->dev)
        dev_put(r->dev);
    return err;
}

// After neigh_nl_request succeeds, each way out passes through neigh_request_end, or the device
// reference would leak. A neighbour found or created is held as well and is released before that.
static int neigh_nl_new(skbuff *skb, nlmsghdr *nlh, void *) {
    net_namespace *net = sock_net(skb->owner_sock);
    neigh_request r;
    int err = neigh_nl_request(skb, nlh, &r, true);
    if (err)
        return err;
    const void *key = nla_data(r.dst);
    // Proxy entries may come without a device and ignore the NLM_F_ flags: the last argument asks
    // pneigh_lookup to create a missing entry, and an existing one gets its flags overwritten.
    if (r.ndm->ndm_flags & NTF_PROXY) {
        proxy_entry *pn = pneigh_lookup(r.tbl, net, key, r.dev, 1);
        err = -ENOBUFS;
        if (pn) {
            pn->entry_flags = r.ndm->ndm_flags;
            err = 0;
        }
    } else if (!r.dev) {
        err = -EINVAL;
    } else {
        // The override flag lets neigh_update replace a link address that differs. A newly created
        // entry keeps it; an existing one keeps it only if the request says NLM_F_REPLACE.
        u32 flags = NEIGH_UPDATE_F_ADMIN | NEIGH_UPDATE_F_OVERRIDE;
        neighbour *n = neigh_lookup(r.tbl, key, r.dev);
        if (n) {
            // An existing entry with NLM_F_EXCL gives -EEXIST, a missing one without NLM_F_CREATE
            // gives -ENOENT. This early return has to drop both references itself.
            if (nlh->nlmsg_flags & NLM_F_EXCL) {
                neigh_release(n);
                return neigh_request_end(&r, -EEXIST);
            }
            if (!(nlh->nlmsg_flags & NLM_F_REPLACE))
                flags &= ~NEIGH_UPDATE_F_OVERRIDE;
        } else if (!(nlh->nlmsg_flags & NLM_F_CREATE)) {
            err = -ENOENT;
        } else {
            n = neigh_create(r.tbl, key, r.dev);
            // neigh_create reports failure inside the pointer. Clearing n keeps the common tail
            // from updating or releasing an error value.
            if (IS_ERR(n)) {
                err = (int)PTR_ERR(n);
                n = nullptr;
            }
        }
        if (n) {
            // NTF_USE only sets resolution going, as traffic would, with no packet to queue. The
            // state and link address in the request are ignored.
            if (r.ndm->ndm_flags & NTF_USE) {
                neigh_event_send(n, nullptr);
                err = 0;
            } else {
                err = neigh_update(n, r.lladdr ? (const u8 *)nla_data(r.lladdr) : nullptr,
                                   (u8)r.ndm->ndm_state, flags);
            }
            neigh_release(n);
        }
    }
    return neigh_request_end(&r, err);
}

// A neighbour is not unlinked here: it is moved to NUD_FAILED without an address, as an
// administrative change, and can still be in its bucket afterwards. Proxy entries go through
// pneigh_entry_remove instead.
static int neigh_nl_delete(skbuff *skb, nlmsghdr *nlh, void *) {
    net_namespace *net = sock_net(skb->owner_sock);
    neigh_request r;
    int err = neigh_nl_request(skb, nlh, &r, false);
    if (err)
        return err;
    const void *key = nla_data(r.dst);
    if (r.ndm->ndm_flags & NTF_PROXY) {
        err = pneigh_entry_remove(r.tbl, net, key, r.dev);
    } else if (!r.dev) {
        err = -EINVAL;
    } else if (neighbour *n = neigh_lookup(r.tbl, key, r.dev)) {
        err = neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
        neigh_release(n);
    } else {
        err = -ENOENT;
    }
    return neigh_request_end(&r, err);
}

// Reads just the first byte of the body, where rtnetlink messages keep the family, so a request
// with a shorter body than ndmsg works too. Zero selects all families in both dumps.
static int dump_family(netlink_dump_state *cb) { return ((const u8 *)nlmsg_data(cb->nlh))[0]; }

// Cursor: table, bucket, position in the bucket among the namespace's
// entries.
static int neigh_nl_dump(skbuff *skb, netlink_dump_state *cb) {
    net_namespace *net = sock_net(skb->owner_sock);
    int family = dump_family(cb);
    // Netlink calls again with a new buffer until a call adds nothing. After the last table
    // args[0] equals the number of tables, so the next call skips them all and returns 0.
    long s_t = cb->args[0], t = 0;
    long h = cb->args[1], idx = cb->args[2];
    bool full = false;
    read_lock(&neigh_tbl_lock);
    for (neigh_table *tbl = neigh_tables; tbl && !full; tbl = tbl->table_next, t++) {
        if (t < s_t || (family && tbl->addr_family != family))
            continue;
        // The saved bucket and position belong to the table where the last call stopped; a later
        // table starts at zero. Moving s_t along makes the table after this one count as later
        // too.
        if (t > s_t)
            h = idx = 0;
        s_t = t;
        read_lock_bh(&tbl->lock);
        // The saved position applies only to the first bucket visited, hence idx is cleared on
        // each step.
        for (; h <= (long)tbl->bucket_mask && !full; h++, idx = 0) {
            long i = 0;
            for (neighbour *n = tbl->buckets[h]; n; n = n->hash_next) {
                if (dev_net(n->net_dev) != net)
                    continue;
                if (i++ < idx)
                    continue;
                if (neigh_nl_fill(skb, n, NETLINK_CB(cb->skb)->portid, cb->nlh->nlmsg_seq, RTM_NEWNEIGH,
                                  NLM_F_MULTI) < 0) {
                    full = true;
                    // i has already passed the entry that did not fit. If the third one in the
                    // bucket fails, i is 3 and idx becomes 2, so the next call skips two and
                    // starts with it.
                    idx = i - 1;
                    break;
                }
            }
            // Leaving before h++ here, and before t++ below, keeps the cursor on the unfinished
            // bucket and table.
            if (full)
                break;
        }
        read_unlock_bh(&tbl->lock);
        if (full)
            break;
    }
    read_unlock(&neigh_tbl_lock);
    cb->args[0] = t;
    cb->args[1] = h;
    cb->args[2] = idx;
    return (int)skb->len;
}

// Tables.

static int neightbl_fill_parms(skbuff *skb, neigh_parms *p) {
    nlattr *nest = nla_nest_start(skb, NDTA_PARMS);
    if (!nest)
        return -ENOBUFS;
    // The interface index is put only for a set that has a device. In neigh_parms_set a missing
    // index likewise selects the defaults.
    if ((p->net_dev && nla_put_u32(skb, NDTPA_IFINDEX, (u32)p->net_dev->ifindex) < 0) ||
        nla_put_u32(skb, NDTPA_REFCNT, (u32)atomic_read(&p->refcount)) < 0 ||
        nla_put_u32(skb, NDTPA_QUEUE_LEN, p->unres_qlen) < 0 ||
        nla_put_u32(skb, NDTPA_PROXY_QLEN, p->proxy_qlen) < 0 ||
        nla_put_u32(skb, NDTPA_APP_PROBES, p->app_solicit) < 0 ||
        nla_put_u32(skb, NDTPA_UCAST_PROBES, p->ucast_solicit) < 0 ||
        nla_put_u32(skb, NDTPA_MCAST_PROBES, p->mcast_solicit) < 0 ||
        nla_put_msecs(skb, NDTPA_REACHABLE_TIME, p->reachable_now) < 0 ||
        nla_put_msecs(skb, NDTPA_BASE_REACHABLE_TIME, p->base_reachable_time) < 0 ||
        nla_put_msecs(skb, NDTPA_GC_STALETIME, p->gc_stale_time) < 0 ||
        nla_put_msecs(skb, NDTPA_DELAY_PROBE_TIME, p->delay_first_probe_time) < 0 ||
        nla_put_msecs(skb, NDTPA_RETRANS_TIME, p->retrans_time) < 0 ||
        nla_put_msecs(skb, NDTPA_ANYCAST_DELAY, p->anycast_delay) < 0 ||
        nla_put_msecs(skb, NDTPA_PROXY_DELAY, p->proxy_delay) < 0 ||
        nla_put_msecs(skb, NDTPA_LOCKTIME, p->locktime) < 0) {
        // Removes the nest only; trimming the surrounding message is left to the caller.
        nla_nest_cancel(skb, nest);
        return -EMSGSIZE;
    }
    return nla_nest_end(skb, nest);
}

// Starts the message that both fill functions share, so each one names its table. Null means no
// room, with nothing left behind; after success the caller must end or cancel the message.
static nlmsghdr *neightbl_put(skbuff *skb, neigh_table *tbl, netlink_dump_state *cb) {
    nlmsghdr *nlh = nlmsg_put(skb, NETLINK_CB(cb->skb)->portid, cb->nlh->nlmsg_seq, RTM_NEWNEIGHTBL,
                              sizeof(ndtmsg), NLM_F_MULTI);
    if (!nlh)
        return nullptr;
    ndtmsg *ndtm = (ndtmsg *)nlmsg_data(nlh);
    ndtm->ndtm_family = (u8)tbl->addr_family;
    ndtm->ndtm_pad1 = 0;
    ndtm->ndtm_pad2 = 0;
    if (nla_put_string(skb, NDTA_NAME, tbl->name) < 0) {
        nlmsg_cancel(skb, nlh);
        return nullptr;
    }
    return nlh;
}

static int neigh_table_nl_fill(skbuff *skb, neigh_table *tbl, netlink_dump_state *cb) {
    nlmsghdr *nlh = neightbl_put(skb, tbl, cb);
    if (!nlh)
        return -EMSGSIZE;
    read_lock_bh(&tbl->lock);
    unsigned long now = jiffies;
    const neigh_table_stats *s = &tbl->counters;
    // Filled by position, so the order must follow ndt_config. The two times are milliseconds
    // elapsed since the last forced collection and the last reshuffle.
    ndt_config cfg = {
        (unsigned short)tbl->key_bytes,
        (unsigned short)tbl->entry_bytes,
        (unsigned)atomic_read(&tbl->entries),
        jiffies_to_msecs(now - tbl->last_forced_gc),
        jiffies_to_msecs(now - tbl->last_reshuffle),
        tbl->hash_seed,
        tbl->bucket_mask,
        0,
        skb_queue_len(&tbl->proxy_backlog),
    };
    // Also filled by position, in the field order of ndt_stats, which user space reads by offset.
    ndt_stats st = {s->allocs,  s->destroys,         s->hash_grows,       s->res_failed,
                    s->lookups, s->hits,             s->rcv_probes_mcast, s->rcv_probes_ucast,
                    s->periodic_gc_runs, s->forced_gc_runs};
    // Only the default parameters travel inside the table's own message; device sets get separate
    // ones from neigh_parms_nl_fill.
    bool fits = nla_put_msecs(skb, NDTA_GC_INTERVAL, (unsigned long)tbl->gc_interval) >= 0 &&
                nla_put_u32(skb, NDTA_THRESH1, (u32)tbl->gc_thresh1) >= 0 &&
                nla_put_u32(skb, NDTA_THRESH2, (u32)tbl->gc_thresh2) >= 0 &&
                nla_put_u32(skb, NDTA_THRESH3, (u32)tbl->gc_thresh3) >= 0 &&
                nla_put(skb, NDTA_CONFIG, sizeof(cfg), &cfg) >= 0 &&
                nla_put(skb, NDTA_STATS, sizeof(st), &st) >= 0 &&
                neightbl_fill_parms(skb, &tbl->defaults) >= 0;
    read_unlock_bh(&tbl->lock);
    if (!fits) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    return nlmsg_end(skb, nlh);
}

// Table lock held.
static int neigh_parms_nl_fill(skbuff *skb, neigh_table *tbl, neigh_parms *p, netlink_dump_state *cb) {
    nlmsghdr *nlh = neightbl_put(skb, tbl, cb);
    if (!nlh)
        return -EMSGSIZE;
    if (neightbl_fill_parms(skb, p) < 0) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    return nlmsg_end(skb, nlh);
}

// Cursor: table, then the device set within it; a resumed dump repeats
// its table's own message.
static int neigh_table_nl_dump(skbuff *skb, netlink_dump_state *cb) {
    net_namespace *net = sock_net(skb->owner_sock);
    int family = dump_family(cb);
    // s_p is how many sets of this namespace were already sent for table s_t. If the buffer fills
    // after two, args holds that table and 2, and the next call skips two and goes on with the
    // third.
    long s_t = cb->args[0], t = 0, s_p = cb->args[1], pidx = 0;
    read_lock(&neigh_tbl_lock);
    for (neigh_table *tbl = neigh_tables; tbl; tbl = tbl->table_next, t++) {
        if (t < s_t || (family && tbl->addr_family != family))
            continue;
        if (neigh_table_nl_fill(skb, tbl, cb) < 0)
            break;
        bool full = false;
        pidx = 0;
        read_lock_bh(&tbl->lock);
        for (neigh_parms *p = tbl->defaults.parms_next; p; p = p->parms_next) {
            if (p->net != net)
                continue;
            if (pidx < s_p) {
                pidx++;
                continue;
            }
            if (neigh_parms_nl_fill(skb, tbl, p, cb) < 0) {
                full = true;
                break;
            }
            pidx++;
        }
        read_unlock_bh(&tbl->lock);
        if (full)
            break;
        // The skip count is for the resumed table alone. pidx is cleared too, because the next
        // table's own message may be the one that does not fit, and then 0 must be saved.
        s_p = 0;
        pidx = 0;
    }
    read_unlock(&neigh_tbl_lock);
    cb->args[0] = t;
    cb->args[1] = pidx;
    return (int)skb->len;
}

// The attributes with an empty policy get no type check. They are output only: neigh_table_nl_set
// does not read them.
static const nla_policy neightbl_policy[NDTA_MAX + 1] = {
    [NDTA_NAME] = {NLA_STRING, 0},      [NDTA_THRESH1] = {NLA_U32, 0}, [NDTA_THRESH2] = {NLA_U32, 0},
    [NDTA_THRESH3] = {NLA_U32, 0},      [NDTA_CONFIG] = {},            [NDTA_PARMS] = {NLA_NESTED, 0},
    [NDTA_STATS] = {},                  [NDTA_GC_INTERVAL] = {NLA_U64, 0},
};

// neigh_parms_set reads values without checking their length, so each attribute it stores needs
// its type here. The reference count and the current reachable time stay empty because they cannot
// be set.
static const nla_policy neightbl_parms_policy[NDTPA_MAX + 1] = {
    [0] = {},
    [NDTPA_IFINDEX] = {NLA_U32, 0},
    [NDTPA_REFCNT] = {},
    [NDTPA_REACHABLE_TIME] = {},
    [NDTPA_BASE_REACHABLE_TIME] = {NLA_U64, 0},
    [NDTPA_RETRANS_TIME] = {NLA_U64, 0},
    [NDTPA_GC_STALETIME] = {NLA_U64, 0},
    [NDTPA_DELAY_PROBE_TIME] = {NLA_U64, 0},
    [NDTPA_QUEUE_LEN] = {NLA_U32, 0},
    [NDTPA_APP_PROBES] = {NLA_U32, 0},
    [NDTPA_UCAST_PROBES] = {NLA_U32, 0},
    [NDTPA_MCAST_PROBES] = {NLA_U32, 0},
    [NDTPA_ANYCAST_DELAY] = {NLA_U64, 0},
    [NDTPA_PROXY_DELAY] = {NLA_U64, 0},
    [NDTPA_PROXY_QLEN] = {NLA_U32, 0},
    [NDTPA_LOCKTIME] = {NLA_U64, 0},
};

// Table lock held. The defaults are shared by every namespace, so any
// namespace's administrator may tune them.
static neigh_parms *neigh_parms_find(neigh_table *tbl, net_namespace *net, int ifindex) {
    if (!ifindex)
        return &tbl->defaults;
    // Interface indexes repeat between namespaces, so the index alone does not identify a set.
    for (neigh_parms *p = tbl->defaults.parms_next; p; p = p->parms_next)
        if (p->net_dev && p->net_dev->ifindex == ifindex && p->net == net)
            return p;
    return nullptr;
}

// Table lock held.
static int neigh_parms_set(neigh_table *tbl, net_namespace *net, const nlattr *attr) {
    nlattr *tbp[NDTPA_MAX + 1];
    // The nest has a layout and policy of its own and is checked separately from the outer
    // message. tbp is filled by nla_parse, so it must not be read when either step fails.
    int err = nla_check_layout((const nlattr *)nla_data(attr), nla_len(attr));
    if (!err)
        err = nla_parse(tbp, NDTPA_MAX, (const nlattr *)nla_data(attr), nla_len(attr), neightbl_parms_policy);
    if (err < 0)
        return err;
    // The set is looked up before anything is stored, so a request for an unknown device changes
    // nothing.
    neigh_parms *p = neigh_parms_find(tbl, net, tbp[NDTPA_IFINDEX] ? (int)nla_get_u32(tbp[NDTPA_IFINDEX]) : 0);
    if (!p)
        return -ENOENT;
    for (int i = NDTPA_BASE_REACHABLE_TIME; i <= NDTPA_MAX; i++) {
        const nlattr *a = tbp[i];
        if (!a)
            continue;
        switch (i) {
        case NDTPA_QUEUE_LEN: p->unres_qlen = nla_get_u32(a); break;
        case NDTPA_PROXY_QLEN: p->proxy_qlen = nla_get_u32(a); break;
        case NDTPA_APP_PROBES: p->app_solicit = nla_get_u32(a); break;
        case NDTPA_UCAST_PROBES: p->ucast_solicit = nla_get_u32(a); break;
        case NDTPA_MCAST_PROBES: p->mcast_solicit = nla_get_u32(a); break;
        // Only the base value changes here; reachable_now, which the dump also reports, is left as
        // it is.
        case NDTPA_BASE_REACHABLE_TIME: p->base_reachable_time = (u32)nla_get_msecs(a); break;
        case NDTPA_GC_STALETIME: p->gc_stale_time = (u32)nla_get_msecs(a); break;
        case NDTPA_DELAY_PROBE_TIME: p->delay_first_probe_time = (u32)nla_get_msecs(a); break;
        case NDTPA_RETRANS_TIME: p->retrans_time = (u32)nla_get_msecs(a); break;
        case NDTPA_ANYCAST_DELAY: p->anycast_delay = (u32)nla_get_msecs(a); break;
        case NDTPA_PROXY_DELAY: p->proxy_delay = (u32)nla_get_msecs(a); break;
        case NDTPA_LOCKTIME: p->locktime = (u32)nla_get_msecs(a); break;
        }
    }
    return 0;
}

static int neigh_table_nl_set(skbuff *skb, nlmsghdr *nlh, void *) {
    net_namespace *net = sock_net(skb->owner_sock);
    nlattr *tb[NDTA_MAX + 1];
    if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(ndtmsg)))
        return -EINVAL;
    int err = nlmsg_parse(nlh, sizeof(ndtmsg), tb, NDTA_MAX, neightbl_policy);
    if (err < 0)
        return err;
    if (!tb[NDTA_NAME])
        return -EINVAL;
    int family = ((ndtmsg *)nlmsg_data(nlh))->ndtm_family;
    read_lock(&neigh_tbl_lock);
    neigh_table *tbl = neigh_tables;
    // A table must match by name; the family narrows the search only when it is not 0.
    while (tbl && ((family && tbl->addr_family != family) || nla_strcmp(tb[NDTA_NAME], tbl->name)))
        tbl = tbl->table_next;
    read_unlock(&neigh_tbl_lock);
    if (!tbl)
        return -ENOENT;
    // neigh_parms_set needs this lock. It also runs first, so that its failure leaves the table's
    // thresholds and interval untouched.
    write_lock_bh(&tbl->lock);
    if (tb[NDTA_PARMS])
        err = neigh_parms_set(tbl, net, tb[NDTA_PARMS]);
    if (!err) {
        if (tb[NDTA_THRESH1])
            tbl->gc_thresh1 = (int)nla_get_u32(tb[NDTA_THRESH1]);
        if (tb[NDTA_THRESH2])
            tbl->gc_thresh2 = (int)nla_get_u32(tb[NDTA_THRESH2]);
        if (tb[NDTA_THRESH3])
            tbl->gc_thresh3 = (int)nla_get_u32(tb[NDTA_THRESH3]);
        if (tb[NDTA_GC_INTERVAL])
            tbl->gc_interval = (int)nla_get_msecs(tb[NDTA_GC_INTERVAL]);
    }
    write_unlock_bh(&tbl->lock);
    return err;
}

// Rtnetlink falls back to the AF_UNSPEC handlers for a family that has none of its own, so one
// registration serves all tables. RTM_GETNEIGH has only a dump handler, with no answer for a
// single entry.
static int __init neigh_netlink_init(void) {
    rtnl_register(AF_UNSPEC, RTM_NEWNEIGH, neigh_nl_new, nullptr);
    rtnl_register(AF_UNSPEC, RTM_DELNEIGH, neigh_nl_delete, nullptr);
    rtnl_register(AF_UNSPEC, RTM_GETNEIGH, nullptr, neigh_nl_dump);
    rtnl_register(AF_UNSPEC, RTM_GETNEIGHTBL, nullptr, neigh_table_nl_dump);
    rtnl_register(AF_UNSPEC, RTM_SETNEIGHTBL, neigh_table_nl_set, nullptr);
    return 0;
}
subsys_initcall(neigh_netlink_init);

// Sysctl directories.

#define NEIGH_VAR_COUNT 18
// Entries 0 to 13 of the template belong to one parameter set; 14 to 17 are table-wide and appear
// only in the "default" directory.
#define NEIGH_DEV_VAR_COUNT 14

// The sysctl core keeps using vars and the name after registration, so this block must live until
// the table is unregistered. The spare last elements of vars and path stay zero from kzalloc and
// mark their ends.
struct neigh_sysctl_dir {
    sysctl_table_header *header;
    sysctl_table vars[NEIGH_VAR_COUNT + 1];
    sysctl_path path[5];
    char *dev_name;
};

#define NEIGH_VAR(id, nm, handler, strategy) \
    {id, nm, nullptr, sizeof(int), 0644, nullptr, nullptr, handler, strategy, nullptr, nullptr}

// The order matters: neigh_sysctl_register addresses these entries by index. Entries 3 and 12 show
// the same field in different units, and so do 4 and 13.
static const sysctl_table neigh_sysctl_template[NEIGH_VAR_COUNT] = {
    NEIGH_VAR(1, "mcast_solicit", proc_dointvec, nullptr),
    NEIGH_VAR(2, "ucast_solicit", proc_dointvec, nullptr),
    NEIGH_VAR(3, "app_solicit", proc_dointvec, nullptr),
    NEIGH_VAR(0, "retrans_time", proc_dointvec_userhz_jiffies, nullptr),
    NEIGH_VAR(5, "base_reachable_time", proc_dointvec_jiffies, sysctl_jiffies),
    NEIGH_VAR(6, "delay_first_probe_time", proc_dointvec_jiffies, sysctl_jiffies),
    NEIGH_VAR(7, "gc_stale_time", proc_dointvec_jiffies, sysctl_jiffies),
    NEIGH_VAR(8, "unres_qlen", proc_dointvec, nullptr),
    NEIGH_VAR(9, "proxy_qlen", proc_dointvec, nullptr),
    NEIGH_VAR(0, "anycast_delay", proc_dointvec_userhz_jiffies, nullptr),
    NEIGH_VAR(0, "proxy_delay", proc_dointvec_userhz_jiffies, nullptr),
    NEIGH_VAR(0, "locktime", proc_dointvec_userhz_jiffies, nullptr),
    NEIGH_VAR(17, "retrans_time_ms", proc_dointvec_ms_jiffies, sysctl_ms_jiffies),
    NEIGH_VAR(18, "base_reachable_time_ms", proc_dointvec_ms_jiffies, sysctl_ms_jiffies),
    NEIGH_VAR(13, "gc_interval", proc_dointvec_jiffies, sysctl_jiffies),
    NEIGH_VAR(14, "gc_thresh1", proc_dointvec, nullptr),
    NEIGH_VAR(15, "gc_thresh2", proc_dointvec, nullptr),
    NEIGH_VAR(16, "gc_thresh3", proc_dointvec, nullptr),
};

// The entries point straight into p, and into its table for the defaults, so p must outlive the
// directory. On failure everything allocated here is freed and p->sysctl_table is left alone.
extern "C" int neigh_sysctl_register(net_device *dev, neigh_parms *p, int p_id, int pdev_id,
                                     const char *p_name, proc_handler_t *handler,
                                     sysctl_strategy_t *strategy) {
    neigh_sysctl_dir *d = (neigh_sysctl_dir *)kzalloc(sizeof(*d), GFP_KERNEL);
    if (!d)
        return -ENOBUFS;
    memcpy(d->vars, neigh_sysctl_template, sizeof(neigh_sysctl_template));
    void *fields[NEIGH_VAR_COUNT] = {
        &p->mcast_solicit, &p->ucast_solicit,       &p->app_solicit,   &p->retrans_time,
        &p->base_reachable_time, &p->delay_first_probe_time, &p->gc_stale_time, &p->unres_qlen,
        &p->proxy_qlen,    &p->anycast_delay,       &p->proxy_delay,   &p->locktime,
        &p->retrans_time,  &p->base_reachable_time, nullptr,           nullptr,
        nullptr,           nullptr,
    };
    // The copied template has null data pointers. The four null fields at the end are not reached;
    // their entries are either cut off or set below.
    for (int i = 0; i < NEIGH_DEV_VAR_COUNT; i++)
        d->vars[i].data = fields[i];
    const char *dir;
    int dir_id;
    if (dev) {
        // The template ends after the per-set entries.
        memset(&d->vars[NEIGH_DEV_VAR_COUNT], 0, sizeof(sysctl_table));
        // A copy, since the name inside the device can change on a rename while the directory is
        // still registered.
        d->dev_name = kstrdup(dev->name, GFP_KERNEL);
        if (!d->dev_name) {
            kfree(d);
            return -ENOBUFS;
        }
        dir = d->dev_name;
        dir_id = dev->ifindex;
    } else {
        neigh_table *tbl = p->table;
        // Without a device, p->table must be set: the collector's settings live in the table, not
        // in the set.
        d->vars[14].data = &tbl->gc_interval;
        d->vars[15].data = &tbl->gc_thresh1;
        d->vars[16].data = &tbl->gc_thresh2;
        d->vars[17].data = &tbl->gc_thresh3;
        dir = "default";
        dir_id = -3;
    }
    if (handler || strategy) {
        // Both forms of the retransmit time (3, 12) and of the base reachable time (4, 13) go to
        // the protocol's own handlers, which find the device in extra_a. Without a strategy the
        // numeric id is cleared.
        static const int timed[] = {3, 4, 12, 13};
        for (int i : timed) {
            d->vars[i].text_handler = handler;
            d->vars[i].binary_strategy = strategy;
            d->vars[i].extra_a = dev;
            if (!strategy)
                d->vars[i].binary_id = 0;
        }
    }
    d->path[0] = {"net", 3};
    d->path[1] = {p_name, p_id};
    d->path[2] = {"neigh", pdev_id};
    d->path[3] = {dir, dir_id};
    d->header = register_net_sysctl_table(p->net, d->path, d->vars);
    if (!d->header) {
        kfree(d->dev_name);
        kfree(d);
        return -ENOBUFS;
    }
    p->sysctl_table = d;
    return 0;
}
EXPORT_KSYM(neigh_sysctl_register);

// Does nothing for a set that was not registered. The pointer is cleared first, so a second call
// finds nothing to free.
extern "C" void neigh_sysctl_unregister(neigh_parms *p) {
    neigh_sysctl_dir *d = (neigh_sysctl_dir *)p->sysctl_table;
    if (!d)
        return;
    p->sysctl_table = nullptr;
    // Must come before the frees: until it returns, a reader or writer may still be using the
    // entries in d.
    unregister_net_sysctl_table(d->header);
    kfree(d->dev_name);
    kfree(d);
}
EXPORT_KSYM(neigh_sysctl_unregister);

// The walk of a protocol's /proc file: the namespace's entries bucket by
// bucket, then (unless only entries are asked for) its proxy entries.

static neigh_walk_state *walk_of(seq_file *seq) { return (neigh_walk_state *)seq->private_data; }

// Whether the walk shows n; a sub-iterator that has more of n to show
// keeps the walk on it.
static bool neigh_walk_shows(neigh_walk_state *st, net_namespace *net, neighbour *n, loff_t *pos) {
    if (dev_net(n->net_dev) != net)
        return false;
    // The sub-iterator's verdict replaces the NOARP test below. It gets a throwaway position when
    // the caller is not counting, so it always has one to work with here.
    if (st->neigh_sub_iter) {
        loff_t fake = 0;
        return st->neigh_sub_iter(st, n, pos ? pos : &fake) != nullptr;
    }
    // With the flag set, an entry needs a state bit other than NUD_NOARP to be shown; one whose
    // state is 0 is hidden too.
    return !(st->flags & NEIGH_SEQ_SKIP_NOARP) || (n->state & ~NUD_NOARP);
}

// Starts at n itself, which may be null for an empty chain, and goes on through the later buckets.
// st->bucket must be the bucket n belongs to.
static neighbour *neigh_walk_from(neigh_walk_state *st, net_namespace *net, neighbour *n, loff_t *pos) {
    neigh_table *tbl = st->tbl;
    for (;;) {
        for (; n; n = n->hash_next)
            if (neigh_walk_shows(st, net, n, pos))
                return n;
        // bucket_mask is the last valid index, so the walk ends only beyond it.
        if (++st->bucket > tbl->bucket_mask)
            return nullptr;
        n = tbl->buckets[st->bucket];
    }
}

static neighbour *neigh_get_first(seq_file *seq) {
    neigh_walk_state *st = walk_of(seq);
    st->flags &= ~NEIGH_SEQ_IS_PNEIGH;
    st->bucket = 0;
    return neigh_walk_from(st, seq_file_net(seq), st->tbl->buckets[0], nullptr);
}

// While the sub-iterator has more to show, the walk stays on n and *pos is not changed here;
// counting those steps is left to the sub-iterator, which is given pos.
static neighbour *neigh_get_next(seq_file *seq, neighbour *n, loff_t *pos) {
    neigh_walk_state *st = walk_of(seq);
    if (st->neigh_sub_iter && st->neigh_sub_iter(st, n, pos))
        return n;
    n = neigh_walk_from(st, seq_file_net(seq), n->hash_next, pos);
    if (n && pos)
        --*pos;
    return n;
}

static proxy_entry *pneigh_walk_from(neigh_walk_state *st, net_namespace *net, proxy_entry *pn) {
    for (;;) {
        while (pn && pn->net != net)
            pn = pn->proxy_next;
        // PNEIGH_BUCKETS is a count, not a mask, hence >= here. At the end pn is null, so the same
        // return serves both outcomes.
        if (pn || ++st->bucket >= PNEIGH_BUCKETS)
            return pn;
        pn = st->tbl->proxy_buckets[st->bucket];
    }
}

static proxy_entry *pneigh_get_first(seq_file *seq) {
    neigh_walk_state *st = walk_of(seq);
    // From here on neigh_seq_next treats the current item as a proxy_entry, so the flag must
    // change together with the switch of lists.
    st->flags |= NEIGH_SEQ_IS_PNEIGH;
    st->bucket = 0;
    return pneigh_walk_from(st, seq_file_net(seq), st->tbl->proxy_buckets[0]);
}

static proxy_entry *pneigh_get_next(seq_file *seq, proxy_entry *pn, loff_t *pos) {
    pn = pneigh_walk_from(walk_of(seq), seq_file_net(seq), pn->proxy_next);
    if (pn && pos)
        --*pos;
    return pn;
}

// The entry at *pos, counting *pos down as it goes.
static void *neigh_get_idx(seq_file *seq, loff_t *pos) {
    neighbour *n = neigh_get_first(seq);
    if (n) {
        // Position 0 is the start token, so the first entry is position 1. With two entries and
        // *pos 3, the count goes to 2, then 1, and the walk runs out: null is returned and 1 is
        // left for the proxy walk.
        --*pos;
        while (*pos && (n = neigh_get_next(seq, n, pos)))
            ;
    }
    return *pos ? nullptr : n;
}

// Takes the count that neigh_get_idx left over: a remaining 1 gives the first proxy entry.
static void *pneigh_get_idx(seq_file *seq, loff_t *pos) {
    proxy_entry *pn = pneigh_get_first(seq);
    if (pn) {
        --*pos;
        while (*pos && (pn = pneigh_get_next(seq, pn, pos)))
            ;
    }
    return *pos ? nullptr : pn;
}

extern "C" void *neigh_seq_start(seq_file *seq, loff_t *pos, neigh_table *tbl, unsigned flags)
    NO_THREAD_SAFETY_ANALYSIS {
    neigh_walk_state *st = walk_of(seq);
    st->tbl = tbl;
    st->bucket = 0;
    st->flags = flags & ~NEIGH_SEQ_IS_PNEIGH;
    // Held until neigh_seq_stop, which seq_file calls even when this returns null. st->tbl is set
    // before, because stop finds the lock through it.
    read_lock_bh(&tbl->lock);
    if (!*pos)
        return NEIGH_SEQ_START_TOKEN;
    // Counted down in a copy, as *pos belongs to seq_file and must keep its value.
    loff_t idx = *pos;
    void *v = neigh_get_idx(seq, &idx);
    if (!v && !(st->flags & NEIGH_SEQ_NEIGH_ONLY))
        v = pneigh_get_idx(seq, &idx);
    return v;
}
EXPORT_KSYM(neigh_seq_start);

extern "C" void *neigh_seq_next(seq_file *seq, void *v, loff_t *pos) {
    neigh_walk_state *st = walk_of(seq);
    void *rc;
    if (v == NEIGH_SEQ_START_TOKEN)
        rc = neigh_get_first(seq);
    else if (st->flags & NEIGH_SEQ_IS_PNEIGH)
        rc = pneigh_get_next(seq, (proxy_entry *)v, nullptr);
    else
        rc = neigh_get_next(seq, (neighbour *)v, nullptr);
    // Moves from neighbours to proxies once: if the flag is already set, the proxy list itself has
    // ended and so has the walk.
    if (!rc && !(st->flags & (NEIGH_SEQ_NEIGH_ONLY | NEIGH_SEQ_IS_PNEIGH)))
        rc = pneigh_get_first(seq);
    // Advanced at the end of the walk as well, so that a later start at this position finds
    // nothing instead of repeating the last entry.
    ++*pos;
    return rc;
}
EXPORT_KSYM(neigh_seq_next);

extern "C" void neigh_seq_stop(seq_file *seq, void *) NO_THREAD_SAFETY_ANALYSIS {
    read_unlock_bh(&walk_of(seq)->tbl->lock);
}
EXPORT_KSYM(neigh_seq_stop);
