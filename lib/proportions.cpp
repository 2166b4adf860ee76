// Floating proportions: the global event clock with its two records for
// shift changes, and the lazy normalisation of the per-device and per-task
// counts against it.
//
// Readers pick the active global record by index; a shift change fills the
// other record, flips the index and waits a grace period before the old
// record may be reused. One processor: counting is plain adds.
#include <xumel/irqflags.h>
#include <xumel/kernel.h>
#include <xumel/proportions.h>
#include <xumel/rcupdate.h>
#include <xumel/export.h>

static unsigned long prop_period_mask(int shift) { return ~((1UL << (shift - 1)) - 1); }

extern "C" int proportion_descriptor_setup(proportion_descriptor *pd, int shift) {
    if (shift > PROP_MAX_SHIFT)
        shift = PROP_MAX_SHIFT;
    pd->index = 0;
    pd->pg[0].shift = shift;
    pd->pg[0].period_mask = prop_period_mask(shift);
    pd->pg[0].events = 0;
    pd->pg[1].shift = 0;
    pd->pg[1].period_mask = 0;
    pd->pg[1].events = 0;
    mutex_init(&pd->mutex);
    return 0;
}

extern "C" void proportion_set_shift(proportion_descriptor *pd, int shift) {
    if (shift > PROP_MAX_SHIFT)
        shift = PROP_MAX_SHIFT;

    mutex_lock(&pd->mutex);
    int index = pd->index ^ 1;
    int offset = pd->pg[pd->index].shift - shift;
    if (offset) {
        pd->pg[index].shift = shift;
        pd->pg[index].period_mask = prop_period_mask(shift);
        {
            irq_off_guard irq;
            u64 events = pd->pg[pd->index].events;
            if (offset < 0)
                events <<= -offset;
            else
                events >>= offset;
            pd->pg[index].events = events;
            // The new record is complete before readers can find it.
            barrier();
            WRITE_ONCE(pd->index, index);
        }
        synchronize_sched();
    }
    mutex_unlock(&pd->mutex);
}

static proportion_global *prop_get_global(proportion_descriptor *pd) { return proportion_global_get(pd); }

static unsigned long prop_period_len(const proportion_global *pg) {
    return 1UL << (pg->shift - 1);
}

static void prop_adjust_shift(int *pl_shift, unsigned long *pl_period, int new_shift) {
    int offset = *pl_shift - new_shift;
    if (!offset)
        return;
    if (offset < 0)
        *pl_period <<= -offset;
    else
        *pl_period >>= offset;
    *pl_shift = new_shift;
}

// Halves the local count once for every period missed since it was last
// brought up to date.
template <typename Local> static void prop_norm_slow(proportion_global *pg, Local *pl) {
    unsigned long global_period = proportion_global_period(pg);
    irq_spin_guard g(&pl->lock);
    prop_adjust_shift(&pl->shift, &pl->period, pg->shift);
    unsigned long period = (global_period - pl->period) >> (pg->shift - 1);
    if (period < 32)
        pl->events >>= period;
    else
        pl->events = 0;
    pl->period = global_period;
}

template <typename Local> static inline void prop_norm(proportion_global *pg, Local *pl) {
    if (READ_ONCE(pl->period) != proportion_global_period(pg))
        prop_norm_slow(pg, pl);
}

extern "C" void proportion_percpu_norm_slow(proportion_global *pg, proportion_local_percpu *pl) {
    prop_norm_slow(pg, pl);
}

extern "C" void proportion_single_norm_slow(proportion_global *pg, proportion_local_single *pl) {
    prop_norm_slow(pg, pl);
}

template <typename Local>
static void prop_fraction(proportion_descriptor *pd, Local *pl, long *numerator,
                          long *denominator) {
    proportion_global *pg = prop_get_global(pd);
    prop_norm(pg, pl);
    unsigned long period_len = prop_period_len(pg);
    *numerator = (long)(unsigned long)pl->events;
    *denominator = (long)(period_len + ((unsigned long)pg->events & (period_len - 1)));
}

template <typename Local> static void prop_event_inc(proportion_descriptor *pd, Local *pl) {
    proportion_global *pg = prop_get_global(pd);
    prop_norm(pg, pl);
    pl->events++;
    pg->events++;
}

extern "C" int proportion_local_percpu_init(proportion_local_percpu *pl) {
    proportion_local_init_fields(pl);
    return 0;
}

extern "C" void proportion_local_percpu_destroy(proportion_local_percpu *) {}

extern "C" void proportion_percpu_event_inc(proportion_descriptor *pd,
                                            proportion_local_percpu *pl) {
    prop_event_inc(pd, pl);
}
EXPORT_KSYM(proportion_percpu_event_inc);

// Up to each period's end at once, the local count brought up to the
// period first, as each event's own count would bring it.
extern "C" void proportion_percpu_events_add(proportion_descriptor *pd, proportion_local_percpu *pl,
                                             unsigned long n) {
    proportion_global *pg = prop_get_global(pd);
    while (n) {
        prop_norm(pg, pl);
        unsigned long len = prop_period_len(pg);
        unsigned long k = min(n, len - ((unsigned long)pg->events & (len - 1)));
        pl->events += k;
        pg->events += k;
        n -= k;
    }
}
EXPORT_KSYM(proportion_percpu_events_add);

// Counts the event only while the device's share stays within frac/128.
extern "C" void proportion_percpu_event_inc_capped(proportion_descriptor *pd,
                                                   proportion_local_percpu *pl, long frac) {
    proportion_global *pg = prop_get_global(pd);
    prop_norm(pg, pl);

    if (frac != (long)PROP_FRAC_BASE) {
        long numerator, denominator;
        prop_fraction(pd, pl, &numerator, &denominator);
        if ((u64)numerator > (((u64)denominator * (u64)frac) >> PROP_FRAC_SHIFT))
            return;
    }
    pl->events++;
    pg->events++;
}

extern "C" void proportion_percpu_fraction(proportion_descriptor *pd, proportion_local_percpu *pl,
                                           long *numerator, long *denominator) {
    prop_fraction(pd, pl, numerator, denominator);
}

extern "C" int proportion_local_single_init(proportion_local_single *pl) {
    proportion_local_init_fields(pl);
    return 0;
}
EXPORT_KSYM(proportion_local_single_init);

extern "C" void proportion_local_single_destroy(proportion_local_single *) {}
EXPORT_KSYM(proportion_local_single_destroy);

extern "C" void proportion_single_event_inc(proportion_descriptor *pd,
                                            proportion_local_single *pl) {
    prop_event_inc(pd, pl);
}
EXPORT_KSYM(proportion_single_event_inc);

extern "C" void proportion_single_fraction(proportion_descriptor *pd, proportion_local_single *pl,
                                           long *numerator, long *denominator) {
    prop_fraction(pd, pl, numerator, denominator);
}
