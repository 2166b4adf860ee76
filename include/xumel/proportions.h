// Floating proportions: each source's share of recent events, with counts
// halved once per period of 2^(shift - 1) global events (lib/proportions.cpp).
#pragma once

#include <xumel/compiler.h>
#include <xumel/mutex.h>
#include <xumel/spinlock.h>
#include <xumel/types.h>

#define PROP_MAX_SHIFT 24
#define PROP_FRAC_SHIFT 7
#define PROP_FRAC_BASE (1UL << PROP_FRAC_SHIFT)

struct proportion_global {
    int shift;                 // period length 2^(shift - 1)
    unsigned long period_mask; // ~(2^(shift - 1) - 1), set with the shift
    u64 events;                // the clock: low shift - 1 bits within the period, the rest number it
};

struct proportion_descriptor {
    int index; // the active record; flipped by a shift change
    proportion_global pg[2];
    mutex mutex; // serialises shift changes
};

// Per backing device.
struct proportion_local_percpu {
    u64 events;
    unsigned long period; // global period last normalised to
    int shift;            // global shift at that time
    spinlock_t lock;
};

// Per task.
struct proportion_local_single {
    unsigned long events;
    unsigned long period;
    int shift;
    spinlock_t lock;
};

extern "C" {
// The local counts brought up to the global period (the periods differ).
void proportion_percpu_norm_slow(proportion_global *pg, proportion_local_percpu *pl);
void proportion_single_norm_slow(proportion_global *pg, proportion_local_single *pl);

int proportion_descriptor_setup(proportion_descriptor *pd, int shift);
void proportion_set_shift(proportion_descriptor *pd, int new_shift);

int proportion_local_percpu_init(proportion_local_percpu *pl);
void proportion_local_percpu_destroy(proportion_local_percpu *pl);
void proportion_percpu_event_inc(proportion_descriptor *pd, proportion_local_percpu *pl);
void proportion_percpu_event_inc_capped(proportion_descriptor *pd, proportion_local_percpu *pl,
                                        long frac);
// n events counted as n calls of proportion_percpu_event_inc count them.
void proportion_percpu_events_add(proportion_descriptor *pd, proportion_local_percpu *pl,
                                  unsigned long n);
void proportion_percpu_fraction(proportion_descriptor *pd, proportion_local_percpu *pl,
                                long *numerator, long *denominator);

int proportion_local_single_init(proportion_local_single *pl);
void proportion_local_single_destroy(proportion_local_single *pl);
void proportion_single_event_inc(proportion_descriptor *pd, proportion_local_single *pl);
void proportion_single_fraction(proportion_descriptor *pd, proportion_local_single *pl,
                                long *numerator, long *denominator);
}

// A local record's counts and lock set up; the per-task form's call is
// in line at fork.
template <typename Local> static inline void proportion_local_init_fields(Local *pl) {
    spin_lock_init(&pl->lock);
    pl->shift = 0;
    pl->period = 0;
    pl->events = 0;
}

// The active global record, picked by index.
static inline proportion_global *proportion_global_get(proportion_descriptor *pd) {
    int index = READ_ONCE(pd->index);
    barrier();
    return &pd->pg[index];
}

// The global period: the clock's low word with the in-period bits cleared.
static inline unsigned long proportion_global_period(const proportion_global *pg) {
    return (unsigned long)pg->events & pg->period_mask;
}

// An event counted in line where the local count is of the current
// period, the usual case; the normalisation is a call.
static __always_inline void proportion_single_event_inc_inline(proportion_descriptor *pd,
                                                               proportion_local_single *pl) {
    proportion_global *pg = proportion_global_get(pd);
    if (READ_ONCE(pl->period) != proportion_global_period(pg))
        proportion_single_norm_slow(pg, pl);
    pl->events++;
    pg->events++;
}

// proportion_percpu_event_inc_capped of a source with no cap, in line.
static __always_inline void proportion_percpu_event_inc_inline(proportion_descriptor *pd,
                                                               proportion_local_percpu *pl) {
    proportion_global *pg = proportion_global_get(pd);
    if (READ_ONCE(pl->period) != proportion_global_period(pg))
        proportion_percpu_norm_slow(pg, pl);
    pl->events++;
    pg->events++;
}

// proportion_percpu_events_add in line where the local count is of the
// current period and the n events stay in it: every one would be counted
// in that period, so all are counted at once.
static __always_inline void proportion_percpu_events_add_inline(proportion_descriptor *pd,
                                                                proportion_local_percpu *pl,
                                                                unsigned long n) {
    proportion_global *pg = proportion_global_get(pd);
    const unsigned long mask = pg->period_mask;
    const unsigned long events = (unsigned long)pg->events;
    // The events left in the period: its length less those in it, -(events | mask).
    if (likely(READ_ONCE(pl->period) == (events & mask) && n <= -(events | mask))) {
        pl->events += n;
        pg->events += n;
    } else {
        proportion_percpu_events_add(pd, pl, n);
    }
}
