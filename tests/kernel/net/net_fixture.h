// What the network suites share: a listener that records device events,
// protocol handlers that record what they are given, namespaces made and
// destroyed for a case, and frames built for the test driver.
#pragma once

#include <net/etherdevice.h>
#include <net/net_namespace.h>
#include <net/netdevice.h>
#include <net/rtnetlink.h>
#include <xumel/err.h>
#include <xumel/nsproxy.h>
#include <xumel/proc_ns.h>
#include <xumel/sched.h>
#include <xumel/string.h>
#include <xumel/workqueue.h>
#include <tests/kernel/framework/xtest.h>

#include <net/core/net_namespace_internal.h>
#include <kernel/kernel_internal.h>
#include <tests/kernel/drivers/net/xt_netdev.h>
#include <tests/kernel/fs/fs_fixture.h>
#include <tests/kernel/mm/slab_fixture.h>

// Device events, in order, of the devices a case looks at (all when
// only is null).
struct event_log {
    notifier_entry nb;
    net_device *only;
    int count;
    unsigned long events[64];
    net_device *devs[64];
    int answer; // returned for the event fail_on (of fail_dev, or any device)
    unsigned long fail_on;
    net_device *fail_dev;
};

static int event_log_call(notifier_entry *nb, unsigned long event, void *data) {
    event_log *log = container_of(nb, event_log, nb);
    net_device *dev = (net_device *)data;
    if (log->only && dev != log->only)
        return NOTIFY_DONE;
    if (log->count < 64) {
        log->events[log->count] = event;
        log->devs[log->count] = dev;
        log->count++;
    }
    return event == log->fail_on && (!log->fail_dev || dev == log->fail_dev) ? log->answer
                                                                               : NOTIFY_DONE;
}

struct event_guard {
    event_log log = {};
    explicit event_guard(net_device *only = nullptr) {
        log.nb.notifier_call = event_log_call;
        log.only = only;
        register_netdevice_notifier(&log.nb);
    }
    ~event_guard() { unregister_netdevice_notifier(&log.nb); }
    void clear() { log.count = 0; }
    // The events so far are exactly these.
    template <int N>
    bool are(const unsigned long (&want)[N]) const {
        if (log.count != N)
            return false;
        for (int i = 0; i < N; i++)
            if (log.events[i] != want[i])
                return false;
        return true;
    }
    int count_of(unsigned long event) const {
        int n = 0;
        for (int i = 0; i < log.count; i++)
            n += log.events[i] == event;
        return n;
    }
};

// A protocol handler that counts and records what it gets, then frees it.
struct handler_probe {
    packet_handler pt;
    int hits;
    int last_refs; // refs of the buffer as it arrived
    int last_len;
    net_device *last_dev;
    net_device *last_orig;
    u8 last_class;
    int answer;
};

static int handler_probe_rx(skbuff *skb, net_device *dev, packet_handler *pt, net_device *orig) {
    handler_probe *p = container_of(pt, handler_probe, pt);
    p->hits++;
    p->last_refs = atomic_read(&skb->refs);
    p->last_len = (int)skb->len;
    p->last_dev = dev;
    p->last_orig = orig;
    p->last_class = skb->rx_class;
    kfree_skb(skb);
    return p->answer;
}

static inline void handler_probe_init(handler_probe *p, u16 type, net_device *bound = nullptr) {
    memset(p, 0, sizeof(*p));
    p->pt.type = htons(type);
    p->pt.bound_dev = bound;
    p->pt.rx_fn = handler_probe_rx;
}

// A namespace for a case, with a VRF id; destroyed (and waited for) at the
// end.
struct netns_guard {
    net_namespace *net;
    explicit netns_guard(u32 vrfid = NETNS_VRFID_NONE) {
        net = net_ns_create_for_clone(SPAWN_NEW_NETNS, &init_net);
        if (IS_ERR(net))
            net = nullptr;
        else
            net->vrfid = vrfid;
    }
    ~netns_guard() {
        if (!net)
            return;
        netns_put(net);
        flush_workqueue(netns_wq);
    }
};

static const u8 xt_bcast[ETH_ALEN] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };

// An Ethernet frame of len bytes in total to dst, of type, payload filled
// with its offsets.
static inline unsigned xt_eth_frame(u8 *buf, const u8 *dst, const u8 *src, u16 type, unsigned len) {
    memcpy(buf, dst, ETH_ALEN);
    memcpy(buf + 6, src, ETH_ALEN);
    buf[12] = (u8)(type >> 8);
    buf[13] = (u8)type;
    for (unsigned i = 14; i < len; i++)
        buf[i] = (u8)i;
    return len;
}

// A received frame for netif_receive_skb: as the driver would hand it in.
static inline skbuff *xt_rx_skb(net_device *dev, const u8 *dst, u16 type, unsigned len) {
    static u8 buf[2048];
    xt_eth_frame(buf, dst, (const u8 *)"\x02\x00\x00\x00\x00\xee", type, len);
    skbuff *skb = netdev_alloc_skb(dev, len);
    if (!skb)
        return nullptr;
    memcpy(skb_put(skb, len), buf, len);
    skb->protocol = eth_type_trans(skb, dev);
    return skb;
}

// Every slab object a case took is back when it ends, once deferred frees
// and namespace destructions have run.
struct net_leak_check {
    xtest *t;
    long objs;
    static void settle() {
        flush_workqueue(netns_wq);
        fs_fixture_settle();
    }
    explicit net_leak_check(xtest *tt) : t(tt) {
        // A first device fills the caches of its sysfs files (inode
        // numbers), which later devices reuse.
        static bool warm;
        if (!warm) {
            warm = true;
            net_device *devs[4];
            for (auto &d : devs)
                d = xt_netdev_create("xtwarm%d", 1, 250, nullptr);
            for (auto *d : devs)
                if (d)
                    xt_netdev_destroy(d);
        }
        settle();
        objs = slab_objects_in_use();
    }
    ~net_leak_check() {
        settle();
        long now = slab_objects_in_use();
        if (now != objs)
            xtest_fail(t, __FILE__, __LINE__, "slab objects in use: %ld, were %ld", now, objs);
    }
};

// Runs fn with the calling thread moved into net, then moves it back.
template <typename F>
static void in_netns(net_namespace *net, F &&fn) {
    nsproxy *old = current->ns_set;
    get_nsproxy(old);
    nsproxy *n = namespaces_create(0, current, current->fs);
    if (IS_ERR(n)) {
        put_nsproxy(old);
        return;
    }
    netns_file_ops.install(n, net);
    task_switch_namespaces(current, n);
    fn();
    task_switch_namespaces(current, old);
}

// For bodies that fill caches on their first run (id reserves, dentries):
// a first run, then the leak check around a second.
template <typename F>
static void leak_checked_second_run(xtest *t, F &&body) {
    body();
    net_leak_check leaks(t);
    body();
}
