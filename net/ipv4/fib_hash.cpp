// Hash-zone routing tables: one hash of prefixes per prefix length,
// looked up longest first; insert, remove, dump, flush and the choice of
// a default gateway; /proc/net/route of the main table.
#include <net/arp.h>
#include <net/neighbour.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/route.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/gfp.h>
#include <xumel/lock_guard.h>
#include <xumel/mm.h>
#include <xumel/panic.h>
#include <xumel/printk.h>
#include <xumel/proc_fs.h>
#include <xumel/seq_file.h>
#include <xumel/seq_file_net.h>
#include <xumel/slab.h>
#include <xumel/spinlock.h>
#include <xumel/string.h>

#include "fib_internal.h"

// One cache holds prefix nodes, the other the aliases that do not fit in a node's embedded slot.
static kmem_cache *fn_hash_kmem;
static kmem_cache *fn_alias_kmem;
// Guards zone lists, bucket chains and alias lists against readers. Writers take it only around
// the pointer changes and search without it, so insert, remove and flush must be serialised by
// their callers.
static DEFINE_RWLOCK(fib_zones_lock);
// Raised under the write lock at every change to a zone, node or alias. The /proc iterator
// compares it to tell whether its remembered position still holds.
int fib_hash_generation;

static u32 fz_key(__be32 dst, const fib_mask_zone *fz) { return dst & fz->fz_mask; }

static u32 fn_hash(__be32 key, const fib_mask_zone *fz) {
    u32 h = fz->fz_order ? key >> (32 - fz->fz_order) : 0;
    h ^= h >> 20;
    h ^= h >> 10;
    h ^= h >> 5;
    return h & fz->fz_hashmask;
}

static hlist_head *fz_hash_alloc(int divisor) {
    return fib_buckets_alloc((size_t)divisor * sizeof(hlist_head));
}

// The divisor must be the one the array was allocated with, since the size is worked out again
// from it.
static void fz_hash_free(hlist_head *hash, int divisor) {
    fib_buckets_free(hash, (size_t)divisor * sizeof(hlist_head));
}

// Grows a zone from 16 to 256 to 1024 buckets and doubles it from there. If memory is short the
// old array simply stays: chains get longer, but every route is still found.
static void fn_rehash_zone(fib_mask_zone *fz) {
    int old_divisor = fz->fz_divisor, new_divisor;
    switch (old_divisor) {
    case 16:
        new_divisor = 256;
        break;
    case 256:
        new_divisor = 1024;
        break;
    default:
        if ((old_divisor << 1) > 0x2000000) {
            printk(KERN_CRIT "route.c: bad divisor %d!\n", old_divisor);
            return;
        }
        new_divisor = old_divisor << 1;
        break;
    }
    hlist_head *ht = fz_hash_alloc(new_divisor);
    if (!ht)
        return;
    hlist_head *old_ht;
    {
        bh_write_guard g(&fib_zones_lock);
        old_ht = fz->fz_hash;
        // The new mask must be in place before the loop, because fn_hash uses it to choose the new
        // bucket.
        fz->fz_hashmask = (u32)new_divisor - 1;
        fz->fz_divisor = new_divisor;
        for (int i = 0; i < old_divisor; i++) {
            hlist_node *p = old_ht[i].first;
            while (p) {
                // Saved first, since adding the node to its new chain overwrites its links.
                hlist_node *next = p->next;
                fib_key_node *f = hlist_entry(p, fib_key_node, fn_hash);
                hlist_add_head(&f->fn_hash, &ht[fn_hash(f->fn_key, fz)]);
                p = next;
            }
        }
        fz->fz_hash = ht;
        fib_hash_generation++;
    }
    // Readers reach the array only under the lock, so once it has been swapped and the lock
    // dropped nobody can still be walking the old one.
    fz_hash_free(old_ht, old_divisor);
}

// Creates the zone for prefix length z and links it so that zone_list stays sorted from longest to
// shortest, the order fn_table_lookup depends on.
static fib_mask_zone *fn_new_zone(fib_routing_table *tb, int z) {
    fib_mask_zone *fz = (fib_mask_zone *)kzalloc(sizeof(*fz), GFP_KERNEL);
    if (!fz)
        return nullptr;
    // Length 0 has a single possible key, so one bucket is enough.
    fz->fz_divisor = z ? 16 : 1;
    fz->fz_hashmask = (u32)fz->fz_divisor - 1;
    fz->fz_hash = fz_hash_alloc(fz->fz_divisor);
    if (!fz->fz_hash) {
        kfree(fz);
        return nullptr;
    }
    fz->fz_order = z;
    fz->fz_mask = inet_make_mask(z);
    int i;
    // Looks for the nearest longer zone in use. With zones 24 and 8 present, a new zone 16 stops
    // at 24 and is linked right after it, ahead of 8. If there is none, the new zone becomes the
    // head.
    for (i = z + 1; i <= 32; i++)
        if (tb->zones[i])
            break;
    bh_write_guard g(&fib_zones_lock);
    if (i > 32) {
        fz->fz_next = tb->zone_list;
        tb->zone_list = fz;
    } else {
        fz->fz_next = tb->zones[i]->fz_next;
        tb->zones[i]->fz_next = fz;
    }
    tb->zones[z] = fz;
    fib_hash_generation++;
    return fz;
}

// The answer is made where the walk ends, not before it: nothing of it is
// kept in a saved register across the walk's calls.
static int fn_table_lookup(fib_routing_table *tb, const flow_key *fl, fib_lookup_result *res) {
    int err;
    local_bh_disable();
    read_lock(&fib_zones_lock);
    // Zones run from the longest prefix down, so the first acceptable match is also the most
    // specific one.
    for (fib_mask_zone *fz = tb->zone_list; fz; fz = fz->fz_next) {
        __be32 k = fz_key(fl->dst_ip, fz);
        fib_key_node *f;
        hlist_for_each_entry(f, &fz->fz_hash[fn_hash(k, fz)], fn_hash) {
            if (f->fn_key != k)
                continue;
            err = fib_semantic_match(&f->fn_alias, fl, res, fz->fz_order);
            // 0 is a usable route and a negative value a route that answers with an error, such as
            // an unreachable one; both end the search. A positive value means no alias fitted, and
            // shorter prefixes are tried.
            if (err <= 0)
                goto out;
        }
    }
    err = 1;
out:
    read_unlock(&fib_zones_lock);
    return local_bh_enable_return(err);
}

static fib_key_node *fib_find_node(fib_mask_zone *fz, __be32 key) {
    fib_key_node *f;
    hlist_for_each_entry(f, &fz->fz_hash[fn_hash(key, fz)], fn_hash)
        if (f->fn_key == key)
            return f;
    return nullptr;
}

// Aliases of a node are sorted by descending tos, then ascending priority. This returns the alias
// a new one should precede, or nullptr for the end of the list. With (16, 0), (0, 5) and (0, 10)
// present, tos 0 and priority 7 yield (0, 10).
fib_route_alias *fib_alias_position(list_head *fah, u8 tos, u32 prio) {
    fib_route_alias *fa;
    list_for_each_entry(fa, fah, fa_list) {
        if (fa->fa_tos > tos)
            continue;
        if (fa->fa_info->priority >= prio || fa->fa_tos < tos)
            return fa;
    }
    return nullptr;
}

static void fn_free_node(fib_key_node *f) { kmem_cache_free(fn_hash_kmem, f); }

// Drops the alias's reference on its fib_info. The embedded alias is part of the node and cannot
// be freed alone; its null fa_info marks the slot as free for fn_table_insert.
static void fn_free_alias(fib_route_alias *fa, fib_key_node *f) {
    fib_info_release(fa->fa_info);
    if (fa == &f->fn_embedded_alias)
        fa->fa_info = nullptr;
    else
        kmem_cache_free(fn_alias_kmem, fa);
}

// Unlinks an alias (and its node when that empties) and frees them.
static void fn_unlink_alias(fib_mask_zone *fz, fib_key_node *f, fib_route_alias *fa) {
    bool kill_fn = false;
    {
        bh_write_guard g(&fib_zones_lock);
        list_del(&fa->fa_list);
        if (list_empty(&f->fn_alias)) {
            hlist_del_rcu(&f->fn_hash);
            kill_fn = true;
        }
        fib_hash_generation++;
    }
    // The alias comes before the node, since an embedded alias lies in the node's own memory.
    fn_free_alias(fa, f);
    if (kill_fn) {
        fn_free_node(f);
        // Counts nodes, that is distinct prefixes, not aliases; the growth test in fn_table_insert
        // relies on that.
        fz->fz_nent--;
    }
}

// Adds a route, or replaces one, according to the netlink flags in cfg. The reference from
// fib_info_create either passes to an alias or is dropped at out, so each path has to do exactly
// one of the two.
static int fn_table_insert(fib_routing_table *tb, fib_route_spec *cfg) {
    int z = cfg->dst_len;
    if (z > 32)
        return -EINVAL;
    fib_mask_zone *fz = tb->zones[z];
    if (!fz && !(fz = fn_new_zone(tb, z)))
        return -ENOBUFS;
    __be32 key = 0;
    if (cfg->dst) {
        if (cfg->dst & ~fz->fz_mask)
            return -EINVAL;
        key = fz_key(cfg->dst, fz);
    }
    fib_info *fi = fib_info_create(cfg);
    if (IS_ERR(fi))
        return (int)PTR_ERR(fi);

    // Grows when there are more than two prefixes per bucket, but only if the length allows more
    // prefixes than buckets. A /8 zone stops at 256, as 1 << 8 is not above 256, and zone 0 keeps
    // its one bucket. Length 32 is tested apart, since 1u << 32 is undefined.
    if (fz->fz_nent > (fz->fz_divisor << 1) && fz->fz_divisor < 0x2000000 &&
        (cfg->dst_len == 32 || (1u << cfg->dst_len) > (unsigned)fz->fz_divisor))
        fn_rehash_zone(fz);

    u8 tos = cfg->tos;
    int err;
    fib_key_node *f = fib_find_node(fz, key);
    fib_route_alias *fa = f ? fib_alias_position(&f->fn_alias, tos, fi->priority) : nullptr;
    // list_add_tail puts the alias in front of this link, so the list head itself stands for the
    // end of the list.
    list_head *before = f ? &f->fn_alias : nullptr; // insert before this link
    if (fa)
        before = &fa->fa_list;

    // fa is the first alias with the same tos and priority, if there is one. Below, such a run is
    // scanned to its end for an exact duplicate.
    if (fa && fa->fa_tos == tos && fa->fa_info->priority == fi->priority) {
        err = -EEXIST;
        if (cfg->nlflags & NLM_F_EXCL)
            goto out;
        fib_route_alias *first = fa, *last = fa, *dup = nullptr;
        for (list_head *p = &fa->fa_list; p != &f->fn_alias; p = p->next) {
            fib_route_alias *x = list_entry(p, fib_route_alias, fa_list);
            if (x->fa_tos != tos || x->fa_info->priority != fi->priority)
                break;
            last = x;
            if (!dup && x->fa_type == cfg->type && x->fa_scope == cfg->scope && x->fa_info == fi)
                dup = x;
        }
        if (cfg->nlflags & NLM_F_REPLACE) {
            if (dup) {
                // Replacing the first alias by itself is a success that changes nothing. If the
                // identical route sits later in the run, replacing the first would create a
                // duplicate, so it is refused.
                err = dup == first ? 0 : -EEXIST;
                goto out;
            }
            fib_info *old;
            u8 state;
            {
                // The alias stays in place and only its contents change, in one step under the
                // lock, so a lookup sees either the old route or the new one and never a gap.
                bh_write_guard g(&fib_zones_lock);
                old = first->fa_info;
                state = first->fa_state;
                first->fa_info = fi;
                first->fa_type = cfg->type;
                first->fa_scope = cfg->scope;
                first->fa_state &= ~FA_S_ACCESSED;
                fib_hash_generation++;
            }
            fib_info_release(old);
            // If no lookup ever used the old route, no cached entry can depend on it and the flush
            // is spared.
            if (state & FA_S_ACCESSED)
                route_cache_flush(cfg->net, -1);
            fib_route_notify(RTM_NEWROUTE, key, z, tos, cfg->type, cfg->scope, fi, tb->id, cfg,
                             NLM_F_REPLACE);
            return 0;
        }
        if (dup)
            goto out;
        // Without the append flag the new route goes ahead of its equals and is preferred; with
        // it, it goes after the last of them.
        before = &first->fa_list;
        if (cfg->nlflags & NLM_F_APPEND)
            before = last->fa_list.next;
    }

    // Reached when nothing was replaced, so a replace request that matched no route also needs the
    // create flag to add one.
    err = -ENOENT;
    if (!(cfg->nlflags & NLM_F_CREATE))
        goto out;
    {
        // The inner block exists because goto out may not jump past initialised variables in the
        // same scope.
        bool new_node = false;
        if (!f) {
            f = (fib_key_node *)kmem_cache_alloc(fn_hash_kmem, GFP_KERNEL);
            err = -ENOBUFS;
            if (!f)
                goto out;
            memset(f, 0, sizeof(*f));
            INIT_HLIST_NODE(&f->fn_hash);
            INIT_LIST_HEAD(&f->fn_alias);
            f->fn_key = key;
            before = &f->fn_alias;
            new_node = true;
        }
        // The first alias of a node uses the embedded slot and needs no allocation of its own. A
        // new node was zeroed, so its slot always counts as free.
        fib_route_alias *nfa = &f->fn_embedded_alias;
        if (nfa->fa_info) {
            nfa = (fib_route_alias *)kmem_cache_alloc(fn_alias_kmem, GFP_KERNEL);
            if (!nfa) {
                // The node is not linked yet, so no reader knows it and it can be freed directly.
                if (new_node)
                    fn_free_node(f);
                err = -ENOBUFS;
                goto out;
            }
        }
        // All fields are filled in before the alias is linked, because a lookup may use it as soon
        // as the lock is released.
        nfa->fa_info = fi;
        nfa->fa_tos = tos;
        nfa->fa_type = cfg->type;
        nfa->fa_scope = cfg->scope;
        nfa->fa_state = 0;
        {
            bh_write_guard g(&fib_zones_lock);
            if (new_node)
                hlist_add_head(&f->fn_hash, &fz->fz_hash[fn_hash(key, fz)]);
            list_add_tail(&nfa->fa_list, before);
            fib_hash_generation++;
        }
        if (new_node)
            fz->fz_nent++;
    }
    // Always needed here: the new route may be more specific than ones already cached for the same
    // destinations.
    route_cache_flush(cfg->net, -1);
    fib_route_notify(RTM_NEWROUTE, key, z, tos, cfg->type, cfg->scope, fi, tb->id, cfg, 0);
    return 0;
out:
    fib_info_release(fi);
    return err;
}

// Removes the first alias that fits cfg. The tos must be equal, while type 0, protocol 0 and scope
// RT_SCOPE_NOWHERE each match anything, which is how an ioctl delete finds a route without knowing
// who added it.
static int fn_table_remove(fib_routing_table *tb, fib_route_spec *cfg) {
    int z = cfg->dst_len;
    if (z > 32)
        return -EINVAL;
    fib_mask_zone *fz = tb->zones[z];
    if (!fz)
        return -ESRCH;
    __be32 key = 0;
    if (cfg->dst) {
        if (cfg->dst & ~fz->fz_mask)
            return -EINVAL;
        key = fz_key(cfg->dst, fz);
    }
    fib_key_node *f = fib_find_node(fz, key);
    if (!f)
        return -ESRCH;
    fib_route_alias *fa, *victim = nullptr;
    list_for_each_entry(fa, &f->fn_alias, fa_list) {
        // With tos in descending order, higher values are skipped and the first lower one ends the
        // search.
        if (fa->fa_tos > cfg->tos)
            continue;
        if (fa->fa_tos != cfg->tos)
            break;
        fib_info *fi = fa->fa_info;
        if ((!cfg->type || fa->fa_type == cfg->type) &&
            (cfg->scope == RT_SCOPE_NOWHERE || fa->fa_scope == cfg->scope) &&
            (!cfg->protocol || fi->protocol == cfg->protocol) && !fib_nexthop_matches(cfg, fi)) {
            victim = fa;
            break;
        }
    }
    if (!victim)
        return -ESRCH;
    fa = victim;
    // The notice reads the alias, so it has to go out before fn_unlink_alias frees it.
    fib_route_notify(RTM_DELROUTE, key, z, fa->fa_tos, fa->fa_type, fa->fa_scope, fa->fa_info,
                     tb->id, cfg, 0);
    if (fa->fa_state & FA_S_ACCESSED)
        route_cache_flush(cfg->net, -1);
    fn_unlink_alias(fz, f, fa);
    return 0;
}

static int fn_flush_list(fib_mask_zone *fz, int idx) {
    int found = 0;
    hlist_node *p = fz->fz_hash[idx].first;
    while (p) {
        hlist_node *next = p->next;
        fib_key_node *f = hlist_entry(p, fib_key_node, fn_hash);
        fib_route_alias *fa, *tmp;
        list_for_each_entry_safe(fa, tmp, &f->fn_alias, fa_list) {
            if (!(fa->fa_info->flags & RTNH_F_DEAD))
                continue;
            fn_unlink_alias(fz, f, fa);
            found++;
        }
        p = next;
    }
    return found;
}

// Returns the number of aliases dropped, by which fib_flush_tables decides whether the route cache
// must go too.
static int fn_table_flush(fib_routing_table *tb) {
    int found = 0;
    for (fib_mask_zone *fz = tb->zone_list; fz; fz = fz->fz_next)
        for (int i = fz->fz_divisor - 1; i >= 0; i--)
            found += fn_flush_list(fz, i);
    return found;
}

// Whether the candidate gateway of a default route is to be used.
static bool fib_gateway_liveness(fib_info *fi, int order, int dflt, int *last_idx,
                                 fib_info **last_resort) {
    int state = arp_gateway_state(fi->nh.gw, fi->nh.dev);
    if (state == NUD_REACHABLE)
        return true;
    if ((state & NUD_VALID) && order != dflt)
        return true;
    if ((state & NUD_VALID) || (*last_idx < 0 && order > dflt)) {
        *last_resort = fi;
        *last_idx = order;
    }
    return false;
}

// res owns one reference to its fib_info, so the old one is given back and a new one taken. The
// caller holds fib_zones_lock, and the alias's own reference keeps fi alive meanwhile.
static void fib_result_use(fib_lookup_result *res, fib_info *fi) {
    if (res->fi)
        fib_info_put(res->fi);
    res->fi = fi;
    atomic_inc(&fi->clntref);
}

// Chooses among default routes that share the scope of res. The walk runs one step behind: a
// candidate is tested when the next one turns up, and the last after the loop. With gateways A, B
// and C, A is tested on reaching B, B on reaching C, and C at the end.
static void fn_table_select_default(fib_routing_table *tb, const flow_key *fl,
                                    fib_lookup_result *res) {
    fib_mask_zone *fz = tb->zones[0];
    if (!fz)
        return;
    int order = -1, last_idx = -1;
    fib_info *fi = nullptr, *last_resort = nullptr;
    bh_read_guard g(&fib_zones_lock);
    fib_key_node *f;
    hlist_for_each_entry(f, &fz->fz_hash[0], fn_hash) {
        fib_route_alias *fa;
        list_for_each_entry(fa, &f->fn_alias, fa_list) {
            fib_info *next_fi = fa->fa_info;
            if (fa->fa_scope != res->scope || fa->fa_type != RTN_UNICAST)
                continue;
            // Within a tos priorities ascend, so what follows is less preferred than the route
            // already found.
            if (next_fi->priority > res->fi->priority)
                break;
            if (!next_fi->nh.gw || next_fi->nh.scope != RT_SCOPE_LINK)
                continue;
            // Marks the route as used, so that replacing or removing it later also flushes the
            // route cache.
            fa->fa_state |= FA_S_ACCESSED;
            if (!fi) {
                // The candidates must begin with the route the lookup returned; otherwise this
                // node's aliases are not alternatives to it.
                if (next_fi != res->fi)
                    break;
            } else if (fib_gateway_liveness(fi, order, tb->default_idx, &last_idx, &last_resort)) {
                fib_result_use(res, fi);
                tb->default_idx = order;
                return;
            }
            fi = next_fi;
            order++;
        }
    }
    // Fewer than two candidates leave nothing to choose, so res stays as it is and the remembered
    // default is forgotten.
    if (order <= 0 || !fi) {
        tb->default_idx = -1;
        return;
    }
    if (fib_gateway_liveness(fi, order, tb->default_idx, &last_idx, &last_resort)) {
        fib_result_use(res, fi);
        tb->default_idx = order;
        return;
    }
    // No gateway was good enough. The fallback is used if one was noted; if not, res is unchanged
    // and default_idx returns to -1.
    if (last_idx >= 0)
        fib_result_use(res, last_resort);
    tb->default_idx = last_idx;
}

// Dump: args[2] zone, args[3] bucket, args[4] alias within the bucket.
static int fn_dump_bucket(skbuff *skb, netlink_dump_state *cb, fib_routing_table *tb,
                          fib_mask_zone *fz, hlist_head *head) {
    // Counts aliases across all nodes of the bucket, so a dump can resume in the middle of a node.
    int i = 0, s_i = (int)cb->args[4];
    fib_key_node *f;
    hlist_for_each_entry(f, head, fn_hash) {
        fib_route_alias *fa;
        list_for_each_entry(fa, &f->fn_alias, fa_list) {
            if (i >= s_i &&
                fib_route_fill(skb, NETLINK_CB(cb->skb)->portid, cb->nlh->nlmsg_seq, RTM_NEWROUTE,
                               tb->id, fa->fa_type, fa->fa_scope, f->fn_key, fz->fz_order,
                               fa->fa_tos, fa->fa_info, NLM_F_MULTI) < 0) {
                // This alias did not fit and is the one to begin with next time.
                cb->args[4] = i;
                return -1;
            }
            i++;
        }
    }
    cb->args[4] = i;
    return (int)skb->len;
}

static int fn_dump_zone(skbuff *skb, netlink_dump_state *cb, fib_routing_table *tb,
                        fib_mask_zone *fz) {
    int s_h = (int)cb->args[3];
    for (int h = s_h; h < fz->fz_divisor; h++) {
        if (hlist_empty(&fz->fz_hash[h]))
            continue;
        // Only the bucket where the last call stopped is entered partway; later ones start at
        // their first alias.
        if (h > s_h)
            cb->args[4] = 0;
        if (fn_dump_bucket(skb, cb, tb, fz, &fz->fz_hash[h]) < 0) {
            cb->args[3] = h;
            return -1;
        }
    }
    cb->args[3] = fz->fz_divisor;
    cb->args[4] = 0;
    return (int)skb->len;
}

static int fn_table_dump(fib_routing_table *tb, skbuff *skb, netlink_dump_state *cb) {
    int m = 0, s_m = (int)cb->args[2];
    bh_read_guard g(&fib_zones_lock);
    for (fib_mask_zone *fz = tb->zone_list; fz; fz = fz->fz_next, m++) {
        if (m < s_m)
            continue;
        // The saved bucket and alias belong to zone s_m, so a later zone must not inherit them.
        if (m > s_m) {
            cb->args[3] = 0;
            cb->args[4] = 0;
        }
        if (fn_dump_zone(skb, cb, tb, fz) < 0) {
            cb->args[2] = m;
            return -1;
        }
    }
    cb->args[2] = m;
    return (int)skb->len;
}

// A new table has no zones; each is made when the first route of its length is inserted. A
// default_idx of -1 means no default gateway has been chosen.
extern "C" fib_routing_table *fib_zones_new_table(u32 id) {
    fib_routing_table *tb = (fib_routing_table *)kzalloc(sizeof(*tb), GFP_KERNEL);
    if (!tb)
        return nullptr;
    tb->id = id;
    tb->default_idx = -1;
    tb->lookup = fn_table_lookup;
    tb->insert = fn_table_insert;
    tb->remove = fn_table_remove;
    tb->dump = fn_table_dump;
    tb->flush = fn_table_flush;
    tb->select_default = fn_table_select_default;
    return tb;
}
EXPORT_KSYM(fib_zones_new_table);

// Frees the zones, their bucket arrays and the table itself, but neither nodes nor aliases. Those
// must be gone and the table unlinked before the call, as fib_namespace_exit arranges.
void fib_zones_free_table(fib_routing_table *tb) {
    fib_mask_zone *fz = tb->zone_list;
    while (fz) {
        fib_mask_zone *next = fz->fz_next;
        fz_hash_free(fz->fz_hash, fz->fz_divisor);
        kfree(fz);
        fz = next;
    }
    kfree(tb);
}

extern "C" void fib_zones_start(void) {
    // CACHE_PANIC stops the boot if a cache cannot be made, so the result needs no check.
    fn_hash_kmem = kmem_cache_create("ip_fib_hash", sizeof(fib_key_node), 0, CACHE_PANIC, nullptr);
    fn_alias_kmem =
        kmem_cache_create("ip_fib_alias", sizeof(fib_route_alias), 0, CACHE_PANIC, nullptr);
}
EXPORT_KSYM(fib_zones_start);

// /proc/net/route: the main table, one 128-byte line per alias.

#define SEQ_START_TOKEN ((void *)1)

// Remembers where the last read stopped, so a long listing need not be walked again from the top
// for every buffer. fa is the alias at index pos, and both hold only while genid equals
// fib_hash_generation.
struct fib_route_iter {
    net_seq_private p;
    fib_routing_table *table;
    fib_mask_zone *zone;
    int bucket;
    hlist_head *hash_head;
    fib_key_node *fn;
    fib_route_alias *fa;
    loff_t pos;
    int genid;
};

// Finds the first alias of the next node. With iter->fn set it goes on behind that node, otherwise
// at the head of iter->bucket. The bucket is not advanced on return, so fn and bucket together
// mark the place for the next call.
static fib_route_alias *fib_route_alias_first_of(fib_route_iter *iter) {
    for (; iter->zone; iter->zone = iter->zone->fz_next, iter->bucket = 0) {
        for (; iter->bucket < iter->zone->fz_divisor; iter->bucket++) {
            hlist_node *n = iter->fn ? iter->fn->fn_hash.next
                                     : iter->zone->fz_hash[iter->bucket].first;
            iter->fn = nullptr;
            for (; n; n = n->next) {
                fib_key_node *fn = hlist_entry(n, fib_key_node, fn_hash);
                if (!list_empty(&fn->fn_alias)) {
                    iter->fn = fn;
                    return list_first_entry(&fn->fn_alias, fib_route_alias, fa_list);
                }
            }
        }
        iter->fn = nullptr;
    }
    return nullptr;
}

static fib_route_alias *fib_route_next(fib_route_iter *iter) {
    fib_route_alias *fa = iter->fa;
    if (fa && fa->fa_list.next != &iter->fn->fn_alias) {
        fa = list_entry(fa->fa_list.next, fib_route_alias, fa_list);
    } else {
        if (fa && iter->fn) {
            // Next node of the bucket, then the next buckets.
            fa = fib_route_alias_first_of(iter);
        } else {
            fa = nullptr;
        }
    }
    iter->fa = fa;
    // pos moves only with a real step, so at the end it still names the last alias, and
    // fib_route_get_idx can tell that the requested index was not reached.
    if (fa)
        iter->pos++;
    return fa;
}

static fib_route_alias *fib_route_first(fib_route_iter *iter) {
    iter->zone = iter->table->zone_list;
    iter->bucket = 0;
    iter->fn = nullptr;
    iter->pos = 0;
    iter->genid = fib_hash_generation;
    iter->fa = fib_route_alias_first_of(iter);
    return iter->fa;
}

static fib_route_alias *fib_route_get_idx(fib_route_iter *iter, loff_t pos) {
    // Goes forward from the remembered alias if the tables are unchanged: at index 40, a request
    // for 41 costs one step. Going backwards, a changed generation or a finished walk means
    // starting over.
    if (iter->fa && pos >= iter->pos && iter->genid == fib_hash_generation) {
        while (iter->pos < pos && fib_route_next(iter))
            ;
        return iter->pos == pos ? iter->fa : nullptr;
    }
    fib_route_alias *fa = fib_route_first(iter);
    while (fa && iter->pos < pos)
        fa = fib_route_next(iter);
    return fa;
}

static void *fib_route_seq_start(seq_file *seq, loff_t *pos) ACQUIRE_SHARED(fib_zones_lock) {
    fib_route_iter *iter = (fib_route_iter *)seq->private_data;
    // Taken even when nullptr is returned, because seq_file calls stop after start in every case,
    // and stop releases it.
    read_lock(&fib_zones_lock);
    iter->table = fib_table_by_id(seq_file_net(seq), RT_TABLE_MAIN);
    if (!iter->table)
        return nullptr;
    // Position 0 is the heading, so the alias with index n is found at position n + 1.
    return *pos ? fib_route_get_idx(iter, *pos - 1) : SEQ_START_TOKEN;
}

static void *fib_route_seq_next(seq_file *seq, void *v, loff_t *pos) {
    fib_route_iter *iter = (fib_route_iter *)seq->private_data;
    ++*pos;
    return v == SEQ_START_TOKEN ? fib_route_first(iter) : fib_route_next(iter);
}

static void fib_route_seq_stop(seq_file *seq, void *v) RELEASE_SHARED(fib_zones_lock) {
    read_unlock(&fib_zones_lock);
}

// Builds the flags column: a unicast /24 through a gateway gives 0x0003, an unreachable /32
// without one 0x0205.
static unsigned fib_route_flags(int type, __be32 mask, const fib_info *fi) {
    unsigned flags = (type == RTN_UNREACHABLE || type == RTN_PROHIBIT) ? 0x0200 : 0;
    if (fi && fi->nh.gw)
        flags |= 0x0002;
    if (mask == 0xffffffff)
        flags |= 0x0004;
    return flags | 0x0001;
}

static int fib_route_seq_show(seq_file *seq, void *v) {
    int len;
    if (v == SEQ_START_TOKEN) {
        seq_printf(seq, "%-127s\n",
                   "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT");
        return 0;
    }
    fib_route_iter *iter = (fib_route_iter *)seq->private_data;
    fib_route_alias *fa = (fib_route_alias *)v;
    // The alias does not know its prefix. It is taken from the iterator, whose node and zone are
    // still those of v because show runs right after start or next.
    __be32 prefix = iter->fn->fn_key, mask = iter->zone->fz_mask;
    fib_info *fi = fa->fa_info;
    unsigned flags = fib_route_flags(fa->fa_type, mask, fi);
    if (fi)
        seq_printf(seq, "%s\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u%n",
                   fi->nh.dev ? fi->nh.dev->name : "*", prefix, fi->nh.gw, flags, 0, 0,
                   fi->priority, mask,
                   (int)fi->metrics[RTAX_ADVMSS - 1] > 0 ? fi->metrics[RTAX_ADVMSS - 1] + 40 : 0,
                   fi->metrics[RTAX_WINDOW - 1], fi->metrics[RTAX_RTT - 1] >> 3, &len);
    else
        seq_printf(seq, "*\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u%n", prefix, 0, flags,
                   0, 0, 0, mask, 0, 0, 0, &len);
    // %n left the number of characters printed in len, and the padding fills the line to 127 plus
    // the newline, the same width as the heading.
    seq_printf(seq, "%*s\n", 127 - len, "");
    return 0;
}

static const seq_iter_ops fib_route_seq_ops = {
    .start = fib_route_seq_start,
    .stop = fib_route_seq_stop,
    .next = fib_route_seq_next,
    .show = fib_route_seq_show,
};

static int fib_route_seq_open(inode *ino, file *f) {
    return seq_open_net(ino, f, &fib_route_seq_ops, sizeof(fib_route_iter));
}

static const file_operations fib_route_seq_fops = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = fib_route_seq_open,
    .release = seq_release_net,
};

extern "C" int fib_route_proc_init(net_namespace *net) {
    return proc_net_fops_create(net, "route", 0444, &fib_route_seq_fops) ? 0 : -ENOMEM;
}
EXPORT_KSYM(fib_route_proc_init);

extern "C" void fib_route_proc_exit(net_namespace *net) { proc_net_remove(net, "route"); }
EXPORT_KSYM(fib_route_proc_exit);
