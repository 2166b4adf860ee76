// Destination entries: allocation, release, the sweep's timing and back-off,
// children freed with their parents, and the device events.
#include <net/dst.h>
#include <net/neighbour.h>
#include <xumel/delay.h>
#include <xumel/slab.h>

#include <net/core/dst_internal.h>

#include "../net_fixture.h"

struct xt_dst_family {
    dst_family_ops ops;
    int collects, collect_answer, released, gone_calls, gone_unreg;
};

static xt_dst_family xt_fam;

static int xt_collect(dst_family_ops *) {
    xt_fam.collects++;
    return xt_fam.collect_answer;
}
static void xt_release_private(dst *) { xt_fam.released++; }
static void xt_device_gone(dst *, net_device *, int unregistering) {
    xt_fam.gone_calls++;
    xt_fam.gone_unreg += unregistering;
}

static dst_family_ops *family() {
    static kmem_cache *cache;
    if (!cache)
        cache = kmem_cache_create("xt_dst", sizeof(dst) + 16, 0, 0, nullptr);
    int live = atomic_read(&xt_fam.ops.live_entries);
    memset(&xt_fam, 0, sizeof(xt_fam));
    xt_fam.ops.addr_family = 99;
    xt_fam.ops.gc_limit = 4;
    xt_fam.ops.collect = xt_collect;
    xt_fam.ops.release_private = xt_release_private;
    xt_fam.ops.device_gone = xt_device_gone;
    xt_fam.ops.entry_cache = cache;
    atomic_set(&xt_fam.ops.live_entries, live);
    return &xt_fam.ops;
}

static int xt_output(skbuff *skb) {
    kfree_skb(skb);
    return 1;
}

static int live() { return atomic_read(&xt_fam.ops.live_entries); }

// Waits for the sweep to go idle: nothing queued or pending.
static bool sweep_idle(unsigned long ms) {
    unsigned long end = jiffies + ms;
    dst_sweep_info s;
    do {
        dst_sweep_state(&s);
        if (!s.pending && !s.queued && !s.scheduled)
            return true;
        msleep(5);
    } while (time_before(jiffies, end));
    return false;
}

static void dst_alloc_fields(xtest *t) {
    dst_family_ops *ops = family();
    int before = live();
    dst *d = (dst *)dst_alloc(ops);
    XT_ASSERT(t, d);
    XT_EXPECT_EQ(t, live(), before + 1);
    XT_EXPECT_EQ(t, atomic_read(&d->refcount), 0);
    XT_EXPECT(t, d->path_entry == d);
    XT_EXPECT(t, d->input_handler == dst_discard && d->output_handler == dst_discard);
    XT_EXPECT(t, d->family_ops == ops);
    XT_EXPECT(t, !d->net_dev && !d->next_hop && !d->child_entry);
    XT_EXPECT(t, time_before_eq((unsigned long)d->last_use, jiffies));
    XT_EXPECT_EQ(t, xt_fam.collects, 0);
    dst_destroy(d);
    XT_EXPECT_EQ(t, live(), before);
    XT_EXPECT_EQ(t, xt_fam.released, 1);
}

// Above the limit the family collects first; its refusal fails the
// allocation.
static void dst_alloc_collect(xtest *t) {
    dst_family_ops *ops = family();
    ops->gc_limit = (u32)live();
    dst *a = (dst *)dst_alloc(ops); // at the limit: no collection
    XT_ASSERT(t, a);
    XT_EXPECT_EQ(t, xt_fam.collects, 0);
    dst *b = (dst *)dst_alloc(ops); // above: collects, allowed
    XT_ASSERT(t, b);
    XT_EXPECT_EQ(t, xt_fam.collects, 1);
    xt_fam.collect_answer = 1;
    int n = live();
    XT_EXPECT(t, !dst_alloc(ops));
    XT_EXPECT_EQ(t, xt_fam.collects, 2);
    XT_EXPECT_EQ(t, live(), n);
    dst_destroy(a);
    dst_destroy(b);
}

// Null is ignored; a release below zero warns and leaves the count.
static void dst_release_counts(xtest *t) {
    dst_release(nullptr);
    dst *d = (dst *)dst_alloc(family());
    XT_ASSERT(t, d);
    XT_EXPECT(t, dst_clone(d) == d);
    XT_EXPECT(t, !dst_clone(nullptr));
    XT_EXPECT_EQ(t, atomic_read(&d->refcount), 1);
    dst_release(d);
    XT_EXPECT_EQ(t, atomic_read(&d->refcount), 0);
    dst_release(d);
    XT_EXPECT_EQ(t, atomic_read(&d->refcount), 0);
    dst_destroy(d);
}

// The first queued entry schedules the sweep 100 jiffies on, the second
// leaves it; a sweep that frees everything goes idle.
static void dst_sweep_first_queue(xtest *t) {
    XT_ASSERT(t, sweep_idle(2000));
    dst_family_ops *ops = family();
    dst *a = (dst *)dst_alloc(ops), *b = (dst *)dst_alloc(ops);
    XT_ASSERT(t, a && b);
    a->input_handler = a->output_handler = xt_output;
    dst_sweep_info s;
    dst_sweep_state(&s);
    XT_EXPECT_EQ(t, s.step, 120000ul);
    unsigned long now = jiffies;
    __dst_free(a);
    dst_sweep_state(&s);
    XT_EXPECT_EQ(t, a->retired, 2);
    XT_EXPECT(t, a->output_handler == dst_discard); // no device
    XT_EXPECT_EQ(t, s.step, 500ul);
    XT_EXPECT_EQ(t, s.delay, 100ul);
    XT_EXPECT(t, s.scheduled);
    XT_EXPECT(t, time_after_eq(s.expires, now + 100) && time_before_eq(s.expires, jiffies + 100));
    unsigned long first = s.expires;
    msleep(20);
    __dst_free(b);
    dst_sweep_state(&s);
    XT_EXPECT_EQ(t, s.expires, first);
    XT_EXPECT(t, s.queued == b && b->chain_next == a);
    int n = live();
    XT_EXPECT(t, sweep_idle(1000));
    XT_EXPECT(t, time_after_eq(jiffies, first));
    XT_EXPECT_EQ(t, live(), n - 2);
    dst_sweep_state(&s);
    XT_EXPECT_EQ(t, s.step, 120000ul);
}

// Entries still referenced back the sweep off; freeing more than a tenth
// of the delayed count resets it to 100 jiffies.
static void dst_sweep_backoff(xtest *t) {
    XT_ASSERT(t, sweep_idle(2000));
    dst_family_ops *ops = family();
    int base = live();
    dst *held[3];
    for (auto &d : held) {
        d = (dst *)dst_alloc(ops);
        XT_ASSERT(t, d);
        dst_hold(d);
        __dst_free(d);
    }
    msleep(150); // the first pass: nothing freed
    dst_sweep_info s;
    dst_sweep_state(&s);
    XT_EXPECT_EQ(t, s.delay, 600ul);
    XT_EXPECT_EQ(t, s.step, 1000ul);
    XT_EXPECT(t, s.pending && !s.queued);
    dst_release(held[0]); // 1 freed > 2 / 10
    unsigned long end = jiffies + 1500;
    while (live() > base + 2 && time_before(jiffies, end))
        msleep(5);
    unsigned long freed_at = jiffies;
    XT_EXPECT_EQ(t, live(), base + 2);
    dst_sweep_state(&s);
    XT_EXPECT_EQ(t, s.delay, 100ul);
    XT_EXPECT_EQ(t, s.step, 500ul);
    XT_EXPECT(t, s.scheduled && time_before_eq(s.expires, freed_at + 100));
    dst_release(held[1]);
    dst_release(held[2]);
    XT_EXPECT(t, sweep_idle(2000));
}

// A parent takes its unhashed child when it held the last reference;
// a child others hold comes back to be queued; a hashed one is left.
static void dst_destroy_children(xtest *t) {
    dst_family_ops *ops = family();
    static const struct {
        u32 flags;
        int extra_refs;
        bool returned, freed;
    } cases[] = {
        { DSTF_UNHASHED, 0, false, true },
        { DSTF_UNHASHED, 1, true, false },
        { 0, 0, false, false },
    };
    for (auto &c : cases) {
        dst *parent = (dst *)dst_alloc(ops), *child = (dst *)dst_alloc(ops);
        XT_ASSERT(t, parent && child);
        child->entry_flags = c.flags;
        atomic_set(&child->refcount, 1 + c.extra_refs);
        parent->child_entry = child;
        int n = live();
        dst *back = dst_destroy(parent);
        XT_EXPECT(t, back == (c.returned ? child : nullptr));
        XT_EXPECT_EQ(t, live(), n - (c.freed ? 2 : 1));
        if (!c.freed) {
            XT_EXPECT_EQ(t, atomic_read(&child->refcount), c.extra_refs);
            atomic_set(&child->refcount, 0);
            dst_destroy(child);
        }
    }
}

// Down swaps the handlers of queued entries on the device; unregistering
// moves them to the loopback device, kept until their users let go.
static void dst_device_events(xtest *t) {
    XT_ASSERT(t, sweep_idle(2000));
    net_leak_check leaks(t);
    dst_family_ops *ops = family();
    net_device *dev = xt_netdev_create("xtdst%d", 1, 120, nullptr);
    XT_ASSERT(t, dev);
    XT_ASSERT(t, xt_netdev_up(dev) == 0);
    net_device *lo = init_net.loopback_dev;
    XT_ASSERT(t, lo);
    dst *d = (dst *)dst_alloc(ops);
    XT_ASSERT(t, d);
    dev_hold(dev);
    d->net_dev = dev;
    d->input_handler = d->output_handler = xt_output;
    dst_hold(d);
    __dst_free(d);
    XT_EXPECT(t, d->output_handler == xt_output); // its device is up
    xt_netdev_down(dev);
    XT_EXPECT(t, d->output_handler == dst_discard && d->input_handler == dst_discard);
    XT_EXPECT(t, d->net_dev == dev);
    XT_EXPECT(t, xt_fam.gone_calls >= 1 && xt_fam.gone_unreg == 0);
    int lo_refs = atomic_read(&lo->ref_count);
    xt_netdev_destroy(dev);
    XT_EXPECT(t, d->net_dev == lo);
    XT_EXPECT_EQ(t, atomic_read(&lo->ref_count), lo_refs + 1);
    XT_EXPECT(t, xt_fam.gone_unreg >= 1);
    msleep(150);
    XT_EXPECT_EQ(t, atomic_read(&d->refcount), 1); // still kept
    dst_release(d);
    XT_EXPECT(t, sweep_idle(2000));
    XT_EXPECT_EQ(t, atomic_read(&lo->ref_count), lo_refs);
}

struct netevent_probe {
    notifier_entry nb;
    unsigned long events[4];
    void *data[4];
    int count;
};

static int netevent_probe_call(notifier_entry *nb, unsigned long event, void *data) {
    netevent_probe *p = container_of(nb, netevent_probe, nb);
    if (p->count < 4) {
        p->events[p->count] = event;
        p->data[p->count++] = data;
    }
    return NOTIFY_DONE;
}

static void dst_netevents(xtest *t) {
    static netevent_probe p;
    memset(&p, 0, sizeof(p));
    p.nb.notifier_call = netevent_probe_call;
    XT_ASSERT(t, register_netevent_notifier(&p.nb) == 0);
    int cookie;
    for (unsigned long e = NETEVENT_NEIGH_UPDATE; e <= NETEVENT_REDIRECT; e++)
        call_netevent_notifiers(e, &cookie);
    XT_EXPECT(t, unregister_netevent_notifier(&p.nb) == 0);
    call_netevent_notifiers(NETEVENT_NEIGH_UPDATE, nullptr);
    XT_EXPECT_EQ(t, p.count, 3);
    for (int i = 0; i < 3; i++) {
        XT_EXPECT_EQ(t, p.events[i], (unsigned long)i + 1);
        XT_EXPECT(t, p.data[i] == &cookie);
    }
}

XTEST_SUITE(net_dst, XTEST_CASE(dst_alloc_fields), XTEST_CASE(dst_alloc_collect),
            XTEST_CASE(dst_release_counts), XTEST_CASE(dst_sweep_first_queue),
            XTEST_CASE(dst_sweep_backoff), XTEST_CASE(dst_destroy_children),
            XTEST_CASE(dst_device_events), XTEST_CASE(dst_netevents));
