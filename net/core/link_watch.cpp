// Link watch: carrier and dormant changes that drivers report from any
// context are processed later in process context, under the
// routing-netlink lock, at most once a second, or at once for a device
// that is up and running with its discipline still parked.
#include <net/netdevice.h>
#include <net/rtnetlink.h>
#include <net/sch_generic.h>
#include <xumel/export.h>
#include <xumel/jiffies.h>
#include <xumel/workqueue.h>

#include "dev_internal.h"

// Turns reported link changes into operational states and activated or deactivated queue
// disciplines. linkwatch_fire_event puts a device on lweventlist once, guarded by its pending bit
// and with a reference held, and schedules linkwatch_work. The work takes rtnl_lock, and
// linkwatch_run hands the devices to linkwatch_apply, which clears the bit and drops the
// reference. linkwatch_next_at spaces the ordinary runs, and LW_URGENT tells that an immediate one
// is already asked for.
enum : unsigned { LW_URGENT = 0 };

static unsigned long linkwatch_flags;
static unsigned long linkwatch_next_at;

static delayed_work linkwatch_work;

static LIST_HEAD(lweventlist);
static DEFINE_SPINLOCK(lweventlist_lock);

static u8 default_operstate(const net_device *dev) {
    // A missing carrier wins over dormant; it counts as the lower layer's when iflink names
    // another device.
    if (!netif_carrier_ok(dev))
        return dev->ifindex != dev->iflink ? IF_OPER_LOWERLAYERDOWN : IF_OPER_DOWN;
    if (netif_dormant(dev))
        return IF_OPER_DORMANT;
    return IF_OPER_UP;
}

static void rfc2863_policy(net_device *dev) {
    u8 operstate = default_operstate(dev);
    if (operstate == dev->operstate)
        return;
    write_lock_bh(&dev_base_lock);
    if (dev->link_mode == 1 && operstate == IF_OPER_UP)
        operstate = IF_OPER_DORMANT;
    dev->operstate = operstate;
    write_unlock_bh(&dev_base_lock);
}

static bool linkwatch_urgent_event(net_device *dev) {
    if (!netif_running(dev) || !netif_carrier_ok(dev))
        return false;
    for (unsigned i = 0; i < dev->tx_queue_count; i++) {
        dev_queue *txq = netdev_get_tx_queue(dev, i);
        // The queue's discipline is not the one in use yet, so the device waits for
        // qdisc_activate_device.
        if (txq->qdisc != txq->parked_qdisc)
            return true;
    }
    return false;
}

static void linkwatch_add_event(net_device *dev) {
    irq_spin_guard g(&lweventlist_lock);
    if (list_empty(&dev->link_watch_link)) {
        list_add_tail(&dev->link_watch_link, &lweventlist);
        dev_hold(dev);
    }
}

static void linkwatch_schedule_work(bool urgent) {
    unsigned long delay = linkwatch_next_at - jiffies;
    if (test_bit(LW_URGENT, &linkwatch_flags))
        return;
    if (urgent) {
        if (test_and_set_bit(LW_URGENT, &linkwatch_flags))
            return;
        delay = 0;
    }
    // Also a negative delay: a run is due.
    if (delay > HZ)
        delay = 0;
    // Done if an immediate run was queued, or if a later one was wanted and some run was already
    // pending. Delay 0 that meets a pending run goes on below.
    if (schedule_delayed_work(&linkwatch_work, delay) == !delay)
        return;
    // A queued ordinary run is brought forward; a running one is left.
    if (!urgent || !cancel_delayed_work(&linkwatch_work))
        return;
    schedule_delayed_work(&linkwatch_work, 0);
}

static void linkwatch_apply(net_device *dev) {
    // Cleared before the carrier is read, so a change reported from now on queues the device again
    // instead of being lost.
    clear_bit(LINK_STATE_LINKWATCH_PENDING, &dev->link_state);
    rfc2863_policy(dev);
    if (dev->flags & IFF_UP) {
        if (netif_carrier_ok(dev))
            qdisc_activate_device(dev);
        else
            qdisc_deactivate_device(dev);
        netdev_state_change(dev);
    }
    dev_put(dev);
}

static void linkwatch_run(bool urgent_only) {
    // A full run starts a new interval. An urgent one keeps the old, but pulls back a time more
    // than HZ ahead, as a jiffies wrap can leave.
    if (!urgent_only)
        linkwatch_next_at = jiffies + HZ;
    else if (time_after(linkwatch_next_at, jiffies + HZ))
        linkwatch_next_at = jiffies;
    // Cleared before the list is taken, so an urgent event arriving later can ask for its own run.
    clear_bit(LW_URGENT, &linkwatch_flags);

    LIST_HEAD(wrk);
    unsigned long flags;
    spin_lock_irqsave(&lweventlist_lock, flags);
    // Working from a private list lets devices that are not urgent go back on lweventlist without
    // being met again in this run.
    list_splice_init(&lweventlist, &wrk);
    while (!list_empty(&wrk)) {
        net_device *dev = list_first_entry(&wrk, net_device, link_watch_link);
        list_del_init(&dev->link_watch_link);
        if (urgent_only && !linkwatch_urgent_event(dev)) {
            list_add_tail(&dev->link_watch_link, &lweventlist);
            continue;
        }
        spin_unlock_irqrestore(&lweventlist_lock, flags);
        linkwatch_apply(dev);
        spin_lock_irqsave(&lweventlist_lock, flags);
    }
    bool more = !list_empty(&lweventlist);
    spin_unlock_irqrestore(&lweventlist_lock, flags);
    if (more)
        linkwatch_schedule_work(false);
}

extern "C" void linkwatch_drop_dev(net_device *dev) {
    bool clean = false;
    {
        irq_spin_guard g(&lweventlist_lock);
        // Whoever unlinks the device under the lock, here or in linkwatch_run, applies its event
        // and drops its reference, so that happens once.
        if (!list_empty(&dev->link_watch_link)) {
            list_del_init(&dev->link_watch_link);
            clean = true;
        }
    }
    if (clean)
        linkwatch_apply(dev);
}

extern "C" void linkwatch_flush(void) { linkwatch_run(false); }

static void linkwatch_work_fn(work_item *dummy) {
    rtnl_lock();
    // Run before the interval is over, the work was brought forward, and handles urgent devices
    // only.
    linkwatch_run(time_after(linkwatch_next_at, jiffies));
    rtnl_unlock();
}

void linkwatch_init(void) { INIT_DELAYED_WORK(&linkwatch_work, linkwatch_work_fn); }

extern "C" void linkwatch_fire_event(net_device *dev) {
    bool urgent = linkwatch_urgent_event(dev);
    // With the bit already set an event is on its way; only an urgent one has more to do, bringing
    // the run forward.
    if (!test_and_set_bit(LINK_STATE_LINKWATCH_PENDING, &dev->link_state))
        linkwatch_add_event(dev);
    else if (!urgent)
        return;
    linkwatch_schedule_work(urgent);
}
EXPORT_KSYM(linkwatch_fire_event);
