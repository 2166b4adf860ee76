// The dual-stack diverter: packets the IPv4 stack does not claim, frames
// the internal device sends and the product's 802.2 SNAP frames are
// offered to the diverters the product's modules register
// (net/core/dualstack.cpp).
#pragma once

#include <net/net_namespace.h>
#include <net/netdevice.h>
#include <xumel/types.h>

struct skbuff;

// Owned by the registering module until it deregisters it.
struct dualstack_diverter {
    // 0: the diverter took the packet; nonzero: not taken.
    int (*divert_fn)(int protocol, skbuff *skb);
    dualstack_diverter *next;
};

// The protocol number offered for packets without a usable one.
#define DUALSTACK_NO_PROTOCOL 255

// The SNAP header of the product's frames: DSAP, SSAP, control, the
// organisation and the protocol identifier.
#define DUALSTACK_SNAP_OUI 0x00105A
#define DUALSTACK_SNAP_PID 0x2000

// The registered diverters, newest first (inet_dualstack_offer reads it).
extern dualstack_diverter *dualstack_diverters;

// The packet stamped with its arrival namespace's VRF id.
static inline void dualstack_stamp(skbuff *skb) { skb->vrfid = (u8)dev_net(skb->dev)->vrfid; }

extern "C" {
// 0 when a diverter took the packet, 1 when none did (or it has no
// device); stamps the packet with its arrival namespace's VRF id first.
int inet_dualstack_handler(int protocol, skbuff *skb);
int register_dualstack_diverter(dualstack_diverter *d);
int deregister_dualstack_diverter(dualstack_diverter *d);
}

// inet_dualstack_handler with its common case in line: with no diverter
// registered, the packet is stamped and not taken.
static __always_inline int inet_dualstack_offer(int protocol, skbuff *skb) {
    if (likely(skb->dev && !READ_ONCE(dualstack_diverters))) {
        dualstack_stamp(skb);
        return 1;
    }
    return inet_dualstack_handler(protocol, skb);
}

