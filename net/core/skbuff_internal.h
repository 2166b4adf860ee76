// What the socket-buffer files share: the fast-clone pair record, the
// caches and the release steps.
#pragma once

#include <net/skbuff.h>

struct kmem_cache;

// A fast-clone pair: the first header, its companion and the pair's count.
struct skb_fclone_pair {
    skbuff first;
    skbuff companion;
    atomic_t pair_refs;
};

extern kmem_cache *skbuff_head_cache;
extern kmem_cache *skbuff_fclone_cache;

// The data area loses this header (the last holder frees it).
void skb_drop_data(skbuff *skb);
// Drops the route, security path, release hook, tracking and reassembly
// references.
void skb_drop_header_state(skbuff *skb);

extern "C" {
void skb_init(void);
}
