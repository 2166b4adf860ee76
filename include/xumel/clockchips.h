// Clock event devices and the tick (kernel/time/clockevents.cpp,
// kernel/time/tick-common.cpp): programmable timer interrupts, the choice of
// the tick device and the 1000 Hz tick.
#pragma once

#include <xumel/ktime.h>
#include <xumel/list.h>
#include <xumel/types.h>

struct notifier_entry;
struct hrtimer;

// Each value is a separate bit, so one features word can hold several.
enum : u32 {
    CLOCK_EVT_FEAT_PERIODIC = 0x1,
    CLOCK_EVT_FEAT_ONESHOT = 0x2,
    CLOCK_EVT_FEAT_C3STOP = 0x4,
    CLOCK_EVT_FEAT_DUMMY = 0x8,
};

// Unlike the feature bits, these are consecutive numbers: a device is in one mode at a time, and
// they must not be combined with OR.
enum clock_event_mode : u32 {
    CLOCK_EVT_MODE_UNUSED = 0,
    CLOCK_EVT_MODE_SHUTDOWN = 1,
    CLOCK_EVT_MODE_PERIODIC = 2,
    CLOCK_EVT_MODE_ONESHOT = 3,
    CLOCK_EVT_MODE_RESUME = 4,
};

// Events on the clock-event chain.
enum : unsigned long {
    CLOCK_EVT_NOTIFY_ADD = 0,
    CLOCK_EVT_NOTIFY_SUSPEND = 6,
    CLOCK_EVT_NOTIFY_RESUME = 7,
    CLOCK_EVT_NOTIFY_CPU_DYING = 8,
    CLOCK_EVT_NOTIFY_CPU_DEAD = 9,
};

enum : int {
    TICKDEV_MODE_PERIODIC = 0,
    TICKDEV_MODE_ONESHOT = 1,
};

struct clockevent_device {
    const char *name;
    u32 features;
    // A u32 of nanoseconds ends at 4294967295, so no limit above about 4.29 seconds fits.
    u32 max_delta_ns;
    u32 min_delta_ns;
    u32 mult;
    s32 shift;
    s32 rating;
    s32 irq;
    // Only the pointer is kept here, so the mask's words must outlive their use through the
    // device.
    const unsigned long *cpumask;
    int (*set_next_event)(unsigned long ticks, clockevent_device *dev);
    void (*set_mode)(clock_event_mode mode, clockevent_device *dev);
    void (*event_handler)(clockevent_device *dev);
    void (*broadcast)(const unsigned long *mask);
    list_head list;
    u32 mode;
    ktime next_event;
};

struct tick_device {
    clockevent_device *evtdev;
    // Takes a TICKDEV_MODE_ value, numbered differently from clock_event_mode: one-shot is 1 here
    // but 3 there.
    int mode;
};

extern "C" {
void clockevents_register_device(clockevent_device *dev);
unsigned long clockevent_delta2ns(unsigned long latch, clockevent_device *dev);

void tick_notifier_register_init(void);
}
