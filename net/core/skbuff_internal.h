// What the socket-buffer files share beyond the in-line allocation and
// release (net/skbuff_fast.h).
#pragma once

#include <net/skbuff_fast.h>

// The data area loses this header (the last holder frees it).
void skb_drop_data(skbuff *skb);
// Drops the route, security path, release hook, tracking and reassembly
// references.
void skb_drop_header_state(skbuff *skb);

extern "C" {
void skb_init(void);
}
