// Neighbour tables: lookup and creation, the reachability machine with its
// per-entry timer, packets queued while resolving, forced and periodic
// collection, hash growth, proxy answers delayed, the statistics file.
#include "neighbour_internal.h"
#include <asm/leaf_branch.h>
#include <net/dst.h>
#include <net/etherdevice.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <xumel/bug.h>
#include <xumel/err.h>
#include <xumel/export.h>
#include <xumel/bitops.h>
#include <xumel/fs.h>
#include <xumel/gfp.h>
#include <xumel/jiffies.h>
#include <xumel/kernel.h>
#include <xumel/mm.h>
#include <xumel/printk.h>
#include <xumel/proc_fs.h>
#include <xumel/random.h>
#include <xumel/sched.h>
#include <xumel/softirq.h>
#include <xumel/seq_file.h>
#include <xumel/slab.h>
#include <xumel/string.h>

// The sweep never requeues itself sooner than this, whatever the
// reachable time is set to.
#define NEIGH_SWEEP_FLOOR 100

// Resolves and tracks neighbours' link addresses, with entries hashed by key and device.
// neigh_create links an entry; sending to it starts resolution in __neigh_event_send;
// neigh_state_timer_fire then moves its state and sends probes, and neigh_update takes the answer,
// switches the output handlers and sends what was queued. The hash, an armed timer and each user
// of an entry own one reference apiece. Entries leave the hash through neigh_unhash_if or
// neigh_sweep, which mark them dead before dropping the hash's reference. Where both locks are
// held, the table's is taken before the entry's.
neigh_table *neigh_tables;
DEFINE_RWLOCK(neigh_tbl_lock);

static void neigh_sweep(work_item *w);

// The output handler of entries that cannot send: new, flushed while still held, or destroyed.
extern "C" int neigh_drop_output(skbuff *skb) {
    kfree_skb(skb);
    return -ENETDOWN;
}
EXPORT_KSYM(neigh_drop_output);

extern "C" unsigned long neigh_rand_reach_time(unsigned long base) {
    // Spreads the time over half to one and a half times the base: 30000 gives 15000 to 44999.
    // Zero is kept apart, since it cannot divide.
    return base ? (base >> 1) + (random32() % base) : 0;
}
EXPORT_KSYM(neigh_rand_reach_time);

static void neigh_announce_change(neighbour *n) {
    call_netevent_notifiers(NETEVENT_NEIGH_UPDATE, n);
    neigh_send_notification(n, RTM_NEWNEIGH);
}

static void neigh_parms_put(neigh_parms *p) {
    // The table, or the device's owner, holds one reference and each neighbour using the
    // parameters another, so the last of them frees.
    if (atomic_dec_and_test(&p->refcount))
        kfree(p);
}

// Unhashed already: the cleanup hook, then the hash's reference.
static void neigh_retire(neighbour *n) {
    if (n->tunables->entry_cleanup)
        n->tunables->entry_cleanup(n);
    neigh_send_notification(n, RTM_DELNEIGH);
    neigh_release(n);
}

static u32 neigh_bucket(neigh_table *tbl, const void *key, const net_device *dev) {
    return tbl->hash_fn(key, dev) & tbl->bucket_mask;
}

static void neigh_arm_timer(neighbour *n, unsigned long when) {
    // The armed timer owns this reference; neigh_disarm_timer gives it back, or the handler when
    // it ends. A timer already pending breaks the rule of one reference per armed timer, hence the
    // dump.
    neigh_hold(n);
    if (mod_timer(&n->state_timer, when)) {
        printk("NEIGH: BUG, double timer add, state is %x\n", n->state);
        dump_stack();
    }
}

static int neigh_disarm_timer(neighbour *n) {
    // del_timer succeeds only while the timer is pending. If the handler has already begun, the
    // reference is left for it to drop.
    if ((n->state & NUD_IN_TIMER) && del_timer(&n->state_timer)) {
        neigh_release(n);
        return 1;
    }
    return 0;
}

// Entry lock held for writing.
static void neigh_set_outputs(neighbour *n, int (*out)(skbuff *), int (*cached)(skbuff *)) {
    n->output_handler = out;
    for (header_cache_entry *hh = n->header_caches; hh; hh = hh->cache_next)
        hh->cache_output = cached;
}
static void neigh_make_suspect(neighbour *n) {
    // Header caches are switched too, or packets with a cached header would go on past the slow
    // output.
    neigh_set_outputs(n, n->output_ops->slow_output, n->output_ops->slow_output);
}
static void neigh_make_connected(neighbour *n) {
    neigh_set_outputs(n, n->output_ops->fast_output, n->output_ops->cached_header_output);
}

// Entry lock held for writing.
static void neigh_fail_pending(neighbour *n) REQUIRES(n->lock) {
    n->table->counters.res_failed++;
    n->updated_at = jiffies;
    skbuff *skb;
    // The lock is dropped around report_error, so the state is read again each round, and an entry
    // that has left NUD_FAILED meanwhile gets no more errors reported.
    while (n->state == NUD_FAILED && (skb = skb_dequeue(&n->pending_queue))) {
        write_unlock(&n->lock);
        n->output_ops->report_error(n, skb);
        write_lock(&n->lock);
    }
    skb_queue_purge(&n->pending_queue);
}

// Unhashes, under the table lock, every entry pick says to; returns how
// many.
template <typename F>
static int neigh_unhash_if(neigh_table *tbl, F pick) {
    int n = 0;
    for (u32 i = 0; i <= tbl->bucket_mask; i++) {
        // np is the link that leads to the current entry, so an entry is cut out without tracking
        // the one before it, and np then already leads to the next.
        neighbour **np = &tbl->buckets[i];
        while (neighbour *e = *np) {
            if (!pick(e)) {
                np = &e->hash_next;
                continue;
            }
            *np = e->hash_next;
            write_lock(&e->lock);
            // Marked before neigh_retire drops the hash's reference, because neigh_destroy refuses
            // an entry that is not dead.
            e->is_dead = 1;
            write_unlock(&e->lock);
            neigh_retire(e);
            n++;
        }
    }
    return n;
}

static int neigh_forced_gc(neigh_table *tbl) {
    write_lock_bh(&tbl->lock);
    int freed = neigh_unhash_if(tbl, [](neighbour *e) {
        // A count of 1 is the hash's own: no user and no armed timer. With the table locked for
        // writing, no lookup can add one.
        return atomic_read(&e->refcount) == 1 && !(e->state & NUD_PERMANENT);
    });
    tbl->counters.forced_gc_runs++;
    tbl->last_forced_gc = jiffies;
    write_unlock_bh(&tbl->lock);
    return freed;
}

// The smallest page order holding size bytes.
static unsigned hash_order(size_t size) { return (unsigned)fls((unsigned)((size - 1) >> PAGE_SHIFT)); }

static neighbour **neigh_hash_alloc(u32 count) {
    size_t size = count * sizeof(neighbour *);
    // neigh_hash_free makes the same test to choose how to free, so it must be given the count
    // used here.
    if (size <= PAGE_SIZE)
        return (neighbour **)kzalloc(size, GFP_ATOMIC);
    return (neighbour **)__get_free_pages(GFP_ATOMIC | __GFP_ZERO, hash_order(size));
}

static void neigh_hash_free(neighbour **b, u32 count) {
    size_t size = count * sizeof(neighbour *);
    if (size <= PAGE_SIZE)
        kfree(b);
    else
        free_pages((unsigned long)b, hash_order(size));
}

// Table lock held for writing.
static void neigh_hash_grow(neigh_table *tbl, u32 count) {
    tbl->counters.hash_grows++;
    BUG_ON(count & (count - 1));
    neighbour **nb = neigh_hash_alloc(count);
    // Without memory the old buckets, mask and seed stay in use, and the chains only get longer.
    if (!nb)
        return;
    u32 old_count = tbl->bucket_mask + 1;
    neighbour **old = tbl->buckets;
    // Changed only once the new array exists, since every entry must then be hashed again; entries
    // left in their old places would not be found.
    get_random_bytes(&tbl->hash_seed, 4);
    for (u32 i = 0; i < old_count; i++) {
        neighbour *e = old[i];
        while (e) {
            neighbour *next = e->hash_next;
            // The new mask is spelled out because bucket_mask still describes the old array:
            // growing from 4 to 8 buckets uses 7 here.
            u32 h = tbl->hash_fn(e->key, e->net_dev) & (count - 1);
            e->hash_next = nb[h];
            nb[h] = e;
            e = next;
        }
    }
    tbl->buckets = nb;
    tbl->bucket_mask = count - 1;
    neigh_hash_free(old, old_count);
}

// A lookup's search under the table lock, its hit held and counted. Keys
// of 4 bytes (IPv4's) compare as one word.
template <bool WORD_KEY, typename M>
static __always_inline neighbour *neigh_find(neigh_table *tbl, const void *key,
                                             const net_device *hash_dev, M match) {
    tbl->counters.lookups++;
    // Bottom halves off hold the seed, the mask and the buckets still; the
    // lock's check follows the hash's call, which then keeps nothing of
    // the lock in saved registers.
    local_bh_disable();
    u32 h = neigh_bucket(tbl, key, hash_dev);
    read_lock(&tbl->lock);
    neighbour *n = tbl->buckets[h];
    if (WORD_KEY) {
        u32 k;
        // Copying the bytes reads the key whatever its alignment.
        __builtin_memcpy(&k, key, 4);
        for (; n; n = n->hash_next) {
            u32 nk;
            __builtin_memcpy(&nk, n->key, 4);
            if (match(n) && nk == k)
                break;
        }
    } else {
        for (; n; n = n->hash_next)
            if (match(n) && !memcmp(n->key, key, tbl->key_bytes))
                break;
    }
    if (n) {
        // Taken before the lock is dropped; after that the entry could be unhashed and freed.
        neigh_hold(n);
        tbl->counters.hits++;
    }
    read_unlock(&tbl->lock);
    return local_bh_enable_return(n);
}

// Other key lengths out of line: the word compare's path then makes no call
// under the lock, and keeps nothing of it in saved registers.
template <typename M>
static __attribute__((noinline)) neighbour *neigh_find_bytes(neigh_table *tbl, const void *key,
                                                             const net_device *hash_dev, M match) {
    return neigh_find<false>(tbl, key, hash_dev, match);
}

template <typename M>
static __always_inline neighbour *neigh_search(neigh_table *tbl, const void *key,
                                               const net_device *hash_dev, M match) {
    if (likely(tbl->key_bytes == 4))
        return neigh_find<true>(tbl, key, hash_dev, match);
    return neigh_find_bytes(tbl, key, hash_dev, match);
}

extern "C" neighbour *neigh_lookup(neigh_table *tbl, const void *key, net_device *dev) {
    return neigh_search(tbl, key, dev, [dev](neighbour *n) { return n->net_dev == dev; });
}
EXPORT_KSYM(neigh_lookup);

extern "C" neighbour *neigh_lookup_nodev(neigh_table *tbl, net_namespace *net, const void *key) {
    // The hash is computed with a null device, so hash_fn must accept one and give the bucket it
    // gives for the entry's own device.
    return neigh_search(tbl, key, nullptr, [net](neighbour *n) { return dev_net(n->net_dev) == net; });
}
EXPORT_KSYM(neigh_lookup_nodev);

static neighbour *neigh_alloc(neigh_table *tbl) {
    // Counted before the entry exists, so creators running at once each see the others; every
    // failure below takes the count back.
    int prev = atomic_inc_return(&tbl->entries) - 1;
    // From gc_thresh3 on, each creation collects first and fails if nothing was freed. From
    // gc_thresh2 on, it collects only when more than 5 seconds have passed since the last forced
    // run, and goes on even if that frees nothing.
    if (prev >= tbl->gc_thresh3 ||
        (prev >= tbl->gc_thresh2 && time_after(jiffies, tbl->last_forced_gc + 5 * HZ))) {
        if (!neigh_forced_gc(tbl) && prev >= tbl->gc_thresh3) {
            atomic_dec(&tbl->entries);
            return nullptr;
        }
    }
    neighbour *n = (neighbour *)kmem_cache_alloc(tbl->entry_cache, GFP_ATOMIC | __GFP_ZERO);
    if (!n) {
        atomic_dec(&tbl->entries);
        return nullptr;
    }
    skb_queue_head_init(&n->pending_queue);
    rwlock_init(&n->lock);
    n->updated_at = n->used_at = jiffies;
    n->output_handler = neigh_drop_output;
    // The table's default parameters, with a reference that neigh_destroy puts back.
    n->tunables = &tbl->defaults;
    atomic_inc(&tbl->defaults.refcount);
    setup_timer(&n->state_timer, neigh_state_timer_fire, (unsigned long)n);
    tbl->counters.allocs++;
    n->table = tbl;
    atomic_set(&n->refcount, 1);
    // Dead until it is hashed, so that releasing it after a failed creation can destroy it.
    n->is_dead = 1;
    return n;
}

// Builds the entry without the table lock, then takes the lock and looks for an equal one made
// meanwhile, which wins. The result is held for the caller; a failure is an ERR_PTR, never null.
extern "C" neighbour *neigh_create(neigh_table *tbl, const void *key, net_device *dev) {
    neighbour *n = neigh_alloc(tbl);
    if (!n)
        return (neighbour *)ERR_PTR(-ENOBUFS);
    memcpy(n->key, key, tbl->key_bytes);
    n->net_dev = dev;
    dev_hold(dev);
    int err = tbl->construct ? tbl->construct(n) : 0;
    // device_setup runs only if construct succeeded. A negative result from either gives the entry
    // up, and the release also returns the device.
    if (err >= 0 && n->tunables->device_setup)
        err = n->tunables->device_setup(n);
    if (err < 0) {
        neigh_release(n);
        return (neighbour *)ERR_PTR(err);
    }
    // Reachable times are below one and a half times the base, so twice the base ago counts as
    // unconfirmed.
    n->confirmed_at = jiffies - 2 * n->tunables->base_reachable_time;
    bh_write_guard g(&tbl->lock);
    // The count includes this entry: the fifth in a table of 4 buckets makes it 8. This comes
    // before the bucket is computed, since growing changes both seed and mask.
    if ((u32)atomic_read(&tbl->entries) > tbl->bucket_mask + 1)
        neigh_hash_grow(tbl, (tbl->bucket_mask + 1) << 1);
    // neigh_parms_release sets this under the same lock, so no entry is hashed once its parameters
    // are released.
    if (n->tunables->released) {
        g.unlock();
        neigh_release(n);
        return (neighbour *)ERR_PTR(-EINVAL);
    }
    u32 h = neigh_bucket(tbl, key, dev);
    for (neighbour *e = tbl->buckets[h]; e; e = e->hash_next)
        if (e->net_dev == dev && !memcmp(e->key, key, tbl->key_bytes)) {
            neigh_hold(e);
            g.unlock();
            neigh_release(n);
            return e;
        }
    n->hash_next = tbl->buckets[h];
    tbl->buckets[h] = n;
    n->is_dead = 0;
    // One reference came from neigh_alloc; with this one there is one for the hash and one for the
    // caller.
    neigh_hold(n);
    return n;
}
EXPORT_KSYM(neigh_create);

extern "C" void neigh_destroy(neighbour *n) {
    neigh_table *tbl = n->table;
    tbl->counters.destroys++;
    // An entry still hashed must not be freed under its chain, so it is reported and left alone.
    if (!n->is_dead) {
        printk(KERN_WARNING "Destroying alive neighbour %p\n", n);
        dump_stack();
        return;
    }
    // An armed timer holds a reference, so by the time the entry is destroyed none should be
    // pending.
    if (neigh_disarm_timer(n))
        printk(KERN_WARNING "Impossible event.\n");
    while (header_cache_entry *hh = n->header_caches) {
        n->header_caches = hh->cache_next;
        local_bh_disable();
        write_seqlock(&hh->hh_lock);
        // Routes may still hold this cache, so it is made to drop packets; the memory goes only if
        // the entry's reference was the last.
        hh->cache_output = neigh_drop_output;
        write_sequnlock(&hh->hh_lock);
        local_bh_enable();
        if (atomic_dec_and_test(&hh->cache_refs))
            kfree(hh);
    }
    skb_queue_purge(&n->pending_queue);
    dev_put(n->net_dev);
    neigh_parms_put(n->tunables);
    atomic_dec(&tbl->entries);
    kmem_cache_free(tbl->entry_cache, n);
}
EXPORT_KSYM(neigh_destroy);

// Returns 0 when the packet may be sent now. On 1 it was queued or freed, and the caller must not
// touch it again.
extern "C" int __neigh_event_send(neighbour *n, skbuff *skb) {
    int rc = 0;
    unsigned long now = jiffies;
    bh_write_guard g(&n->lock);
    if (n->state & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE))
        return rc;
    if (!(n->state & ~NUD_FAILED)) { // none or failed
        neigh_parms *p = n->tunables;
        // With neither multicast nor application probes there is no way to find an address, so the
        // entry fails at once.
        if (p->mcast_solicit + p->app_solicit == 0) {
            n->state = NUD_FAILED;
            n->updated_at = now;
            g.unlock();
            kfree_skb(skb);
            return 1;
        }
        // Starting at ucast_solicit uses up the unicast share of the limit. With 3 unicast, 3
        // multicast and no application probes the count runs from 3 to 6, which gives 3
        // solicitations.
        atomic_set(&n->probe_count, (int)p->ucast_solicit);
        n->state = NUD_INCOMPLETE;
        n->updated_at = now;
        // The first solicitation goes out from the timer handler, one jiffy on, not from the
        // sender's context.
        neigh_arm_timer(n, now + 1);
    } else if (n->state & NUD_STALE) {
        // A stale address is still used: the result stays 0 and the packet goes out, while the
        // timer waits for a confirmation before probing.
        n->state = NUD_DELAY;
        n->updated_at = now;
        neigh_arm_timer(n, now + n->tunables->delay_first_probe_time);
    }
    if (n->state == NUD_INCOMPLETE) {
        if (skb) {
            // A full queue gives up its oldest packet, so the newest ones wait for the answer.
            if (skb_queue_len(&n->pending_queue) >= n->tunables->unres_qlen) {
                kfree_skb(skb_dequeue(&n->pending_queue));
                n->table->counters.unresolved_discards++;
            }
            skb_queue_tail(&n->pending_queue, skb);
        }
        rc = 1;
    }
    return rc;
}
EXPORT_KSYM(__neigh_event_send);

// Runs on the reference taken when the timer was armed, dropped at the end. It picks the next
// state, gives up after too many probes, arms the timer again, and only then solicits, with the
// entry unlocked.
extern "C" void neigh_state_timer_fire(unsigned long data) {
    neighbour *n = (neighbour *)data;
    bool announce = false;
    write_guard g(&n->lock);
    u8 state = n->state;
    unsigned long now = jiffies, next = now + HZ;
    neigh_parms *p = n->tunables;
    // The state can leave the timed ones between the expiry and this lock, when neigh_disarm_timer
    // comes too late to stop the timer.
    if (!(state & NUD_IN_TIMER)) {
        printk(KERN_WARNING "neigh: timer & !nud_in_timer\n");
        g.unlock();
        neigh_release(n);
        return;
    }
    if (state & NUD_REACHABLE) {
        // Still confirmed, it waits out the rest of its time. Unconfirmed but lately used, it goes
        // to delay, to be probed soon. Unused, it goes stale, which needs no timer until someone
        // sends.
        if (time_before_eq(now, n->confirmed_at + p->reachable_now)) {
            next = n->confirmed_at + p->reachable_now;
        } else if (time_before_eq(now, n->used_at + p->delay_first_probe_time)) {
            n->state = NUD_DELAY;
            n->updated_at = now;
            neigh_make_suspect(n);
            next = now + p->delay_first_probe_time;
        } else {
            n->state = NUD_STALE;
            n->updated_at = now;
            neigh_make_suspect(n);
            announce = true;
        }
    } else if (state & NUD_DELAY) {
        // A confirmation arrived during the delay, so the entry becomes reachable again without a
        // probe.
        if (time_before_eq(now, n->confirmed_at + p->delay_first_probe_time)) {
            n->state = NUD_REACHABLE;
            n->updated_at = now;
            neigh_make_connected(n);
            announce = true;
            next = n->confirmed_at + p->reachable_now;
        } else {
            n->state = NUD_PROBE;
            n->updated_at = now;
            // Counts from 0 against ucast_solicit alone, as the address is known and only needs
            // checking.
            atomic_set(&n->probe_count, 0);
            next = now + p->retrans_time;
        }
    } else {
        next = now + p->retrans_time;
    }
    if ((n->state & (NUD_INCOMPLETE | NUD_PROBE))) {
        u32 limit = n->state == NUD_PROBE ? p->ucast_solicit
                                          : p->ucast_solicit + p->app_solicit + p->mcast_solicit;
        if ((u32)atomic_read(&n->probe_count) >= limit) {
            n->state = NUD_FAILED;
            announce = true;
            // Leaves the state at failed, or at whatever it became while the lock was dropped, so
            // the tests below read it again.
            neigh_fail_pending(n);
        }
    }
    if (n->state & NUD_IN_TIMER) {
        // Keeps at least half a second between runs, however short the configured times are.
        if (time_before(next, now + HZ / 2))
            next = now + HZ / 2;
        // mod_timer returns 0 for an idle timer, which then needs a reference of its own; the one
        // this run came with is dropped at the end.
        if (!mod_timer(&n->state_timer, next))
            neigh_hold(n);
    }
    if (n->state & (NUD_INCOMPLETE | NUD_PROBE)) {
        skbuff *first = skb_peek(&n->pending_queue);
        // A copy, because the queue may drop the packet once the lock is released. It is null for
        // an empty queue or without memory, so solicit must accept null.
        skbuff *copy = first ? skb_copy(first, GFP_ATOMIC) : nullptr;
        g.unlock();
        n->output_ops->solicit(n, copy);
        atomic_inc(&n->probe_count);
        kfree_skb(copy);
    } else {
        g.unlock();
    }

    if (announce)
        neigh_announce_change(n);
    neigh_release(n);
}

// A new address rewritten into every header cache; entry lock held.
static void neigh_update_header_caches(neighbour *n) {
    const link_header_ops *ops = n->net_dev->link_hdr_ops;
    if (!ops || !ops->cache_update)
        return;
    for (header_cache_entry *hh = n->header_caches; hh; hh = hh->cache_next) {
        // The cached output copies the header without the entry lock; the sequence lock makes it
        // notice a rewrite in progress.
        write_seqlock(&hh->hh_lock);
        ops->cache_update(&hh->hh, n->net_dev, n->link_addr);
        write_sequnlock(&hh->hh_lock);
    }
}

// Applies a new state and link address. A null lladdr keeps the address the entry has, and gives
// -EINVAL if it has no valid one. Entries without resolution and permanent ones change only with
// the admin flag, else the result is -EPERM.
extern "C" int neigh_update(neighbour *n, const u8 *lladdr, u8 state, u32 flags) {
    int err = 0;
    bool announce = false;
    net_device *dev = n->net_dev;
    write_lock_bh(&n->lock);
    u8 old = n->state;
    const u8 *addr = lladdr;
    if (!(flags & NEIGH_UPDATE_F_ADMIN) && (old & (NUD_NOARP | NUD_PERMANENT))) {
        err = -EPERM;
        goto out;
    }
    // A state without a valid address needs no look at lladdr: the timer stops, a connected entry
    // goes back to the slow output, and failing while unresolved reports the queued packets.
    if (!(state & NUD_VALID)) {
        neigh_disarm_timer(n);
        if (old & NUD_CONNECTED)
            neigh_make_suspect(n);
        n->state = state;
        announce = old & NUD_VALID;
        if ((old & (NUD_INCOMPLETE | NUD_PROBE)) && state == NUD_FAILED) {
            neigh_fail_pending(n);
            announce = true;
        }
        goto out;
    }
    // From here on addr equals n->link_addr as a pointer exactly when the address does not change;
    // the tests below compare pointers, not bytes.
    if (!dev->addr_len) {
        addr = n->link_addr;
    } else if (addr) {
        if ((old & NUD_VALID) && !memcmp(addr, n->link_addr, dev->addr_len))
            addr = n->link_addr;
    } else {
        if (!(old & NUD_VALID)) {
            err = -EINVAL;
            goto out;
        }
        addr = n->link_addr;
    }
    if (state & NUD_CONNECTED)
        n->confirmed_at = jiffies;
    n->updated_at = jiffies;
    if (old & NUD_VALID) {
        // A different address without the override flag is refused. With the weak flag on a
        // connected entry the old address stays too, but the entry turns stale, so that it is
        // checked on the next use.
        if (addr != n->link_addr && !(flags & NEIGH_UPDATE_F_OVERRIDE)) {
            if (!((flags & NEIGH_UPDATE_F_WEAK_OVERRIDE) && (old & NUD_CONNECTED)))
                goto out;
            addr = n->link_addr;
            state = NUD_STALE;
        } else if (addr == n->link_addr && state == NUD_STALE &&
                   ((flags & NEIGH_UPDATE_F_WEAK_OVERRIDE) || (old & NUD_CONNECTED))) {
            // Hearing the known address again is no reason to fall back to stale.
            state = old;
        }
    }
    if (state != old) {
        // The old timer goes first; arming over a pending one would trip the check in
        // neigh_arm_timer.
        neigh_disarm_timer(n);
        // Reachable runs its full time, while any other timed state has its handler run at once.
        if (state & NUD_IN_TIMER)
            neigh_arm_timer(n, jiffies + (state & NUD_REACHABLE ? n->tunables->reachable_now : 0));
        n->state = state;
    }
    if (addr != n->link_addr) {
        memcpy(n->link_addr, addr, dev->addr_len);
        neigh_update_header_caches(n);
        // A new address that nobody confirmed must not inherit the old one's confirmation time.
        if (!(state & NUD_CONNECTED))
            n->confirmed_at = jiffies - 2 * n->tunables->base_reachable_time;
        announce = true;
    }
    if (state != old) {
        if (state & NUD_CONNECTED)
            neigh_make_connected(n);
        else
            neigh_make_suspect(n);
        if (!(old & NUD_VALID)) {
            skbuff *skb;
            // Each packet is sent with the entry unlocked, so the state is tested again before the
            // next one is taken.
            while ((n->state & NUD_VALID) && (skb = skb_dequeue(&n->pending_queue))) {
                // The packet's route may name another next hop than the entry it was queued on;
                // that one's handler is used.
                neighbour *via = skb->route && skb->route->next_hop ? skb->route->next_hop : n;
                write_unlock_bh(&n->lock);
                via->output_handler(skb);
                write_lock_bh(&n->lock);
            }
            skb_queue_purge(&n->pending_queue);
        }
    }
    if (flags & NEIGH_UPDATE_F_OVERRIDE_ISROUTER)
        n->entry_flags = flags & NEIGH_UPDATE_F_ISROUTER ? n->entry_flags | NTF_ROUTER
                                                         : n->entry_flags & ~NTF_ROUTER;
out:
    write_unlock_bh(&n->lock);
    // Announced after the unlock, so listeners may take the entry lock themselves.
    if (announce)
        neigh_announce_change(n);
    return err;
}
EXPORT_KSYM(neigh_update);

extern "C" neighbour *neigh_event_ns(neigh_table *tbl, u8 *lladdr, void *key, net_device *dev) {
    neighbour *n = neigh_lookup(tbl, key, dev);
    // An unknown neighbour is made only if its address came along or the device has none. A failed
    // creation gives null, not an ERR_PTR, and a result is held for the caller.
    if (!n && (lladdr || !dev->addr_len)) {
        n = neigh_create(tbl, key, dev);
        if (IS_ERR(n))
            n = nullptr;
    }
    if (n)
        neigh_update(n, lladdr, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE);
    return n;
}
EXPORT_KSYM(neigh_event_ns);

// The neighbour's header cache for the protocol, found or made, and held
// by the destination entry; entry lock held for writing.
static void neigh_hh_init(neighbour *n, dst *d, __be16 protocol) {
    header_cache_entry *hh = n->header_caches;
    while (hh && hh->hh.hh_type != protocol)
        hh = hh->cache_next;
    if (!hh) {
        hh = (header_cache_entry *)kzalloc(sizeof(*hh), GFP_ATOMIC);
        if (!hh)
            return;
        spin_lock_init(&hh->hh_lock.lock);
        hh->hh.hh_type = protocol;
        // A nonzero result means the device made no header; the route then stays without a cache.
        if (n->net_dev->link_hdr_ops->cache(n, &hh->hh)) {
            kfree(hh);
            return;
        }
        // This reference is the entry's list's; the one added below is the destination's.
        atomic_set(&hh->cache_refs, 1);
        hh->cache_next = n->header_caches;
        n->header_caches = hh;
        // Chosen by the present state, since neigh_set_outputs reaches only caches already in the
        // list.
        hh->cache_output = n->state & NUD_CONNECTED ? n->output_ops->cached_header_output
                                                    : n->output_ops->slow_output;
    }
    atomic_inc(&hh->cache_refs);
    d->header_cache = hh;
}

// The header written, then the frame handed to the protocol's transmit.
static int neigh_finish_output(neighbour *n, skbuff *skb, int err) {
    // Takes over the packet in either case: freed on a failed header, otherwise passed on.
    if (err < 0) {
        kfree_skb(skb);
        return -EINVAL;
    }
    return n->output_ops->transmit(skb);
}

// Drops whatever lies in front of the network header, such as a cached header copied earlier, so
// that it can be written afresh.
static void skb_to_network_header(skbuff *skb) { __skb_pull(skb, (unsigned)skb_network_offset(skb)); }

// The cached header copied in front of the frame, as the cached output
// copies it, with no entry lock: the cache's own sequence lock orders the
// copy against an update. False, and nothing written, without the
// headroom the aligned copy takes.
static __always_inline bool neigh_hh_push(const header_cache_entry *hh, skbuff *skb) {
    unsigned len;
    if (!hh_copy_aligned(hh, skb, skb_headroom(skb), &len))
        return false;
    __skb_push(skb, len);
    return true;
}

static __attribute__((noinline, used)) int neigh_resolve_output_none(skbuff *skb) asm("neigh_resolve_output_none");
static int neigh_resolve_output_none(skbuff *skb) {
    printk("neigh_resolve_output: dst=%p neigh=%p\n", skb->route, nullptr);
    kfree_skb(skb);
    return -EINVAL;
}

// The entry's state moved on before sending, or the header written anew.
static __attribute__((noinline, used)) int neigh_resolve_output_slow(skbuff *skb, dst *d, neighbour *n)
    asm("neigh_resolve_output_slow");
static int neigh_resolve_output_slow(skbuff *skb, dst *d, neighbour *n) {
    skb_to_network_header(skb);
    // The entry has taken the packet, queued or dropped, so this counts as sent.
    if (neigh_event_send(n, skb))
        return 0;
    net_device *dev = n->net_dev;
    int err;
    // The route's cache tested first: once made it stays, and holds the
    // header the device's create operation writes for its protocol while
    // the entry lives (a flushed entry's cache keeps the device's old
    // address).
    header_cache_entry *hh = d->header_cache;
    if (likely(hh && !n->is_dead && hh->hh.hh_type == skb->protocol && neigh_hh_push(hh, skb)))
        return n->output_ops->transmit(skb);
    if (!hh && dev->link_hdr_ops && dev->link_hdr_ops->cache) {
        write_lock_bh(&n->lock);
        // Tested again under the write lock, as another sender may have made the cache since the
        // test above.
        if (!d->header_cache)
            neigh_hh_init(n, d, d->family_ops->proto_id);
        // Written by the device's own operation this time, as making the cache may have failed;
        // the lock keeps link_addr from changing halfway.
        err = dev_hard_header(skb, dev, ntohs(skb->protocol), n->link_addr, nullptr, skb->len);
        write_unlock_bh(&n->lock);
    } else {
        read_lock_bh(&n->lock);
        err = dev_hard_header(skb, dev, ntohs(skb->protocol), n->link_addr, nullptr, skb->len);
        read_unlock_bh(&n->lock);
    }
    return neigh_finish_output(n, skb, err);
}

// A frameless leaf for the route's cached output of a suspect entry: the
// cache's header, copied in front of the network header on the way here,
// goes out as it is while the entry sends at once (neigh_event_send's
// test, with its time of use); the rest goes on to the slow way, which
// writes the header again.
extern "C" __noinline int neigh_resolve_output(skbuff *skb) {
    dst *d = skb->route;
    neighbour *n = d ? d->next_hop : nullptr;
    if (unlikely(!n))
        LEAF_BRANCH1(neigh_resolve_output_none, skb);
    const header_cache_entry *hh = d->header_cache;
    // Data lying exactly hh_len before the network header shows that the cached header is in
    // place. The slow way also takes dead entries, other protocols and states that must first
    // resolve.
    if (unlikely(!hh || skb->data + hh->hh.hh_len != skb_network_header(skb) ||
                 !(n->state & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE)) || n->is_dead ||
                 hh->hh.hh_type != skb->protocol))
        LEAF_BRANCH3(neigh_resolve_output_slow, skb, d, n);
    // Use counts when the reachable time runs out, which chooses delay over stale, and in
    // neigh_sweep, which drops entries long unused.
    n->used_at = jiffies;
    LEAF_ARG(r3, skb);
    register unsigned long leaf_fn asm("r12") = (unsigned long)n->output_ops->transmit;
    // bctr branches without setting the link register, so transmit returns straight to this
    // function's caller with its result in r3. That works only without a stack frame and as a
    // function of its own, hence __noinline.
    asm volatile("mtctr %1\n\tbctr" : "+r"(leaf_r3) : "r"(leaf_fn) : "ctr", "memory");
    return (int)leaf_r3;
}
EXPORT_KSYM(neigh_resolve_output);

extern "C" int neigh_connected_output(skbuff *skb) {
    neighbour *n = skb->route->next_hop;
    skb_to_network_header(skb);
    // Held only while link_addr is copied into the header, not over the transmit.
    read_lock_bh(&n->lock);
    int err = dev_hard_header(skb, n->net_dev, ntohs(skb->protocol), n->link_addr, nullptr, skb->len);
    read_unlock_bh(&n->lock);
    return neigh_finish_output(n, skb, err);
}
EXPORT_KSYM(neigh_connected_output);

extern "C" int neigh_compat_output(skbuff *skb) {
    net_device *dev = skb->dev;
    skb_to_network_header(skb);
    if (dev_hard_header(skb, dev, ntohs(skb->protocol), nullptr, nullptr, skb->len) < 0 &&
        dev->link_hdr_ops->rebuild(skb))
        return 0;
    return dev_queue_xmit(skb);
}
EXPORT_KSYM(neigh_compat_output);

// Table lock held for writing.
static void neigh_flush_device(neigh_table *tbl, net_device *dev) {
    neigh_unhash_if(tbl, [dev](neighbour *e) {
        if (dev && e->net_dev != dev)
            return false;
        write_lock(&e->lock);
        // Deleted first, so that the timer's reference is gone before the count is read; more than
        // 1 then means that someone besides the hash still holds the entry.
        neigh_disarm_timer(e);
        if (atomic_read(&e->refcount) > 1) {
            skb_queue_purge(&e->pending_queue);
            e->output_handler = neigh_drop_output;
            // Neither state runs a timer, so the unhashed entry stays quiet until its last user
            // lets go.
            e->state = e->state & NUD_VALID ? NUD_NOARP : 0;
        }
        write_unlock(&e->lock);
        return true;
    });
}

static void pneigh_queue_purge(neigh_table *tbl) {
    skbuff *skb;
    while ((skb = skb_dequeue(&tbl->proxy_backlog))) {
        // Gives back the hold taken in pneigh_enqueue.
        dev_put(skb->dev);
        kfree_skb(skb);
    }
}

static void pneigh_flush(neigh_table *tbl, net_device *dev) {
    for (int i = 0; i < PNEIGH_BUCKETS; i++) {
        proxy_entry **pp = &tbl->proxy_buckets[i];
        while (proxy_entry *p = *pp) {
            // A null dev flushes every proxy entry. A given one leaves those of other devices, and
            // those bound to no device.
            if (dev && p->net_dev != dev) {
                pp = &p->proxy_next;
                continue;
            }
            *pp = p->proxy_next;
            if (tbl->proxy_destruct)
                tbl->proxy_destruct(p);
            if (p->net_dev)
                dev_put(p->net_dev);
            kfree(p);
        }
    }
}

extern "C" void neigh_changeaddr(neigh_table *tbl, net_device *dev) {
    write_lock_bh(&tbl->lock);
    // Only the neighbours go; unlike neigh_ifdown, this keeps the proxy entries and their backlog.
    neigh_flush_device(tbl, dev);
    write_unlock_bh(&tbl->lock);
}
EXPORT_KSYM(neigh_changeaddr);

extern "C" int neigh_ifdown(neigh_table *tbl, net_device *dev) {
    write_lock_bh(&tbl->lock);
    neigh_flush_device(tbl, dev);
    pneigh_flush(tbl, dev);
    write_unlock_bh(&tbl->lock);
    // Waits for a running handler before the backlog is emptied. The whole backlog goes, including
    // packets for other devices.
    del_timer_sync(&tbl->proxy_wait_timer);
    pneigh_queue_purge(tbl);
    return 0;
}
EXPORT_KSYM(neigh_ifdown);

extern "C" void neigh_for_each(neigh_table *tbl, void (*cb)(neighbour *, void *), void *cookie) {
    read_lock_bh(&tbl->lock);
    for (u32 i = 0; i <= tbl->bucket_mask; i++)
        for (neighbour *n = tbl->buckets[i]; n; n = n->hash_next)
            cb(n, cookie);
    read_unlock_bh(&tbl->lock);
}
EXPORT_KSYM(neigh_for_each);

extern "C" void __neigh_for_each_release(neigh_table *tbl, int (*cb)(neighbour *)) {
    // The caller must hold the table lock for writing. Entries for which cb returns nonzero are
    // removed.
    neigh_unhash_if(tbl, [cb](neighbour *e) { return cb(e) != 0; });
}
EXPORT_KSYM(__neigh_for_each_release);

static void neigh_sweep(work_item *w) {
    neigh_table *tbl = container_of(w, neigh_table, sweep_work.work);
    unsigned long now = jiffies;
    bh_write_guard g(&tbl->lock);
    tbl->counters.periodic_gc_runs++;
    // Every 5 minutes each parameter set draws a new reachable time; the table's defaults head
    // their list.
    if (time_after(now, tbl->last_reshuffle + 300 * HZ)) {
        tbl->last_reshuffle = now;
        for (neigh_parms *p = &tbl->defaults; p; p = p->parms_next)
            p->reachable_now = (u32)neigh_rand_reach_time(p->base_reachable_time);
    }
    for (u32 i = 0; i <= tbl->bucket_mask; i++) {
        neighbour **np = &tbl->buckets[i];
        while (neighbour *n = *np) {
            write_guard ng(&n->lock);
            u8 state = n->state;
            // Permanent entries stay for good, and timed ones belong to their own timer.
            if (state & (NUD_PERMANENT | NUD_IN_TIMER)) {
                ng.unlock();
                np = &n->hash_next;
                continue;
            }
            // A confirmation counts as use, so an entry confirmed lately is not dropped as long
            // idle.
            if (time_before(n->used_at, n->confirmed_at))
                n->used_at = n->confirmed_at;
            // Only the hash may still hold the entry. A failed one goes at once, others after
            // gc_stale_time without use.
            if (atomic_read(&n->refcount) == 1 &&
                (state == NUD_FAILED || time_after(now, n->used_at + n->tunables->gc_stale_time))) {
                *np = n->hash_next;
                n->is_dead = 1;
                ng.unlock();
                neigh_retire(n);
                continue;
            }
            ng.unlock();
            np = &n->hash_next;
        }
        // Between buckets the lock is released so that others get in. No pointer into a chain is
        // kept over the gap; if the hash grows there, some entries may wait for the next sweep.
        g.unlock();
        cond_resched();
        g.relock();
    }
    g.unlock();
    // Half the base reachable time, but no less than the floor: 30000 gives 15000, while 150 gives
    // 75 and is raised to 100.
    unsigned long delay = tbl->defaults.base_reachable_time / 2;
    schedule_delayed_work(&tbl->sweep_work, delay < NEIGH_SWEEP_FLOOR ? NEIGH_SWEEP_FLOOR : delay);
}

static neigh_proxy_cb *PROXY_CB(skbuff *skb) { return NEIGH_PROXY_CB(skb); }

extern "C" void pneigh_enqueue(neigh_table *tbl, neigh_parms *p, skbuff *skb) {
    if (skb_queue_len(&tbl->proxy_backlog) > p->proxy_qlen) {
        kfree_skb(skb);
        return;
    }
    unsigned long now = jiffies;
    // No delay set: the answer is due at once.
    unsigned long due = now + (p->proxy_delay ? random32() % p->proxy_delay : 0);
    PROXY_CB(skb)->due = due;
    PROXY_CB(skb)->requeued = 1;
    spin_lock_bh(&tbl->proxy_backlog.lock);
    // One timer serves the whole backlog, so it keeps the earlier time: pending at 1000 with a new
    // packet due at 1030, it is set to 1000 again.
    if (del_timer(&tbl->proxy_wait_timer) && time_before(tbl->proxy_wait_timer.expires, due))
        due = tbl->proxy_wait_timer.expires;
    dst_release(skb->route);
    skb->route = nullptr;
    // Keeps the device while the packet waits; the timer handler or pneigh_queue_purge gives it
    // back.
    dev_hold(skb->dev);
    __skb_queue_tail(&tbl->proxy_backlog, skb);
    mod_timer(&tbl->proxy_wait_timer, due);
    spin_unlock_bh(&tbl->proxy_backlog.lock);
}
EXPORT_KSYM(pneigh_enqueue);

extern "C" void neigh_proxy_timer_fire(unsigned long data) {
    neigh_table *tbl = (neigh_table *)data;
    unsigned long now = jiffies, wait = 0;
    bool more = false;
    spin_lock(&tbl->proxy_backlog.lock);
    skbuff *skb, *tmp;
    skb_queue_walk_safe(&tbl->proxy_backlog, skb, tmp) {
        // The signed difference stays right when jiffies wraps: due 3 and now 5 before the wrap
        // give 8.
        long left = (long)(PROXY_CB(skb)->due - now);
        if (left <= 0) {
            __skb_unlink(skb, &tbl->proxy_backlog);
            // Saved because the packet is gone after the reply or the free, while its device must
            // still be put.
            net_device *dev = skb->dev;
            if (tbl->proxy_reply && netif_running(dev))
                tbl->proxy_reply(skb);
            else
                kfree_skb(skb);
            dev_put(dev);
        } else if (!more || (unsigned long)left < wait) {
            // Finds the shortest wait among the packets left, for which the timer is set below.
            wait = (unsigned long)left;
            more = true;
        }
    }
    del_timer(&tbl->proxy_wait_timer);
    if (more)
        mod_timer(&tbl->proxy_wait_timer, now + wait);
    spin_unlock(&tbl->proxy_backlog.lock);
}

static u32 pneigh_hash(const u8 *key, int len) {
    // Reads the last four bytes of the key, so keys must have at least four. The bytes 0a 00 00 01
    // fold to 0x0aaaaaab before the mask.
    u32 h = (u32)key[len - 4] << 24 | (u32)key[len - 3] << 16 | (u32)key[len - 2] << 8 | key[len - 1];
    h ^= h >> 16;
    h ^= h >> 8;
    return (h ^ (h >> 4)) & (PNEIGH_BUCKETS - 1);
}

extern "C" proxy_entry *__pneigh_lookup(neigh_table *tbl, net_namespace *net, const void *key,
                                        net_device *dev) {
    for (proxy_entry *p = tbl->proxy_buckets[pneigh_hash((const u8 *)key, tbl->key_bytes)]; p;
         p = p->proxy_next)
        if (!memcmp(p->key, key, tbl->key_bytes) && p->net == net && (p->net_dev == dev || !p->net_dev))
            return p;
    return nullptr;
}
EXPORT_KSYM(__pneigh_lookup);

extern "C" proxy_entry *pneigh_lookup(neigh_table *tbl, net_namespace *net, const void *key,
                                      net_device *dev, int create) {
    read_lock_bh(&tbl->lock);
    proxy_entry *p = __pneigh_lookup(tbl, net, key, dev);
    read_unlock_bh(&tbl->lock);
    if (p || !create)
        return p;
    // The search is not repeated under the write lock; rtnl_lock is what keeps two creators from
    // adding the same entry.
    ASSERT_RTNL();
    p = (proxy_entry *)kzalloc(sizeof(*p) + tbl->key_bytes, GFP_KERNEL);
    if (!p)
        return nullptr;
    p->net = net;
    memcpy(p->key, key, tbl->key_bytes);
    p->net_dev = dev;
    if (dev)
        dev_hold(dev);
    // A refused entry was never linked, so returning the device and freeing the memory undoes it
    // all.
    if (tbl->proxy_construct && tbl->proxy_construct(p)) {
        if (dev)
            dev_put(dev);
        kfree(p);
        return nullptr;
    }
    write_lock_bh(&tbl->lock);
    proxy_entry **head = &tbl->proxy_buckets[pneigh_hash((const u8 *)key, tbl->key_bytes)];
    p->proxy_next = *head;
    *head = p;
    write_unlock_bh(&tbl->lock);
    return p;
}
EXPORT_KSYM(pneigh_lookup);

extern "C" int pneigh_entry_remove(neigh_table *tbl, net_namespace *net, const void *key,
                                   net_device *dev) {
    bh_write_guard g(&tbl->lock);
    for (proxy_entry **pp = &tbl->proxy_buckets[pneigh_hash((const u8 *)key, tbl->key_bytes)]; *pp;
         pp = &(*pp)->proxy_next) {
        proxy_entry *p = *pp;
        // Unlike in __pneigh_lookup the device must match exactly: an entry bound to none is
        // removed only by passing null.
        if (memcmp(p->key, key, tbl->key_bytes) || p->net_dev != dev || p->net != net)
            continue;
        *pp = p->proxy_next;
        // Once unlinked the entry is out of reach of new lookups, and its destructor runs without
        // the table lock.
        g.unlock();
        if (tbl->proxy_destruct)
            tbl->proxy_destruct(p);
        if (p->net_dev)
            dev_put(p->net_dev);
        kfree(p);
        return 0;
    }
    return -ENOENT;

}
EXPORT_KSYM(pneigh_entry_remove);

extern "C" neigh_parms *neigh_parms_alloc(net_device *dev, neigh_table *tbl) {
    neigh_parms *p = (neigh_parms *)kmalloc(sizeof(*p), GFP_KERNEL);
    if (!p)
        return nullptr;
    *p = tbl->defaults;
    p->table = tbl;
    // The copy of the defaults brought their count and flag along, so the new set gets its own:
    // one reference for its owner, not released.
    atomic_set(&p->refcount, 1);
    p->released = 0;
    p->reachable_now = (u32)neigh_rand_reach_time(p->base_reachable_time);
    // Asked before the device is held and the set is linked, so a refusal needs only the free.
    if (dev->dev_ops && dev->dev_ops->neigh_setup && dev->dev_ops->neigh_setup(dev, p)) {
        kfree(p);
        return nullptr;
    }
    dev_hold(dev);
    p->net_dev = dev;
    p->net = dev_net(dev);
    write_lock_bh(&tbl->lock);
    // Linked right behind the defaults, which are part of the table and always head the list.
    p->parms_next = tbl->defaults.parms_next;
    tbl->defaults.parms_next = p;
    write_unlock_bh(&tbl->lock);
    return p;
}
EXPORT_KSYM(neigh_parms_alloc);

extern "C" void neigh_parms_release(neigh_table *tbl, neigh_parms *parms) {
    // The defaults live inside the table and are not released here.
    if (!parms || parms == &tbl->defaults)
        return;
    bh_write_guard g(&tbl->lock);
    for (neigh_parms **pp = &tbl->defaults.parms_next; *pp; pp = &(*pp)->parms_next)
        if (*pp == parms) {
            *pp = parms->parms_next;
            // Set while the table is locked; neigh_create, which tests it under that lock, then
            // refuses to hash entries with this set.
            parms->released = 1;
            g.unlock();
            if (parms->net_dev)
                dev_put(parms->net_dev);
            parms->net_dev = nullptr;
            // Neighbours still using the set hold references, so it is freed when the last of them
            // is destroyed.
            neigh_parms_put(parms);
            return;
        }
    g.unlock();
    printk("neigh_parms_release: not found\n");
}
EXPORT_KSYM(neigh_parms_release);

static int neigh_stat_show(seq_file *m, void *) {
    neigh_table *tbl = (neigh_table *)m->private_data;
    const neigh_table_stats *s = &tbl->counters;
    seq_puts(m, "entries  allocs destroys hash_grows  lookups hits  res_failed  rcv_probes_mcast "
                "rcv_probes_ucast  periodic_gc_runs forced_gc_runs unresolved_discards\n");
    seq_printf(m, "%08x  %08lx %08lx %08lx  %08lx %08lx  %08lx  %08lx %08lx  %08lx %08lx %08lx\n",
               atomic_read(&tbl->entries), (unsigned long)s->allocs, (unsigned long)s->destroys,
               (unsigned long)s->hash_grows, (unsigned long)s->lookups, (unsigned long)s->hits,
               (unsigned long)s->res_failed, (unsigned long)s->rcv_probes_mcast,
               (unsigned long)s->rcv_probes_ucast, (unsigned long)s->periodic_gc_runs,
               (unsigned long)s->forced_gc_runs, (unsigned long)s->unresolved_discards);
    return 0;
}

static int neigh_stat_open(inode *ino, file *f) { return single_open(f, neigh_stat_show, PDE(ino)->data); }

static const file_operations neigh_stat_fops = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = neigh_stat_open,
    .release = single_release,
};

// Needs name, entry_bytes and the default base_reachable_time set beforehand. There is no error
// return: a failed allocation or proc entry panics.
extern "C" void neigh_table_init_no_netlink(neigh_table *tbl) {
    unsigned long now = jiffies;
    tbl->defaults.net = &init_net;
    atomic_set(&tbl->defaults.refcount, 1);
    tbl->defaults.table = tbl;
    tbl->defaults.reachable_now = (u32)neigh_rand_reach_time(tbl->defaults.base_reachable_time);
    // A table may bring a cache of its own; neigh_table_clear destroys the cache either way.
    if (!tbl->entry_cache)
        tbl->entry_cache = kmem_cache_create(tbl->name, tbl->entry_bytes, 0, CACHE_HWCACHE_ALIGN, nullptr);
    if (!tbl->entry_cache)
        panic("cannot create neighbour cache");
    memset(&tbl->counters, 0, sizeof(tbl->counters));
    if (!proc_create_data(tbl->name, 0, init_net.proc_net_stat, &neigh_stat_fops, tbl))
        panic("cannot create neighbour proc dir entry");
    // Mask 1 goes with the 2 buckets allocated next; the hash doubles from there as entries are
    // added.
    tbl->bucket_mask = 1;
    tbl->buckets = neigh_hash_alloc(2);
    tbl->proxy_buckets = (proxy_entry **)kzalloc(PNEIGH_BUCKETS * sizeof(proxy_entry *), GFP_KERNEL);
    if (!tbl->buckets || !tbl->proxy_buckets)
        panic("cannot allocate neighbour cache hashes");
    get_random_bytes(&tbl->hash_seed, 4);
    rwlock_init(&tbl->lock);
    INIT_DELAYED_WORK(&tbl->sweep_work, neigh_sweep);
    schedule_delayed_work(&tbl->sweep_work, tbl->defaults.reachable_now);
    setup_timer(&tbl->proxy_wait_timer, neigh_proxy_timer_fire, (unsigned long)tbl);
    skb_queue_head_init(&tbl->proxy_backlog);
    // Lies ahead of now, so the first redraw in neigh_sweep comes 20 reachable times later than
    // the usual 300 seconds.
    tbl->last_reshuffle = now + 20 * tbl->defaults.reachable_now;
    tbl->last_forced_gc = now;
}
EXPORT_KSYM(neigh_table_init_no_netlink);

extern "C" void neigh_table_init(neigh_table *tbl) {
    neigh_table_init_no_netlink(tbl);
    write_lock(&neigh_tbl_lock);
    bool twice = false;
    // A second table for the same family is linked all the same; the warning waits until the lock
    // is dropped.
    for (neigh_table *t = neigh_tables; t; t = t->table_next)
        twice |= t->addr_family == tbl->addr_family;
    tbl->table_next = neigh_tables;
    neigh_tables = tbl;
    write_unlock(&neigh_tbl_lock);
    if (twice) {
        printk(KERN_ERR "NEIGH: Registering multiple tables for family %d\n", tbl->addr_family);
        dump_stack();
    }
}
EXPORT_KSYM(neigh_table_init);

extern "C" int neigh_table_clear(neigh_table *tbl) {
    // The sweep and the proxy timer are stopped first, because both work on the buckets and queue
    // taken down below.
    cancel_delayed_work_sync(&tbl->sweep_work);
    del_timer_sync(&tbl->proxy_wait_timer);
    pneigh_queue_purge(tbl);
    // A null device matches every entry, neighbours and proxies alike.
    neigh_ifdown(tbl, nullptr);
    // Entries unhashed but still held elsewhere are what remains in the count.
    if (atomic_read(&tbl->entries))
        printk(KERN_CRIT "neighbour leakage\n");
    write_lock(&neigh_tbl_lock);
    for (neigh_table **tp = &neigh_tables; *tp; tp = &(*tp)->table_next)
        if (*tp == tbl) {
            *tp = tbl->table_next;
            break;
        }
    write_unlock(&neigh_tbl_lock);
    neigh_hash_free(tbl->buckets, tbl->bucket_mask + 1);
    tbl->buckets = nullptr;
    kfree(tbl->proxy_buckets);
    tbl->proxy_buckets = nullptr;
    remove_proc_entry(tbl->name, init_net.proc_net_stat);
    kmem_cache_destroy(tbl->entry_cache);
    // Null again, so that a later neigh_table_init creates a new cache.
    tbl->entry_cache = nullptr;
    return 0;
}
EXPORT_KSYM(neigh_table_clear);
