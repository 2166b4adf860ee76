// Bytes of a packet read in place when they lie in its head, else copied
// to the caller's buffer; null when the packet is too short.
#pragma once

#include <net/skbuff.h>

// Whether len bytes at offset lie in the packet's head.
static inline bool nf_header_in_head(const skbuff *skb, unsigned offset, unsigned len) {
    return offset + len <= skb_headlen(skb) && offset + len >= offset;
}

static inline const void *nf_header_pointer(const skbuff *skb, unsigned offset, unsigned len,
                                            void *buf) {
    if (likely(nf_header_in_head(skb, offset, len)))
        return skb->data + offset;
    if (offset + len > skb->len || offset + len < offset)
        return nullptr;
    return skb_copy_bits(skb, (int)offset, buf, (int)len) ? nullptr : buf;
}
