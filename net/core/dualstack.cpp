// The dual-stack diverter: the registered diverters, asked newest first,
// and the intake of the product's 802.2 SNAP frames.
#include <net/dualstack.h>
#include <net/etherdevice.h>
#include <net/net_namespace.h>
#include <net/netdevice.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/mutex.h>

// Read without a lock; changed only under the mutex, by pushing at the
// head and unlinking.
dualstack_diverter *dualstack_diverters;
static DEFINE_MUTEX(dualstack_diverter_mutex);

extern "C" int inet_dualstack_handler(int protocol, skbuff *skb) {
    if (!skb->dev)
        return 1;
    dualstack_stamp(skb);
    for (dualstack_diverter *d = READ_ONCE(dualstack_diverters); d; d = READ_ONCE(d->next))
        if (d->divert_fn(protocol, skb) == 0)
            return 0;
    return 1;
}
EXPORT_KSYM(inet_dualstack_handler);

static bool dualstack_snap_match(const skbuff *skb) {
    static const u8 snap[8] = { 0xAA, 0xAA, 0x03, (u8)(DUALSTACK_SNAP_OUI >> 16),
                                (u8)(DUALSTACK_SNAP_OUI >> 8), (u8)DUALSTACK_SNAP_OUI,
                                (u8)(DUALSTACK_SNAP_PID >> 8), (u8)DUALSTACK_SNAP_PID };
    u8 head[8];
    return !skb_copy_bits(skb, 0, head, 8) && !memcmp(head, snap, 8);
}

static int dualstack_snap_rx(skbuff *skb, net_device *dev, packet_handler *pt,
                             net_device *orig_dev) {
    if (dualstack_snap_match(skb)) {
        dualstack_stamp(skb);
        inet_dualstack_handler(DUALSTACK_NO_PROTOCOL, skb);
    }
    kfree_skb(skb);
    return 0;
}

static packet_handler dualstack_snap_intake = {
    .type = htons(ETH_P_802_2),
    .rx_fn = dualstack_snap_rx,
};

// The intake is one handler record: it joins the registry with the first
// diverter and leaves it, after a grace period, with the last, both under
// the mutex so that a new first diverter never links it twice.
extern "C" int register_dualstack_diverter(dualstack_diverter *d) {
    mutex_guard g(&dualstack_diverter_mutex);
    bool first = !dualstack_diverters;
    d->next = dualstack_diverters;
    WRITE_ONCE(dualstack_diverters, d);
    if (first)
        dev_add_pack(&dualstack_snap_intake);
    return 0;
}
EXPORT_KSYM(register_dualstack_diverter);

extern "C" int deregister_dualstack_diverter(dualstack_diverter *d) {
    mutex_guard g(&dualstack_diverter_mutex);
    for (dualstack_diverter **pp = &dualstack_diverters; *pp; pp = &(*pp)->next) {
        if (*pp == d) {
            WRITE_ONCE(*pp, d->next);
            if (!dualstack_diverters)
                dev_remove_pack(&dualstack_snap_intake);
            else
                synchronize_net(); // no walk is still on the record
            return 0;
        }
    }
    return -ENOENT;
}
EXPORT_KSYM(deregister_dualstack_diverter);
