// The tick: the choice of the tick device and the 1000 Hz periodic tick (on
// the decrementer emulated with one-shot events) that advances jiffies and
// time and runs the per-tick work.
#include <asm/irq.h>
#include <asm/ptrace.h>
#include <xumel/bug.h>
#include <xumel/clockchips.h>
#include <xumel/errno.h>
#include <xumel/kernel.h>
#include <xumel/notifier.h>
#include <xumel/printk.h>
#include <xumel/profile.h>
#include <xumel/spinlock.h>
#include <xumel/time.h>
#include <xumel/timer.h>

#include "tick_internal.h"
#include "../printk_internal.h"
#include "../kernel_internal.h"


extern "C" {
// A single tick device serves CPU 0, and the notifier at the end of the file installs, suspends,
// resumes and removes it under tick_lock. In periodic mode its event handler advances time and, on
// a one-shot device, programs the next period itself. In one-shot mode the handler belongs to
// other code and is only carried over when the device is replaced. tick_next_period changes
// together with jiffies under time_seqlock, so readers must use the sequence loop.
tick_device tick_cpu_device;
ktime tick_next_period;
ktime tick_interval;
ktime tick_last_jiffies_update;
int tick_do_timer_cpu = -2; // the first device's CPU takes jiffies
}

static DEFINE_SPINLOCK(tick_lock);

static void tick_periodic(int cpu) {
    if (tick_do_timer_cpu == cpu) {
        time_write_guard g(&time_seqlock);
        // Stepped from its own last value rather than from the clock, so late interrupts do not
        // make the period drift.
        tick_next_period = ktime_add(tick_next_period, tick_interval);
        jiffies_advance(1);
    }
    exception_frame *regs = get_irq_regs();
    // Without saved registers the tick is charged as kernel time.
    process_tick_work(regs ? user_mode(regs) : 0);
    profile_timer_tick(CPU_PROFILING);
    log_readers_wake_pending();
}

extern "C" void tick_periodic_handler(clockevent_device *dev) {
    // Read before the tick runs, since work done there may reprogram the device.
    ktime next = dev->next_event;
    tick_periodic(0);
    if (dev->mode != CLOCK_EVT_MODE_ONESHOT)
        return;
    for (;;) {
        // Counts from the planned time, not from now. If the tick due at 5.000 s ends at 5.0013 s,
        // programming 5.001 fails, that tick is run here on a source that allows it, and 5.002 is
        // tried next.
        next = ktime_add(next, tick_interval);
        if (!clockevent_program(dev, next, ktime_get()))
            return;
        // The period has passed already. Only a real counter may run the
        // tick again: on the jiffies source each tick moves time on and
        // this would never end.
        if (timekeeping_source_hres_capable())
            tick_periodic(0);
    }
}

static void tick_setup_periodic(clockevent_device *dev) {
    dev->event_handler = tick_periodic_handler;
    if (dev->features & CLOCK_EVT_FEAT_DUMMY)
        return;
    if (dev->features & CLOCK_EVT_FEAT_PERIODIC) {
        clockevent_mode_set(dev, CLOCK_EVT_MODE_PERIODIC);
        return;
    }
    u32 seq;
    ktime next;
    do {
        seq = read_seqbegin(&time_seqlock);
        next = tick_next_period;
    } while (read_seqretry(&time_seqlock, seq));
    clockevent_mode_set(dev, CLOCK_EVT_MODE_ONESHOT);
    for (;;) {
        if (!clockevent_program(dev, next, ktime_get()))
            return;
        // Periods already past are only stepped over; unlike in the handler, no tick is run for
        // them.
        next = ktime_add(next, tick_interval);
    }
}

// A new device: becomes the tick device when it serves CPU 0 and is better.
static int tick_check_new_device(clockevent_device *newdev) {
    irq_spin_guard g(&tick_lock);
    if (!(*newdev->cpumask & 1))
        return NOTIFY_DONE;
    tick_device *td = &tick_cpu_device;
    clockevent_device *cur = td->evtdev;
    if (cur) {
        // One-shot ability outweighs rating, so a device that has it is never replaced by one
        // without. On equal ratings the current device stays.
        if ((cur->features & CLOCK_EVT_FEAT_ONESHOT) &&
            !(newdev->features & CLOCK_EVT_FEAT_ONESHOT))
            return NOTIFY_DONE;
        if (cur->rating >= newdev->rating)
            return NOTIFY_DONE;
    }
    void (*handler)(clockevent_device *) = nullptr;
    ktime next_event = { 0 };
    if (cur) {
        // Saved before the exchange, which gives up the old device, so that the new one can take
        // over its handler and pending event.
        handler = cur->event_handler;
        next_event = cur->next_event;
    }
    clockevents_exchange_device(cur, newdev);
    if (!cur) {
        if (tick_do_timer_cpu == -2)
            tick_do_timer_cpu = 0;
        tick_next_period = ktime_get();
        // At 1000 Hz this is 1000000 ns.
        tick_interval = ktime_set(0, NSEC_PER_SEC / HZ);
        td->mode = TICKDEV_MODE_PERIODIC;
    }
    // Must precede the programming below, because tick_device_program is given no device and has
    // to find it through tick_cpu_device.
    td->evtdev = newdev;
    if (td->mode == TICKDEV_MODE_PERIODIC) {
        tick_setup_periodic(newdev);
    } else {
        newdev->event_handler = handler;
        clockevent_mode_set(newdev, CLOCK_EVT_MODE_ONESHOT);
        tick_device_program(next_event, 1);
    }
    if (newdev->features & CLOCK_EVT_FEAT_ONESHOT)
        tick_clock_recheck();
    return NOTIFY_STOP;
}

static void tick_suspend(void) {
    irq_spin_guard g(&tick_lock);
    if (tick_cpu_device.evtdev)
        clockevent_mode_set(tick_cpu_device.evtdev, CLOCK_EVT_MODE_SHUTDOWN);
}

static void tick_resume(void) {
    irq_spin_guard g(&tick_lock);
    tick_device *td = &tick_cpu_device;
    clockevent_device *dev = td->evtdev;
    if (!dev)
        return;
    clockevent_mode_set(dev, CLOCK_EVT_MODE_RESUME);
    if (td->mode == TICKDEV_MODE_PERIODIC) {
        tick_setup_periodic(dev);
    } else {
        clockevent_mode_set(dev, CLOCK_EVT_MODE_ONESHOT);
        // An event due now makes the handler run promptly and choose its own next expiry.
        tick_device_program(ktime_get(), 1);
    }
}

static void tick_shutdown(void) {
    irq_spin_guard g(&tick_lock);
    tick_device *td = &tick_cpu_device;
    clockevent_device *dev = td->evtdev;
    td->mode = TICKDEV_MODE_PERIODIC;
    if (dev) {
        // Written directly rather than through clockevent_mode_set, so no mode change is requested
        // from the device here.
        dev->mode = CLOCK_EVT_MODE_UNUSED;
        clockevents_exchange_device(dev, nullptr);
        td->evtdev = nullptr;
    }
}

static int tick_notify(notifier_entry *nb, unsigned long event, void *data) {
    switch (event) {
    case CLOCK_EVT_NOTIFY_ADD:
        // The result is passed on, so an accepted device stops the notifier chain.
        return tick_check_new_device((clockevent_device *)data);
    case CLOCK_EVT_NOTIFY_SUSPEND:
        tick_suspend();
        break;
    case CLOCK_EVT_NOTIFY_RESUME:
        tick_resume();
        break;
    case CLOCK_EVT_NOTIFY_CPU_DYING:
        tick_do_timer_cpu = 0; // the only CPU takes jiffies
        break;
    case CLOCK_EVT_NOTIFY_CPU_DEAD:
        tick_shutdown();
        break;
    default:
        break;
    }
    return NOTIFY_OK;
}

static notifier_entry tick_notifier = { .notifier_call = tick_notify };

extern "C" void tick_notifier_register_init(void) { clockevent_chain_register(&tick_notifier); }
