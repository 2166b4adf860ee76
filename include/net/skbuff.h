// Socket buffers: a linear data area with head and tail room, and the
// netlink message allocator (net/core/skbuff.cpp).
#pragma once

#include <xumel/gfp.h>
#include <xumel/types.h>

// Stand-in until the network core exists: the linear buffer only; the core
// adds the queue links, the socket and the paged fragments around these.
struct skbuff {
    unsigned int len;      // bytes of data, linear and paged
    unsigned int data_len; // paged share of len; non-zero means no linear tail room
    u8 *head;              // start of the allocated area
    u8 *data;              // first data byte
    u8 *tail;              // end of the linear data
    u8 *end;               // end of the allocated area
};

// Netlink message header, and the space a message of a given payload takes.
#define NLMSG_ALIGNTO 4u
#define NLMSG_ALIGN(len) (((len) + NLMSG_ALIGNTO - 1) & ~(NLMSG_ALIGNTO - 1))
#define NLMSG_HDRLEN 16u
#define NLMSG_SPACE(len) NLMSG_ALIGN(NLMSG_HDRLEN + (len))

extern "C" {
skbuff *alloc_skb(unsigned int size, gfp_t flags);
void kfree_skb(skbuff *skb);
void *skb_put(skbuff *skb, unsigned int len);
skbuff *nlmsg_new(size_t payload, gfp_t flags);
}

static inline bool skb_is_nonlinear(const skbuff *skb) { return skb->data_len != 0; }

static inline unsigned int skb_tailroom(const skbuff *skb) {
    return skb_is_nonlinear(skb) ? 0 : (unsigned int)(skb->end - skb->tail);
}
