// One-shot mode of the tick device: programming its next event (raising
// the shortest delta of a device that cannot keep up) and switching it to
// one-shot mode for high-resolution timers.
#include <xumel/clockchips.h>
#include <xumel/errno.h>
#include <xumel/irqflags.h>
#include <xumel/printk.h>
#include <xumel/time.h>

#include "tick_internal.h"

extern "C" int tick_device_program(ktime expiry, int force) {
    clockevent_device *dev = tick_cpu_device.evtdev;
    ktime now = ktime_get();
    for (int fails = 0;;) {
        int ret = clockevent_program(dev, expiry, now);
        if (!ret || !force)
            return ret;
        // The device cannot keep up: raise its shortest delta by half.
        if (++fails > 2) {
            dev->min_delta_ns = dev->min_delta_ns ? dev->min_delta_ns + (dev->min_delta_ns >> 1)
                                                  : 5000;
            printk(KERN_WARNING "CE: %s increasing min_delta_ns to %lu nsec\n",
                   dev->name ? dev->name : "?", (unsigned long)dev->min_delta_ns);
            fails = 0;
        }
        now = ktime_get();
        expiry = ktime_add_ns(now, dev->min_delta_ns);
    }
}

extern "C" int tick_device_go_oneshot(void (*handler)(clockevent_device *dev)) {
    tick_device *td = &tick_cpu_device;
    clockevent_device *dev = td->evtdev;
    if (!dev) {
        printk(KERN_INFO "Clockevents: could not switch to one-shot mode: no tick device\n");
        return -EINVAL;
    }
    if (dev->features & CLOCK_EVT_FEAT_DUMMY) {
        printk(KERN_INFO "Clockevents: could not switch to one-shot mode: %s is not functional.\n",
               dev->name);
        return -EINVAL;
    }
    if (!(dev->features & CLOCK_EVT_FEAT_ONESHOT)) {
        printk(KERN_INFO "Clockevents: could not switch to one-shot mode:"
                         " %s does not support one-shot mode.\n",
               dev->name);
        return -EINVAL;
    }
    td->mode = TICKDEV_MODE_ONESHOT;
    dev->event_handler = handler;
    clockevent_mode_set(dev, CLOCK_EVT_MODE_ONESHOT);
    return 0;
}

extern "C" int tick_in_oneshot_mode(void) {
    irq_off_guard g;
    return tick_cpu_device.mode == TICKDEV_MODE_ONESHOT;
}
