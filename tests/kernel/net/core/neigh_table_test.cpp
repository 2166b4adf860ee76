// Neighbour tables on the test table of 4-byte keys with a recording
// solicit: the reachability machine and its timings, packets queued while
// resolving, updates, collection, hash growth, proxy answers and the
// statistics file.
#include <kernel/softirq_internal.h>
#include <net/dst.h>
#include <net/neighbour.h>
#include <xumel/delay.h>
#include <xumel/err.h>
#include <xumel/preempt.h>
#include <xumel/softirq.h>

#include "../net_fixture.h"
#include "neigh_fixture.h"
#include <tests/kernel/framework/proc_files.h>

struct xt_neigh_log {
    int solicits, errors, replies, sent;
    bool solicit_in_timer;
    unsigned long solicit_at[8];
};

static xt_neigh_log xlog;
static bool xt_sending; // set around a sender's calls
static neigh_table xt_tbl;

static void xt_solicit(neighbour *, skbuff *) {
    if (xlog.solicits < 8)
        xlog.solicit_at[xlog.solicits] = jiffies;
    xlog.solicits++;
    xlog.solicit_in_timer = !xt_sending;
}
static void xt_report_error(neighbour *, skbuff *skb) {
    xlog.errors++;
    kfree_skb(skb);
}
static int xt_out(skbuff *skb) {
    xlog.sent++;
    kfree_skb(skb);
    return 0;
}
static void xt_proxy_reply(skbuff *skb) {
    xlog.replies++;
    kfree_skb(skb);
}

static const neigh_output_ops xt_ops = {
    .addr_family = 99,
    .solicit = xt_solicit,
    .report_error = xt_report_error,
    .slow_output = xt_out,
    .fast_output = xt_out,
    .cached_header_output = xt_out,
    .transmit = xt_out,
};

static u32 xt_hash(const void *key, const net_device *dev) {
    u32 k;
    memcpy(&k, key, 4);
    return (k ^ (u32)(unsigned long)dev) * 0x9e3779b1u ^ xt_tbl.hash_seed;
}

static int xt_construct(neighbour *n) {
    n->output_ops = &xt_ops;
    n->output_handler = xt_out;
    return 0;
}

// A fresh table: probes 3/0/3, queue of 3, 30 s reachable, 5 s first
// probe delay, 1 s retransmit.
static neigh_table *xt_table() {
    memset(&xlog, 0, sizeof(xlog));
    xt_neigh_table_setup(&xt_tbl, 99, "xt_neigh", xt_hash, xt_construct);
    xt_tbl.proxy_reply = xt_proxy_reply;
    neigh_table_init(&xt_tbl);
    return &xt_tbl;
}

static net_device *xt_dev() {
    static net_device *dev;
    if (!dev) {
        dev = xt_netdev_create("xtnb%d", 1, 130, nullptr);
        if (dev)
            xt_netdev_up(dev);
    }
    return dev;
}

static neighbour *xt_entry(neigh_table *tbl, u32 key) {
    neighbour *n = neigh_create(tbl, &key, xt_dev());
    return IS_ERR(n) ? nullptr : n;
}

static skbuff *xt_packet(u8 mark) {
    skbuff *skb = alloc_skb(64, GFP_KERNEL);
    if (skb)
        *(u8 *)skb_put(skb, 1) = mark;
    return skb;
}

// Lets the timers run for ms.
static void run_for(unsigned long ms) { msleep(ms); }

static void neigh_first_packet_queued(xtest *t) {
    neigh_table *tbl = xt_table();
    neighbour *n = xt_entry(tbl, 1);
    XT_ASSERT(t, n);
    unsigned long now = jiffies;
    xt_sending = true;
    XT_EXPECT_EQ(t, neigh_event_send(n, xt_packet(1)), 1);
    xt_sending = false;
    XT_EXPECT_EQ(t, n->state, NUD_INCOMPLETE);
    XT_EXPECT_EQ(t, atomic_read(&n->probe_count), 3);
    XT_EXPECT(t, timer_pending(&n->state_timer));
    XT_EXPECT(t, n->state_timer.expires - now <= 1);
    XT_EXPECT_EQ(t, xlog.solicits, 0); // not from the sender
    XT_EXPECT_EQ(t, (int)skb_queue_len(&n->pending_queue), 1);
    run_for(20);
    XT_EXPECT_EQ(t, xlog.solicits, 1);
    XT_EXPECT(t, xlog.solicit_in_timer);
    // Three more packets at a queue of 3: the first is dropped.
    for (u8 i = 2; i <= 4; i++)
        neigh_event_send(n, xt_packet(i));
    XT_EXPECT_EQ(t, (int)skb_queue_len(&n->pending_queue), 3);
    XT_EXPECT_EQ(t, *skb_peek(&n->pending_queue)->data, 2);
    XT_EXPECT_EQ(t, tbl->counters.unresolved_discards, 1u);
    // The answer sends the queue.
    static const u8 ll[6] = { 2, 0, 0, 0, 0, 9 };
    XT_EXPECT_EQ(t, neigh_update(n, ll, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE), 0);
    XT_EXPECT_EQ(t, n->state, NUD_REACHABLE);
    XT_EXPECT_EQ(t, xlog.sent, 3);
    XT_EXPECT_EQ(t, (int)skb_queue_len(&n->pending_queue), 0);
    neigh_release(n);
    neigh_table_clear(tbl);
}

// Probes 3/0/3: three timer-driven solicitations, then failure; the queued
// packets are reported.
static void neigh_incomplete_fails(xtest *t) {
    neigh_table *tbl = xt_table();
    neighbour *n = xt_entry(tbl, 2);
    XT_ASSERT(t, n);
    neigh_event_send(n, xt_packet(1));
    neigh_event_send(n, xt_packet(2));
    unsigned long end = jiffies + 10 * HZ;
    while (n->state != NUD_FAILED && time_before(jiffies, end))
        run_for(50);
    XT_EXPECT_EQ(t, n->state, NUD_FAILED);
    XT_EXPECT_EQ(t, xlog.solicits, 3);
    XT_EXPECT_EQ(t, xlog.errors, 2);
    XT_EXPECT_EQ(t, tbl->counters.res_failed, 1u);
    // After the first at the next tick, one a second (the retransmit time).
    XT_EXPECT(t, xlog.solicit_at[2] - xlog.solicit_at[1] == HZ);
    neigh_release(n);
    neigh_table_clear(tbl);
}

// Probes 0/0/0 at the table: straight to failure, the packet freed.
static void neigh_no_probes_fail(xtest *t) {
    neigh_table *tbl = xt_table();
    tbl->defaults.mcast_solicit = 0;
    neighbour *n = xt_entry(tbl, 3);
    XT_ASSERT(t, n);
    XT_EXPECT_EQ(t, neigh_event_send(n, xt_packet(1)), 1);
    XT_EXPECT_EQ(t, n->state, NUD_FAILED);
    XT_EXPECT(t, !timer_pending(&n->state_timer));
    neigh_release(n);
    neigh_table_clear(tbl);
}

static const u8 ll_a[6] = { 2, 0, 0, 0, 0, 0xa }, ll_b[6] = { 2, 0, 0, 0, 0, 0xb };

// Reachable past its time: DELAY when used within the first probe delay,
// else STALE.
static void neigh_reachable_expires(xtest *t) {
    static const struct {
        bool used_recently;
        u8 want;
    } cases[] = { { true, NUD_DELAY }, { false, NUD_STALE } };
    for (auto &c : cases) {
        neigh_table *tbl = xt_table();
        tbl->defaults.reachable_now = 50;
        neighbour *n = xt_entry(tbl, 4);
        XT_ASSERT(t, n);
        XT_EXPECT_EQ(t, neigh_update(n, ll_a, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE), 0);
        n->used_at = c.used_recently ? jiffies : jiffies - 10 * HZ;
        run_for(c.used_recently ? 560 : 560);
        XT_EXPECT_EQ(t, n->state, c.want);
        neigh_release(n);
        neigh_table_clear(tbl);
    }
}

// Updates: static entries need the administrative bit; a new address
// without override changes nothing; weak override goes STALE.
static void neigh_update_rules(xtest *t) {
    neigh_table *tbl = xt_table();
    neighbour *n = xt_entry(tbl, 5);
    XT_ASSERT(t, n);
    XT_EXPECT_EQ(t, neigh_update(n, ll_a, NUD_PERMANENT, NEIGH_UPDATE_F_ADMIN | NEIGH_UPDATE_F_OVERRIDE), 0);
    XT_EXPECT_EQ(t, neigh_update(n, ll_b, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE), -EPERM);
    XT_EXPECT(t, !memcmp(n->link_addr, ll_a, 6));
    XT_EXPECT_EQ(t, neigh_update(n, ll_b, NUD_PERMANENT, NEIGH_UPDATE_F_ADMIN | NEIGH_UPDATE_F_OVERRIDE), 0);
    XT_EXPECT(t, !memcmp(n->link_addr, ll_b, 6));
    // A static entry deleted: failed.
    XT_EXPECT_EQ(t, neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_ADMIN | NEIGH_UPDATE_F_OVERRIDE), 0);
    XT_EXPECT_EQ(t, n->state, NUD_FAILED);
    // No address for an entry without one.
    XT_EXPECT_EQ(t, neigh_update(n, nullptr, NUD_REACHABLE, 0), -EINVAL);
    XT_EXPECT_EQ(t, neigh_update(n, ll_a, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE), 0);
    XT_EXPECT_EQ(t, neigh_update(n, ll_b, NUD_REACHABLE, 0), 0);
    XT_EXPECT_EQ(t, n->state, NUD_REACHABLE);
    XT_EXPECT(t, !memcmp(n->link_addr, ll_a, 6));
    XT_EXPECT_EQ(t, neigh_update(n, ll_b, NUD_REACHABLE, NEIGH_UPDATE_F_WEAK_OVERRIDE), 0);
    XT_EXPECT_EQ(t, n->state, NUD_STALE);
    XT_EXPECT(t, !memcmp(n->link_addr, ll_a, 6));
    // Stale used: DELAY, sendable at once.
    XT_EXPECT_EQ(t, neigh_event_send(n, nullptr), 0);
    XT_EXPECT_EQ(t, n->state, NUD_DELAY);
    XT_EXPECT_EQ(t, neigh_update(n, nullptr, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE_ISROUTER | NEIGH_UPDATE_F_ISROUTER), 0);
    XT_EXPECT_EQ(t, n->entry_flags & NTF_ROUTER, NTF_ROUTER);
    neigh_release(n);
    neigh_table_clear(tbl);
}

// Two buckets grow to four at the third entry, with a new seed; lookups
// find every entry after it.
static void neigh_hash_grows(xtest *t) {
    neigh_table *tbl = xt_table();
    neighbour *e[3];
    u32 seed = tbl->hash_seed;
    for (u32 i = 0; i < 3; i++) {
        e[i] = xt_entry(tbl, 100 + i);
        XT_ASSERT(t, e[i]);
        XT_EXPECT_EQ(t, tbl->bucket_mask, i < 2 ? 1u : 3u);
    }
    XT_EXPECT_EQ(t, tbl->counters.hash_grows, 1u);
    XT_EXPECT(t, tbl->hash_seed != seed);
    for (u32 i = 0; i < 3; i++) {
        u32 key = 100 + i;
        neighbour *n = neigh_lookup(tbl, &key, xt_dev());
        XT_EXPECT(t, n == e[i]);
        if (n)
            neigh_release(n);
    }
    u32 other = 7;
    XT_EXPECT(t, !neigh_lookup(tbl, &other, xt_dev()));
    XT_EXPECT_EQ(t, tbl->counters.lookups, 4u);
    XT_EXPECT_EQ(t, tbl->counters.hits, 3u);
    // An equal key gives the existing entry.
    neighbour *again = xt_entry(tbl, 101);
    XT_EXPECT(t, again == e[1]);
    neigh_release(again);
    for (auto *n : e)
        neigh_release(n);
    neigh_table_clear(tbl);
}

// At gc_thresh3 a creation succeeds only when the forced collection frees
// an entry.
static void neigh_full_table(xtest *t) {
    neigh_table *tbl = xt_table();
    tbl->gc_thresh2 = tbl->gc_thresh3 = 2;
    neighbour *a = xt_entry(tbl, 1), *b = xt_entry(tbl, 2);
    XT_ASSERT(t, a && b);
    neighbour *c = neigh_create(tbl, "\0\0\0\3", xt_dev());
    XT_EXPECT(t, IS_ERR(c) && PTR_ERR(c) == -ENOBUFS);
    XT_EXPECT_EQ(t, atomic_read(&tbl->entries), 2);
    neigh_release(b); // only the hash holds it now
    c = xt_entry(tbl, 3);
    XT_EXPECT(t, c);
    XT_EXPECT_EQ(t, tbl->counters.forced_gc_runs, 2u);
    u32 key = 2;
    XT_EXPECT(t, !neigh_lookup(tbl, &key, xt_dev()));
    neigh_release(a);
    if (c)
        neigh_release(c);
    neigh_table_clear(tbl);
}

// Proxy answers: due within the delay; a delay of 0 answers at once.
static void neigh_proxy_delay(xtest *t) {
    static const struct {
        u32 delay;
        unsigned long within;
    } cases[] = { { 0, 2 }, { 80, 81 } };
    for (auto &c : cases) {
        neigh_table *tbl = xt_table();
        tbl->defaults.proxy_delay = c.delay;
        skbuff *skb = xt_packet(1);
        XT_ASSERT(t, skb);
        skb->dev = xt_dev();
        unsigned long start = jiffies;
        pneigh_enqueue(tbl, &tbl->defaults, skb);
        while (!xlog.replies && time_before(jiffies, start + 500))
            run_for(1);
        XT_EXPECT_EQ(t, xlog.replies, 1);
        XT_EXPECT(t, jiffies - start <= c.within + 1);
        neigh_table_clear(tbl);
    }
}

static void neigh_proxy_entries(xtest *t) {
    neigh_table *tbl = xt_table();
    u32 key = 0x0a000001;
    rtnl_lock();
    proxy_entry *any = pneigh_lookup(tbl, &init_net, &key, nullptr, 1);
    rtnl_unlock();
    XT_ASSERT(t, any);
    // Made without the configuration lock: reported, made all the same.
    u32 other = 0x0a000002;
    proxy_entry *unlocked = pneigh_lookup(tbl, &init_net, &other, nullptr, 1);
    XT_EXPECT(t, unlocked);
    XT_EXPECT_EQ(t, pneigh_entry_remove(tbl, &init_net, &other, nullptr), 0);
    XT_EXPECT(t, pneigh_lookup(tbl, &init_net, &key, xt_dev(), 0) == any); // any device
    XT_EXPECT_EQ(t, pneigh_entry_remove(tbl, &init_net, &key, xt_dev()), -ENOENT);
    XT_EXPECT_EQ(t, pneigh_entry_remove(tbl, &init_net, &key, nullptr), 0);
    XT_EXPECT(t, !pneigh_lookup(tbl, &init_net, &key, nullptr, 0));
    neigh_table_clear(tbl);
}

// The sweep requeues itself no sooner than 100 jiffies, even at a
// reachable time of 0, and drops failed unreferenced entries.
static void neigh_sweep_floor(xtest *t) {
    neigh_table *tbl = xt_table();
    neighbour *n = xt_entry(tbl, 9);
    XT_ASSERT(t, n);
    n->state = NUD_FAILED;
    neigh_release(n);
    tbl->defaults.base_reachable_time = 0;
    cancel_delayed_work_sync(&tbl->sweep_work);
    schedule_delayed_work(&tbl->sweep_work, 0);
    run_for(20);
    XT_EXPECT_EQ(t, tbl->counters.periodic_gc_runs, 1u);
    XT_EXPECT_EQ(t, atomic_read(&tbl->entries), 0);
    XT_EXPECT(t, timer_pending(&tbl->sweep_work.timer));
    XT_EXPECT(t, (long)(tbl->sweep_work.timer.expires - jiffies) >= 70);
    run_for(50);
    XT_EXPECT_EQ(t, tbl->counters.periodic_gc_runs, 1u);
    neigh_table_clear(tbl);
}

static void neigh_stat_file(xtest *t) {
    neigh_table *tbl = xt_table();
    neighbour *n = xt_entry(tbl, 1);
    XT_ASSERT(t, n);
    char buf[512];
    long len = proc_read_text("net/stat/xt_neigh", buf, sizeof(buf) - 1);
    XT_ASSERT(t, len > 0);
    buf[len] = 0;
    XT_EXPECT(t, !strncmp(buf, "entries  allocs destroys hash_grows  lookups hits  res_failed  "
                               "rcv_probes_mcast rcv_probes_ucast  periodic_gc_runs forced_gc_runs "
                               "unresolved_discards\n00000001  00000001 00000000 00000000  ", 170));
    neigh_release(n);
    neigh_table_clear(tbl);
}

// Every entry in one chain: a lookup walks past entries of other devices
// and keys. Keys of 4 bytes compare as a word, other lengths byte by byte:
// 6-byte keys equal in their first four bytes differ.
static u32 xt_one_chain(const void *, const net_device *) { return 0; }

static void neigh_lookup_chain(xtest *t) {
    static const struct {
        u32 key_bytes;
    } lengths[] = { { 4 }, { 6 } };
    net_device *other = xt_netdev_create("xtnb%d", 1, 132, nullptr);
    XT_ASSERT(t, other);
    for (const auto &l : lengths) {
        memset(&xlog, 0, sizeof(xlog));
        xt_neigh_table_setup(&xt_tbl, 99, "xt_neigh", xt_one_chain, xt_construct);
        xt_tbl.key_bytes = l.key_bytes;
        xt_tbl.entry_bytes = sizeof(neighbour) + 8;
        neigh_table_init(&xt_tbl);
        // Keys 1:2:3:4:5:N; a 4-byte table sees 1:2:3:N.
        auto key = [&](u8 last, u8 *k) {
            u8 base[6] = { 1, 2, 3, 4, 5, 0 };
            memcpy(k, base, 6);
            k[l.key_bytes - 1] = last;
        };
        u8 k[6];
        key(6, k);
        neighbour *a = neigh_create(&xt_tbl, k, xt_dev());
        neighbour *a_other = neigh_create(&xt_tbl, k, other);
        key(7, k);
        neighbour *b = neigh_create(&xt_tbl, k, xt_dev());
        XT_ASSERT(t, !IS_ERR(a) && !IS_ERR(a_other) && !IS_ERR(b));
        static const struct {
            u8 last;
            bool other_dev, nodev;
            int want; // 0 a, 1 a on the other device, 2 b, -1 none
        } cases[] = {
            { 6, false, false, 0 }, { 6, true, false, 1 }, { 7, false, false, 2 },
            { 7, true, false, -1 }, { 8, false, false, -1 }, { 7, false, true, 2 },
            { 8, false, true, -1 },
        };
        for (const auto &c : cases) {
            key(c.last, k);
            neighbour *n = c.nodev ? neigh_lookup_nodev(&xt_tbl, &init_net, k)
                                   : neigh_lookup(&xt_tbl, k, c.other_dev ? other : xt_dev());
            neighbour *want[] = { a, a_other, b };
            XT_EXPECT(t, n == (c.want < 0 ? nullptr : want[c.want]));
            if (n)
                neigh_release(n);
        }
        XT_EXPECT_EQ(t, xt_tbl.counters.lookups, 7u);
        XT_EXPECT_EQ(t, xt_tbl.counters.hits, 4u);
        neigh_release(a);
        neigh_release(a_other);
        neigh_release(b);
        neigh_table_clear(&xt_tbl);
    }
    xt_netdev_destroy(other);
}

// A softirq raised while a lookup holds bottom halves off runs once as it
// lets them go, the lookup's answer kept across the run: hits and misses,
// on the word compare's path and the byte compare's.
static int xt_bh_runs;
static void xt_note_bh(softirq_action *) { xt_bh_runs++; }
static u32 xt_raising_hash(const void *key, const net_device *dev) {
    softirq_raise(BLOCK_IOPOLL_SOFTIRQ);
    return xt_one_chain(key, dev);
}

static void neigh_lookup_runs_pending(xtest *t) {
    softirq_action saved = softirq_vec[BLOCK_IOPOLL_SOFTIRQ];
    int mode = softirq_preemption;
    softirq_preemption = 0;
    softirq_set_action(BLOCK_IOPOLL_SOFTIRQ, xt_note_bh);
    static const struct {
        u32 key_bytes;
        u8 last;
        bool hit;
    } cases[] = { { 4, 6, true }, { 4, 7, false }, { 6, 6, true }, { 6, 7, false } };
    for (const auto &c : cases) {
        xt_neigh_table_setup(&xt_tbl, 99, "xt_neigh", xt_one_chain, xt_construct);
        xt_tbl.key_bytes = c.key_bytes;
        xt_tbl.entry_bytes = sizeof(neighbour) + 8;
        neigh_table_init(&xt_tbl);
        u8 k[6] = { 1, 2, 3, 4, 5, 6 };
        k[c.key_bytes - 1] = 6;
        neighbour *a = neigh_create(&xt_tbl, k, xt_dev());
        XT_ASSERT(t, !IS_ERR(a));
        int refs = atomic_read(&a->refcount);
        xt_tbl.hash_fn = xt_raising_hash;
        xt_bh_runs = 0;
        k[c.key_bytes - 1] = c.last;
        neighbour *n = neigh_lookup(&xt_tbl, k, xt_dev());
        XT_EXPECT(t, n == (c.hit ? a : nullptr));
        XT_EXPECT_EQ(t, xt_bh_runs, 1);
        XT_EXPECT_EQ(t, softirq_count(), 0ul);
        XT_EXPECT_EQ(t, atomic_read(&a->refcount), refs + (c.hit ? 1 : 0));
        if (n)
            neigh_release(n);
        xt_tbl.hash_fn = xt_one_chain;
        neigh_release(a);
        neigh_table_clear(&xt_tbl);
    }
    softirq_vec[BLOCK_IOPOLL_SOFTIRQ] = saved;
    softirq_preemption = mode;
}

XTEST_SUITE(net_neigh, XTEST_CASE(neigh_first_packet_queued), XTEST_CASE(neigh_incomplete_fails),
            XTEST_CASE(neigh_no_probes_fail), XTEST_CASE(neigh_reachable_expires),
            XTEST_CASE(neigh_update_rules), XTEST_CASE(neigh_hash_grows), XTEST_CASE(neigh_full_table),
            XTEST_CASE(neigh_proxy_delay), XTEST_CASE(neigh_proxy_entries),
            XTEST_CASE(neigh_sweep_floor), XTEST_CASE(neigh_stat_file),
            XTEST_CASE(neigh_lookup_chain), XTEST_CASE(neigh_lookup_runs_pending));
