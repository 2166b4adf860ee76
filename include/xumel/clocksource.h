// Clock sources: free-running counters that timekeeping reads between ticks,
// their registry and selection (kernel/time/clocksource.cpp), and the
// timecounter helpers that turn any counter into a nanosecond clock.
#pragma once

#include <xumel/list.h>
#include <xumel/types.h>

enum : u32 {
    CS_FLAG_CONTINUOUS = 0x01,
    CS_FLAG_HRES_VALID = 0x20,
};

struct clocksource {
    const char *cs_name;
    list_head cs_link;
    s32 cs_rating;
    u64 (*cs_read)(clocksource *cs);
    int (*cs_enable)(clocksource *cs);
    void (*cs_disable)(clocksource *cs);
    u64 cs_mask;
    u32 cs_mult;
    u32 cs_shift;
    u64 cs_max_idle_ns;
    u32 cs_flags;
    void *cs_reserved;
    void (*cs_resume)(void);
    u64 cs_last_cycles;
};

struct cycle_counter {
    u64 (*cc_read)(const cycle_counter *cc);
    u64 cc_mask;
    u32 cc_mult;
    u32 cc_shift;
};

struct timecounter {
    const cycle_counter *tc_counter;
    u64 tc_last_cycles;
    u64 tc_nsec;
};

#define CLOCKSOURCE_NAME_LEN 32

static inline u64 clocksource_read(clocksource *cs) { return cs->cs_read(cs); }

// Nanoseconds for a cycle count: (cycles x mult) >> shift, 64-bit product.
static inline u64 clocksource_cyc2ns(u64 cycles, u32 mult, u32 shift) {
    return (cycles * mult) >> shift;
}

extern "C" {
int clocksource_register(clocksource *cs);
}
