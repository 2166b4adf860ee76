// The connection table: sizing, allocation within the limit with early
// drop, lookups without a lock over nulls-terminated chains, confirmation,
// refresh and kill, teardown, the dying list, iteration, flush, resize
// each namespace's start and clean-up; the tracking of a packet.
#include <net/net_namespace.h>
#include <net/netdevice.h>
#include <net/netfilter/nf_conntrack.h>
#include <net/netfilter/nf_conntrack_acct.h>
#include <net/netfilter/nf_conntrack_expect.h>
#include <net/netfilter/nf_conntrack_helper.h>
#include <net/netfilter/nf_conntrack_ipv4.h>
#include <net/netfilter/nf_conntrack_l3proto.h>
#include <net/netfilter/nf_conntrack_l4proto.h>
#include <net/netfilter/nf_conntrack_tcp.h>
#include <net/netfilter/nf_conntrack_udp.h>
#include <net/utils.h>
#include <xumel/cmdline.h>
#include <xumel/err.h>
#include <xumel/export.h>
#include <xumel/jhash.h>
#include <xumel/kernel.h>
#include <xumel/mm.h>
#include <xumel/moduleparam.h>
#include <xumel/nsproxy.h>
#include <xumel/printk.h>
#include <xumel/random.h>
#include <xumel/rcupdate.h>
#include <xumel/sched.h>
#include <xumel/slab.h>
#include <xumel/softirq.h>
#include <xumel/string.h>
#include <xumel/vmalloc.h>
#include "nf_conntrack_internal.h"

extern "C" {
// Bucket count that a new namespace starts its table with. The first start replaces it with the
// result of nf_ct_size_table, and a resize overwrites it with the rounded size. Walks and lookups
// go by net->ct.htable_size instead, which belongs to the table in use.
unsigned nf_conntrack_htable_size;
EXPORT_KSYM(nf_conntrack_htable_size);
// Limit compared with each namespace's own count, not with a total over namespaces; 0 means no
// limit.
int nf_conntrack_max;
EXPORT_KSYM(nf_conntrack_max);
// Mixed into every bucket number. Nodes already linked sit where the old seed put them, so
// changing it while the table holds entries would make them impossible to find.
u32 nf_ct_hash_seed;
EXPORT_KSYM(nf_ct_hash_seed);
// Taken for changes to the hash chains, the unconfirmed and dying lists and the expectations.
// Lookups do not take it; they rely on RCU and on the nulls markers.
DEFINE_SPINLOCK(nf_conntrack_lock);
EXPORT_KSYM(nf_conntrack_lock);
// A static connection that is on no chain. It holds one reference on itself from the first start,
// so a count of 1 means that nobody else uses it.
nf_conn nf_conntrack_untracked;
EXPORT_KSYM(nf_conntrack_untracked);
void *nfnetlink_parse_nat_setup_hook;
EXPORT_KSYM(nfnetlink_parse_nat_setup_hook);
int (*nf_nat_seq_adjust_hook)(skbuff *skb, nf_conn *ct, unsigned ctinfo);
EXPORT_KSYM(nf_nat_seq_adjust_hook);
}

// Set once the first allocation has drawn the seed.
static bool nf_ct_seeded;

// "nf_conntrack.hashsize" and its older name.
static const char nf_ct_param_name[] = "nf_conntrack.hashsize";
static const char nf_ct_param_alias[] = "nf_conntrack_ipv4.hashsize";
// Both parameters share one setter and one variable, so a value written under either name reads
// back under both.
__attribute__((section("__param"), used, aligned(4))) static kernel_param nf_ct_hashsize_param = {
    nf_ct_param_name, 0600, 0, nf_conntrack_set_hashsize, param_get_uint, &nf_conntrack_htable_size};
__attribute__((section("__param"), used, aligned(4))) static kernel_param nf_ct_hashsize_alias = {
    nf_ct_param_alias, 0600, 0, nf_conntrack_set_hashsize, param_get_uint, &nf_conntrack_htable_size};

// End markers for the two lists that are not buckets. A resize accepts at most 0x7fffffff / 8 =
// 268435455 buckets, rounded up to 2^28, so bucket numbers stay below 2^30 and a lookup carried
// onto one of these lists sees a foreign marker and starts again.
#define NF_CT_UNCONFIRMED_NULLS (1u << 30)
#define NF_CT_DYING_NULLS ((1u << 30) + 1)

// The hash of the first nine words, seeded with the destination port and
// the protocol, which on this big-endian processor are the last word's
// high half and third byte; the bucket by multiplication.
static __always_inline u32 ct_bucket(const nf_ct_tuple *tuple, unsigned size, u32 seed) {
    static_assert(__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ &&
                  offsetof(nf_ct_tuple, dst.u.all) == 36 && offsetof(nf_ct_tuple, dst.protonum) == 38);
    const u32 *w = (const u32 *)tuple;
    // The low byte of the last word, the direction, is left out on purpose: a packet's tuple is
    // built as original, while the node it should match may be a reply, and both must give the
    // same bucket. For destination port 80 and protocol 17 the word is 0x00501100 and the value
    // mixed in is 0x00500011.
    u32 h = jhash2(w, 9, seed ^ ((w[9] & 0xffff0000u) | ((w[9] >> 8) & 0xff)));
    // Scales the hash to the range 0 to size - 1 without a division, and size need not be a power
    // of two. With h = 0x80000000 and size = 1024 the result is 512.
    return (u32)(((u64)h * size) >> 32);
}

u32 nf_ct_tuple_bucket(const nf_ct_tuple *tuple, unsigned size, u32 seed) {
    return ct_bucket(tuple, size, seed);
}

// Picks the bucket count and the connection limit. A given size is taken as it is, with 8
// connections per bucket; otherwise the size follows from memory, with 4 per bucket.
void nf_ct_size_table(unsigned long pages, unsigned given, unsigned *buckets, int *max) {
    if (given) {
        *buckets = given;
        *max = (int)(8 * given);
        return;
    }
    u32 n;
    // Above 262144 pages the count stays at 16384, which is also what the formula gives at exactly
    // that number. The cap keeps the 32-bit product from overflowing: 262144 * 4096 is 2^30. With
    // 65536 pages the result is 4096 buckets and a limit of 16384.
    if (pages > 262144)
        n = 16384;
    else
        n = (u32)(((u32)pages * 4096u) / 16384u) / 4u;
    // Small machines still get 32 buckets and so a limit of 128; 256 pages would otherwise give
    // only 16.
    if (n < 32)
        n = 32;
    *buckets = n;
    *max = (int)(4 * n);
}

static nf_ct_stat *ct_stat(net_namespace *net) { return net->ct.stat; }

// Allocates a zeroed table, from whole pages if possible and from vmalloc otherwise. The size is
// rounded up and written back through sizep; the caller must keep that value and the vmalloced
// flag, because hashing and freeing both depend on them.
extern "C" void *nf_ct_alloc_hashtable(unsigned *sizep, bool *vmalloced, bool nulls) {
    // Rounds up to a multiple of 1024, so 1500 becomes 2048. Zero, or a value so large that the
    // addition wraps to a result below 1024, ends as 0 here and is raised to 1024 below.
    unsigned size = (*sizep + 1023u) & ~1023u;
    if (!size)
        size = 1024;
    *sizep = size;
    *vmalloced = false;
    size_t bytes = size * sizeof(hlist_nulls_head);
    unsigned order = 0;
    while ((PAGE_SIZE << order) < bytes)
        order++;
    // The no-warning flag fits an attempt that may fail for a large order, since vmalloc is tried
    // next.
    void *hash = (void *)__get_free_pages(GFP_KERNEL | __GFP_NOWARN | __GFP_ZERO, order);
    if (!hash) {
        printk(KERN_WARNING "nf_conntrack: falling back to vmalloc.\n");
        hash = vmalloc(bytes);
        if (!hash)
            return nullptr;
        // The page allocation was asked for zeroed memory, but plain vmalloc makes no such
        // promise.
        memset(hash, 0, bytes);
        *vmalloced = true;
    }
    // A zeroed head is a valid empty chain for an ordinary hlist but not for a nulls list, whose
    // end is an odd marker value. Each head therefore gets its own index as marker, and lookups
    // compare that index with the bucket they started from.
    if (nulls) {
        auto *heads = (hlist_nulls_head *)hash;
        for (unsigned i = 0; i < size; i++)
            INIT_HLIST_NULLS_HEAD(&heads[i], i);
    }
    return hash;
}
EXPORT_KSYM(nf_ct_alloc_hashtable);

// Size must be the rounded value that nf_ct_alloc_hashtable wrote back: the page order is worked
// out again from it, and a different order would free the wrong number of pages.
extern "C" void nf_ct_free_hashtable(void *hash, bool vmalloced, unsigned size) {
    if (vmalloced) {
        vfree(hash);
        return;
    }
    size_t bytes = size * sizeof(hlist_nulls_head);
    unsigned order = 0;
    while ((PAGE_SIZE << order) < bytes)
        order++;
    free_pages((unsigned long)hash, order);
}
EXPORT_KSYM(nf_ct_free_hashtable);

// Walks one chain without the lock and takes no reference. Callers turn bottom halves off around
// it, which is what a resize waits for before it frees the old table.
static __always_inline nf_ct_tuple_node *find_in(net_namespace *net, const nf_ct_tuple *tuple,
                                                 u32 bucket) {
    hlist_nulls_node *n;
    nf_ct_tuple_node *h;
    nf_ct_stat *st = ct_stat(net);
begin:
    hlist_nulls_for_each_entry_rcu(h, n, &net->ct.hash[bucket], hnnode) {
        if (nf_ct_tuple_equal(tuple, &h->tuple)) {
            // A node of the chain: the found road tests no null.
            __builtin_assume(h != nullptr);
            st->found++;
            return h;
        }
        st->searched++;
    }
    // A node can be freed, reused and linked into another chain while the walk stands on it, and
    // the walk then ends on that chain's marker. Entries of the right chain may have been missed,
    // so only a walk that ends on its own bucket number proves that the tuple is absent.
    if (unlikely(get_nulls_value(n) != bucket))
        goto begin;
    return nullptr;
}

// Returns a node without a reference. The caller needs its own RCU protection to look at it, and
// even then the object may be reused for another connection; use nf_conntrack_find_get to keep the
// result.
extern "C" nf_ct_tuple_node *__nf_conntrack_find(net_namespace *net, const nf_ct_tuple *tuple) {
    local_bh_disable();
    nf_ct_tuple_node *h =
        find_in(net, tuple, nf_ct_tuple_bucket(tuple, net->ct.htable_size, nf_ct_hash_seed));
    local_bh_enable();
    return h;
}
EXPORT_KSYM(__nf_conntrack_find);

// The found road enables bottom halves on its own, so that a caller's
// test of the result folds away on it. The empty asm on the other road
// keeps the two enables from being merged back into one. The found node's
// connection and direction go to *ctp and *dirp, read once: a node's
// direction is its place in its connection, which reuse keeps.
static __always_inline nf_ct_tuple_node *find_get(net_namespace *net, const nf_ct_tuple *tuple,
                                                  nf_conn **ctp, unsigned *dirp) {
    local_bh_disable();
    u32 bucket = ct_bucket(tuple, net->ct.htable_size, nf_ct_hash_seed);
    for (;;) {
        nf_ct_tuple_node *h = find_in(net, tuple, bucket);
        if (!h)
            break;
        unsigned dir = NF_CT_DIRECTION(h);
        nf_conn *ct = nf_ct_tuplehash_to_ctrack(h);
        // A connection that is dying or whose count has reached zero is reported as not found,
        // without trying again. Taking the reference only from a nonzero count keeps a freed
        // object from being revived.
        if (unlikely(nf_ct_is_dying(ct) || !atomic_inc_not_zero(&ct->ct_general.use)))
            break;
        // The slab cache may hand a freed object straight to a new connection, so the match made
        // before the reference was held proves nothing. With the reference held the tuple is
        // compared again; on a mismatch the reference is dropped and the search repeated.
        if (likely(nf_ct_tuple_equal(tuple, &h->tuple))) {
            local_bh_enable();
            *ctp = ct;
            *dirp = dir;
            return h;
        }
        // The object was freed and reused while we looked.
        nf_ct_put(ct);
    }
    local_bh_enable();
    asm volatile("");
    return nullptr;
}

extern "C" nf_ct_tuple_node *nf_conntrack_find_get(net_namespace *net, const nf_ct_tuple *tuple) {
    nf_conn *ct;
    unsigned dir;
    return find_get(net, tuple, &ct, &dir);
}
EXPORT_KSYM(nf_conntrack_find_get);

// Tells whether a connection other than ignored already uses the tuple in either direction. Only
// the hash chains are searched, so a connection still on the unconfirmed list is not noticed;
// __nf_conntrack_confirm catches such a clash later, under the lock.
extern "C" int nf_conntrack_tuple_taken(const nf_ct_tuple *tuple, const nf_conn *ignored) {
    net_namespace *net = nf_ct_net(ignored);
    nf_ct_stat *st = ct_stat(net);
    hlist_nulls_node *n;
    nf_ct_tuple_node *h;
    local_bh_disable();
    u32 bucket = nf_ct_tuple_bucket(tuple, net->ct.htable_size, nf_ct_hash_seed);
begin:
    hlist_nulls_for_each_entry_rcu(h, n, &net->ct.hash[bucket], hnnode) {
        if (nf_ct_tuplehash_to_ctrack(h) != ignored && nf_ct_tuple_equal(tuple, &h->tuple)) {
            st->found++;
            local_bh_enable();
            return 1;
        }
        st->searched++;
    }
    // As in find_in, ending on another chain's marker means the walk strayed, and a "not taken"
    // answer needs a complete walk.
    if (unlikely(get_nulls_value(n) != bucket))
        goto begin;
    local_bh_enable();
    return 0;
}
EXPORT_KSYM(nf_conntrack_tuple_taken);

// Links both directions, each in the chain of its own tuple, so a packet from either side finds
// the connection. It takes no lock: __nf_conntrack_confirm calls it with nf_conntrack_lock held.
// The nodes must be off every other list first.
static void link_nodes(nf_conn *ct, u32 ob, u32 rb) {
    net_namespace *net = nf_ct_net(ct);
    hlist_nulls_add_head_rcu(&ct->tuplehash[IP_CT_DIR_ORIGINAL].hnnode, &net->ct.hash[ob]);
    hlist_nulls_add_head_rcu(&ct->tuplehash[IP_CT_DIR_REPLY].hnnode, &net->ct.hash[rb]);
}

// Links only: it does not look for duplicates, start the timer, set the confirmed bit or take the
// lock. These are left to the caller.
extern "C" void nf_conntrack_hash_insert(nf_conn *ct) {
    net_namespace *net = nf_ct_net(ct);
    unsigned size = net->ct.htable_size;
    link_nodes(ct, nf_ct_tuple_bucket(&ct->tuplehash[0].tuple, size, nf_ct_hash_seed),
               nf_ct_tuple_bucket(&ct->tuplehash[1].tuple, size, nf_ct_hash_seed));
}
EXPORT_KSYM(nf_conntrack_hash_insert);

// Takes both directions out of the table and drops the expectations this connection has set up.
// The helper's destroy call runs first, before the lock is taken. Readers already on a node can go
// on, since the RCU removal leaves its next pointer in place.
extern "C" void nf_ct_delete_from_lists(nf_conn *ct) {
    net_namespace *net = nf_ct_net(ct);
    nf_ct_helper_call_destroy(ct);
    spin_lock_bh(&nf_conntrack_lock);
    ct_stat(net)->delete_list++;
    hlist_nulls_del_init_rcu(&ct->tuplehash[IP_CT_DIR_ORIGINAL].hnnode);
    hlist_nulls_del_init_rcu(&ct->tuplehash[IP_CT_DIR_REPLY].hnnode);
    nf_ct_remove_expectations(ct);
    spin_unlock_bh(&nf_conntrack_lock);
}
EXPORT_KSYM(nf_ct_delete_from_lists);

// Ends a confirmed connection, either as its timer function or called directly by whoever removed
// the pending timer. The last put gives up the reference that __nf_conntrack_confirm took for the
// timer, so it must run once per connection.
static void nf_ct_timeout_expired(unsigned long data) {
    nf_conn *ct = (nf_conn *)data;
    // Set before the nodes are unlinked, so that find_get refuses the connection while it can
    // still be met in a chain.
    set_bit(IPS_DYING_BIT, &ct->status);
    nf_ct_delete_from_lists(ct);
    nf_ct_put(ct);
}

// Timer function for a connection on the dying list. Only the original node is unlinked, because
// nf_ct_insert_dying_list links only that one.
static void nf_ct_dying_timer(unsigned long data) {
    nf_conn *ct = (nf_conn *)data;
    set_bit(IPS_DYING_BIT, &ct->status);
    spin_lock_bh(&nf_conntrack_lock);
    hlist_nulls_del_init_rcu(&ct->tuplehash[IP_CT_DIR_ORIGINAL].hnnode);
    spin_unlock_bh(&nf_conntrack_lock);
    nf_ct_put(ct);
}

// Puts a connection that has left the table on the dying list and starts its timer anew with
// another function. No reference is taken here although nf_ct_dying_timer drops one, so the caller
// hands over a reference it holds. The original node must be unlinked beforehand, as the same link
// is used again.
extern "C" void nf_ct_insert_dying_list(nf_conn *ct) {
    net_namespace *net = nf_ct_net(ct);
    spin_lock_bh(&nf_conntrack_lock);
    hlist_nulls_add_head_rcu(&ct->tuplehash[IP_CT_DIR_ORIGINAL].hnnode, &net->ct.dying);
    spin_unlock_bh(&nf_conntrack_lock);
    ct->timeout.function = nf_ct_dying_timer;
    ct->timeout.data = (unsigned long)ct;
    // The retry delay is fixed and positive.
    mod_timer(&ct->timeout, jiffies + net->ct.event_retry_timeout);
}
EXPORT_KSYM(nf_ct_insert_dying_list);

// Releases the object itself and its extensions, with no unlinking and no look at the use count.
// It suits a connection that was never listed, as in init_conntrack, or one that
// nf_conntrack_destroy_final has already taken apart.
extern "C" void nf_conntrack_free(nf_conn *ct) {
    net_namespace *net = nf_ct_net(ct);
    nf_ct_ext_destroy(ct);
    atomic_dec(&net->ct.count);
    kfree(ct->ext);
    kmem_cache_free(net->ct.nf_conntrack_cachep, ct);
}
EXPORT_KSYM(nf_conntrack_free);

// Runs when the last reference is gone. It lets the protocol clean up, removes what is left on
// lists, releases the master and frees the object.
extern "C" void nf_conntrack_destroy_final(nf_conntrack *nfct) {
    nf_conn *ct = container_of(nfct, nf_conn, ct_general);
    net_namespace *net = nf_ct_net(ct);
    rcu_read_lock();
    const nf_ct_l4proto_record *l4proto = __nf_ct_l4proto_find(
        ct->tuplehash[0].tuple.src.l3num, ct->tuplehash[0].tuple.dst.protonum);
    if (l4proto->destroy)
        l4proto->destroy(ct);
    rcu_read_unlock();
    spin_lock_bh(&nf_conntrack_lock);
    // A helper may have made one on the first packet, before the
    // connection was linked.
    nf_ct_remove_expectations(ct);
    // A confirmed connection has lost its nodes in nf_ct_delete_from_lists by now, as its timer's
    // reference lasts until then. An unconfirmed one must still be on the unconfirmed list, where
    // init_conntrack put it; being on no list would mean broken bookkeeping.
    if (!nf_ct_is_confirmed(ct)) {
        BUG_ON(hlist_nulls_unhashed(&ct->tuplehash[IP_CT_DIR_ORIGINAL].hnnode));
        hlist_nulls_del_init_rcu(&ct->tuplehash[IP_CT_DIR_ORIGINAL].hnnode);
    }
    ct_stat(net)->delete_++;
    spin_unlock_bh(&nf_conntrack_lock);
    // Pairs with the reference taken in init_conntrack for an expected connection. It is dropped
    // outside the lock, since it may be the master's last one and lead back into this function,
    // which takes the lock itself.
    if (ct->master)
        nf_ct_put(ct->master);
    nf_conntrack_free(ct);
}
EXPORT_KSYM(nf_conntrack_destroy_final);

// Ends the oldest connection that is not assured, from the chains at and
// after bucket, looking at no more than 8 entries beyond one chain.
static bool nf_ct_early_evict(net_namespace *net, u32 bucket) {
    nf_conn *ct = nullptr;
    unsigned counted = 0;
    unsigned size = net->ct.htable_size;
    local_bh_disable();
    for (unsigned i = 0; i < size; i++) {
        hlist_nulls_node *n;
        nf_ct_tuple_node *h;
        nf_conn *cand = nullptr;
        hlist_nulls_for_each_entry_rcu(h, n, &net->ct.hash[bucket], hnnode) {
            nf_conn *c = nf_ct_tuplehash_to_ctrack(h);
            // New nodes go in at the head, so the last match in the chain is the oldest one. The
            // walk therefore goes on to the end instead of stopping at the first match.
            if (!(c->status & IPS_ASSURED))
                cand = c;
            counted++;
        }
        // If the candidate is already on its way out, the next chain is tried, not another entry
        // of the same chain.
        if (cand && !nf_ct_is_dying(cand) && atomic_inc_not_zero(&cand->ct_general.use)) {
            ct = cand;
            break;
        }
        // The total is tested only between chains. With 5 entries in the first chain and 6 in the
        // second, the search stops after 11.
        if (counted >= 8)
            break;
        bucket = (bucket + 1) % size;
    }
    local_bh_enable();
    if (!ct)
        return false;
    bool dropped = false;
    // Removing a pending timer succeeds for one caller only, and that caller does the teardown. If
    // the timer has already fired, its own function does the work and nothing is counted as
    // dropped here.
    if (del_timer(&ct->timeout)) {
        nf_ct_timeout_expired((unsigned long)ct);
        ct_stat(net)->early_drop++;
        dropped = true;
    }
    // This is the reference taken during the search; the timer's was dropped by
    // nf_ct_timeout_expired. Until this line ct stays valid.
    nf_ct_put(ct);
    return dropped;
}

// Returns a connection with one reference, on no list and with its timer set up but not started,
// or an ERR_PTR, never null. The caller must test it with IS_ERR.
extern "C" nf_conn *nf_conntrack_alloc(net_namespace *net, const nf_ct_tuple *orig,
                                       const nf_ct_tuple *repl, gfp_t gfp) {
    // The seed is drawn as late as the first connection; until then there is nothing in the table
    // that depends on it.
    if (unlikely(!nf_ct_seeded)) {
        get_random_bytes(&nf_ct_hash_seed, sizeof(nf_ct_hash_seed));
        nf_ct_seeded = true;
    }
    // Counted before the test, so that parallel allocations see each other. With a limit of 100,
    // the allocation that brings the count to 101 must evict a connection or fail. Each failing
    // path below takes its count back.
    atomic_inc(&net->ct.count);
    if (nf_conntrack_max && unlikely((u32)atomic_read(&net->ct.count) > (u32)nf_conntrack_max)) {
        u32 bucket = nf_ct_tuple_bucket(orig, net->ct.htable_size, nf_ct_hash_seed);
        // One successful eviction is enough to go on; the count is not read again, so it may stay
        // above the limit for a while.
        if (!nf_ct_early_evict(net, bucket)) {
            atomic_dec(&net->ct.count);
            if (net_ratelimit())
                printk(KERN_WARNING "nf_conntrack: table full, dropping packet.\n");
            return (nf_conn *)ERR_PTR(-ENOMEM);
        }
    }
    auto *ct = (nf_conn *)kmem_cache_alloc(net->ct.nf_conntrack_cachep, gfp);
    if (!ct) {
        atomic_dec(&net->ct.count);
        return (nf_conn *)ERR_PTR(-ENOMEM);
    }
    // The use count is stored last: a reader that meets the reused object
    // before that takes no reference.
    memset(&ct->status, 0, sizeof(*ct) - offsetof(nf_conn, status));
    __spin_lock_init(&ct->lock, "&(&ct->lock)->rlock");
    ct->tuplehash[IP_CT_DIR_ORIGINAL].tuple = *orig;
    ct->tuplehash[IP_CT_DIR_ORIGINAL].tuple.dst.dir = IP_CT_DIR_ORIGINAL;
    ct->tuplehash[IP_CT_DIR_ORIGINAL].hnnode.pprev = nullptr;
    ct->tuplehash[IP_CT_DIR_REPLY].tuple = *repl;
    ct->tuplehash[IP_CT_DIR_REPLY].tuple.dst.dir = IP_CT_DIR_REPLY;
    ct->tuplehash[IP_CT_DIR_REPLY].hnnode.pprev = nullptr;
    // With the timer not pending, __nf_ct_kill_acct and the other del_timer callers leave an
    // unconfirmed connection alone. Until confirmation, expires holds a length of time and not a
    // moment.
    setup_timer(&ct->timeout, nf_ct_timeout_expired, (unsigned long)ct);
    ct->ct_net = net;
    __atomic_thread_fence(__ATOMIC_RELEASE);
    atomic_set(&ct->ct_general.use, 1);
    return ct;
}
EXPORT_KSYM(nf_conntrack_alloc);

// Moves a new connection from the unconfirmed list into the table and starts its timer. The
// connection must still be unconfirmed. If either of its tuples is already in the table, the
// packet is dropped and the connection stays on the unconfirmed list until its last reference
// goes.
extern "C" int __nf_conntrack_confirm(skbuff *skb) {
    unsigned ctinfo;
    nf_conn *ct = nf_ct_get(skb, &ctinfo);
    // Only a packet in the original direction can bring a new connection into the table.
    if (ctinfo >= IP_CT_IS_REPLY)
        return NF_ACCEPT;
    net_namespace *net = nf_ct_net(ct);
    unsigned size = net->ct.htable_size;
    u32 ob = nf_ct_tuple_bucket(&ct->tuplehash[0].tuple, size, nf_ct_hash_seed);
    u32 rb = nf_ct_tuple_bucket(&ct->tuplehash[1].tuple, size, nf_ct_hash_seed);
    bh_spin_guard g(&nf_conntrack_lock);
    hlist_nulls_node *n;
    nf_ct_tuple_node *h;
    // Two packets of one flow can each miss in the lookup and each create a connection. The first
    // to get here wins; the second finds the tuple under the lock. No nulls check is needed, as
    // the chains cannot change while the lock is held.
    hlist_nulls_for_each_entry(h, n, &net->ct.hash[ob], hnnode) {
        if (nf_ct_tuple_equal(&ct->tuplehash[0].tuple, &h->tuple))
            goto out;
    }
    // The reply tuple is tested on its own because nf_conntrack_alter_reply may have changed it,
    // so two different originals can end up with the same reply.
    hlist_nulls_for_each_entry(h, n, &net->ct.hash[rb], hnnode) {
        if (nf_ct_tuple_equal(&ct->tuplehash[1].tuple, &h->tuple))
            goto out;
    }
    // Has to come before link_nodes, which uses the same link for the hash chain.
    hlist_nulls_del_init_rcu(&ct->tuplehash[IP_CT_DIR_ORIGINAL].hnnode);
    // Turns the stored length into a moment: a timeout of 3000 set at creation, confirmed at
    // jiffies 10000, expires at 13000.
    ct->timeout.expires += jiffies;
    add_timer(&ct->timeout);
    // The timer's own reference, given back by nf_ct_timeout_expired. It keeps a confirmed
    // connection alive when no packet holds it.
    atomic_inc(&ct->ct_general.use);
    // Set before the nodes are linked, so that a lookup does not find a connection in the table
    // that still looks unconfirmed.
    set_bit(IPS_CONFIRMED_BIT, &ct->status);
    link_nodes(ct, ob, rb);
    ct_stat(net)->insert++;
    return NF_ACCEPT;
out:
    ct_stat(net)->insert_failed++;
    return NF_DROP;

}
EXPORT_KSYM(__nf_conntrack_confirm);

// One more packet and its bytes in the packet's direction, when the
// connection has counters.
static __attribute__((noinline)) void nf_ct_count_in(nf_conn *ct, nf_ct_counters *c,
                                                     const skbuff *skb) {
    spin_lock_bh(&ct->lock);
    c->packets++;
    // Counts from the network header on, without the link header: a length of 98 with the network
    // header at offset 14 adds 84 bytes.
    c->bytes += skb->len - skb_network_offset(skb);
    spin_unlock_bh(&ct->lock);
}

static inline void nf_ct_count(nf_conn *ct, unsigned ctinfo, const skbuff *skb) {
    nf_ct_counters *acct = nf_conn_acct_find(ct);
    if (!acct)
        return;
    // The comparison gives 0 for the original direction and 1 for the reply, which is the index
    // into the pair of counters.
    nf_ct_count_in(ct, &acct[ctinfo >= IP_CT_IS_REPLY], skb);
}

// Only a pending timer moves, in one step under the wheel's lock: one
// that fired is tearing down.
static inline void nf_ct_timer_move(nf_conn *ct, unsigned long newtime) {
    mod_timer_pending(&ct->timeout, newtime);
}

extern "C" __attribute__((noinline)) void nf_ct_refresh_slow(nf_conn *ct, unsigned ctinfo,
                                                             const skbuff *skb,
                                                             unsigned long extra_jiffies,
                                                             int do_acct) {
    if (test_bit(IPS_FIXED_TIMEOUT_BIT, &ct->status)) {
        // The timer stays where it is.
    } else if (!nf_ct_is_confirmed(ct)) {
        // Not in the table yet, so only the length is stored; __nf_conntrack_confirm adds the
        // current time.
        ct->timeout.expires = extra_jiffies;
    } else {
        unsigned long newtime = jiffies + extra_jiffies;
        // Avoids touching the timer for each packet: an extension of less than 1000 jiffies is
        // skipped. With expires at 50000, a new time of 50600 changes nothing and 51200 moves it.
        // A new time of 49000 wraps to 4294966296 as an unsigned difference, so shortening takes
        // effect at once.
        if ((u32)(newtime - ct->timeout.expires) >= 1000u)
            nf_ct_timer_move(ct, newtime);
    }
    if (do_acct)
        nf_ct_count(ct, ctinfo, skb);
}

// A confirmed connection whose timer stays where it is, with nothing to
// count, returns without a frame.
extern "C" void __nf_ct_refresh_acct(nf_conn *ct, unsigned ctinfo, const skbuff *skb,
                                     unsigned long extra_jiffies, int do_acct) {
    // Repeats the conditions under which nf_ct_refresh_slow would do nothing. The two must change
    // together, including the 1000, or updates will be lost here. An unconfirmed connection always
    // goes the slow way, because its timeout has to be stored.
    if (likely((ct->status & (IPS_FIXED_TIMEOUT | IPS_CONFIRMED)) == IPS_CONFIRMED &&
               (u32)(jiffies + extra_jiffies - ct->timeout.expires) < 1000u &&
               !(do_acct && nf_conn_acct_find(ct))))
        return;
    nf_ct_refresh_slow(ct, ctinfo, skb, extra_jiffies, do_acct);
}
EXPORT_KSYM(__nf_ct_refresh_acct);

// Ends the connection now instead of at its timeout, counting the packet first if asked. False
// means that no timer was pending: the connection is unconfirmed, or another caller or the timer
// itself is already ending it.
extern "C" bool __nf_ct_kill_acct(nf_conn *ct, unsigned ctinfo, const skbuff *skb, int do_acct) {
    if (do_acct)
        nf_ct_count(ct, ctinfo, skb);
    if (del_timer(&ct->timeout)) {
        // Called through the timer, not by name, because a connection on the dying list has a
        // different function there.
        ct->timeout.function((unsigned long)ct);
        return true;
    }
    return false;
}
EXPORT_KSYM(__nf_ct_kill_acct);

// The first connection from *bucket on that iter selects, with a
// reference; at the end, the selected unconfirmed ones are marked dying.
static nf_conn *get_next_corpse(net_namespace *net, bool (*iter)(nf_conn *, void *), void *data,
                                unsigned *bucket) {
    hlist_nulls_node *n;
    nf_ct_tuple_node *h;
    nf_conn *ct;
    // Held over the whole scan, so iter runs with the lock taken and bottom halves off: it must
    // not sleep or take nf_conntrack_lock. The guard releases it on each return.
    bh_spin_guard g(&nf_conntrack_lock);
    for (; *bucket < net->ct.htable_size; (*bucket)++) {
        hlist_nulls_for_each_entry(h, n, &net->ct.hash[*bucket], hnnode) {
            ct = nf_ct_tuplehash_to_ctrack(h);
            // Both nodes of a connection are in the table; testing only the original one offers it
            // to iter once per scan. On a return *bucket is not advanced, so the next call
            // searches the same chain again for further matches.
            if (NF_CT_DIRECTION(h) == IP_CT_DIR_ORIGINAL && iter(ct, data) &&
                atomic_inc_not_zero(&ct->ct_general.use))
                return ct;
        }
    }
    hlist_nulls_for_each_entry(h, n, &net->ct.unconfirmed, hnnode) {
        ct = nf_ct_tuplehash_to_ctrack(h);
        if (iter(ct, data))
            set_bit(IPS_DYING_BIT, &ct->status);
    }
    return nullptr;

}

// Ends the selected connections one at a time, outside the lock that the search holds. A
// connection whose timer has already fired can be returned again until its own teardown has
// unlinked it.
extern "C" void nf_ct_iterate_cleanup(net_namespace *net, bool (*iter)(nf_conn *, void *),
                                      void *data) {
    unsigned bucket = 0;
    nf_conn *ct;
    while ((ct = get_next_corpse(net, iter, data, &bucket)) != nullptr) {
        if (del_timer(&ct->timeout))
            ct->timeout.function((unsigned long)ct);
        // The reference from get_next_corpse keeps ct valid while the timer function drops the
        // timer's own.
        nf_ct_put(ct);
    }
}
EXPORT_KSYM(nf_ct_iterate_cleanup);

static bool nf_ct_kill_report_match(nf_conn *ct, void *) {
    // Marks the connection while the scan still holds the lock, so find_get refuses it even before
    // its teardown starts. nf_ct_kill_all_match leaves the marking to the timer function.
    set_bit(IPS_DYING_BIT, &ct->status);
    return true;
}

// Ends the connections of one namespace; pid and report have no effect.
extern "C" void nf_conntrack_flush_report(net_namespace *net, u32 pid, int report) {
    (void)pid;
    (void)report;
    nf_ct_iterate_cleanup(net, nf_ct_kill_report_match, nullptr);
}
EXPORT_KSYM(nf_conntrack_flush_report);

// Word stores: the packet path makes no call to clear a tuple.
static inline void tuple_clear(nf_ct_tuple *t) {
    u32 *w = (u32 *)t;
    for (unsigned i = 0; i < sizeof(*t) / 4; i++)
        w[i] = 0;
}

// Builds the tuple in two steps, addresses by the network tracker and then ports or their like by
// the transport tracker. On false the tuple may be half filled and must not be used.
extern "C" bool nf_ct_get_tuple(const skbuff *skb, unsigned nhoff, unsigned dataoff, u16 l3num,
                                u8 protonum, nf_ct_tuple *tuple,
                                const nf_ct_l3proto_record *l3proto,
                                const nf_ct_l4proto_record *l4proto) {
    tuple_clear(tuple);
    tuple->src.l3num = l3num;
    if (!l3proto->pkt_to_tuple(skb, nhoff, tuple))
        return false;
    tuple->dst.protonum = protonum;
    tuple->dst.dir = IP_CT_DIR_ORIGINAL;
    return l4proto->pkt_to_tuple(skb, dataoff, tuple);
}
EXPORT_KSYM(nf_ct_get_tuple);

extern "C" bool nf_ct_get_tuplepr(const skbuff *skb, unsigned nhoff, u16 l3num,
                                  nf_ct_tuple *tuple) {
    unsigned dataoff;
    u8 protonum;
    rcu_read_lock();
    const nf_ct_l3proto_record *l3proto = __nf_ct_l3proto_find(l3num);
    // The order matters: dataoff and protonum are read only after get_l4proto has accepted the
    // packet. RCU protects the tracker records for as long as they are used.
    bool ok = l3proto->get_l4proto(skb, nhoff, &dataoff, &protonum) == (int)NF_ACCEPT &&
              nf_ct_get_tuple(skb, nhoff, dataoff, l3num, protonum, tuple, l3proto,
                              __nf_ct_l4proto_find(l3num, protonum));
    rcu_read_unlock();
    return ok;
}
EXPORT_KSYM(nf_ct_get_tuplepr);

// Builds the tuple that an answer to orig would carry. The direction is flipped as well, so
// inverting an original tuple gives a reply one. As in nf_ct_get_tuple, a false result leaves
// inverse unusable.
extern "C" bool nf_ct_invert_tuple(nf_ct_tuple *inverse, const nf_ct_tuple *orig,
                                   const nf_ct_l3proto_record *l3proto,
                                   const nf_ct_l4proto_record *l4proto) {
    tuple_clear(inverse);
    inverse->src.l3num = orig->src.l3num;
    if (!l3proto->invert_tuple(inverse, orig))
        return false;
    inverse->dst.dir = !orig->dst.dir;
    inverse->dst.protonum = orig->dst.protonum;
    return l4proto->invert_tuple(inverse, orig);
}
EXPORT_KSYM(nf_ct_invert_tuple);

extern "C" bool nf_ct_invert_tuplepr(nf_ct_tuple *inverse, const nf_ct_tuple *orig) {
    rcu_read_lock();
    bool ok = nf_ct_invert_tuple(inverse, orig, __nf_ct_l3proto_find(orig->src.l3num),
                                 __nf_ct_l4proto_find(orig->src.l3num, orig->dst.protonum));
    rcu_read_unlock();
    return ok;
}
EXPORT_KSYM(nf_ct_invert_tuplepr);

// A new connection for the packet's tuple on the unconfirmed list, its
// original node returned; null when there is nothing to create.
static __attribute__((noinline)) nf_ct_tuple_node *init_conntrack(net_namespace *net, const nf_ct_tuple *tuple,
                                        const nf_ct_l3proto_record *l3proto,
                                        const nf_ct_l4proto_record *l4proto, skbuff *skb,
                                        unsigned dataoff) {
    nf_ct_tuple repl;
    if (!nf_ct_invert_tuple(&repl, tuple, l3proto, l4proto))
        return nullptr;
    nf_conn *ct = nf_conntrack_alloc(net, tuple, &repl, GFP_ATOMIC);
    if (IS_ERR(ct))
        return (nf_ct_tuple_node *)ct;
    // Freed directly and not by a put: the connection is on no list yet, and
    // nf_conntrack_destroy_final would stop on an unconfirmed connection that is not linked.
    if (!l4proto->new_conn(ct, skb, dataoff)) {
        nf_conntrack_free(ct);
        return nullptr;
    }
    nf_ct_acct_ext_add(ct, GFP_ATOMIC);
    // Held from claiming the expectation until the connection is listed, so the expectation and
    // its master stay consistent while they are copied.
    spin_lock_bh(&nf_conntrack_lock);
    nf_conntrack_expect *exp = nf_ct_expect_claim(net, tuple);
    if (exp) {
        set_bit(IPS_EXPECTED_BIT, &ct->status);
        // An expected connection belongs to the one that announced it: it takes over the mark,
        // takes the helper named by the expectation and holds a reference on the master until its
        // own destruction. If the helper extension cannot be allocated, it goes on without a
        // helper.
        ct->master = exp->master;
        if (exp->helper) {
            nf_ct_helper_ext *help = nf_ct_helper_ext_add(ct, GFP_ATOMIC);
            if (help)
                rcu_assign_pointer(help->helper, exp->helper);
        }
        ct->mark = exp->master->mark;
        atomic_inc(&ct->master->ct_general.use);
        ct_stat(net)->expect_new++;
    } else {
        __nf_ct_try_assign_helper(ct, GFP_ATOMIC);
        ct_stat(net)->new_++;
    }
    // From here on nf_conntrack_destroy_final and __nf_conntrack_confirm can rely on finding the
    // original node linked.
    hlist_nulls_add_head_rcu(&ct->tuplehash[IP_CT_DIR_ORIGINAL].hnnode, &net->ct.unconfirmed);
    spin_unlock_bh(&nf_conntrack_lock);
    if (exp) {
        // Called without the lock. The claimed expectation is still held, and is put only after
        // the callback has used it.
        if (exp->expectfn)
            exp->expectfn(ct, exp);
        nf_ct_expect_put(exp);
    }
    return &ct->tuplehash[IP_CT_DIR_ORIGINAL];
}

// Which packet routine the tracking of a packet calls: the record's, or
// the built-in UDP or IPv4 TCP one straight.
enum class ct_tracker { record, udp4, tcp4 };

// The packet's connection found or made from its tuple, its state set and
// its tracker's packet routine run. The tuple is read, never passed on,
// so that a caller's tuple may live in registers.
static __always_inline unsigned ct_track_tuple(net_namespace *net, u8 pf, unsigned hooknum,
                                               skbuff *skb, const nf_ct_tuple *tuple,
                                               const nf_ct_l3proto_record *l3proto,
                                               const nf_ct_l4proto_record *l4proto,
                                               unsigned dataoff, ct_tracker kind) {
    nf_ct_stat *st = ct_stat(net);
    nf_conn *ct;
    unsigned dir;
    nf_ct_tuple_node *h = find_get(net, tuple, &ct, &dir);
    // Also reached when the match was dying, in which case a fresh connection is created for the
    // packet.
    if (!h) {
        nf_ct_tuple copy = *tuple;
        h = init_conntrack(net, &copy, l3proto, l4proto, skb, dataoff);
        // The packet passes without a connection when nothing could be made from it, but is
        // dropped when the allocation failed or the table is full.
        if (!h) {
            st->invalid++;
            return NF_ACCEPT;
        }
        if (IS_ERR(h)) {
            st->drop++;
            return NF_DROP;
        }
        ct = nf_ct_tuplehash_to_ctrack(h);
        dir = NF_CT_DIRECTION(h);
    }
    // A value across the tracker's call, not a condition: tested again
    // after it.
    asm("" : "+r"(dir));
    unsigned ctinfo;
    // The direction of the matched node decides first. An original packet counts as established
    // only once a reply has been seen; before that it is related if the connection was expected,
    // and new otherwise.
    if (dir == IP_CT_DIR_REPLY) {
        ctinfo = IP_CT_ESTABLISHED_REPLY;
    } else if (test_bit(IPS_SEEN_REPLY_BIT, &ct->status)) {
        ctinfo = IP_CT_ESTABLISHED;
    } else if (test_bit(IPS_EXPECTED_BIT, &ct->status)) {
        ctinfo = IP_CT_RELATED;
    } else {
        ctinfo = IP_CT_NEW;
    }
    // The reference from find_get, or the first one from nf_conntrack_alloc, passes to the packet
    // here; no further one is taken.
    skb->conntrack_ref = &ct->ct_general;
    skb->conntrack_info = ctinfo;
    int ret = kind == ct_tracker::udp4   ? nf_ct_udp_packet(ct, skb, ctinfo)
              : kind == ct_tracker::tcp4 ? nf_ct_tcp4_packet(ct, skb, dataoff, ctinfo)
                                         : l4proto->packet(ct, skb, dataoff, ctinfo, pf, hooknum);
    // A tracker refuses with the negated verdict: 0 is a drop, and -1 becomes 1, which is accept.
    // The packet is detached before the put, so it does not keep a pointer to a connection that
    // may be gone.
    if (ret <= 0) {
        skb->conntrack_ref = nullptr;
        nf_ct_put(ct);
        st->invalid++;
        if (ret == 0)
            st->drop++;
        return (unsigned)-ret;
    }
    asm("" : "+r"(dir));
    // Done only after the tracker has accepted the reply, so a refused packet does not make the
    // connection established. The test first limits the atomic write to the first reply.
    if (dir == IP_CT_DIR_REPLY && !test_bit(IPS_SEEN_REPLY_BIT, &ct->status))
        set_bit(IPS_SEEN_REPLY_BIT, &ct->status);
    return (unsigned)ret;
}

// Any packet through its trackers' records; the built-in IPv4 and UDP ones
// run in line where the registry has them.
static __attribute__((noinline)) unsigned ct_in_records(net_namespace *net, u8 pf,
                                                        unsigned hooknum, skbuff *skb,
                                                        const nf_ct_l3proto_record *l3proto) {
    nf_ct_stat *st = ct_stat(net);
    unsigned nhoff = skb_network_offset(skb);
    unsigned dataoff;
    u8 protonum;
    bool ipv4 = l3proto == &nf_ct_ipv4_tracker;
    // Comparing with the built-in record and calling its routine by name replaces an indirect
    // call; the result must be the same either way. The same pattern is used for UDP below.
    int ret = ipv4 ? nf_ct_ipv4_get_l4proto(skb, nhoff, &dataoff, &protonum)
                   : l3proto->get_l4proto(skb, nhoff, &dataoff, &protonum);
    if (ret <= 0) {
        st->icmp_error++;
        st->invalid++;
        return (unsigned)-ret;
    }
    const nf_ct_l4proto_record *l4proto = nf_ct_l4proto_lookup(pf, protonum);
    bool udp4 = l4proto == &nf_conntrack_l4proto_udp4;
    // The error routine is optional in a record. It sees the packet before any tuple is built, and
    // can end the tracking with a negated verdict.
    if (udp4 || l4proto->error) {
        unsigned state;
        ret = udp4 ? nf_ct_udp_error(l4proto, net, skb, dataoff, pf, hooknum)
                   : l4proto->error(net, skb, dataoff, &state, pf, hooknum);
        if (ret <= 0) {
            st->icmp_error++;
            st->invalid++;
            return (unsigned)-ret;
        }
    }
    nf_ct_tuple tuple;
    tuple_clear(&tuple);
    tuple.src.l3num = pf;
    bool ok = ipv4 ? nf_ct_ipv4_pkt_to_tuple(skb, nhoff, &tuple)
                   : l3proto->pkt_to_tuple(skb, nhoff, &tuple);
    if (ok) {
        tuple.dst.protonum = protonum;
        tuple.dst.dir = IP_CT_DIR_ORIGINAL;
        ok = udp4 ? nf_ct_udp_pkt_to_tuple(l4proto, skb, dataoff, &tuple)
                  : l4proto->pkt_to_tuple(skb, dataoff, &tuple);
    }
    if (!ok) {
        st->invalid++;
        return NF_ACCEPT;
    }
    return ct_track_tuple(net, pf, hooknum, skb, &tuple, l3proto, l4proto, dataoff,
                          udp4 ? ct_tracker::udp4 : ct_tracker::record);
}

// An IPv4 UDP datagram through the built-in trackers, its headers in the
// head, not a fragment and passing the UDP checks in line, has its tuple
// made in words here (the ten of a cleared tuple written whole, as the
// records would fill it); every other packet goes through the records.
static __always_inline unsigned ct_in(net_namespace *net, u8 pf, unsigned hooknum, skbuff *skb) {
    // The packet already has a connection, for instance through nf_ct_attach_related, and keeps
    // it.
    if (skb->conntrack_ref) {
        ct_stat(net)->ignore++;
        return NF_ACCEPT;
    }
    const nf_ct_l3proto_record *l3proto = __nf_ct_l3proto_find(pf);
    unsigned nhoff = skb_network_offset(skb);
    if (likely(l3proto == &nf_ct_ipv4_tracker && nf_header_in_head(skb, nhoff, sizeof(iphdr)))) {
        const iphdr *iph = (const iphdr *)(skb->data + nhoff);
        unsigned dataoff = nhoff + ip_hdr_bytes(iph);
        const nf_ct_l4proto_record *l4proto;
        // Only the offset bits are tested: a first fragment, with offset 0 and more to follow,
        // passes this test, while later fragments, which have no UDP header, do not. A datagram
        // that fails any of these tests goes on to ct_in_records.
        if (likely(!(iph->frag_off & htons(IP_OFFSET)) && iph->protocol == IPPROTO_UDP &&
                   (l4proto = nf_ct_l4proto_lookup(pf, IPPROTO_UDP)) ==
                       &nf_conntrack_l4proto_udp4 &&
                   nf_ct_udp_passes(net, skb, dataoff, hooknum))) {
            static_assert(offsetof(nf_ct_tuple, src.u.all) == 16 &&
                          offsetof(nf_ct_tuple, dst.u3) == 20 &&
                          offsetof(nf_ct_tuple, dst.u.all) == 36);
            const u16 *ports = (const u16 *)(skb->data + dataoff);
            u32 w[10] = {};
            w[0] = iph->saddr;
            // On this big-endian processor the port is the high half of the word and the family
            // the low half: source port 53 with family 2 gives 0x00350002. The words must match
            // what the records would write, or the two ways would disagree on the bucket.
            w[4] = (u32)ports[0] << 16 | pf;
            w[5] = iph->daddr;
            // Destination port 53 gives 0x00351100: the port, then protocol 17, then direction 0.
            w[9] = (u32)ports[1] << 16 | IPPROTO_UDP << 8 | IP_CT_DIR_ORIGINAL;
            return ct_track_tuple(net, pf, hooknum, skb, (const nf_ct_tuple *)w, l3proto,
                                  l4proto, dataoff, ct_tracker::udp4);
        }
        // TCP (protocol 6) segments with their 20-byte header in the head
        // likewise, through the tracker's checks and packet routine.
        if (likely(!(iph->frag_off & htons(IP_OFFSET)) && iph->protocol == 6 &&
                   (l4proto = nf_ct_l4proto_lookup(pf, 6)) == &nf_conntrack_l4proto_tcp4 &&
                   nf_header_in_head(skb, dataoff, 20))) {
            int ret = nf_ct_tcp_check(net, skb, (const tcphdr *)(skb->data + dataoff), dataoff,
                                      pf, hooknum);
            // Unlike the UDP case, a failed check is final and does not fall back to the records;
            // the counters are raised here just as ct_in_records would do.
            if (unlikely(ret <= 0)) {
                nf_ct_stat *st = ct_stat(net);
                st->icmp_error++;
                st->invalid++;
                return (unsigned)-ret;
            }
            const u16 *ports = (const u16 *)(skb->data + dataoff);
            u32 w[10] = {};
            w[0] = iph->saddr;
            w[4] = (u32)ports[0] << 16 | pf;
            w[5] = iph->daddr;
            // Destination port 443 gives 0x01bb0600, with protocol 6 in the third byte.
            w[9] = (u32)ports[1] << 16 | 6 << 8 | IP_CT_DIR_ORIGINAL;
            return ct_track_tuple(net, pf, hooknum, skb, (const nf_ct_tuple *)w, l3proto,
                                  l4proto, dataoff, ct_tracker::tcp4);
        }
    }
    return ct_in_records(net, pf, hooknum, skb, l3proto);
}

extern "C" unsigned nf_conntrack_in(net_namespace *net, u8 pf, unsigned hooknum, skbuff *skb) {
    return ct_in(net, pf, hooknum, skb);
}
EXPORT_KSYM(nf_conntrack_in);

// The family a constant: its bounds tests and table offsets fold. The
// arguments in a hook's order, the namespace in the device's place.
extern "C" unsigned nf_conntrack_in_ipv4(unsigned hooknum, skbuff *skb, net_namespace *net) {
    return ct_in(net, AF_INET, hooknum, skb);
}
EXPORT_KSYM(nf_conntrack_in_ipv4);

// Ties a packet made in answer to skb to the same connection, with a reference of its own. It is
// related and runs in the opposite direction: an original packet leads to a related reply. The old
// packet must carry a connection, as ct is used without a test.
extern "C" void nf_ct_attach_related(skbuff *nskb, skbuff *skb) {
    unsigned ctinfo;
    nf_conn *ct = nf_ct_get(skb, &ctinfo);
    nskb->conntrack_ref = &ct->ct_general;
    nskb->conntrack_info = ctinfo < IP_CT_IS_REPLY ? IP_CT_RELATED_REPLY : IP_CT_RELATED;
    atomic_inc(&ct->ct_general.use);
}
EXPORT_KSYM(nf_ct_attach_related);

// Replaces the expected reply, and must be called before confirmation: a node already in the table
// would stay in the chain of its old tuple. The direction is set again because the new tuple may
// carry another one.
extern "C" void nf_conntrack_alter_reply(nf_conn *ct, const nf_ct_tuple *newreply) {
    ct->tuplehash[IP_CT_DIR_REPLY].tuple = *newreply;
    ct->tuplehash[IP_CT_DIR_REPLY].tuple.dst.dir = IP_CT_DIR_REPLY;
    // An expected connection keeps the helper its expectation gave it. Others get a new choice,
    // since the changed reply may suit another helper, but not while expectations made by the
    // present one are outstanding.
    if (ct->master)
        return;
    const nf_ct_helper_ext *help = nfct_help(ct);
    if (!help || hlist_empty(&help->expectations))
        __nf_ct_try_assign_helper(ct, GFP_ATOMIC);
}
EXPORT_KSYM(nf_conntrack_alter_reply);

static bool nf_ct_kill_all_match(nf_conn *, void *) { return true; }

extern "C" int nf_conntrack_set_hashsize(const char *val, kernel_param *kp) {
    // Only the first namespace's table can be resized, so a writer from another namespace is
    // refused.
    if (current->ns_set && current->ns_set->net_ns != &init_net)
        return -EOPNOTSUPP;
    // Before the first table exists the value is merely stored; nf_ct_initial_start then uses it
    // as the given size.
    if (!init_net.ct.htable_size)
        return param_set_uint(val, kp);
    unsigned long value;
    if (strict_strtoul(val, 0, &value) || !value || value > 0x7fffffffu / 8)
        return -EINVAL;
    unsigned size = (unsigned)value;
    bool vmalloced;
    // Allocated before the lock is taken, as GFP_KERNEL may sleep. The size comes back rounded,
    // and that value is the one to hash with.
    auto *hash = (hlist_nulls_head *)nf_ct_alloc_hashtable(&size, &vmalloced, true);
    if (!hash)
        return -ENOMEM;
    net_namespace *net = &init_net;
    spin_lock_bh(&nf_conntrack_lock);
    unsigned old_size = net->ct.htable_size;
    hlist_nulls_head *old_hash = net->ct.hash;
    bool old_vmalloced = net->ct.hash_vmalloc;
    for (unsigned i = 0; i < old_size; i++) {
        // Empties each old chain from its head and hashes every node anew by its own tuple, so the
        // two directions of a connection move independently. Entries that land in the same new
        // chain end up in reverse order.
        while (!hlist_nulls_empty(&old_hash[i])) {
            auto *h = hlist_nulls_entry(old_hash[i].first, nf_ct_tuple_node, hnnode);
            __hlist_nulls_del(&h->hnnode);
            hlist_nulls_add_head_rcu(&h->hnnode,
                                     &hash[nf_ct_tuple_bucket(&h->tuple, size, nf_ct_hash_seed)]);
        }
    }
    net->ct.htable_size = nf_conntrack_htable_size = size;
    net->ct.hash_vmalloc = vmalloced;
    net->ct.hash = hash;
    spin_unlock_bh(&nf_conntrack_lock);
    // Lookups run with bottom halves off; let those on the old table end.
    synchronize_sched();
    nf_ct_free_hashtable(old_hash, old_vmalloced, old_size);
    return 0;
}
EXPORT_KSYM(nf_conntrack_set_hashsize);

// Work done once, when the first namespace starts: sizes, protocol and helper registries, and the
// untracked connection. On failure it undoes its own steps, so the caller returns without any
// clean-up.
static int nf_ct_initial_start(void) {
    unsigned buckets;
    nf_ct_size_table(num_physpages, nf_conntrack_htable_size, &buckets, &nf_conntrack_max);
    nf_conntrack_htable_size = buckets;
    printk("nf_conntrack version %s (%u buckets, %d max)\n", "0.5.0", buckets, nf_conntrack_max);
    int err = nf_ct_proto_start();
    if (err < 0)
        return err;
    err = nf_ct_helper_registry_start();
    if (err < 0) {
        nf_ct_proto_stop();
        return err;
    }
    // The permanent reference; nf_ct_netns_stop waits until only this one is left.
    atomic_set(&nf_conntrack_untracked.ct_general.use, 1);
    nf_conntrack_untracked.ct_net = &init_net;
    set_bit(IPS_CONFIRMED_BIT, &nf_conntrack_untracked.status);
    return 0;
}

// Builds a namespace's tracking state in steps. A failure jumps to the label that undoes the
// finished steps in reverse order, so a new step needs its label at the matching place.
extern "C" int nf_ct_netns_start(net_namespace *net) {
    int ret = 0;
    if (net == &init_net && (ret = nf_ct_initial_start()) < 0)
        return ret;
    nf_ct_netns_state *s = &net->ct;
    atomic_set(&s->count, 0);
    INIT_HLIST_NULLS_HEAD(&s->unconfirmed, NF_CT_UNCONFIRMED_NULLS);
    INIT_HLIST_NULLS_HEAD(&s->dying, NF_CT_DYING_NULLS);
    s->event_retry_timeout = NF_CT_DYING_RETRY_DELAY;
    s->sysctl_checksum = 1;
    s->sysctl_log_invalid = 0;
    // Stands for the allocations that follow; the later steps set ret themselves.
    ret = -ENOMEM;
    s->stat = (nf_ct_stat *)kzalloc(sizeof(nf_ct_stat), GFP_KERNEL);
    if (!s->stat)
        goto err_stat;
    s->slabname = kasprintf(GFP_KERNEL, "nf_conntrack_%p", (void *)net);
    if (!s->slabname)
        goto err_slabname;
    // This flag lets a freed object be reused at once but keeps its memory in the cache until an
    // RCU grace period ends. Lookups may therefore touch a stale node, and must check the tuple
    // again once they hold a reference.
    s->nf_conntrack_cachep =
        kmem_cache_create(s->slabname, sizeof(nf_conn), 0, CACHE_DESTROY_BY_RCU, nullptr);
    if (!s->nf_conntrack_cachep) {
        printk(KERN_ERR "Unable to create nf_conn slab cache\n");
        goto err_cache;
    }
    s->htable_size = nf_conntrack_htable_size;
    // Writes the rounded size back into htable_size, which must agree with the markers and with
    // the later freeing.
    s->hash = (hlist_nulls_head *)nf_ct_alloc_hashtable(&s->htable_size, &s->hash_vmalloc, true);
    if (!s->hash) {
        printk(KERN_ERR "Unable to create nf_conntrack_hash\n");
        // A zero size tells nf_conntrack_set_hashsize that there is no table to resize.
        s->htable_size = 0;
        goto err_hash;
    }
    ret = nf_ct_expect_start(net);
    if (ret < 0)
        goto err_expect;
    ret = nf_ct_acct_start(net);
    if (ret < 0)
        goto err_acct;
    // The global hooks are set last, when nothing can fail any more, so the error path need not
    // clear them.
    if (net == &init_net) {
        ip_ct_attach = nf_ct_attach_related;
        nf_ct_destroy = nf_conntrack_destroy_final;
        nf_ct_nat_offset = nullptr;
    }
    return 0;
err_acct:
    nf_ct_expect_stop(net);
err_expect:
    nf_ct_free_hashtable(s->hash, s->hash_vmalloc, s->htable_size);
    s->hash = nullptr;
err_hash:
    kmem_cache_destroy(s->nf_conntrack_cachep);
err_cache:
    kfree(s->slabname);
err_slabname:
    kfree(s->stat);
err_stat:
    if (net == &init_net) {
        nf_ct_helper_registry_stop();
        nf_ct_proto_stop();
    }
    return ret;
}
EXPORT_KSYM(nf_ct_netns_start);

// Ends every connection of the namespace, waits until the last one is freed, and only then takes
// down what they used.
extern "C" void nf_ct_netns_stop(net_namespace *net) {
    nf_ct_netns_state *s = &net->ct;
    if (net == &init_net)
        ip_ct_attach = nullptr;
    // Waits for packet processing that may still be using the old hook.
    synchronize_net();
    for (;;) {
        nf_ct_iterate_cleanup(net, nf_ct_kill_all_match, nullptr);
        for (;;) {
            spin_lock_bh(&nf_conntrack_lock);
            hlist_nulls_node *first = s->dying.first;
            nf_conn *ct = nullptr;
            // An empty nulls list starts with its marker and not with null, so the first pointer
            // must be tested for being a marker.
            if (!is_a_nulls(first)) {
                ct = nf_ct_tuplehash_to_ctrack(
                    hlist_nulls_entry(first, nf_ct_tuple_node, hnnode));
                if (!atomic_inc_not_zero(&ct->ct_general.use))
                    ct = nullptr;
            }
            spin_unlock_bh(&nf_conntrack_lock);
            if (!ct)
                break;
            // The timer has fired and its function is still to unlink the entry. Leaving the inner
            // loop lets it finish; the outer loop comes back while connections remain.
            if (!del_timer(&ct->timeout)) {
                nf_ct_put(ct);
                break;
            }
            ct->timeout.function((unsigned long)ct);
            nf_ct_put(ct);
        }
        // Packets may still hold connections that are already out of the table, and the count
        // falls only when they are freed. Each round sweeps again, because a connection may have
        // been confirmed in the meantime.
        if (!atomic_read(&s->count))
            break;
        schedule();
    }
    nf_ct_free_hashtable(s->hash, s->hash_vmalloc, s->htable_size);
    s->hash = nullptr;
    nf_ct_acct_stop(net);
    nf_ct_expect_stop(net);
    kmem_cache_destroy(s->nf_conntrack_cachep);
    // The cache was created with this name, so the name is freed after the cache.
    kfree(s->slabname);
    kfree(s->stat);
    if (net == &init_net) {
        // Cleared only after the count has reached zero, since releasing the last reference to a
        // connection needs the destroy hook.
        nf_ct_destroy = nullptr;
        while (atomic_read(&nf_conntrack_untracked.ct_general.use) > 1)
            schedule();
        nf_ct_helper_registry_stop();
        nf_ct_proto_stop();
    }
}
EXPORT_KSYM(nf_ct_netns_stop);
