// The flow cache's table, for its tests.
#pragma once

#include <net/flow_cache.h>
#include <xumel/spinlock.h>
#include <xumel/timer.h>

// Declares the single flow_table, whose buckets head chains of entries linked by flow_next; each
// entry ties a key of FLOW_KEY_WORDS words to an object and a pointer to its count.
struct flow_entry {
    flow_entry *flow_next;
    u16 addr_family;
    u8 direction;
    u32 generation;
    u32 key[FLOW_KEY_WORDS];
    void *cached_object;
    atomic_t *cached_refcount;
};

struct flow_cache_table {
    flow_entry **buckets;
    u32 hash_shift;
    int flow_count;
    u32 flow_seed;
    int flow_reseed_due;
    int low_water;
    int high_water;
    spinlock_t lock;
    timer_list reseed_timer;
};

extern flow_cache_table flow_table;

extern "C" void flow_cache_trim(u32 keep);
