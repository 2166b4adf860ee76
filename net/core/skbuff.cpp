// Socket buffer allocation and growth at the tail.
//
// Stand-in until the network core exists: one kmalloc block holds the
// record and its linear data; there are no fragments, clones or queues.
#include <net/skbuff.h>
#include <xumel/bug.h>
#include <xumel/kernel.h>
#include <xumel/slab.h>

extern "C" skbuff *alloc_skb(unsigned int size, gfp_t flags) {
    size = ALIGN(size, 4u);
    skbuff *skb = (skbuff *)kmalloc(sizeof(*skb) + size, flags & ~__GFP_ZERO);
    if (!skb)
        return nullptr;
    skb->len = 0;
    skb->data_len = 0;
    skb->head = skb->data = skb->tail = (u8 *)(skb + 1);
    skb->end = skb->head + size;
    return skb;
}

extern "C" void kfree_skb(skbuff *skb) {
    kfree(skb);
}

extern "C" void *skb_put(skbuff *skb, unsigned int len) {
    BUG_ON(skb_is_nonlinear(skb));
    u8 *tmp = skb->tail;
    if (unlikely(len > (unsigned int)(skb->end - skb->tail)))
        panic("skb_put: over by %u at %p (len %u, room %u)",
              len - (unsigned int)(skb->end - skb->tail), __builtin_return_address(0), len,
              (unsigned int)(skb->end - skb->tail));
    skb->tail += len;
    skb->len += len;
    return tmp;
}

extern "C" skbuff *nlmsg_new(size_t payload, gfp_t flags) {
    if (payload > 0x10000000)
        return nullptr;
    return alloc_skb(NLMSG_SPACE((unsigned int)payload), flags);
}
