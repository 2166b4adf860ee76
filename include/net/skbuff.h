// Socket buffers: the header record of one packet, the data area it points
// into with the shared record at its end, buffer queues, allocation,
// cloning, copying and the data window (net/core/skbuff.cpp); reading,
// writing and summing bytes across the pieces (net/core/skb_access.cpp);
// segmentation and receive merging (net/core/skb_segment.cpp).
#pragma once

#include <xumel/atomic.h>
#include <xumel/byteorder.h>
#include <xumel/compiler.h>
#include <xumel/errno.h>
#include <xumel/gfp.h>
#include <xumel/ktime.h>
#include <xumel/mm.h>
#include <xumel/spinlock.h>
#include <xumel/types.h>

struct skbuff;
struct sock;
struct net_device;
struct dst;
struct sec_path;
struct nf_conntrack;
struct scatterlist;
struct device;
struct textsearch_config;
struct textsearch_state;
struct pipe_info;

// Checksum states (ip_summed).
enum : u8 {
    csum_none = 0,
    csum_verified = 1,
    csum_complete = 2,
    csum_offload = 3,
};

// Fast-clone pair states (clone_pair_state).
enum : u8 {
    pair_none = 0,
    pair_lead = 1,
    pair_companion = 2,
};

// Link-layer packet classes (rx_class).
enum : u8 {
    PACKET_HOST = 0,
    PACKET_BROADCAST = 1,
    PACKET_MULTICAST = 2,
    PACKET_OTHERHOST = 3,
    PACKET_OUTGOING = 4,
};

#define MAX_PAGE_FRAGS 18
// The device allocators' headroom.
#define NET_SKB_PAD 32
// Data areas and their sizes are in units of this.
#define SKB_DATA_ALIGN(x) ALIGN((x), 32u)

struct skbuff {
    skbuff *queue_next, *queue_prev; // first: a queue head is linked the same way
    sock *owner_sock;
    ktime stamp; // 0: none
    net_device *dev;
    dst *route;
    sec_path *security_path;
    alignas(8) u8 control_block[48];
    u32 len;
    u32 data_len;
    u16 link_hdr_len;
    u16 writable_hdr_len;
    union {
        u32 csum;
        struct {
            u16 csum_begin;     // from head
            u16 csum_field_off; // from csum_begin
        };
    };
    u32 queue_priority;
    union {
        struct {
            u8 local_frag_ok : 1;
            u8 is_clone : 1;
            u8 ip_summed : 2;
            u8 payload_only : 1;
            u8 conntrack_info : 3;
            u8 rx_class : 3;
            u8 clone_pair_state : 2;
            u8 peek_seen : 1;
            u8 trace_flag : 1;
        };
        u16 flag_bits; // the bits above as one word, first bit highest
    };
    __be16 protocol;
    void (*release_hook)(skbuff *skb);
    nf_conntrack *conntrack_ref;
    skbuff *reasm_buffer;
    s32 arrival_ifindex;
    u16 tx_queue_index;
    u8 vrfid;
    u8 aux_tag;
    u32 pkt_mark;
    u16 vlan_tag;
    u8 *l4_header;
    u8 *l3_header;
    u8 *link_header; // null until set
    // Allocation clears everything above this point.
    u8 *tail;
    u8 *end;
    u8 *head;
    u8 *data;
    u32 mem_charge;
    atomic_t refs;
};

struct page_frag {
    page *page;
    u32 page_offset;
    u32 size;
};

struct skb_shared_area {
    atomic_t data_refs; // low 16 bits all holders, high 16 payload-only ones
    u16 frag_count;
    u16 seg_size;
    u64 head_dma;
    u16 seg_count;
    u16 seg_type;
    u32 frag_id6;
    u8 stamp_flags;
    skbuff *frag_chain;
    ktime hw_stamps[2];
    page_frag page_frags[MAX_PAGE_FRAGS];
    u64 frag_dma[MAX_PAGE_FRAGS];
};

// Segmentation types (seg_type), tested against device features << 16.
enum : u16 {
    SKB_GSO_TCPV4 = 1 << 0,
    SKB_GSO_UDP = 1 << 1,
    SKB_GSO_DODGY = 1 << 2,
    SKB_GSO_TCP_ECN = 1 << 3,
    SKB_GSO_TCPV6 = 1 << 4,
    SKB_GSO_FCOE = 1 << 5,
};

// Transmit time-stamp requests (stamp_flags).
enum : u8 {
    SKBTX_HW_TSTAMP = 0x80,
    SKBTX_SW_TSTAMP = 0x40,
    SKBTX_IN_PROGRESS = 0x04, // a driver awaits the hardware stamp
};

struct skb_queue {
    skbuff *queue_next, *queue_prev;
    u32 qlen;
    spinlock_t lock;
};

// The cursor of a sequential read over a packet's pieces.
struct skb_reader_state {
    u32 lower_offset;
    u32 upper_offset;
    u32 frag_idx;
    u32 stepped_offset;
    skbuff *root_skb;
    skbuff *cur_skb;
    u8 *frag_data; // mapped fragment, or null
};

extern "C" {
skbuff *__alloc_skb(unsigned int size, gfp_t gfp, int fclone, int node);
// __alloc_skb(size, gfp, 0, -1) without the pair's choice made at run time.
skbuff *alloc_skb_single(unsigned int size, gfp_t gfp);
// __alloc_skb(size, gfp, 1, -1) the same way: the lead of a fast-clone pair.
skbuff *alloc_skb_lead(unsigned int size, gfp_t gfp);
skbuff *dev_alloc_skb(unsigned int len);
// A buffer with all its headroom bytes reserved, as alloc_skb and
// skb_reserve of the same length would leave it.
skbuff *alloc_skb_headroom(unsigned int headroom, gfp_t gfp);
skbuff *__netdev_alloc_skb(net_device *dev, unsigned int len, gfp_t gfp);
page *__netdev_alloc_page(net_device *dev, gfp_t gfp);
void skb_add_rx_frag(skbuff *skb, int i, page *pg, int off, int size);

void kfree_skb(skbuff *skb);
void consume_skb(skbuff *skb);
void __kfree_skb(skbuff *skb);
void skb_queue_purge(skb_queue *list);

skbuff *skb_clone(skbuff *skb, gfp_t gfp);
skbuff *skb_morph(skbuff *dst, skbuff *src);
skbuff *skb_copy(const skbuff *skb, gfp_t gfp);
skbuff *pskb_copy(skbuff *skb, gfp_t gfp);
skbuff *skb_copy_expand(const skbuff *skb, int newheadroom, int newtailroom, gfp_t gfp);
skbuff *skb_realloc_headroom(skbuff *skb, unsigned int headroom);
[[nodiscard]] int pskb_expand_head(skbuff *skb, int nhead, int ntail, gfp_t gfp);
// The header fields a copy or a segment takes over, references taken.
void skb_copy_header_fields(skbuff *n, const skbuff *old);
// Drops the security path, tracking and reassembly references, which do
// not follow a packet into another namespace.
void skb_drop_namespace_state(skbuff *skb);

// The entry point; the bare name below is the inline form.
u8 *(skb_put)(skbuff *skb, unsigned int len);
// The inline form's failure, a nonlinear buffer or no room: the BUG or
// skb_over_panic of skb_put, reporting the place it was called.
[[noreturn]] __noinline void skb_put_fault(skbuff *skb, unsigned int len);
u8 *skb_push(skbuff *skb, unsigned int len);
u8 *skb_pull(skbuff *skb, unsigned int len);
void skb_trim(skbuff *skb, unsigned int len);
int ___pskb_trim(skbuff *skb, unsigned int len);
u8 *__pskb_pull_tail(skbuff *skb, int delta);
int skb_pad(skbuff *skb, int pad);
int skb_recycle_check(skbuff *skb, int skb_size);
[[noreturn]] void skb_over_panic(skbuff *skb, int len, void *here);
[[noreturn]] void skb_under_panic(skbuff *skb, int len, void *here);

void skb_queue_head(skb_queue *list, skbuff *newsk);
void skb_queue_tail(skb_queue *list, skbuff *newsk);
skbuff *skb_dequeue(skb_queue *list);
skbuff *skb_dequeue_tail(skb_queue *list);
void skb_insert(skbuff *old, skbuff *newsk, skb_queue *list);
void skb_append(skbuff *old, skbuff *newsk, skb_queue *list);
void skb_unlink(skbuff *skb, skb_queue *list);

// Data access across the pieces (net/core/skb_access.cpp).
[[nodiscard]] int skb_copy_bits(const skbuff *skb, int offset, void *to, int len);
[[nodiscard]] int skb_store_bits(skbuff *skb, int offset, const void *from, int len);
int skb_splice_to_pipe(const skbuff *skb, unsigned offset, pipe_info *pipe, unsigned len, unsigned flags);
u32 skb_checksum(const skbuff *skb, int offset, int len, u32 csum);
u32 skb_copy_and_csum_bits(const skbuff *skb, int offset, u8 *to, int len, u32 csum);
void skb_copy_and_csum_dev(const skbuff *skb, u8 *to);
bool skb_partial_csum_set(skbuff *skb, u16 start, u16 off);
u8 *skb_pull_rcsum(skbuff *skb, unsigned int len);
void skb_prepare_seq_read(skbuff *skb, unsigned int from, unsigned int to,
                          skb_reader_state *st);
unsigned int skb_seq_read(unsigned int consumed, const u8 **data, skb_reader_state *st);
void skb_abort_seq_read(skb_reader_state *st);
unsigned int skb_find_text(skbuff *skb, unsigned int from, unsigned int to,
                           textsearch_config *config, textsearch_state *state);
int skb_fill_sgvec(skbuff *skb, scatterlist *sg, int offset, int len);
int skb_to_sgvec(skbuff *skb, scatterlist *sg, int offset, int len);
int skb_dma_map(device *dev, skbuff *skb, int dir);
void skb_dma_unmap(device *dev, skbuff *skb, int dir);
int skb_cow_data(skbuff *skb, int tailbits, skbuff **trailer);
void __skb_warn_lro_forwarding(const skbuff *skb);
// The sending socket gets a clone of the buffer on its error queue with
// the transmit time stamp: the two hardware values, or the time now.
void skb_tstamp_tx(skbuff *orig, const ktime *hw_stamps);

// Segmentation and merging (net/core/skb_segment.cpp).
skbuff *skb_segment(skbuff *skb, u32 features);
int skb_gro_receive(skbuff **head, skbuff *skb);
void skb_split(skbuff *skb, skbuff *skb1, u32 len);
int skb_shift_paged_bytes(skbuff *tgt, skbuff *skb, int shiftlen);

// The owners of the references a buffer may hold: the destination cache,
// the IPsec input and connection tracking.
dst *dst_clone(dst *d);
void dst_release(dst *d);
void __secpath_destroy(sec_path *sp);
void nf_conntrack_destroy(nf_conntrack *ct);
}

// The first word of a security path and of a tracked connection is its
// reference count.
static inline atomic_t *secpath_refs(sec_path *sp) { return (atomic_t *)sp; }
static inline atomic_t *conntrack_refs(nf_conntrack *ct) { return (atomic_t *)ct; }

static inline skbuff *alloc_skb(unsigned int size, gfp_t gfp) { return alloc_skb_single(size, gfp); }
static inline skbuff *alloc_skb_fclone(unsigned int size, gfp_t gfp) {
    return alloc_skb_lead(size, gfp);
}
static inline skbuff *netdev_alloc_skb(net_device *dev, unsigned int len) {
    return __netdev_alloc_skb(dev, len, GFP_ATOMIC);
}

static inline skb_shared_area *skb_shinfo(const skbuff *skb) { return (skb_shared_area *)skb->end; }

static inline bool skb_is_nonlinear(const skbuff *skb) { return skb->data_len != 0; }
static inline unsigned int skb_headlen(const skbuff *skb) { return skb->len - skb->data_len; }
static inline unsigned int skb_headroom(const skbuff *skb) { return (unsigned int)(skb->data - skb->head); }
static inline unsigned int skb_tailroom(const skbuff *skb) {
    return skb_is_nonlinear(skb) ? 0 : (unsigned int)(skb->end - skb->tail);
}
static inline void skb_reserve(skbuff *skb, int len) {
    skb->data += len;
    skb->tail += len;
}

// The header has other users.
static inline bool skb_shared(const skbuff *skb) { return atomic_read(&skb->refs) != 1; }
// The data area has other users: it may not be written in place.
static inline bool skb_cloned(const skbuff *skb) {
    return skb->is_clone && (atomic_read(&skb_shinfo(skb)->data_refs) & 0xffff) != 1;
}
// Header bytes may not be written in place: other holders than the
// payload-only ones.
static inline bool skb_header_cloned(const skbuff *skb) {
    if (!skb->is_clone)
        return false;
    int refs = atomic_read(&skb_shinfo(skb)->data_refs);
    return (refs & 0xffff) - (refs >> 16) != 1;
}
static inline skbuff *skb_get(skbuff *skb) {
    atomic_inc(&skb->refs);
    return skb;
}
static inline bool skb_is_gso(const skbuff *skb) { return skb_shinfo(skb)->seg_size != 0; }
static inline bool skb_has_frags(const skbuff *skb) { return skb_shinfo(skb)->frag_chain != nullptr; }

static inline u8 *__skb_put(skbuff *skb, unsigned int len) {
    u8 *tmp = skb->tail;
    skb->tail += len;
    skb->len += len;
    return tmp;
}
// The tests in one branch, and no trap of its own: a trap's table entry
// cannot follow an inline caller's code into a discarded section.
static __always_inline u8 *skb_put_inline(skbuff *skb, unsigned int len) {
    u8 *tmp = skb->tail;
    if (unlikely(skb->data_len | (tmp + len > skb->end)))
        skb_put_fault(skb, len);
    skb->tail = tmp + len;
    skb->len += len;
    return tmp;
}
#define skb_put(skb, len) skb_put_inline(skb, len)
static inline u8 *__skb_push(skbuff *skb, unsigned int len) {
    skb->data -= len;
    skb->len += len;
    return skb->data;
}
static inline u8 *__skb_pull(skbuff *skb, unsigned int len) {
    skb->len -= len;
    return skb->data += len;
}
static inline void __skb_trim(skbuff *skb, unsigned int len) {
    skb->len = len;
    skb->tail = skb->data + len;
}
// The first len bytes readable in the linear part; false when the packet
// is shorter or the pull could not allocate.
static inline bool pskb_may_pull(skbuff *skb, unsigned int len) {
    if (likely(len <= skb_headlen(skb)))
        return true;
    if (unlikely(len > skb->len))
        return false;
    return __pskb_pull_tail(skb, (int)(len - skb_headlen(skb))) != nullptr;
}
static inline u8 *pskb_pull(skbuff *skb, unsigned int len) {
    if (unlikely(len > skb->len))
        return nullptr;
    if (len > skb_headlen(skb) && !__pskb_pull_tail(skb, (int)(len - skb_headlen(skb))))
        return nullptr;
    return __skb_pull(skb, len);
}
static inline int pskb_trim(skbuff *skb, unsigned int len) {
    if (len >= skb->len)
        return 0;
    if (skb->data_len)
        return ___pskb_trim(skb, len);
    __skb_trim(skb, len);
    return 0;
}
// Writable up to len bytes of its linear part.
static inline int skb_linearize(skbuff *skb) {
    return skb_is_nonlinear(skb) && !__pskb_pull_tail(skb, (int)skb->data_len) ? -ENOMEM : 0;
}

static inline void skb_reset_network_header(skbuff *skb) { skb->l3_header = skb->data; }
static inline void skb_reset_transport_header(skbuff *skb) { skb->l4_header = skb->data; }
static inline void skb_reset_mac_header(skbuff *skb) { skb->link_header = skb->data; }
static inline u8 *skb_network_header(const skbuff *skb) { return skb->l3_header; }
static inline u8 *skb_transport_header(const skbuff *skb) { return skb->l4_header; }
static inline u8 *skb_mac_header(const skbuff *skb) { return skb->link_header; }
static inline int skb_network_offset(const skbuff *skb) { return (int)(skb->l3_header - skb->data); }
static inline int skb_transport_offset(const skbuff *skb) { return (int)(skb->l4_header - skb->data); }

static inline void skb_frag_ref(page_frag *f) { get_page(f->page); }
// A fragment's page reference given back.
static __always_inline void skb_frag_page_put(page *p) { put_page_unless_last(p); }
// The linear part and the page fragments, without the chain.
static inline unsigned int skb_pagelen(const skbuff *skb) {
    const skb_shared_area *sh = skb_shinfo(skb);
    unsigned int len = 0;
    for (unsigned i = 0; i < sh->frag_count; i++)
        len += sh->page_frags[i].size;
    return len + skb_headlen(skb);
}

// The receive-merging record kept in the control block while a buffer is
// held or offered for merging.
struct napi_gro_cb {
    u8 *frag0; // the first fragment's bytes, when the headers lie there
    u32 frag0_len;
    int data_offset; // header bytes already parsed
    u8 same_flow;
    u8 flush;
    u8 free; // the data went to another buffer: only the header is left
    int count; // segments merged
};
static_assert(sizeof(napi_gro_cb) <= sizeof(((skbuff *)nullptr)->control_block));
static inline napi_gro_cb *NAPI_GRO_CB(skbuff *skb) { return (napi_gro_cb *)skb->control_block; }
static inline unsigned int skb_gro_offset(skbuff *skb) { return (unsigned)NAPI_GRO_CB(skb)->data_offset; }
static inline unsigned int skb_gro_len(skbuff *skb) { return skb->len - skb_gro_offset(skb); }
// hlen header bytes at the merge offset off: from the first fragment when
// they lie there, else pulled into the linear part; none when too short.
static inline void *skb_gro_header(skbuff *skb, unsigned off, unsigned hlen) {
    napi_gro_cb *cb = NAPI_GRO_CB(skb);
    if (cb->frag0 && !skb_headlen(skb) && off + hlen <= cb->frag0_len)
        return cb->frag0 + off;
    if (!pskb_may_pull(skb, off + hlen))
        return nullptr;
    cb->frag0 = nullptr;
    cb->frag0_len = 0;
    return skb->data + off;
}

// Queues. The head is the list's end marker; the locked forms are out of
// line, these take no lock.
static inline skbuff *skb_queue_end(const skb_queue *list) { return (skbuff *)list; }
static inline void __skb_queue_head_init(skb_queue *list) {
    list->queue_next = list->queue_prev = (skbuff *)list;
    list->qlen = 0;
}
static inline void skb_queue_head_init(skb_queue *list) {
    __raw_spin_lock_init(&list->lock, "&(&list->lock)->rlock", nullptr);
    __skb_queue_head_init(list);
}
static inline u32 skb_queue_len(const skb_queue *list) { return list->qlen; }
static inline bool skb_queue_empty(const skb_queue *list) { return list->queue_next == (skbuff *)list; }
static inline skbuff *skb_peek(const skb_queue *list) {
    skbuff *s = list->queue_next;
    return s == (skbuff *)list ? nullptr : s;
}
static inline skbuff *skb_peek_tail(const skb_queue *list) {
    skbuff *s = list->queue_prev;
    return s == (skbuff *)list ? nullptr : s;
}
static inline void __skb_insert(skbuff *newsk, skbuff *prev, skbuff *next, skb_queue *list) {
    newsk->queue_next = next;
    newsk->queue_prev = prev;
    next->queue_prev = prev->queue_next = newsk;
    list->qlen++;
}
static inline void __skb_queue_after(skb_queue *list, skbuff *prev, skbuff *newsk) {
    __skb_insert(newsk, prev, prev->queue_next, list);
}
static inline void __skb_queue_before(skb_queue *list, skbuff *next, skbuff *newsk) {
    __skb_insert(newsk, next->queue_prev, next, list);
}
static inline void __skb_queue_head(skb_queue *list, skbuff *newsk) {
    __skb_queue_after(list, (skbuff *)list, newsk);
}
static inline void __skb_queue_tail(skb_queue *list, skbuff *newsk) {
    __skb_queue_before(list, (skbuff *)list, newsk);
}
static inline void __skb_unlink(skbuff *skb, skb_queue *list) {
    list->qlen--;
    skbuff *next = skb->queue_next, *prev = skb->queue_prev;
    skb->queue_next = skb->queue_prev = nullptr;
    next->queue_prev = prev;
    prev->queue_next = next;
}
static inline skbuff *__skb_dequeue(skb_queue *list) {
    skbuff *skb = skb_peek(list);
    if (skb)
        __skb_unlink(skb, list);
    return skb;
}
static inline skbuff *__skb_dequeue_tail(skb_queue *list) {
    skbuff *skb = skb_peek_tail(list);
    if (skb)
        __skb_unlink(skb, list);
    return skb;
}
// Moves every buffer of list to the tail of head; list is left empty.
static inline void skb_queue_splice_tail_init(skb_queue *list, skb_queue *head) {
    if (skb_queue_empty(list))
        return;
    skbuff *first = list->queue_next, *last = list->queue_prev, *at = head->queue_prev;
    first->queue_prev = at;
    at->queue_next = first;
    last->queue_next = (skbuff *)head;
    head->queue_prev = last;
    head->qlen += list->qlen;
    __skb_queue_head_init(list);
}
static inline void __skb_queue_purge(skb_queue *list) {
    skbuff *skb;
    while ((skb = __skb_dequeue(list)))
        kfree_skb(skb);
}

#define skb_queue_walk(queue, skb) \
    for (skb = (queue)->queue_next; skb != (skbuff *)(queue); skb = skb->queue_next)
#define skb_queue_walk_safe(queue, skb, tmp)                                        \
    for (skb = (queue)->queue_next, tmp = skb->queue_next; skb != (skbuff *)(queue); \
         skb = tmp, tmp = skb->queue_next)

// The connection-tracking references of a packet, dropped.
static __always_inline void nf_reset(skbuff *skb) {
    if (skb->conntrack_ref && atomic_dec_and_test(conntrack_refs(skb->conntrack_ref)))
        nf_conntrack_destroy(skb->conntrack_ref);
    skb->conntrack_ref = nullptr;
    if (skb->reasm_buffer)
        kfree_skb(skb->reasm_buffer);
    skb->reasm_buffer = nullptr;
}
