// The destination cache: entries allocated for the families, counted, and
// freed by a background sweep once their family has dropped them and their
// last user has let go; the device events that retarget them; the netevent
// chain.
#include <net/dst.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <xumel/bug.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/jiffies.h>
#include <xumel/mutex.h>
#include <xumel/sched.h>
#include <xumel/slab.h>
#include <xumel/spinlock.h>
#include <xumel/timer.h>
#include <xumel/workqueue.h>

#include "dst_internal.h"

// Retires destination entries and frees them when nobody refers to them any more. __dst_free
// pushes an entry on the garbage queue and may start the delayed work; dst_garbage_sweep destroys
// what is unreferenced and keeps the rest on the pending list for a later pass. The device handler
// walks the same two lists, so that retired entries do not pin a vanishing device. The sweep mutex
// guards the pending list, the spinlock the queue and the timing, and the mutex is taken first.
static void dst_garbage_sweep(work_item *w);

// Queued by __dst_free, detached whole by the sweep and the device handler.
static DEFINE_SPINLOCK(dst_garbage_lock);
static dst *dst_garbage_queue;
// Seen by the sweep and still referenced; only under the sweep mutex.
static dst *dst_pending_list;
static DEFINE_MUTEX(dst_sweep_mutex);
static unsigned long dst_sweep_delay;
// Starting at the maximum marks the sweep as idle, so the first __dst_free schedules it.
static unsigned long dst_sweep_step = DST_SWEEP_MAX;
static delayed_work dst_sweep_work;
static bool dst_sweep_ready;

static ATOMIC_NOTIFIER_HEAD(netevent_chain);

// Sets the work up on first use, so entries can be freed before dst_notifier_init has run.
static delayed_work *sweep_work() {
    if (!dst_sweep_ready) {
        INIT_DELAYED_WORK(&dst_sweep_work, dst_garbage_sweep);
        dst_sweep_ready = true;
    }
    return &dst_sweep_work;
}

// Stands in for both handlers of an entry without a route: the frame is consumed and success
// reported.
extern "C" int dst_discard(skbuff *skb) {
    kfree_skb(skb);
    return 0;
}
EXPORT_KSYM(dst_discard);

extern "C" void *dst_alloc(dst_family_ops *ops) {
    // Over the limit, the family is first asked to collect; a non-zero answer from it refuses the
    // allocation.
    if (ops->collect && (u32)atomic_read(&ops->live_entries) > ops->gc_limit && ops->collect(ops))
        return nullptr;
    // The zeroed entry starts without references, so the caller takes its own. The atomic
    // allocation never sleeps.
    dst *d = (dst *)kmem_cache_alloc(ops->entry_cache, GFP_ATOMIC | __GFP_ZERO);
    if (!d)
        return nullptr;
    d->family_ops = ops;
    d->last_use = (u32)jiffies;
    d->path_entry = d;
    d->input_handler = dst_discard;
    d->output_handler = dst_discard;
    atomic_inc(&ops->live_entries);
    return d;
}
EXPORT_KSYM(dst_alloc);

static bool dev_is_up(const net_device *dev) { return dev && (dev->flags & IFF_UP); }

static void dst_silence(dst *d) {
    d->input_handler = dst_discard;
    d->output_handler = dst_discard;
}

extern "C" void __dst_free(dst *d) {
    spin_lock_bh(&dst_garbage_lock);
    // Holders may go on using a retired entry, so with its device down or absent their frames must
    // be discarded.
    if (!dev_is_up(d->net_dev))
        dst_silence(d);
    d->retired = 2;
    // An entry may be freed once only: chain_next is its single link on the garbage lists.
    d->chain_next = dst_garbage_queue;
    dst_garbage_queue = d;
    // A larger step means that the sweep is idle or has backed off, so it is brought forward to
    // the minimum delay. At the base step a prompt sweep is already due, and a burst of frees does
    // not keep postponing it.
    if (dst_sweep_step > DST_SWEEP_STEP) {
        dst_sweep_step = DST_SWEEP_STEP;
        dst_sweep_delay = DST_SWEEP_MIN;
        delayed_work *w = sweep_work();
        cancel_delayed_work(w);
        schedule_delayed_work(w, dst_sweep_delay);
    }
    spin_unlock_bh(&dst_garbage_lock);
}
EXPORT_KSYM(__dst_free);

static void header_cache_put(header_cache_entry *hh) {
    if (atomic_dec_and_test(&hh->cache_refs))
        kfree(hh);
}

// Frees one entry; returns its child.
static inline dst *dst_free_one(dst *d) {
    header_cache_entry *hh = d->header_cache;
    neighbour *n = d->next_hop;
    // Read before the entry is freed. The reference held on the child is not dropped here; that is
    // left to dst_destroy_children.
    dst *child = d->child_entry;
    d->header_cache = nullptr;
    if (hh)
        header_cache_put(hh);
    d->next_hop = nullptr;
    if (n)
        neigh_release(n);
    dst_family_ops *ops = d->family_ops;
    atomic_dec(&ops->live_entries);
    // The family's hook runs while the device reference is still held.
    if (ops->release_private)
        ops->release_private(d);
    if (d->net_dev)
        dev_put(d->net_dev);
    kmem_cache_free(ops->entry_cache, d);
    return child;
}

// A parent's reference on its child dropped; an unhashed child whose last
// reference it was goes too, and so on down.
static __attribute__((noinline)) dst *dst_destroy_children(dst *child) {
    for (;;) {
        // Read before the decrement; once the reference is gone, another context may free the
        // child.
        bool unhashed = child->entry_flags & DSTF_UNHASHED;
        bool last = atomic_dec_and_test(&child->refcount);
        if (!unhashed)
            return nullptr;
        // An unhashed child still in use has no table to retire it, so it is returned for the
        // sweep to keep.
        if (!last)
            return child;
        child = dst_free_one(child);
        if (!child)
            return nullptr;
    }
}

extern "C" dst *dst_destroy(dst *d) {
    dst *child = dst_free_one(d);
    return child ? dst_destroy_children(child) : nullptr;
}
EXPORT_KSYM(dst_destroy);

extern "C" dst *dst_clone(dst *d) {
    if (d)
        dst_hold(d);
    return d;
}
EXPORT_KSYM(dst_clone);

extern "C" void dst_release(dst *d) {
    if (!d)
        return;
    dst_release_held(d);
}
EXPORT_KSYM(dst_release);

// Walks a chain, destroying the unreferenced entries and their freed
// children's chains; the kept ones are appended at *tail.
static void sweep_chain(dst *d, dst ***tail, int *work, int *delayed) {
    while (d) {
        // Saved first, because the entry may be destroyed or relinked below.
        dst *next = d->chain_next;
        for (;;) {
            if (atomic_read(&d->refcount)) {
                (*delayed)++;
                **tail = d;
                *tail = &d->chain_next;
                break;
            }
            (*work)++;
            dst *child = dst_destroy(d);
            // A child already retired is on a garbage list, and adding it again would corrupt both
            // chains. Any other child is retired here and goes round the loop, to be kept or
            // destroyed by its count.
            if (!child || child->retired > 1)
                break;
            if (!dev_is_up(child->net_dev))
                dst_silence(child);
            child->retired = 2;
            d = child;
        }
        cond_resched();
        d = next;
    }
}

static void dst_garbage_sweep(work_item *) {
    // May sleep, which sweep_chain's cond_resched needs; the spinlock is therefore dropped around
    // each walk.
    mutex_guard mg(&dst_sweep_mutex);
    int work = 0, delayed = 0;
    dst *kept = nullptr, **tail = &kept;
    sweep_chain(dst_pending_list, &tail, &work, &delayed);
    bh_spin_guard g(&dst_garbage_lock);
    // Entries may be queued while the lock is dropped, so this repeats until the queue is found
    // empty with the lock held. The timing below is then settled under that same lock.
    while (dst *walk = dst_garbage_queue) {
        dst_garbage_queue = nullptr;
        g.unlock();
        sweep_chain(walk, &tail, &work, &delayed);
        g.relock();
    }
    *tail = nullptr;
    dst_pending_list = kept;
    if (!kept) {
        // Nothing is left to wait for, so no work is scheduled; the maximum step lets the next
        // __dst_free start it again.
        dst_sweep_step = DST_SWEEP_MAX;
    } else if (work > delayed / 10) {
        // More than a tenth as many entries were freed as kept, so another quick pass is
        // worthwhile: with 50 kept, 6 freed are enough and 5 are not.
        dst_sweep_delay = DST_SWEEP_MIN;
        dst_sweep_step = DST_SWEEP_STEP;
        schedule_delayed_work(sweep_work(), dst_sweep_delay);
    } else {
        // Little progress: the delay grows by a growing step, from the minimum to one, three, then
        // six base steps above it, up to the cap.
        dst_sweep_delay += dst_sweep_step;
        if (dst_sweep_delay > DST_SWEEP_MAX)
            dst_sweep_delay = DST_SWEEP_MAX;
        dst_sweep_step += DST_SWEEP_STEP;
        unsigned long delay = dst_sweep_delay;
        // Long delays are rounded to whole seconds so that timers expire together.
        if (delay > 4 * HZ)
            delay = round_jiffies_relative(delay);
        schedule_delayed_work(sweep_work(), delay);
    }
}


static void move_to_loopback(net_device **slot, net_device *lo) {
    // The new reference is taken before the old one is dropped, which stays correct if both are
    // the same device.
    dev_hold(lo);
    dev_put(*slot);
    *slot = lo;
}

static void dst_device_gone(dst *d, net_device *dev, int unregistering) {
    if (d->family_ops->device_gone)
        d->family_ops->device_gone(d, dev, unregistering);
    if (d->net_dev != dev)
        return;
    // A device going down may come back, so the entry keeps its reference and just stops passing
    // frames. Unregistering needs the references gone, and they move to loopback.
    if (!unregistering) {
        dst_silence(d);
        return;
    }
    net_device *lo = dev_net(dev)->loopback_dev;
    if (!lo || lo == dev)
        return;
    move_to_loopback(&d->net_dev, lo);
    // The neighbour holds a device reference of its own, which would keep the device pinned as
    // well.
    if (d->next_hop && d->next_hop->net_dev == dev)
        move_to_loopback(&d->next_hop->net_dev, lo);
}

extern "C" int dst_on_device_change(notifier_entry *, unsigned long event, void *data) {
    if (event != NETDEV_DOWN && event != NETDEV_UNREGISTER)
        return 0;
    net_device *dev = (net_device *)data;
    int unregistering = event == NETDEV_UNREGISTER;
    // Keeps the sweep from freeing or relinking entries during the walk. Entries still in a
    // family's tables are not visited here.
    mutex_lock(&dst_sweep_mutex);
    dst **tail = &dst_pending_list;
    for (dst *d = dst_pending_list; d; d = d->chain_next) {
        dst_device_gone(d, dev, unregistering);
        // Ends at the last entry's link, or at the list head when the list is empty, so the queued
        // entries can be appended without a special case.
        tail = &d->chain_next;
    }
    spin_lock_bh(&dst_garbage_lock);
    // Detached whole, so that the family hooks run without the spinlock; the entries join the
    // pending list for the next sweep.
    dst *queued = dst_garbage_queue;
    dst_garbage_queue = nullptr;
    spin_unlock_bh(&dst_garbage_lock);
    *tail = queued;
    for (dst *d = queued; d; d = d->chain_next)
        dst_device_gone(d, dev, unregistering);
    mutex_unlock(&dst_sweep_mutex);
    return 0;
}
EXPORT_KSYM(dst_on_device_change);

extern "C" int register_netevent_notifier(notifier_entry *nb) {
    return atomic_notifier_chain_register(&netevent_chain, nb);
}
EXPORT_KSYM(register_netevent_notifier);

extern "C" int unregister_netevent_notifier(notifier_entry *nb) {
    return atomic_notifier_chain_unregister(&netevent_chain, nb);
}
EXPORT_KSYM(unregister_netevent_notifier);

// The chain is atomic, so its callbacks must not sleep.
extern "C" int call_netevent_notifiers(unsigned long event, void *data) {
    return atomic_notifier_call_chain(&netevent_chain, event, data);
}
EXPORT_KSYM(call_netevent_notifiers);

static notifier_entry dst_dev_notifier = { dst_on_device_change, nullptr, 0 };

extern "C" int dst_notifier_init(void) {
    sweep_work();
    return register_netdevice_notifier(&dst_dev_notifier);
}
subsys_initcall(dst_notifier_init);

// The sweep's state, for the suites.
extern "C" void dst_sweep_state(dst_sweep_info *info) {
    // Takes both locks in the sweep's order for a consistent snapshot. The two list pointers carry
    // no references and may go stale once the locks are released.
    mutex_lock(&dst_sweep_mutex);
    spin_lock_bh(&dst_garbage_lock);
    info->delay = dst_sweep_delay;
    info->step = dst_sweep_step;
    info->pending = dst_pending_list;
    info->queued = dst_garbage_queue;
    info->scheduled = test_bit(WORK_PENDING_BIT, &sweep_work()->work.data);
    info->expires = sweep_work()->timer.expires;
    spin_unlock_bh(&dst_garbage_lock);
    mutex_unlock(&dst_sweep_mutex);
}
