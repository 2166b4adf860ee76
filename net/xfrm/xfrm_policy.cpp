// The security policy database: policies per namespace and direction in
// an exact hash and an inexact chain kept in priority order, the index
// hash, the flow-cache resolver, lifetimes, resumable walks, flush, growth
// and reaping in work items, and the per-socket policies with their
// IP-level option.
#include "xfrm_internal.h"
#include <net/dst.h>
#include <net/flow_cache.h>
#include <net/neighbour.h>
#include <net/netfilter.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <xumel/bug.h>
#include <xumel/byteorder.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/jiffies.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>
#include <xumel/wait.h>
#include <xumel/kernel.h>
#include <xumel/mm.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/time.h>
#include <asm/uaccess.h>

// Decides how a packet is transformed: __xfrm_lookup finds the policy for an outgoing flow,
// resolves its templates to SAs and swaps the route for a chain of dst entries, while
// __xfrm_policy_check holds an arriving packet's SAs against the templates. A socket's own policy
// is tried first, then the flow cache, whose answers go stale when flow_cache_genid is raised.
// Removal has two steps: xfrm_spd_unlink under xfrm_spd_lock, then xfrm_policy_retire, whose work
// item drops the bundles, the timer and the database's reference. Where both locks are held,
// xfrm_spd_lock is taken before a policy's own lock.
DEFINE_RWLOCK(xfrm_spd_lock);
DEFINE_MUTEX(xfrm_cfg_mutex);
EXPORT_KSYM(xfrm_cfg_mutex);

// Only grows; the low three bits of an index are its direction.
static u32 xfrm_policy_idx_seed; // under xfrm_spd_lock

// Taken on its own for a moment by xfrm_policy_retire and the reaper; callers of
// xfrm_policy_retire have already let go of xfrm_spd_lock.
static DEFINE_SPINLOCK(xfrm_policy_reap_lock);
static hlist_head xfrm_policy_reap_list; // under xfrm_policy_reap_lock
static void xfrm_policy_reaper(work_item *work);
static DECLARE_WORK(xfrm_policy_reap_work, xfrm_policy_reaper);
// Held through a whole resize run. Apart from setup, the masks are written only there, so the run
// may read them without xfrm_spd_lock.
static DEFINE_MUTEX(xfrm_spd_resize_mutex);

// Seconds before a passed soft limit is announced again.
#define XFRM_KM_TIMEOUT 30

// The upper half is folded into the lower because the mask keeps low bits alone: a hash of
// 0x00050003 becomes 0x00050006, and mask 7 picks bucket 6.
static u32 xfrm_spd_addr_bucket(const xfrm_address *d, const xfrm_address *s, unsigned short family,
                                u32 hmask) {
    u32 h = xfrm_addr_hash(d, s, family);
    return (h ^ h >> 16) & hmask;
}

// Both prefixes must cover the whole address, so a /32 to /32 selector of family 2 is exact and a
// /32 to /24 one is not.
static bool xfrm_sel_is_exact(const xfrm_traffic_selector *sel, unsigned short family) {
    unsigned full = family == 2 ? 32 : 128;
    return sel->prefixlen_d == full && sel->prefixlen_s == full;
}

// The exact bucket of a selector: hashed for host-to-host selectors of
// families 2 and 10, bucket 0 for any other family.
static u32 xfrm_spd_exact_bucket(const xfrm_traffic_selector *sel, unsigned short family, u32 hmask) {
    if (family != 2 && family != 10)
        return 0;
    return xfrm_spd_addr_bucket(&sel->daddr, &sel->saddr, family, hmask);
}

// The chain returned is valid only while xfrm_spd_lock is held, since a resize swaps table and
// mask. Insertion and lookup by selector both come through here and so agree on the chain.
static hlist_head *xfrm_spd_hash_bysel(net_namespace *net, const xfrm_traffic_selector *sel,
                                       unsigned short family, int dir) {
    xfrm_netns *xn = &net->xfrm;
    if ((family == 2 || family == 10) && !xfrm_sel_is_exact(sel, family))
        return &xn->policy_inexact[dir];
    xfrm_spd_exact *ex = &xn->policy_bydst[dir];
    return &ex->table[xfrm_spd_exact_bucket(sel, family, ex->hmask)];
}

// Higher bits are folded in because the low three merely repeat the direction: under mask 7, index
// 8 lands in bucket 0 and index 0x108 in bucket 1.
static hlist_head *xfrm_spd_idx_bucket(net_namespace *net, u32 index) {
    return &net->xfrm.policy_byidx[(index ^ index >> 8) & net->xfrm.policy_idx_hmask];
}

// Compares raw bytes, so padding and unused address words count too: selectors must be zeroed
// before they are filled in.
static bool xfrm_sel_equal(const xfrm_traffic_selector *a, const xfrm_traffic_selector *b) {
    return !memcmp(a, b, sizeof(*a));
}

// The first bits bits of two addresses of words 32-bit words are equal.
static bool xfrm_addr_prefix_match(const __be32 *a, const __be32 *b, unsigned bits, unsigned words) {
    // The cut keeps the loop inside the arrays: 40 bits over one word are compared as 32.
    if (bits > words * 32)
        bits = words * 32;
    unsigned whole = bits / 32, rest = bits % 32;
    for (unsigned i = 0; i < whole; i++)
        if (a[i] != b[i])
            return false;
    // Skipped on a word boundary, where the shift would be by 32 (undefined) and a[whole] could
    // lie past the array. For 20 bits the mask is htonl(0xfffff000); for 0 bits nothing is
    // compared and the addresses match.
    if (rest) {
        __be32 mask = htonl(~0u << (32 - rest));
        if ((a[whole] ^ b[whole]) & mask)
            return false;
    }
    return true;
}

// For protocols 1 and 58 the ICMP code stands in the port's place. A protocol without ports yields
// 0, which still has to pass the selector's masked compare.
static __be16 xfrm_flow_dport(const flow_key *fl) {
    switch (fl->ip_proto) {
    case 1:
    case 58:
        return htons(xfrm_flow_icmp_code(fl));
    case 6:
    case 17:
    case 132:
    case 136:
        return fl->dst_port;
    default:
        return 0;
    }
}

// Counterpart of xfrm_flow_dport: the message type takes the source port's place, here for
// protocol 135 as well, which has no destination value.
static __be16 xfrm_flow_sport(const flow_key *fl) {
    switch (fl->ip_proto) {
    case 1:
    case 58:
    case 135:
        return htons(xfrm_flow_icmp_type(fl));
    case 6:
    case 17:
    case 132:
    case 136:
        return fl->src_port;
    default:
        return 0;
    }
}

// The flow key carries IPv4 addresses only: no IPv6 flow ever matches.
extern "C" int xfrm_sel_match_flow(const xfrm_traffic_selector *sel, const flow_key *fl,
                                   unsigned short family) {
    if (family != 2)
        return 0;
    return xfrm_addr_prefix_match(&fl->dst_ip, &sel->daddr.a4, sel->prefixlen_d, 1) &&
           xfrm_addr_prefix_match(&fl->src_ip, &sel->saddr.a4, sel->prefixlen_s, 1) &&
           !((xfrm_flow_dport(fl) ^ sel->dport) & sel->dport_mask) &&
           !((xfrm_flow_sport(fl) ^ sel->sport) & sel->sport_mask) &&
           (fl->ip_proto == sel->proto || !sel->proto) &&
           (fl->out_ifindex == sel->ifindex || !sel->ifindex);
}
EXPORT_KSYM(xfrm_sel_match_flow);

static void xfrm_policy_expiry(unsigned long data);

// The one reference belongs to the caller; insertion takes its own. The timer is prepared but not
// armed, and everything not set here is zero, so walk.dead starts at 0.
extern "C" xfrm_policy *xfrm_policy_alloc(net_namespace *net, gfp_t gfp) {
    xfrm_policy *xp = (xfrm_policy *)kzalloc(sizeof(*xp), gfp);
    if (!xp)
        return nullptr;
    xp->net = net;
    INIT_LIST_HEAD(&xp->walk.all);
    INIT_HLIST_NODE(&xp->bydst);
    INIT_HLIST_NODE(&xp->byidx);
    __rwlock_init(&xp->lock, "&policy->lock", nullptr);
    atomic_set(&xp->refcnt, 1);
    setup_timer(&xp->timer, xfrm_policy_expiry, (unsigned long)xp);
    return xp;
}
EXPORT_KSYM(xfrm_policy_alloc);

// Demands a policy that is marked dead, has no bundles and no pending timer. Retiring and reaping
// bring a linked policy to that state; one that was never linked needs walk.dead set by its owner
// before the last put.
extern "C" void xfrm_policy_destroy(xfrm_policy *xp) {
    BUG_ON(!xp->walk.dead);
    BUG_ON(xp->bundles);
    BUG_ON(timer_pending(&xp->timer));
    kfree(xp);
}
EXPORT_KSYM(xfrm_policy_destroy);

// The free rule of bundles detached from a list, whose reference they
// drop: one obsolete past 1 is being freed already.
static void xfrm_bundles_free(dst *d) {
    while (d) {
        // Read first, because d may be gone once its reference is dropped.
        dst *next = d->chain_next;
        atomic_dec(&d->refcount);
        if (d->retired <= 1) {
            // With no user left the entry is destroyed at once; otherwise __dst_free leaves it to
            // be collected when the last user lets go.
            if (!atomic_read(&d->refcount))
                dst_destroy(d);
            else
                __dst_free(d);
        }
        d = next;
    }
}

// Second half of a removal. The caller must have unlinked the policy already, because bydst is
// reused as the reap link, and hands over the database's reference, which the reaper drops.
static void xfrm_policy_retire(xfrm_policy *xp) {
    write_lock_bh(&xp->lock);
    u8 dead = xp->walk.dead;
    // Set under the policy's lock so that the timer handler and __xfrm_lookup, which test it under
    // the same lock, stop rearming the timer or adding bundles.
    xp->walk.dead = 1;
    write_unlock_bh(&xp->lock);
    if (dead) {
        WARN_ON(1);
        return;
    }
    {
        bh_spin_guard g(&xfrm_policy_reap_lock);
        hlist_add_head(&xp->bydst, &xfrm_policy_reap_list);
    }
    schedule_work(&xfrm_policy_reap_work);
}

static void xfrm_policy_reaper(work_item *) {
    hlist_head list;
    {
        // The whole list is taken over in one step, so policies retired from now on go to a fresh
        // list and the slow work below runs without the lock.
        bh_spin_guard g(&xfrm_policy_reap_lock);
        xfrm_hlist_move(&xfrm_policy_reap_list, &list);
    }
    while (list.first) {
        xfrm_policy *xp = hlist_entry(list.first, xfrm_policy, bydst);
        hlist_del_init(&xp->bydst);
        write_lock_bh(&xp->lock);
        // No bundle can follow after this: __xfrm_lookup tests walk.dead under this lock before it
        // adds one.
        dst *bundles = xp->bundles;
        xp->bundles = nullptr;
        write_unlock_bh(&xp->lock);
        xfrm_bundles_free(bundles);
        // A pending timer owns a reference. A plain decrement is enough, as the reference dropped
        // at the end of the loop is still held.
        if (del_timer(&xp->timer))
            atomic_dec(&xp->refcnt);
        // Remaining references may be those of flow cache entries made stale by the raised
        // generation; dropping these lets the policy go.
        if (atomic_read(&xp->refcnt) > 1)
            flow_cache_drop_stale();
        xfrm_pol_put(xp);
    }
}

// A retired policy's chain link is its reap link: it counts as unlinked.
static bool xfrm_spd_linked(const xfrm_policy *xp) {
    return !hlist_unhashed(&xp->bydst) && !xp->walk.dead;
}

// Returns null if the policy is already unlinked, so of two racing removers just one goes on to
// retire it. The database's reference is not dropped but passes to the caller.
static xfrm_policy *xfrm_spd_unlink(xfrm_policy *xp, int dir) REQUIRES(xfrm_spd_lock) {
    if (!xfrm_spd_linked(xp))
        return nullptr;
    hlist_del_init(&xp->bydst);
    hlist_del_init(&xp->byidx);
    list_del_init(&xp->walk.all);
    xp->net->xfrm.policy_count[dir]--;
    return xp;
}

// Asks for growth once there are more policies than hmask: with 8 buckets the mask is 7 and the
// eighth policy triggers it. Inexact policies are counted too.
static bool xfrm_spd_should_grow(net_namespace *net, int dir) REQUIRES_SHARED(xfrm_spd_lock) {
    u32 hmask = net->xfrm.policy_bydst[dir].hmask;
    return net->xfrm.policy_count[dir] > hmask && hmask + 1 < XFRM_HASH_MAX;
}

// Indexes step by 8 to leave the low bits to the direction: seed 16 and direction 1 give 17.
// Numbers still in use are passed over, which matters once the seed has wrapped.
static u32 xfrm_spd_new_index(net_namespace *net, int dir) REQUIRES(xfrm_spd_lock) {
    for (;;) {
        u32 idx = xfrm_policy_idx_seed | (u32)dir;
        xfrm_policy_idx_seed += 8;
        // Index 0 is not handed out. With seed 0 and direction 0 the result is 8; the next call
        // meets 8 as taken and returns 16.
        if (!idx)
            idx = 8;
        bool taken = false;
        xfrm_policy *p;
        hlist_for_each_entry(p, xfrm_spd_idx_bucket(net, idx), byidx)
            if (p->index == idx) {
                taken = true;
                break;
            }
        if (!taken)
            return idx;
    }
}

// Links a socket's policy. It goes to the head of its chain regardless of priority, as sockets
// reach their policies by pointer. The index must be set beforehand, because it selects the byidx
// bucket.
static void xfrm_spd_link(xfrm_policy *xp, int dir) REQUIRES(xfrm_spd_lock) {
    net_namespace *net = xp->net;
    list_add(&xp->walk.all, &net->xfrm.policy_all);
    hlist_add_head(&xp->bydst, xfrm_spd_hash_bysel(net, &xp->selector, xp->family, dir));
    hlist_add_head(&xp->byidx, xfrm_spd_idx_bucket(net, xp->index));
    net->xfrm.policy_count[dir]++;
    // This reference is the database's; the socket's pointer has none of its own and relies on it.
    xfrm_pol_hold(xp);
    if (xfrm_spd_should_grow(net, dir))
        schedule_work(&net->xfrm.policy_hash_work);
}

// Puts the policy in its chain by ascending priority and replaces one with the same type and
// selector, or fails with -EEXIST when excl is set. The caller keeps its own reference.
extern "C" int xfrm_policy_insert(int dir, xfrm_policy *xp, int excl) {
    net_namespace *net = xp->net;
    xfrm_policy *delpol = nullptr;
    bh_write_guard g(&xfrm_spd_lock);
    hlist_head *chain = xfrm_spd_hash_bysel(net, &xp->selector, xp->family, dir);
    hlist_node *newpos = nullptr;
    xfrm_policy *pol;
    hlist_for_each_entry(pol, chain, bydst) {
        if (pol->type == xp->type && xfrm_sel_equal(&pol->selector, &xp->selector) &&
            !WARN_ON(delpol)) {
            if (excl)
                return -EEXIST;
            delpol = pol;
            // The old policy sorts before the new one, so the search for the new place goes on.
            // With 10, 20 (old), 30, 40 and a new 35, newpos ends at 30, and the chain reads 10,
            // 30, 35, 40 once the old one is unlinked.
            if (xp->priority > pol->priority)
                continue;
        } else if (xp->priority >= pol->priority) {
            // Equal priorities move the position on as well, so among equals the policy inserted
            // first stays in front.
            newpos = &pol->bydst;
            continue;
        }
        // The place is known from here on; without a duplicate the scan continues just to look for
        // one further down.
        if (delpol)
            break;
    }
    if (newpos)
        xfrm_hlist_add_after(newpos, &xp->bydst);
    else
        hlist_add_head(&xp->bydst, chain);
    xfrm_pol_hold(xp);
    net->xfrm.policy_count[dir]++;
    // Makes cached flow decisions stale, so the next lookup of a flow sees the new policy.
    atomic_inc(&flow_cache_genid);
    if (delpol) {
        // Done after the new policy is linked but under the same write lock, so no reader finds
        // both or neither. The replacement inherits the index, and users who know the policy by
        // number still reach it.
        xfrm_spd_unlink(delpol, dir);
        xp->index = delpol->index;
    } else {
        xp->index = xfrm_spd_new_index(net, dir);
    }
    hlist_add_head(&xp->byidx, xfrm_spd_idx_bucket(net, xp->index));
    xp->curlft.add_time = get_seconds();
    xp->curlft.use_time = 0;
    // mod_timer returns 0 if the timer was idle, and an armed timer owns a reference. The first
    // run after a second works out the real deadlines.
    if (!mod_timer(&xp->timer, jiffies + HZ))
        xfrm_pol_hold(xp);
    list_add(&xp->walk.all, &net->xfrm.policy_all);
    // A replacement leaves the count as it was, so it cannot call for growth.
    bool grow = !delpol && xfrm_spd_should_grow(net, dir);
    g.unlock();

    if (delpol)
        xfrm_policy_retire(delpol);
    else if (grow)
        schedule_work(&net->xfrm.policy_hash_work);

    // Flows that now meet this policy rebuild their bundles.
    dst *gc = nullptr;
    read_lock_bh(&xfrm_spd_lock);


    for (hlist_node *n = xp->bydst.next; n; n = n->next) {
        xfrm_policy *later = hlist_entry(n, xfrm_policy, bydst);
        write_lock(&later->lock);
        dst *b = later->bundles;
        later->bundles = nullptr;
        write_unlock(&later->lock);
        // Bundles are only collected on gc here; they are freed after both locks are released.
        while (b) {
            dst *next = b->chain_next;
            b->chain_next = gc;
            gc = b;
            b = next;
        }
    }
    read_unlock_bh(&xfrm_spd_lock);
    xfrm_bundles_free(gc);
    return 0;
}
EXPORT_KSYM(xfrm_policy_insert);

// The first policy find() names, with a reference; with delete_it also
// unlinked and retired.
template <typename Find>
static xfrm_policy *xfrm_spd_take(int dir, int delete_it, Find find) {
    xfrm_policy *ret;
    {
        bh_write_guard g(&xfrm_spd_lock);
        ret = find();
        if (ret) {
            // The caller's reference is taken before the lock goes, so the result outlives the
            // reaper's put after a deletion.
            xfrm_pol_hold(ret);
            if (delete_it)
                xfrm_spd_unlink(ret, dir);
        }
    }
    if (ret && delete_it) {
        // Raised after the unlink: a flow resolved anew from here on can no longer find the
        // policy.
        atomic_inc(&flow_cache_genid);
        xfrm_policy_retire(ret);
    }
    return ret;
}

// Without a match the result is null and *err stays 0, so callers have to test the pointer.
extern "C" xfrm_policy *xfrm_policy_bysel_ctx(net_namespace *net, u8 type, int dir,
                                              const xfrm_traffic_selector *sel, void *, int delete_it,
                                              int *err) {
    *err = 0;
    return xfrm_spd_take(dir, delete_it, [&]() -> xfrm_policy * {
        xfrm_policy *pol;
        hlist_for_each_entry(pol, xfrm_spd_hash_bysel(net, sel, sel->family, dir), bydst)
            if (pol->type == type && xfrm_sel_equal(sel, &pol->selector))
                return pol;
        return nullptr;
    });
}
EXPORT_KSYM(xfrm_policy_bysel_ctx);

// The direction is part of the id: id 17 belongs to direction 1, and asking for it with another
// dir gives -ENOENT. If the direction fits but no policy has the id, the result is null with *err
// 0.
extern "C" xfrm_policy *xfrm_policy_byid(net_namespace *net, u8 type, int dir, u32 id, int delete_it,
                                         int *err) {
    *err = -ENOENT;
    if ((id & 7) != (u32)dir)
        return nullptr;
    *err = 0;
    return xfrm_spd_take(dir, delete_it, [&]() -> xfrm_policy * {
        xfrm_policy *pol;
        hlist_for_each_entry(pol, xfrm_spd_idx_bucket(net, id), byidx)
            if (pol->type == type && pol->index == id)
                return pol;
        return nullptr;
    });
}
EXPORT_KSYM(xfrm_policy_byid);

// Returns -ENOENT when the policy is no longer linked, which tells a caller that somebody else
// removed it first. The caller needs a reference of its own to use xp afterwards.
extern "C" int xfrm_policy_delete(xfrm_policy *xp, int dir) {
    write_lock_bh(&xfrm_spd_lock);
    xfrm_policy *pol = xfrm_spd_unlink(xp, dir);
    write_unlock_bh(&xfrm_spd_lock);
    if (!pol)
        return -ENOENT;
    // Policies in the socket slots are read straight from the socket and not through the flow
    // cache, so removing one leaves the generation alone.
    if (dir < XFRM_POLICY_MAX)
        atomic_inc(&flow_cache_genid);
    xfrm_policy_retire(pol);
    return 0;
}
EXPORT_KSYM(xfrm_policy_delete);

// The first policy of the type on a chain, unlinked; null when none is.
static xfrm_policy *xfrm_spd_unlink_first(hlist_head *chain, u8 type, int dir)
    REQUIRES(xfrm_spd_lock) {
    xfrm_policy *pol;
    hlist_for_each_entry(pol, chain, bydst)
        if (pol->type == type)
            return xfrm_spd_unlink(pol, dir);
    return nullptr;
}

// Covers the directions below XFRM_POLICY_MAX; policies linked for sockets stay until their
// sockets drop them.
extern "C" int xfrm_policy_flush(net_namespace *net, u8 type, void *) {
    xfrm_netns *xn = &net->xfrm;
    write_lock_bh(&xfrm_spd_lock);
    for (int dir = 0; dir < XFRM_POLICY_MAX; dir++) {
        while (xfrm_policy *pol = xfrm_spd_unlink_first(&xn->policy_inexact[dir], type, dir)) {
            // xfrm_policy_retire runs without xfrm_spd_lock. The chain may change meanwhile, so
            // the search starts again from its head instead of keeping a position.
            write_unlock_bh(&xfrm_spd_lock);
            xfrm_policy_retire(pol);
            write_lock_bh(&xfrm_spd_lock);
        }
        for (int i = (int)xn->policy_bydst[dir].hmask; i >= 0; i--) {
            while (xfrm_policy *pol = xfrm_spd_unlink_first(&xn->policy_bydst[dir].table[i], type, dir)) {
                write_unlock_bh(&xfrm_spd_lock);
                xfrm_policy_retire(pol);
                write_lock_bh(&xfrm_spd_lock);
            }
        }
    }
    atomic_inc(&flow_cache_genid);
    write_unlock_bh(&xfrm_spd_lock);
    return 0;
}
EXPORT_KSYM(xfrm_policy_flush);

extern "C" void xfrm_policy_walk_init(xfrm_policy_walker *walk, u8 type) {
    INIT_LIST_HEAD(&walk->walk.all);
    // The walker's entry is linked into policy_all as a bookmark; the dead mark makes other walks
    // pass over it.
    walk->walk.dead = 1;
    walk->type = type;
    walk->count = 0;
}
EXPORT_KSYM(xfrm_policy_walk_init);

extern "C" int xfrm_policy_walk(net_namespace *net, xfrm_policy_walker *walk,
                                int (*func)(xfrm_policy *xp, int dir, int count, void *data),
                                void *data) {
    if (walk->type >= 2 && walk->type != XFRM_POLICY_TYPE_ANY)
        return -EINVAL;
    // An unlinked bookmark with a nonzero count is taken as a finished walk; with count 0 the walk
    // has yet to begin.
    if (list_empty(&walk->walk.all) && walk->count)
        return 0;
    // The write lock is needed although policies are just read, because resuming moves the
    // walker's bookmark in the list.
    bh_write_guard g(&xfrm_spd_lock);
    return xfrm_walk_resume(
        &net->xfrm.policy_all, &walk->walk.all, &walk->count,
        [walk](list_head *pos) {
            xfrm_policy_walk_entry *e = list_entry(pos, xfrm_policy_walk_entry, all);
            // dead must be tested first: a bookmark is embedded in a walker and not in an
            // xfrm_policy, so container_of on it would read a type that is not there.
            return e->dead ||
                   (walk->type != XFRM_POLICY_TYPE_ANY && walk->type != container_of(e, xfrm_policy, walk)->type);
        },
        [func, data](list_head *pos, int count) {
            xfrm_policy *xp = container_of(list_entry(pos, xfrm_policy_walk_entry, all), xfrm_policy, walk);
            return func(xp, (int)(xp->index & 7), count, data);
        });
}
EXPORT_KSYM(xfrm_policy_walk);

// Must be called before a walker goes away in mid-walk, or its bookmark would stay in policy_all
// and point at freed memory.
extern "C" void xfrm_policy_walk_done(xfrm_policy_walker *walk) {
    if (list_empty(&walk->walk.all))
        return;
    bh_write_guard g(&xfrm_spd_lock);
    list_del_init(&walk->walk.all);
}
EXPORT_KSYM(xfrm_policy_walk_done);

extern "C" void xfrm_spd_getinfo(net_namespace *net, xfrm_spd_info *si) {
    bh_read_guard g(&xfrm_spd_lock);
    const u32 *c = net->xfrm.policy_count;
    *si = {c[0], c[1], c[2], c[3], c[4], c[5], net->xfrm.policy_idx_hmask, XFRM_HASH_MAX};
}
EXPORT_KSYM(xfrm_spd_getinfo);

static bool xfrm_policy_fits(const xfrm_policy *pol, const flow_key *fl, u16 family) {
    return pol->family == family && pol->type == XFRM_POLICY_TYPE_MAIN &&
           xfrm_sel_match_flow(&pol->selector, fl, family);
}

// An exact policy beats an inexact one of equal priority.
extern "C" int xfrm_policy_match_flow(net_namespace *net, const flow_key *fl, u16 family, u8 dir,
                                      void **objp, atomic_t **obj_refp) {
    *objp = nullptr;
    if (family != 2 && family != 10)
        return 0;
    xfrm_address d = {}, s = {};
    d.a4 = fl->dst_ip;
    s.a4 = fl->src_ip;
    xfrm_policy *ret = nullptr, *pol;
    u32 bar = ~0u;
    {
        bh_read_guard g(&xfrm_spd_lock);
        xfrm_spd_exact *ex = &net->xfrm.policy_bydst[dir];
        // The bucket is in priority order too, but may hold other address pairs that hash alike,
        // so each policy is tested in full until one fits.
        hlist_for_each_entry(pol, &ex->table[xfrm_spd_addr_bucket(&d, &s, family, ex->hmask)], bydst)
            if (xfrm_policy_fits(pol, fl, family)) {
                ret = pol;
                bar = pol->priority;
                break;
            }
        // The chain is in priority order: its first fit decides.
        hlist_for_each_entry(pol, &net->xfrm.policy_inexact[dir], bydst)
            if (xfrm_policy_fits(pol, fl, family)) {
                // Smaller numbers win, and only strictly: against an exact match of priority 100,
                // an inexact 99 takes over and an inexact 100 does not.
                if (pol->priority < bar)
                    ret = pol;
                break;
            }
        // Held before the lock is released, as the policy could otherwise be retired and freed
        // before the flow cache stores it.
        if (ret)
            xfrm_pol_hold(ret);
    }
    if (ret) {
        *objp = ret;
        *obj_refp = &ret->refcnt;
    }
    return 0;
}
EXPORT_KSYM(xfrm_policy_match_flow);

// Zero or less means the limit has passed. A limit of 60 on a base of 1000 leaves 15 at time 1045
// and 0 at 1060, which counts as expired.
static s32 xfrm_secs_left(u64 limit, u64 base, unsigned long now) {
    return (s32)(u32)(limit + base - now);
}

// Timer handler. It runs on the reference the armed timer held and drops it on every way out;
// rearming takes a new one.
static void xfrm_policy_expiry(unsigned long data) {
    xfrm_policy *xp = (xfrm_policy *)data;
    read_guard g(&xp->lock);
    // Retiring sets the mark under the write lock, so the handler either sees it here and does not
    // rearm, or has rearmed earlier and the reaper's del_timer stops the new run.
    if (xp->walk.dead) {
        g.unlock();
        xfrm_pol_put(xp);
        return;
    }
    int dir = (int)(xp->index & 7);
    unsigned long now = get_seconds();
    long next = XFRM_TMO_NONE;
    bool warn = false;
    // A policy not used so far counts its use limits from the time it was added.
    u64 use_base = xp->curlft.use_time ? xp->curlft.use_time : xp->curlft.add_time;
    const xfrm_lifetime_limits &l = xp->lft;
    // A limit of 0 means none. Hard limits come first, so an expired policy is removed without a
    // soft warning.
    if (l.hard_add_expires_seconds) {
        s32 tmo = xfrm_secs_left(l.hard_add_expires_seconds, xp->curlft.add_time, now);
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
    if (l.soft_add_expires_seconds) {
        s32 tmo = xfrm_secs_left(l.soft_add_expires_seconds, xp->curlft.add_time, now);
        // A passed soft limit warns and puts the next run at most XFRM_KM_TIMEOUT seconds ahead;
        // with a hard limit 12 seconds away the timer fires after 12, not 30.
        if (tmo <= 0) {
            warn = true;
            tmo = XFRM_KM_TIMEOUT;
        }
        next = min(next, (long)tmo);
    }
    if (l.soft_use_expires_seconds) {
        s32 tmo = xfrm_secs_left(l.soft_use_expires_seconds, use_base, now);
        if (tmo <= 0) {
            warn = true;
            tmo = XFRM_KM_TIMEOUT;
        }
        next = min(next, (long)tmo);
    }
    if (warn)
        km_policy_expired(xp, dir, 0, 0);
    // With no limit set, next is still XFRM_TMO_NONE and the timer stays off.
    if (next != XFRM_TMO_NONE && !mod_timer(&xp->timer, jiffies + xfrm_secs_to_jiffies(next)))
        xfrm_pol_hold(xp);
    g.unlock();
    xfrm_pol_put(xp);
    return;

expired:
    // The read lock has to go first: xfrm_policy_delete ends in xfrm_policy_retire, which takes
    // the same lock for writing.
    g.unlock();
    // The hard expiry is announced only by the caller that removed the policy, so a race with a
    // deletion does not report it twice.
    if (!xfrm_policy_delete(xp, dir))
        km_policy_expired(xp, dir, 1, 0);
    xfrm_pol_put(xp);
}

// Moves one old chain into the new table, keeping the order of the
// policies that land in one bucket.
static void xfrm_spd_transfer(hlist_head *list, hlist_head *ntable, u32 nmask) REQUIRES(xfrm_spd_lock) {
    while (list->first) {
        // One pass moves the policies of a single new bucket, set by the first node, and leaves
        // the rest for later passes. If A, B, C go to buckets 2, 10, 2, the first pass moves A and
        // C in that order and the second moves B.
        hlist_node *last = nullptr;
        u32 h0 = 0;
        for (hlist_node *n = list->first, *next; n; n = next) {
            next = n->next;
            xfrm_policy *pol = hlist_entry(n, xfrm_policy, bydst);
            u32 h = xfrm_spd_exact_bucket(&pol->selector, pol->family, nmask);
            if (last && h != h0)
                continue;
            __hlist_del(n);
            if (!last) {
                // The new bucket is still empty here: its low bits name this one old chain, and a
                // single pass collects all that belongs to it.
                hlist_add_head(n, &ntable[h]);
                h0 = h;
            } else {
                xfrm_hlist_add_after(last, n);
            }
            last = n;
        }
    }
}

static void xfrm_spd_grow_dir(net_namespace *net, int dir) {
    xfrm_spd_exact *ex = &net->xfrm.policy_bydst[dir];
    // Doubles the table: mask 7 for 8 buckets becomes 15 for 16.
    u32 omask = ex->hmask, nmask = (omask + 1) * 2 - 1;
    hlist_head *ntable = xfrm_hash_table_alloc((nmask + 1) * sizeof(hlist_head));
    // Growth is optional: without memory the old table stays in use with longer chains, and a
    // later insertion asks again.
    if (!ntable)
        return;
    hlist_head *otable = ex->table;
    {
        // Table and mask change together under the write lock, so no reader combines the new mask
        // with the old table. The old one is freed after that, when nobody can still be walking
        // it.
        bh_write_guard g(&xfrm_spd_lock);
        for (int i = (int)omask; i >= 0; i--)
            xfrm_spd_transfer(&otable[i], ntable, nmask);
        ex->table = ntable;
        ex->hmask = nmask;
    }
    xfrm_hash_table_free(otable, (omask + 1) * sizeof(hlist_head));
}

static void xfrm_spd_grow_idx(net_namespace *net) {
    xfrm_netns *xn = &net->xfrm;
    u32 omask = xn->policy_idx_hmask, nmask = (omask + 1) * 2 - 1;
    hlist_head *ntable = xfrm_hash_table_alloc((nmask + 1) * sizeof(hlist_head));
    if (!ntable)
        return;
    hlist_head *otable = xn->policy_byidx;
    {
        bh_write_guard g(&xfrm_spd_lock);
        for (u32 i = 0; i <= omask; i++)
            while (hlist_node *n = otable[i].first) {
                xfrm_policy *pol = hlist_entry(n, xfrm_policy, byidx);
                // Unlike xfrm_spd_transfer, this reverses the order within a bucket; index chains
                // are not sorted by priority.
                __hlist_del(n);
                hlist_add_head(n, &ntable[(pol->index ^ pol->index >> 8) & nmask]);
            }
        xn->policy_byidx = ntable;
        xn->policy_idx_hmask = nmask;
    }
    xfrm_hash_table_free(otable, (omask + 1) * sizeof(hlist_head));
}

// Growth is asked for under a spinlock but done here, where the mutex may sleep. The condition is
// tested again, since the counts may have changed since the work was queued.
static void xfrm_spd_resize_work(work_item *work) {
    net_namespace *net = container_of(work, net_namespace, xfrm.policy_hash_work);
    mutex_guard m(&xfrm_spd_resize_mutex);
    u32 total = 0;
    for (int dir = 0; dir < XFRM_POLICY_SLOTS; dir++) {
        bool grow;
        {
            bh_read_guard g(&xfrm_spd_lock);
            // One index hash serves all slots, so its size is judged by the sum of their counts.
            total += net->xfrm.policy_count[dir];
            grow = xfrm_spd_should_grow(net, dir);
        }
        if (grow)
            xfrm_spd_grow_dir(net, dir);
    }
    if (total > net->xfrm.policy_idx_hmask && net->xfrm.policy_idx_hmask + 1 < XFRM_HASH_MAX)
        xfrm_spd_grow_idx(net);
}

// Null also when the socket has a policy whose selector does not fit; callers then turn to the
// database. The reference is taken under the lock that xfrm_sk_policy_set writes the slot under.
extern "C" xfrm_policy *xfrm_sk_policy_find(sock *sk, int dir, const flow_key *fl) {
    bh_read_guard g(&xfrm_spd_lock);
    xfrm_policy *pol = (xfrm_policy *)sk->xfrm_policies[dir];
    if (!pol || !xfrm_sel_match_flow(&pol->selector, fl, sk->addr_family))
        return nullptr;
    xfrm_pol_hold(pol);
    return pol;
}
EXPORT_KSYM(xfrm_sk_policy_find);

// Replaces the socket's policy for a direction; a null pol just clears the slot. The link takes
// its own reference, so the caller still has to put the one it holds.
extern "C" int xfrm_sk_policy_set(sock *sk, int dir, xfrm_policy *pol) {
    xfrm_policy *old;
    {
        bh_write_guard g(&xfrm_spd_lock);
        old = (xfrm_policy *)sk->xfrm_policies[dir];
        sk->xfrm_policies[dir] = pol;
        if (pol) {
            pol->curlft.add_time = get_seconds();
            // Socket policies use the slots from XFRM_POLICY_MAX up, and that slot number goes
            // into the low bits of the index.
            pol->index = xfrm_spd_new_index(pol->net, XFRM_POLICY_MAX + dir);
            xfrm_spd_link(pol, XFRM_POLICY_MAX + dir);
        }
        if (old)
            xfrm_spd_unlink(old, XFRM_POLICY_MAX + dir);
    }
    // Retired outside xfrm_spd_lock; the old policy was unlinked in the same critical section that
    // installed the new one.
    if (old)
        xfrm_policy_retire(old);
    return 0;
}
EXPORT_KSYM(xfrm_sk_policy_set);

static xfrm_policy *xfrm_policy_copy_for_sock(const xfrm_policy *old, int dir) {
    xfrm_policy *xp = xfrm_policy_alloc(old->net, GFP_ATOMIC);
    if (!xp)
        return nullptr;
    xp->selector = old->selector;
    xp->lft = old->lft;
    xp->curlft = old->curlft;
    xp->action = old->action;
    xp->flags = old->flags;
    xp->xfrm_nr = old->xfrm_nr;
    xp->index = old->index;
    xp->type = old->type;
    memcpy(xp->xfrm_vec, old->xfrm_vec, xp->xfrm_nr * sizeof(xfrm_policy_template));
    {
        bh_write_guard g(&xfrm_spd_lock);
        xfrm_spd_link(xp, XFRM_POLICY_MAX + dir);
    }
    // Drops the reference from the allocation. The one taken by xfrm_spd_link keeps the copy alive
    // until the socket's policy is deleted.
    xfrm_pol_put(xp);
    return xp;
}

// The copy of a socket's record still points at its parent's policies.
extern "C" int xfrm_sk_policies_clone(sock *sk) {
    xfrm_policy *parent[2] = {(xfrm_policy *)sk->xfrm_policies[0], (xfrm_policy *)sk->xfrm_policies[1]};
    // Both slots are cleared before copying: if a copy fails, the new socket must not be left with
    // a parent's policy that it would later delete as its own.
    sk->xfrm_policies[0] = sk->xfrm_policies[1] = nullptr;
    for (int i = 0; i < 2; i++) {
        if (!parent[i])
            continue;
        sk->xfrm_policies[i] = xfrm_policy_copy_for_sock(parent[i], i);
        // A copy already made in slot 0 stays there, for xfrm_sk_policies_free to remove.
        if (!sk->xfrm_policies[i])
            return -ENOMEM;
    }
    return 0;
}
EXPORT_KSYM(xfrm_sk_policies_clone);

// A closing socket's policies leave the database with it.
extern "C" void xfrm_sk_policies_free(sock *sk) {
    for (int i = 0; i < 2; i++) {
        xfrm_policy *pol = (xfrm_policy *)sk->xfrm_policies[i];
        if (!pol)
            continue;
        // Cleared before the deletion, so the socket does not point at a policy on its way to the
        // reaper.
        sk->xfrm_policies[i] = nullptr;
        xfrm_policy_delete(pol, XFRM_POLICY_MAX + i);
    }
}
EXPORT_KSYM(xfrm_sk_policies_free);

// Hands the option's bytes to the key managers to compile into a policy. The length must be
// positive and at most one page, which bounds the allocation below.
extern "C" int xfrm_user_policy(sock *sk, int optname, u8 *optval, int optlen) {
    if (optlen <= 0 || optlen > (int)PAGE_SIZE)
        return -EMSGSIZE;
    u8 *data = (u8 *)kmalloc((size_t)optlen, GFP_KERNEL);
    if (!data)
        return -ENOMEM;
    int err = -EFAULT;
    // Copied before xfrm_km_lock is taken, because reading user memory may fault and sleep.
    if (!copy_from_user(data, optval, (unsigned long)optlen)) {
        xfrm_policy *pol = nullptr;
        err = -EINVAL;
        {
            read_guard g(&xfrm_km_lock);
            xfrm_key_manager *km;
            list_for_each_entry(km, &xfrm_km_list, list) {
                if (!km->compile_policy)
                    continue;
                // The first key manager that accepts the option ends the search. Its result of 0
                // or more is no error code but the direction used as the socket slot; if all
                // refuse, the last error is returned.
                pol = km->compile_policy(sk, optname, data, optlen, &err);
                if (err >= 0)
                    break;
            }
        }
        if (err >= 0) {
            xfrm_sk_policy_set(sk, err, pol);
            // The socket's link holds its own reference by now, so the one from compile_policy is
            // dropped. A null policy is allowed and clears the slot.
            if (pol)
                xfrm_pol_put(pol);
            err = 0;
        }
    }
    kfree(data);
    return err;
}
EXPORT_KSYM(xfrm_user_policy);

static int xfrm_netns_dst_ops_setup(net_namespace *net);
static void xfrm_netns_dst_ops_teardown(net_namespace *net);

// Either everything is set up or, on failure, all that was allocated is given back. Tables start
// with 8 buckets, hence the masks of 7.
extern "C" int xfrm_spd_setup(net_namespace *net) {
    xfrm_netns *xn = &net->xfrm;
    if (int err = xfrm_netns_dst_ops_setup(net)) {
        xfrm_netns_dst_ops_teardown(net);
        return err;
    }
    size_t sz = 8 * sizeof(hlist_head);
    xn->policy_byidx = xfrm_hash_table_alloc(sz);
    if (!xn->policy_byidx) {
        xfrm_netns_dst_ops_teardown(net);
        return -ENOMEM;
    }
    xn->policy_idx_hmask = 7;
    for (int dir = 0; dir < XFRM_POLICY_SLOTS; dir++) {
        xn->policy_count[dir] = 0;
        INIT_HLIST_HEAD(&xn->policy_inexact[dir]);
        xn->policy_bydst[dir].table = xfrm_hash_table_alloc(sz);
        if (!xn->policy_bydst[dir].table) {
            // Frees the tables of the slots already done: a failure at slot 2 frees 1 and 0, and
            // the failed slot has nothing to free.
            while (--dir >= 0)
                xfrm_hash_table_free(xn->policy_bydst[dir].table, sz);
            xfrm_hash_table_free(xn->policy_byidx, sz);
            xfrm_netns_dst_ops_teardown(net);
            return -ENOMEM;
        }
        xn->policy_bydst[dir].hmask = 7;
    }
    INIT_LIST_HEAD(&xn->policy_all);
    INIT_WORK(&xn->policy_hash_work, xfrm_spd_resize_work);
    return 0;
}

extern "C" void xfrm_spd_teardown(net_namespace *net) {
    xfrm_netns *xn = &net->xfrm;
    // A resize still under way would swap the tables that are freed below.
    flush_work(&xn->policy_hash_work);
    xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, nullptr);
    // Waits until the policies just flushed are reaped. Destroying their bundles uses the
    // namespace's bundle operations, which are freed at the end.
    flush_work(&xfrm_policy_reap_work);
    WARN_ON(!list_empty(&xn->policy_all));
    for (int dir = 0; dir < XFRM_POLICY_SLOTS; dir++) {
        xfrm_spd_exact *ex = &xn->policy_bydst[dir];
        WARN_ON(!hlist_empty(&xn->policy_inexact[dir]));
        WARN_ON(!hlist_empty(&ex->table[0]));
        xfrm_hash_table_free(ex->table, (ex->hmask + 1) * sizeof(hlist_head));
    }
    WARN_ON(!hlist_empty(&xn->policy_byidx[0]));
    xfrm_hash_table_free(xn->policy_byidx, (xn->policy_idx_hmask + 1) * sizeof(hlist_head));
    xfrm_netns_dst_ops_teardown(net);
}

// Bundles: the family table, creation, validity, pruning, the output
// lookup and the inbound check.

#define XFRM_FAMILY_SLOTS 37

static DEFINE_RWLOCK(xfrm_policy_family_lock);
static xfrm_policy_family_ops *xfrm_policy_family_table[XFRM_FAMILY_SLOTS];
static kmem_cache *xfrm_dst_cache;

// On success it returns with the family read lock held, which keeps the entry registered; the
// caller must release it soon and not sleep meanwhile. A null result holds no lock and must not be
// released.
extern "C" xfrm_policy_family_ops *xfrm_policy_family_find(unsigned family) NO_THREAD_SAFETY_ANALYSIS {
    if (family >= XFRM_FAMILY_SLOTS)
        return nullptr;
    read_lock(&xfrm_policy_family_lock);
    xfrm_policy_family_ops *afinfo = xfrm_policy_family_table[family];
    if (!afinfo)
        read_unlock(&xfrm_policy_family_lock);
    return afinfo;
}
EXPORT_KSYM(xfrm_policy_family_find);

extern "C" void xfrm_policy_family_release(xfrm_policy_family_ops *) NO_THREAD_SAFETY_ANALYSIS {
    read_unlock(&xfrm_policy_family_lock);
}
EXPORT_KSYM(xfrm_policy_family_release);

static u32 xfrm_dst_mtu(const dst *d) { return dst_metric(d, DST_METRIC_MTU); }
// Metrics are numbered from 1 while the array starts at 0.
static void xfrm_dst_set_mtu(dst *d, u32 mtu) { d->metric_values[DST_METRIC_MTU - 1] = mtu; }

// The path passes its check, or needs none.
static bool xfrm_dst_checks(dst *d, u32 cookie) {
    if (!d->retired)
        return true;
    return d->family_ops->validate && d->family_ops->validate(d, cookie) == d;
}

static bool xfrm_flow_addr_check(const xfrm_state *x, const flow_key *fl, unsigned short family) {
    xfrm_address d = {}, s = {};
    d.a4 = fl->dst_ip;
    s.a4 = fl->src_ip;
    return xfrm_sa_addr_check(x, &d, &s, family);
}

// Returns 1 if the bundle may still be used, and on the way refreshes its cached MTUs. A null fl
// leaves out the selector and address checks, as the staleness tests here do.
extern "C" int xfrm_bundle_ok(xfrm_policy *, xfrm_dst *first, const flow_key *fl, int family, int strict) {
    dst *d = &first->rt.u;
    if (!xfrm_dst_checks(d->path_entry, first->path_cookie))
        return 0;
    if (d->net_dev && !netif_running(d->net_dev))
        return 0;
    xfrm_dst *last = nullptr;
    for (; d && dst_xfrm(d); d = d->child_entry) {
        xfrm_dst *xd = (xfrm_dst *)d;
        xfrm_state *x = dst_xfrm(d);
        if (fl && !xfrm_sel_match_flow(&x->sel, fl, (unsigned short)family))
            return 0;
        // The generation was copied when the bundle was built; a difference means the SA has
        // changed since.
        if (x->km.state != XFRM_STATE_VALID || xd->genid != x->genid)
            return 0;
        // Without a tunnel the SA's own addresses are those of the packet, so a strict check
        // compares them with the flow.
        if (strict && fl && !(x->outer_mode->flags & XFRM_MODE_FLAG_TUNNEL) &&
            !xfrm_flow_addr_check(x, fl, (unsigned short)family))
            return 0;
        u32 mtu = xfrm_dst_mtu(d->child_entry);
        if (xd->child_mtu_cached != mtu) {
            // Entries are visited from the first to the route, so last ends as the innermost one
            // whose child or route MTU has changed.
            last = xd;
            xd->child_mtu_cached = mtu;
        }
        if (!xfrm_dst_checks(xd->route, xd->route_cookie))
            return 0;
        mtu = xfrm_dst_mtu(xd->route);
        if (xd->route_mtu_cached != mtu) {
            last = xd;
            xd->route_mtu_cached = mtu;
        }
    }
    if (!last)
        return 1;
    u32 mtu = last->child_mtu_cached;
    // Works back from last to first along chain_next, as each entry's MTU depends on its child's:
    // the payload the SA leaves of the child's MTU, capped by the route's own MTU.
    for (xfrm_dst *e = last;;) {
        mtu = (u32)xfrm_sa_mtu(dst_xfrm(&e->rt.u), (int)mtu);
        if (mtu > e->route_mtu_cached)
            mtu = e->route_mtu_cached;
        xfrm_dst_set_mtu(&e->rt.u, mtu);
        // first must end the loop: its chain_next links the policy's bundle list, not this chain.
        if (e == first)
            break;
        e = (xfrm_dst *)e->rt.u.chain_next;
        e->child_mtu_cached = mtu;
    }
    return 1;
}
EXPORT_KSYM(xfrm_bundle_ok);

static bool xfrm_bundle_stale(xfrm_dst *first) { return !xfrm_bundle_ok(nullptr, first, nullptr, 2, 0); }

// Bundles are built with retired at -1, so holders of a cached dst come through this check before
// using it again. Null tells them to look up anew.
static dst *xfrm_bundle_check(dst *d, u32) {
    if (d->retired < 0 && !xfrm_bundle_stale((xfrm_dst *)d))
        return d;
    return nullptr;
}

// Gives up the caller's reference for an entry with a nonzero retired, which includes every bundle
// built here, and returns null so that a new one is sought.
static dst *xfrm_bundle_negative_advice(dst *d) {
    if (!d->retired)
        return d;
    dst_release(d);
    return nullptr;
}

static void xfrm_bundle_link_failure(skbuff *) {}

// Detaches the bundles pick() names from every policy of a namespace and
// frees them.
template <typename Pick>
static void xfrm_bundle_prune_all(net_namespace *net, Pick pick) {
    dst *gc = nullptr;
    auto prune = [&](xfrm_policy *pol) {
        write_lock(&pol->lock);
        // pp points at the link that leads to d, so the head and inner entries are removed the
        // same way; it moves on only past entries that stay.
        for (dst **pp = &pol->bundles; *pp;) {
            dst *d = *pp;
            if (pick(d)) {
                *pp = d->chain_next;
                d->chain_next = gc;
                gc = d;
            } else {
                pp = &d->chain_next;
            }
        }
        write_unlock(&pol->lock);
    };
    {
        bh_read_guard g(&xfrm_spd_lock);
        xfrm_netns *xn = &net->xfrm;
        xfrm_policy *pol;
        for (int dir = 0; dir < XFRM_POLICY_SLOTS; dir++) {
            hlist_for_each_entry(pol, &xn->policy_inexact[dir], bydst)
                prune(pol);
            for (int i = (int)xn->policy_bydst[dir].hmask; i >= 0; i--)
                hlist_for_each_entry(pol, &xn->policy_bydst[dir].table[i], bydst)
                    prune(pol);
        }
    }
    // Freed once the database lock and the policies' locks are released.
    xfrm_bundles_free(gc);
}

static int xfrm_bundle_gc_default(net_namespace *net) {
    // A count of 1 is the policy list's own reference, so such a bundle has no user.
    xfrm_bundle_prune_all(net, [](dst *d) { return atomic_read(&d->refcount) <= 1; });
    return 0;
}

static int xfrm_netdev_event(notifier_entry *, unsigned long event, void *data) {
    if (event == NETDEV_DOWN) {
        net_device *dev = (net_device *)data;
        // Beyond bundles on the device itself, this catches those whose path or routes no longer
        // pass their checks.
        xfrm_bundle_prune_all(dev_net(dev), [](dst *d) { return xfrm_bundle_stale((xfrm_dst *)d); });
    }
    return 0;
}
static notifier_entry xfrm_netdev_notifier = { .notifier_call = xfrm_netdev_event, .next = nullptr, .priority = 0 };

// Moves the child entries that sit on a vanishing device to the loopback device, so they stop
// pinning it. The walk ends at the first child on another device or without an SA; d itself is
// left alone.
extern "C" void xfrm_dst_ifdown(dst *d, net_device *dev) {
    while ((d = d->child_entry) && dst_xfrm(d) && d->net_dev == dev) {
        net_device *lo = dev_net(dev)->loopback_dev;
        d->net_dev = lo;
        dev_hold(lo);
        dev_put(dev);
    }
}
EXPORT_KSYM(xfrm_dst_ifdown);

// The namespace has places for families 2 and 10 alone; any other family stops the kernel here.
static dst_family_ops **xfrm_netns_dst_ops(net_namespace *net, unsigned family) {
    if (family == 2)
        return &net->xfrm.dst_ops4;
    BUG_ON(family != 10);
    return &net->xfrm.dst_ops6;
}

static void xfrm_dst_ops_copy_in(net_namespace *net, const xfrm_policy_family_ops *afinfo) {
    dst_family_ops *ops = *xfrm_netns_dst_ops(net, afinfo->family);
    // The assignment overwrites the whole structure, so the namespace's own count of live entries
    // is saved and put back.
    atomic_t live = ops->live_entries;
    *ops = *afinfo->dst_ops;
    ops->live_entries = live;
}

// Enters a family and fills the handlers it left null with the ones above. A family number can be
// registered once; a second try gets -ENOBUFS.
extern "C" int xfrm_policy_register_afinfo(xfrm_policy_family_ops *afinfo) {
    if (!afinfo)
        return -EINVAL;
    if (afinfo->family >= XFRM_FAMILY_SLOTS)
        return -EAFNOSUPPORT;
    {
        bh_write_guard g(&xfrm_policy_family_lock);
        if (xfrm_policy_family_table[afinfo->family])
            return -ENOBUFS;
        dst_family_ops *ops = afinfo->dst_ops;
        if (!ops->entry_cache)
            ops->entry_cache = xfrm_dst_cache;
        if (!ops->validate)
            ops->validate = xfrm_bundle_check;
        if (!ops->advise_negative)
            ops->advise_negative = xfrm_bundle_negative_advice;
        if (!ops->report_link_failure)
            ops->report_link_failure = xfrm_bundle_link_failure;
        if (!afinfo->garbage_collect)
            afinfo->garbage_collect = xfrm_bundle_gc_default;
        xfrm_policy_family_table[afinfo->family] = afinfo;
    }
    // Done after the family lock is released, because rtnl_lock may sleep. It keeps the list of
    // namespaces stable while each one gets its copy.
    rtnl_lock();
    net_namespace *net;
    for_each_net(net)
        xfrm_dst_ops_copy_in(net, afinfo);
    rtnl_unlock();
    return 0;
}
EXPORT_KSYM(xfrm_policy_register_afinfo);

extern "C" int xfrm_policy_unregister_afinfo(xfrm_policy_family_ops *afinfo) {
    if (!afinfo)
        return -EINVAL;
    if (afinfo->family >= XFRM_FAMILY_SLOTS)
        return -EAFNOSUPPORT;
    bh_write_guard g(&xfrm_policy_family_lock);
    // Only the structure that is registered can take itself out, so a failed registration cannot
    // remove another's entry.
    if (xfrm_policy_family_table[afinfo->family] != afinfo)
        return -EINVAL;
    xfrm_policy_family_table[afinfo->family] = nullptr;
    dst_family_ops *ops = afinfo->dst_ops;
    ops->entry_cache = nullptr;
    ops->validate = nullptr;
    ops->advise_negative = nullptr;
    ops->report_link_failure = nullptr;
    afinfo->garbage_collect = nullptr;
    return 0;
}
EXPORT_KSYM(xfrm_policy_unregister_afinfo);

// The namespace's halves: its copies of the families' bundle operations.
static int xfrm_netns_dst_ops_setup(net_namespace *net) {
    // The cache and the device notifier are shared by all namespaces, so they are made once, with
    // the initial one.
    if (net == &init_net) {
        xfrm_dst_cache = kmem_cache_create("xfrm_dst_cache", sizeof(xfrm_dst), 0, CACHE_HWCACHE_ALIGN, nullptr);
        if (!xfrm_dst_cache)
            return -ENOMEM;
        register_netdevice_notifier(&xfrm_netdev_notifier);
    }
    static const unsigned families[] = {2, 10};
    for (unsigned family : families) {
        xfrm_dst_ops_copy *c = (xfrm_dst_ops_copy *)kzalloc(sizeof(*c), GFP_KERNEL);
        if (!c)
            return -ENOMEM;
        c->net = net;
        *xfrm_netns_dst_ops(net, family) = &c->ops;
        // A family registered earlier is copied now; one that comes later is copied into this
        // namespace by its registration.
        if (xfrm_policy_family_ops *afinfo = xfrm_policy_family_find(family)) {
            xfrm_dst_ops_copy_in(net, afinfo);
            xfrm_policy_family_release(afinfo);
        }
    }
    return 0;
}

static void xfrm_netns_dst_ops_teardown(net_namespace *net) {
    static const unsigned families[] = {2, 10};
    for (unsigned family : families) {
        dst_family_ops **ops = xfrm_netns_dst_ops(net, family);
        if (*ops)
            kfree(container_of(*ops, xfrm_dst_ops_copy, ops));
        *ops = nullptr;
    }
}

// Template resolution: the SAs for the policy's templates, or an error.
static int xfrm_resolve_templates(xfrm_policy *pol, const flow_key *fl, xfrm_state **xfrm,
                                  unsigned short family) {
    if (pol->xfrm_nr >= XFRM_MAX_DEPTH)
        return -ENOBUFS;
    net_namespace *net = pol->net;
    xfrm_address daddr = {}, saddr = {};
    daddr.a4 = fl->dst_ip;
    saddr.a4 = fl->src_ip;
    xfrm_address *remote = &daddr, *local = &saddr;
    xfrm_address tmp;
    int nx = 0, error = 0;
    for (int i = 0; i < pol->xfrm_nr; i++) {
        xfrm_policy_template *tmpl = &pol->xfrm_vec[i];
        // These modes put on a new outer header, so the SA is sought by the template's addresses
        // and family; other templates go on with the addresses reached so far.
        if (tmpl->mode == XFRM_MODE_TUNNEL || tmpl->mode == XFRM_MODE_BEET) {
            remote = &tmpl->id.daddr;
            local = &tmpl->saddr;
            family = tmpl->encap_family;
            // No local address in the template means the family picks one that suits the remote
            // end.
            if (xfrm_addr_any(local, family)) {
                xfrm_policy_family_ops *afinfo = xfrm_policy_family_find(family);
                if (!afinfo) {
                    error = -EINVAL;
                    goto fail;
                }
                error = afinfo->get_saddr(net, &tmp, remote);
                xfrm_policy_family_release(afinfo);
                if (error)
                    goto fail;
                local = &tmp;
            }
        }
        {
            xfrm_state *x = xfrm_sa_resolve(remote, local, fl, tmpl, pol, &error, family);
            if (x && x->km.state == XFRM_STATE_VALID) {
                xfrm[nx++] = x;
                // The next template works on the packet as this SA leaves it, so it starts from
                // this SA's addresses.
                daddr = x->id.daddr;
                saddr = x->props.saddr;
                remote = &daddr;
                local = &saddr;
                continue;
            }
            if (x) {
                // An SA in the error state is final. One not valid yet, like none at all (-ESRCH),
                // becomes -EAGAIN, which __xfrm_lookup may wait on.
                error = x->km.state == XFRM_STATE_ERROR ? -EINVAL : -EAGAIN;
                xfrm_state_put(x);
            } else if (error == -ESRCH) {
                error = -EAGAIN;
            }
        }
        if (!tmpl->optional)
            goto fail;
        // An optional template without a usable SA is skipped, so the result may be smaller than
        // xfrm_nr, even 0.
        error = 0;
    }
    return nx;
fail:
    // SAs resolved before the failure are released, so on an error the caller owns none.
    while (nx > 0)
        xfrm_state_put(xfrm[--nx]);
    return error;
}

// Builds the chain of entries for the SAs over the route; the SAs belong
// to the bundle from here on, also on failure.
static dst *xfrm_bundle_create(xfrm_policy *policy, xfrm_state **xfrm, int nx, const flow_key *fl,
                               dst *route) {
    net_namespace *net = policy->net;
    unsigned short family = policy->selector.family;
    xfrm_address saddr = {}, daddr = {};
    saddr.a4 = fl->src_ip;
    daddr.a4 = fl->dst_ip;
    dst *first = nullptr, *prev = nullptr;
    int header_len = 0, nfheader_len = 0, trailer_len = 0;
    int i = 0, err, tos;
    {
        xfrm_policy_family_ops *afinfo = xfrm_policy_family_find(family);
        if (!afinfo) {
            err = -EINVAL;
            goto drop_all;
        }
        tos = afinfo->get_tos(fl);
        xfrm_policy_family_release(afinfo);
        if (tos < 0) {
            err = tos;
            goto drop_all;
        }
    }
    // The loop hands one route reference to each entry it allocates; this is the first entry's.
    dst_hold(route);
    for (; i < nx; i++) {
        xfrm_state *x = xfrm[i];
        dst_family_ops *ops = family == 2 || family == 10 ? *xfrm_netns_dst_ops(net, family) : nullptr;
        xfrm_dst *xdst = ops && ops->entry_cache ? (xfrm_dst *)dst_alloc(ops) : nullptr;
        if (!xdst) {
            err = ops && ops->entry_cache ? -ENOBUFS : -EINVAL;
            goto put_route;
        }
        dst *d = &xdst->rt.u;
        if (!first) {
            first = d;
        } else {
            // The parent's link counts as a reference. The first entry gets none here;
            // __xfrm_lookup takes its references when it publishes the bundle.
            prev->child_entry = d;
            dst_hold(d);
            d->entry_flags |= DSTF_UNHASHED;
        }
        xdst->route = route;
        memcpy(d->metric_values, route->metric_values, sizeof(d->metric_values));
        // A new outer header may lead elsewhere, so the packet needs another route, and later
        // entries belong to the SA's family. Transport mode keeps the route and takes one more
        // reference for the next entry.
        if (x->props.mode != XFRM_MODE_TRANSPORT) {
            family = x->props.family;
            xfrm_address *s = &x->props.saddr, *t = &x->id.daddr;
            // For these types a care-of address replaces one end of the route lookup, and the
            // other end stays as it was.
            if (x->type->flags & XFRM_TYPE_LOCAL_COADDR) {
                s = x->coaddr;
                t = &daddr;
            } else if (x->type->flags & XFRM_TYPE_REMOTE_COADDR) {
                s = &saddr;
                t = x->coaddr;
            }
            xfrm_policy_family_ops *afinfo = xfrm_policy_family_find(family);
            if (!afinfo) {
                route = nullptr;
                err = -EAFNOSUPPORT;
                i++;
                goto free_bundle;
            }
            route = afinfo->dst_lookup(net, tos, s, t);
            xfrm_policy_family_release(afinfo);
            if (IS_ERR(route)) {
                err = (int)PTR_ERR(route);
                route = nullptr;
                // x goes to its entry here, so the loop at the end, which puts the states not yet
                // placed, has to start behind it.
                d->transform = x;
                i++;
                goto free_bundle;
            }
            // Remembered for a later SA whose type needs the addresses in force before it.
            saddr = *s;
            daddr = *t;
        } else {
            dst_hold(route);
        }
        d->transform = x;
        xdst->genid = x->genid;
        // Nonzero, so that users ask for validation, yet not above 1, which would mark the entry
        // as being freed.
        d->retired = -1;
        d->entry_flags |= DSTF_HOST;
        d->last_use = (u32)jiffies;
        d->input_handler = dst_discard;
        d->output_handler = x->outer_mode->afinfo->output;
        // Points back to the entry before while the bundle is built; the MTU loops walk this way
        // from the innermost entry to the first.
        d->chain_next = prev;
        prev = d;
        header_len += x->props.header_len;
        if (x->type->flags & XFRM_TYPE_NON_FRAGMENT)
            nfheader_len += x->props.header_len;
        trailer_len += x->props.trailer_len;
    }
    // The last entry takes over the remaining route reference; path_entry is a second pointer to
    // the same route without a count.
    prev->child_entry = route;
    first->path_entry = route;
    if (!route->net_dev) {
        err = -ENODEV;
        goto free_bundle;
    }
    if (route->next_hop) {
        first->next_hop = route->next_hop;
        neigh_hold(route->next_hop);
    }
    {
        xfrm_policy_family_ops *afinfo = xfrm_policy_family_find(policy->selector.family);
        if (afinfo) {
            afinfo->init_path((xfrm_dst *)first, route, nfheader_len);
            xfrm_policy_family_release(afinfo);
        }
    }
    // Runs from the entry next to the route back to the first, since each entry's MTU is computed
    // from its child's.
    for (dst *d = prev;; d = d->chain_next) {
        xfrm_dst *xd = (xfrm_dst *)d;
        xd->child_mtu_cached = xfrm_dst_mtu(d->child_entry);
        u32 mtu = (u32)xfrm_sa_mtu(dst_xfrm(d), (int)xd->child_mtu_cached);
        xd->route_mtu_cached = xfrm_dst_mtu(xd->route);
        xfrm_dst_set_mtu(d, min(mtu, xd->route_mtu_cached));
        if (d == first)
            break;
    }
    for (dst *d = first; dst_xfrm(d); d = d->child_entry) {
        xfrm_policy_family_ops *afinfo = xfrm_policy_family_find(d->family_ops->addr_family);
        if (!afinfo) {
            err = -EINVAL;
            goto free_bundle;
        }
        err = afinfo->fill_dst((xfrm_dst *)d, route->net_dev);
        xfrm_policy_family_release(afinfo);
        if (err)
            goto free_bundle;
        // Each entry reserves room for itself and all that follow: with headers of 20 and 8 bytes
        // the first gets 28 and the second 8.
        d->header_room = (u16)header_len;
        d->trailer_room = (u16)trailer_len;
        header_len -= dst_xfrm(d)->props.header_len;
        trailer_len -= dst_xfrm(d)->props.trailer_len;
    }
    return first;

// This route reference was meant for the entry that could not be allocated.
put_route:
    dst_release(route);
    route = nullptr;
free_bundle:
    if (prev && route && !prev->child_entry)
        dst_release(route);
    for (; i < nx; i++)
        xfrm_state_put(xfrm[i]);
    if (first)
        dst_destroy(first);
    return (dst *)ERR_PTR(err);
drop_all:
    for (; i < nx; i++)
        xfrm_state_put(xfrm[i]);
    return (dst *)ERR_PTR(err);
}

// Takes over the route in *dstp. On 0 it holds either the same route or a bundle in its place; on
// an error the route is released and *dstp is null, except for -EREMOTE, which leaves it to the
// caller.
extern "C" int __xfrm_lookup(net_namespace *net, dst **dstp, flow_key *fl, sock *sk, int flags) {
    dst *route = *dstp;
    u16 family = route->family_ops->addr_family;
    xfrm_state *xfrm[XFRM_MAX_DEPTH];
    xfrm_policy *policy;
    int err, nx;
restart:
    // Read before the policy is looked up, so a change to the database during the lookup or the
    // sleep below shows as a different value.
    u32 genid = (u32)atomic_read(&flow_cache_genid);
    policy = nullptr;
    if (sk && sk->xfrm_policies[1]) {
        policy = xfrm_sk_policy_find(sk, 1, fl);
    }
    // Without outbound policies, or on a route marked exempt, the flow cache is not asked at all.
    if (!policy && !(route->entry_flags & DSTF_NOXFRM) && net->xfrm.policy_count[1]) {
        void *obj = flow_cache_lookup(net, fl, family, 1, xfrm_policy_match_flow);
        if (IS_ERR(obj)) {
            err = (int)PTR_ERR(obj);
            goto dropdst;
        }
        policy = (xfrm_policy *)obj;
    }
    if (!policy) {
        if (flags & XFRM_LOOKUP_ICMP) {
            err = -ENOENT;
            goto dropdst;
        }
        return 0;
    }
    if ((flags & XFRM_LOOKUP_ICMP) && !(policy->flags & XFRM_POLICY_ICMP)) {
        err = -ENOENT;
        goto error;
    }
    // Feeds the use-based limits in xfrm_policy_expiry.
    policy->curlft.use_time = get_seconds();
    if (policy->action == XFRM_POLICY_BLOCK) {
        err = -EPERM;
        goto error;
    }
    // A policy that allows traffic and has no templates lets it pass on the plain route.
    if (!policy->xfrm_nr) {
        xfrm_pol_put(policy);
        return 0;
    }
    {
        xfrm_policy_family_ops *afinfo = xfrm_policy_family_find(family);
        if (!afinfo) {
            err = -EINVAL;
            goto error;
        }
        dst *found = afinfo->find_bundle(fl, policy);
        xfrm_policy_family_release(afinfo);
        if (IS_ERR(found)) {
            err = (int)PTR_ERR(found);
            goto error;
        }
        // A bundle built earlier for this policy fits the flow, so no templates need resolving.
        if (found) {
            dst_release(route);
            *dstp = found;
            xfrm_pol_put(policy);
            return 0;
        }
    }
    nx = xfrm_resolve_templates(policy, fl, xfrm, family);
    if (nx == -EAGAIN) {
        // Returns at once and leaves the route in *dstp for the caller, which xfrm_lookup then
        // releases.
        if (net->xfrm.sysctl_larval_drop) {
            xfrm_pol_put(policy);
            return -EREMOTE;
        }
        if (flags & XFRM_LOOKUP_WAIT) {
            DEFINE_WAIT(wait);
            prepare_to_wait(&net->xfrm.km_waitq, &wait, TASK_INTERRUPTIBLE);
            schedule();
            finish_wait(&net->xfrm.km_waitq, &wait);
            nx = xfrm_resolve_templates(policy, fl, xfrm, family);
            if (nx == -EAGAIN && signal_pending(current)) {
                err = -ERESTART;
                goto error;
            }
            // The policy may have been replaced during the sleep, so SAs resolved for it are put
            // back and the lookup starts over, as it does if the SAs are still not ready.
            if (nx == -EAGAIN || genid != (u32)atomic_read(&flow_cache_genid)) {
                if (nx > 0)
                    while (nx > 0)
                        xfrm_state_put(xfrm[--nx]);
                xfrm_pol_put(policy);
                goto restart;
            }
        }
    }
    if (nx < 0) {
        err = nx;
        goto error;
    }
    // All templates were optional and none had an SA, so the plain route is used.
    if (!nx) {
        xfrm_pol_put(policy);
        return 0;
    }
    {
        dst *bundle = xfrm_bundle_create(policy, xfrm, nx, fl, route);
        if (IS_ERR(bundle)) {
            err = (int)PTR_ERR(bundle);
            goto error;
        }
        read_lock_bh(&policy->lock);
        u8 dead = policy->walk.dead;
        read_unlock_bh(&policy->lock);
        bh_write_guard g(&policy->lock);
        // Tested under the policy's lock: once a policy is marked dead the reaper takes its bundle
        // list away, and a bundle added after that would be lost.
        if (dead || policy->walk.dead || xfrm_bundle_stale((xfrm_dst *)bundle)) {
            g.unlock();
            dst_destroy(bundle);
            err = -EHOSTUNREACH;
            goto error;
        }
        // One reference is for the policy's list, the second, taken below, for the caller.
        dst_hold(bundle);
        bundle->chain_next = policy->bundles;
        policy->bundles = bundle;
        dst_hold(bundle);
        g.unlock();
        // The bundle holds route references of its own, so the caller's can go.
        dst_release(route);

        *dstp = bundle;
        xfrm_pol_put(policy);
        return 0;
    }
error:
    xfrm_pol_put(policy);
dropdst:
    dst_release(route);
    *dstp = nullptr;
    return err;
}
EXPORT_KSYM(__xfrm_lookup);

// For callers that cannot use the untouched route of -EREMOTE: it is released, and the result
// reads as -EAGAIN.
extern "C" int xfrm_lookup(net_namespace *net, dst **dstp, flow_key *fl, sock *sk, int flags) {
    int err = __xfrm_lookup(net, dstp, fl, sk, flags);
    if (err == -EREMOTE) {
        dst_release(*dstp);
        *dstp = nullptr;
        return -EAGAIN;
    }
    return err;
}
EXPORT_KSYM(xfrm_lookup);

extern "C" int __xfrm_decode_session(skbuff *skb, flow_key *fl, unsigned short family, int reverse) {
    xfrm_policy_family_ops *afinfo = xfrm_policy_family_find(family);
    if (!afinfo)
        return -EAFNOSUPPORT;
    afinfo->decode_session(skb, fl, reverse);
    xfrm_policy_family_release(afinfo);
    return 0;
}
EXPORT_KSYM(__xfrm_decode_session);

// An unset source address in the template accepts any source; otherwise it must equal the SA's.
static bool xfrm_tmpl_addr_check(const xfrm_policy_template *tmpl, const xfrm_state *x, unsigned short family) {
    if (family == 2)
        return !tmpl->saddr.a4 || tmpl->saddr.a4 == x->props.saddr.a4;
    if (family == 10)
        return xfrm_addr_any(&tmpl->saddr, 10) || xfrm_addr_equal(&tmpl->saddr, &x->props.saddr, 10);
    return false;
}

static bool xfrm_sa_fits_tmpl(const xfrm_policy_template *tmpl, const xfrm_state *x, unsigned short family) {
    // An SA whose state passes xfrm_state_kern can satisfy only an optional template, and just its
    // address is compared.
    if (xfrm_state_kern(x))
        return tmpl->optional && xfrm_tmpl_addr_check(tmpl, x, tmpl->encap_family);
    // A zero SPI or reqid in the template fits any SA. The algorithm mask matters for the four
    // protocols listed, unless allalgs is set.
    return x->id.proto == tmpl->id.proto && (!tmpl->id.spi || tmpl->id.spi == x->id.spi) &&
           (!tmpl->reqid || tmpl->reqid == x->props.reqid) && x->props.mode == tmpl->mode &&
           (tmpl->allalgs || (tmpl->aalgos & (1u << x->props.aalgo)) ||
            !(tmpl->id.proto == 50 || tmpl->id.proto == 51 || tmpl->id.proto == 108 || tmpl->id.proto == 255)) &&
           (x->props.mode == XFRM_MODE_TRANSPORT || xfrm_tmpl_addr_check(tmpl, x, family));
}

// The next start after the template's SA, -1, or -2 - the index of the SA
// that stopped a mandatory template.
static int xfrm_tmpl_check(const xfrm_policy_template *tmpl, const sec_path *sp, int start,
                           unsigned short family) {
    int idx = start;
    if (tmpl->optional) {
        // An optional transport template consumes nothing, so the next template starts at the same
        // SA.
        if (tmpl->mode == XFRM_MODE_TRANSPORT)
            return start;
    } else {
        start = -1;
    }
    for (; idx < sp->len; idx++) {
        if (xfrm_sa_fits_tmpl(tmpl, sp->xvec[idx], family))
            return idx + 1;
        // Transport SAs that do not fit are stepped over, but a tunnel may not be skipped. If it
        // stops a mandatory template at index 3, the result is -5; an optional one returns its
        // start.
        if (sp->xvec[idx]->props.mode != XFRM_MODE_TRANSPORT) {
            if (start == -1)
                start = -2 - idx;
            break;
        }
    }
    return start;
}

static void xfrm_sa_reject(xfrm_state *x, skbuff *skb, const flow_key *fl) {
    if (x->type && x->type->reject)
        x->type->reject(x, skb, fl);
}

// Returns 1 to accept the packet and 0 to drop it. Bit 2 of dir asks for a reversed flow and the
// low two bits are the direction: 6 means direction 2, reversed.
extern "C" int __xfrm_policy_check(sock *sk, int dir, skbuff *skb, unsigned short family) {
    net_namespace *net = dev_net(skb->dev);
    int reverse = dir & 4;
    dir &= 3;
    flow_key fl;
    if (__xfrm_decode_session(skb, &fl, family, reverse))
        return 0;
    // NAT, when it runs, gives the flow its translated addresses and ports.
    if (family == 2)
        if (void (*nat)(skbuff *, flow_key *) = READ_ONCE(ip_nat_decode_session))
            nat(skb, &fl);
    // Each SA the packet came through must cover the flow with its selector, or a peer could send
    // traffic its SA was not set up for.
    sec_path *sp = skb->security_path;
    if (sp)
        for (int i = sp->len - 1; i >= 0; i--)
            if (!xfrm_sel_match_flow(&sp->xvec[i]->sel, &fl, family))
                return 0;
    xfrm_policy *pol = nullptr;
    if (sk && sk->xfrm_policies[dir])
        pol = xfrm_sk_policy_find(sk, dir, &fl);
    if (!pol) {
        void *obj = flow_cache_lookup(net, &fl, family, (u8)dir, xfrm_policy_match_flow);
        if (IS_ERR(obj))
            return 0;
        pol = (xfrm_policy *)obj;
    }
    // With no policy the packet passes, unless one of its SAs was not in transport mode:
    // decapsulated traffic needs a policy that allows it.
    if (!pol) {
        if (sp)
            for (int i = 0; i < sp->len; i++)
                if (sp->xvec[i]->props.mode != XFRM_MODE_TRANSPORT) {
                    xfrm_sa_reject(sp->xvec[i], skb, &fl);
                    return 0;
                }
        return 1;
    }
    pol->curlft.use_time = get_seconds();
    int ok = 0, bad = -1;
    if (pol->action != XFRM_POLICY_BLOCK && pol->xfrm_nr < XFRM_MAX_DEPTH) {
        // A packet without SAs is checked against an empty path, where optional templates pass and
        // mandatory ones fail.
        sec_path empty = {};
        const sec_path *s = sp ? sp : &empty;
        int k = 0;
        // Templates are stored in the order they are applied on output, while the path starts with
        // the outermost SA, so they are walked backwards. k is the path index where the next
        // template starts.
        for (int i = pol->xfrm_nr - 1; i >= 0; i--) {
            k = xfrm_tmpl_check(&pol->xfrm_vec[i], s, k, family);
            if (k < 0) {
                if (k < -1)
                    bad = -(2 + k);
                break;
            }
        }
        if (k >= 0) {
            ok = 1;
            // SAs left over after the last template may be transport ones only; an unclaimed
            // tunnel makes the check fail.
            for (int i = k; i < s->len; i++)
                if (s->xvec[i]->props.mode != XFRM_MODE_TRANSPORT) {
                    ok = 0;
                    bad = i;
                    break;
                }
        }
    }
    // sp is not null here, since bad is set only from an index inside the path.
    if (!ok && bad >= 0)
        xfrm_sa_reject(sp->xvec[bad], skb, &fl);
    xfrm_pol_put(pol);
    return ok;
}
EXPORT_KSYM(__xfrm_policy_check);

// Returns 1 if the packet may be forwarded. Its route is then the plain one or a bundle; if the
// lookup fails, skb->route is left null.
extern "C" int __xfrm_route_forward(skbuff *skb, unsigned short family) {
    flow_key fl;
    if (__xfrm_decode_session(skb, &fl, family, 0))
        return 0;
    return xfrm_lookup(dev_net(skb->dev), &skb->route, &fl, nullptr, 0) == 0;
}
EXPORT_KSYM(__xfrm_route_forward);
