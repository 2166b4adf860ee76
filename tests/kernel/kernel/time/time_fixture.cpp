// Shared set-up of the time suites.
#include "time_fixture.h"

#include <asm/time.h>
#include <xumel/errno.h>
#include <xumel/string.h>

extern "C" {
// Stands in for clock hardware in the time suites: a counter that moves only when a test writes
// it, and an event device that counts and records requests and refuses as many as told.
u64 fake_counter;
}

extern "C" u64 fake_counter_read(clocksource *cs) { return fake_counter; }

static const unsigned long fake_cpu_mask = 1;

static int fake_set_next(unsigned long ticks, clockevent_device *dev) {
    fake_event_device *f = container_of(dev, fake_event_device, dev);
    f->set_next_calls++;
    f->last_ticks = ticks;
    if (f->fail > 0) {
        f->fail--;
        return -ETIME;
    }
    return 0;
}

static void fake_set_mode(clock_event_mode mode, clockevent_device *dev) {}

extern "C" void fake_event_init(fake_event_device *f, const char *name, u32 features, int rating) {
    memset(f, 0, sizeof(*f));
    f->dev.name = name;
    f->dev.features = features;
    f->dev.rating = rating;
    // 0.4 ticks per ns times 2^32, cut to a whole number, so 1000 ns can come out as 399 ticks,
    // not 400.
    f->dev.mult = 1717986918; // 400 MHz, shift 32
    f->dev.shift = 32;
    f->dev.max_delta_ns = 0x7fffffff;
    f->dev.cpumask = &fake_cpu_mask;
    f->dev.set_next_event = fake_set_next;
    f->dev.set_mode = fake_set_mode;
}
