// The flow cache: per flow key, family and direction, the object a slow
// resolver answered last, until the resolver's owner bumps the generation
// (net/core/flow.cpp).
#pragma once

#include <xumel/atomic.h>
#include <xumel/types.h>

struct net_namespace;
struct flow_key;

// The key is the route lookup's flow key, compared as this many words.
#define FLOW_KEY_WORDS 15

// Stores the object (null for a negative answer) and where its reference
// count is; 0 or a negative error.
typedef int (*flow_resolve_t)(net_namespace *net, const flow_key *key, u16 family, u8 dir,
                              void **obj, atomic_t **obj_ref);

extern atomic_t flow_cache_genid;

extern "C" {
void *flow_cache_lookup(net_namespace *net, const flow_key *key, u16 family, u8 dir,
                        flow_resolve_t resolver);
void flow_cache_drop_stale(void);
}
