// Shared set-up of the time suites: the jiffies source listed and the first
// clock-source selection done (their initcalls), so that the time base is
// the current source; fake clock sources and clock-event devices.
#pragma once

#include <xumel/clockchips.h>
#include <xumel/clocksource.h>
#include <xumel/types.h>

extern "C" {

// A counter the test moves by hand, converted like the time base.
extern u64 fake_counter;
u64 fake_counter_read(clocksource *cs);

// A clock-event device that records what it was asked and fails its
// next `fail` set-next-event calls.
struct fake_event_device {
    clockevent_device dev;
    int set_next_calls;
    unsigned long last_ticks;
    int fail;
};
void fake_event_init(fake_event_device *f, const char *name, u32 features, int rating);
}
