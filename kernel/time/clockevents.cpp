// Clock event devices: the device list, the clock-event notifier chain,
// tick and nanosecond conversion, mode changes and event programming.
#include <xumel/bug.h>
#include <xumel/clockchips.h>
#include <xumel/errno.h>
#include <xumel/math64.h>
#include <xumel/notifier.h>
#include <xumel/spinlock.h>

#include "tick_internal.h"

// Puts clock event devices on a list and announces them on a notifier chain, whose callbacks can
// choose among them and swap them through clockevents_exchange_device. Registration and
// notification hold clockevents_lock with interrupts off while the chain runs.
// clockevents_exchange_device changes the same lists without taking that lock, so its caller must
// already hold it, as a chain callback does. Programming a device turns nanoseconds into device
// ticks with its mult and shift, and clockevent_delta2ns goes the other way.
static LIST_HEAD(clockevent_devices);
static LIST_HEAD(clockevents_released);
static RAW_NOTIFIER_HEAD(clockevents_chain);
static DEFINE_SPINLOCK(clockevents_lock);

extern "C" unsigned long clockevent_delta2ns(unsigned long latch, clockevent_device *dev) {
    // A zero mult would divide by zero below, so it becomes 1 with a warning.
    if (unlikely(!dev->mult)) {
        dev->mult = 1;
        WARN_ON(1);
    }
    // The device counts mult / 2^shift ticks per ns, so this is the inverse: with shift 32 and
    // mult 2^31, a latch of 1000 ticks gives 2000 ns.
    u64 clc = div64_u64((u64)latch << dev->shift, dev->mult);
    if (clc < 1000)
        clc = 1000;
    if (clc > 0x7fffffff)
        clc = 0x7fffffff;
    return (unsigned long)clc;
}

extern "C" void clockevent_mode_set(clockevent_device *dev, clock_event_mode mode) {
    if (dev->mode == mode)
        return;
    // The callback runs before the new mode is recorded, so during it dev->mode still holds the
    // old one.
    dev->set_mode(mode, dev);
    dev->mode = mode;
    if (mode == CLOCK_EVT_MODE_ONESHOT && unlikely(!dev->mult)) {
        dev->mult = 1;
        WARN_ON(1);
    }
}

extern "C" void clockevent_stop(clockevent_device *dev) {
    clockevent_mode_set(dev, CLOCK_EVT_MODE_SHUTDOWN);
    dev->next_event.tv64 = KTIME_MAX;
}

extern "C" int clockevent_program(clockevent_device *dev, ktime expiry, ktime now) {
    if (unlikely(expiry.tv.sec < 0)) {
        WARN_ON_ONCE(1);
        return -ETIME;
    }
    s64 delta = ktime_to_ns(ktime_sub(expiry, now));
    if (delta <= 0)
        return -ETIME;
    // The uncut expiry is stored, so when delta is cut to max_delta_ns below, the device fires
    // before next_event and must be programmed again.
    dev->next_event = expiry;
    // A shut-down device only remembers the expiry; its hardware is not touched and the call
    // succeeds.
    if (dev->mode == CLOCK_EVT_MODE_SHUTDOWN)
        return 0;
    if (delta > (s64)dev->max_delta_ns)
        delta = dev->max_delta_ns;
    if (delta < (s64)dev->min_delta_ns)
        delta = dev->min_delta_ns;
    unsigned long ticks = (unsigned long)(((u64)delta * dev->mult) >> dev->shift);
    return dev->set_next_event(ticks, dev);
}

extern "C" void clockevents_handle_noop(clockevent_device *dev) {}

extern "C" int clockevent_chain_register(notifier_entry *nb) {
    irq_spin_guard g(&clockevents_lock);
    return raw_notifier_chain_register(&clockevents_chain, nb);
}

static void clockevents_do_notify(unsigned long event, void *arg) {
    raw_notifier_call_chain(&clockevents_chain, event, arg);
}

extern "C" void clockevents_register_device(clockevent_device *dev) {
    BUG_ON(dev->mode != CLOCK_EVT_MODE_UNUSED);
    BUG_ON(!dev->cpumask);
    irq_spin_guard g(&clockevents_lock);
    list_add(&dev->list, &clockevent_devices);
    clockevents_do_notify(CLOCK_EVT_NOTIFY_ADD, dev);
    // Devices a better one replaced get another chance.
    while (!list_empty(&clockevents_released)) {
        // A callback may have released a device during the call above. It is unlinked before it is
        // added again, since one list node serves both lists.
        clockevent_device *d = list_entry(clockevents_released.next, clockevent_device, list);
        list_del(&d->list);
        list_add(&d->list, &clockevent_devices);
        clockevents_do_notify(CLOCK_EVT_NOTIFY_ADD, d);
    }
}

extern "C" void clockevents_exchange_device(clockevent_device *old, clockevent_device *dev) {
    if (old) {
        // The handler is replaced before the mode changes, so a late interrupt from the old device
        // does nothing.
        old->event_handler = clockevents_handle_noop;
        clockevent_mode_set(old, CLOCK_EVT_MODE_UNUSED);
        list_del(&old->list);
        list_add(&old->list, &clockevents_released);
    }
    if (dev) {
        BUG_ON(dev->mode != CLOCK_EVT_MODE_UNUSED);
        clockevent_stop(dev);
    }
}

extern "C" void clockevents_notify(unsigned long event, void *arg) {
    irq_spin_guard g(&clockevents_lock);
    clockevents_do_notify(event, arg);
    if (event != CLOCK_EVT_NOTIFY_CPU_DEAD)
        return;
    clockevent_device *dev, *tmp;
    list_for_each_entry_safe(dev, tmp, &clockevents_released, list)
        list_del(&dev->list);
    // Only for this event is arg read as a pointer to a CPU number. CPU 2 gives mask 4, and a
    // device whose mask holds further CPUs stays listed.
    unsigned long cpu_bit = 1UL << *(int *)arg;
    list_for_each_entry_safe(dev, tmp, &clockevent_devices, list) {
        if (*dev->cpumask == cpu_bit) {
            BUG_ON(dev->mode != CLOCK_EVT_MODE_UNUSED);
            list_del(&dev->list);
        }
    }
}
