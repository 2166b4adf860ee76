// Neighbour entries as the link layers and destination entries see them:
// the resolved hardware address, the cached header and the references
// (net/core/neighbour.cpp).
//
// Stand-in until the neighbour tables exist: nothing makes an entry, so a
// destination entry never holds one.
#pragma once

#include <net/netdevice.h>
#include <xumel/atomic.h>
#include <xumel/bug.h>
#include <xumel/byteorder.h>

// A link-layer header kept for a neighbour: the header ends the 16-byte
// slot.
struct hh_cache {
    __be16 hh_type;
    u16 hh_len;
    u32 hh_data[4];
};

// A cached header as a destination entry holds it.
struct header_cache_entry {
    header_cache_entry *cache_next;
    atomic_t cache_refs;
};

struct neighbour {
    net_device *dev;
    u8 ha[MAX_ADDR_LEN];
    atomic_t refcount;
};

static inline void neigh_release(neighbour *n) {
    if (atomic_dec_and_test(&n->refcount))
        WARN_ON_ONCE(1); // no table frees entries yet
}
