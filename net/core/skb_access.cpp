// Socket-buffer bytes as one range over the linear part, the page
// fragments and the chain: copies in and out, the Internet checksum and
// copy-and-sum, sequential reading and text search, scatter lists, DMA
// mapping, and making every buffer of a packet private for transforms.
#include <asm/dma-mapping.h>
#include <net/checksum.h>
#include <net/netdevice.h>
#include <net/skbuff.h>
#include <net/sock.h>
#include <net/utils.h>
#include <xumel/bug.h>
#include <xumel/device.h>
#include <xumel/export.h>
#include <xumel/gfp.h>
#include <xumel/highmem.h>
#include <xumel/kernel.h>
#include <xumel/scatterlist.h>
#include <xumel/softirq.h>
#include <xumel/pipe.h>
#include <xumel/splice.h>
#include <xumel/string.h>
#include <xumel/textsearch.h>

#include "skbuff_internal.h"

// A fragment's page mapped while body runs, softirqs off.
template <typename Body>
static inline void skb_frag_touch(page *pg, u32 pgoff, Body &&body) {
    // The mapping uses a per-CPU slot, which a softirq on this CPU could reuse while body still
    // reads through it. The body must not sleep.
    local_bh_disable();
    u8 *va = (u8 *)kmap_atomic(pg, km_skb_data);
    body(va + pgoff);
    kunmap_atomic(va, km_skb_data);
    local_bh_enable();
}

// Walks len bytes from offset (negative down to the headroom) in the
// order of the packet: fn(linear address or null, page, page offset,
// count, position in the range) for each piece. Returns the bytes it could
// not reach.
template <typename Fn>
static int skb_walk(const skbuff *skb, int offset, int len, int pos, Fn &fn) {
    // start is the packet offset at which the current piece begins. For 100 linear bytes and a
    // 50-byte fragment, offset 90 and len 30 give 10 bytes at data + 90 with pos 0, then 20 bytes
    // from the fragment's beginning with pos 10.
    int start = (int)skb_headlen(skb);
    int copy = start - offset;
    if (copy > 0) {
        if (copy > len)
            copy = len;
        fn(skb->data + offset, (page *)nullptr, 0u, copy, pos);
        if ((len -= copy) == 0)
            return 0;
        offset += copy;
        pos += copy;
    }
    const skb_shared_area *sh = skb_shinfo(skb);
    for (unsigned i = 0; i < sh->frag_count; i++) {
        const page_frag *f = &sh->page_frags[i];
        int end = start + (int)f->size;
        // A piece that ends at or before offset gives no positive count and is passed over; only
        // start moves on.
        if ((copy = end - offset) > 0) {
            if (copy > len)
                copy = len;
            fn((u8 *)nullptr, f->page, f->page_offset + (u32)(offset - start), copy, pos);
            if ((len -= copy) == 0)
                return 0;
            offset += copy;
            pos += copy;
        }
        start = end;
    }
    for (const skbuff *m = sh->frag_chain; m; m = m->queue_next) {
        int end = start + (int)m->len;
        if ((copy = end - offset) > 0) {
            if (copy > len)
                copy = len;
            // A chained buffer is walked by the same rules with the offset made relative to it,
            // while pos keeps counting across the whole range. Callers here test the result only
            // for zero.
            if (skb_walk(m, offset - start, copy, pos, fn))
                return len;
            if ((len -= copy) == 0)
                return 0;
            offset += copy;
            pos += copy;
        }
        start = end;
    }
    return len;
}

extern "C" int skb_copy_bits(const skbuff *skb, int offset, void *to, int len) {
    // Signed arithmetic lets a negative offset through, for bytes in the headroom, and refuses a
    // len greater than the packet's.
    if (offset > (int)skb->len - len)
        return -EFAULT;
    u8 *out = (u8 *)to;
    auto copy = [&](u8 *lin, page *pg, u32 pgoff, int n, int pos) {
        if (lin)
            memcpy(out + pos, lin, (size_t)n);
        else
            skb_frag_touch(pg, pgoff, [&](u8 *va) { memcpy(out + pos, va, (size_t)n); });
    };
    return skb_walk(skb, offset, len, 0, copy) ? -EFAULT : 0;
}
EXPORT_KSYM(skb_copy_bits);

// Writes in place, so a clone that shares these bytes sees the change too.
extern "C" int skb_store_bits(skbuff *skb, int offset, const void *from, int len) {
    if (offset > (int)skb->len - len)
        return -EFAULT;
    const u8 *in = (const u8 *)from;
    auto store = [&](u8 *lin, page *pg, u32 pgoff, int n, int pos) {
        if (lin)
            memcpy(lin, in + pos, (size_t)n);
        else
            skb_frag_touch(pg, pgoff, [&](u8 *va) { memcpy(va, in + pos, (size_t)n); });
    };
    return skb_walk(skb, offset, len, 0, store) ? -EFAULT : 0;
}
EXPORT_KSYM(skb_store_bits);

// Adds the range to csum, which is taken to cover an even number of bytes before it. The range
// must lie within the packet, or BUG_ON fires.
extern "C" u32 skb_checksum(const skbuff *skb, int offset, int len, u32 csum) {
    auto sum = [&](u8 *lin, page *pg, u32 pgoff, int n, int pos) {
        u32 c = 0;
        if (lin)
            c = csum_partial(lin, n, 0);
        else
            skb_frag_touch(pg, pgoff, [&](u8 *va) { c = csum_partial(va, n, 0); });
        // Each piece is summed as if it began at an even byte. When pos is odd, as after a first
        // piece of 3 bytes, csum_block_add shifts the piece's sum by one byte to bring its 16-bit
        // words back into line.
        csum = csum_block_add(csum, c, pos);
    };
    BUG_ON(skb_walk(skb, offset, len, 0, sum));
    return csum;
}
EXPORT_KSYM(skb_checksum);

extern "C" u32 skb_copy_and_csum_bits(const skbuff *skb, int offset, u8 *to, int len, u32 csum) {
    auto sum = [&](u8 *lin, page *pg, u32 pgoff, int n, int pos) {
        u32 c = 0;
        if (lin)
            c = csum_partial_copy_generic(lin, to + pos, n, 0, nullptr, nullptr);
        else
            skb_frag_touch(pg, pgoff, [&](u8 *va) {
                c = csum_partial_copy_generic(va, to + pos, n, 0, nullptr, nullptr);
            });
        csum = csum_block_add(csum, c, pos);
    };
    BUG_ON(skb_walk(skb, offset, len, 0, sum));
    return csum;
}
EXPORT_KSYM(skb_copy_and_csum_bits);

// Copies the whole packet to one flat buffer, which must have room for skb->len bytes. For
// csum_offload it also completes the checksum that skb_partial_csum_set described.
extern "C" void skb_copy_and_csum_dev(const skbuff *skb, u8 *to) {
    // csum_begin counts from the buffer's head, not from data: with a headroom of 64 and
    // csum_begin 98, summing starts at byte 34 of the packet.
    unsigned int start = skb->ip_summed == csum_offload
                             ? (unsigned)skb->csum_begin - skb_headroom(skb)
                             : skb_headlen(skb);
    BUG_ON(start > skb_headlen(skb));
    memcpy(to, skb->data, start);
    u32 csum = 0;
    if (start != skb->len)
        csum = skb_copy_and_csum_bits(skb, (int)start, to + start, (int)(skb->len - start), 0);
    if (skb->ip_summed == csum_offload) {
        // The sum ran over the checksum field as well, so whatever the field held is part of the
        // result. With start 34 and csum_field_off 16, the result lands in bytes 50 and 51.
        u16 folded = csum_fold(csum);
        memcpy(to + start + skb->csum_field_off, &folded, 2);
    }
}
EXPORT_KSYM(skb_copy_and_csum_dev);

extern "C" bool skb_partial_csum_set(skbuff *skb, u16 start, u16 off) {
    unsigned int headlen = skb_headlen(skb);
    // The two checksum bytes must lie in the linear part: start 34 and off 16 need at least 52
    // linear bytes. The signed comparison also refuses a headlen below 2, where an unsigned
    // subtraction would wrap.
    if (unlikely(start > headlen) || unlikely((int)start + off > (int)headlen - 2)) {
        if (net_ratelimit())
            printk(KERN_WARNING "bad partial csum: csum=%u/%u len=%u\n", start, off, headlen);
        return false;
    }
    skb->ip_summed = csum_offload;
    skb->csum_begin = (u16)(skb_headroom(skb) + start);
    skb->csum_field_off = off;
    return true;
}
EXPORT_KSYM(skb_partial_csum_set);

extern "C" u8 *skb_pull_rcsum(skbuff *skb, unsigned int len) {
    BUG_ON(len > skb->len);
    skb->len -= len;
    // The pulled bytes must all come from the linear part, since only data moves and no fragment
    // is touched.
    BUG_ON(skb->len < skb->data_len);
    // The bytes leaving the packet are taken out of the full sum while data still points at them.
    if (skb->ip_summed == csum_complete)
        skb->csum = csum_sub(skb->csum, csum_partial(skb->data, (int)len, 0));
    return skb->data += len;
}
EXPORT_KSYM(skb_pull_rcsum);

// Sequential reading.

static void skb_seq_unmap(skb_reader_state *st) {
    // Undoes the kmap_atomic and the local_bh_disable of skb_seq_read as a pair; frag_data tells
    // whether they are in force, so repeated calls do no harm.
    if (st->frag_data) {
        kunmap_atomic(st->frag_data, km_skb_data);
        local_bh_enable();
        st->frag_data = nullptr;
    }
}

// Sets up a read of the bytes from from up to to. stepped_offset is the packet offset at which the
// piece under the cursor begins; the cursor only moves forward.
extern "C" void skb_prepare_seq_read(skbuff *skb, unsigned int from, unsigned int to,
                                     skb_reader_state *st) {
    st->lower_offset = from;
    st->upper_offset = to;
    st->root_skb = st->cur_skb = skb;
    st->frag_idx = st->stepped_offset = 0;
    st->frag_data = nullptr;
}
EXPORT_KSYM(skb_prepare_seq_read);

// Points data at the byte consumed bytes into the range and returns how many bytes are contiguous
// there, or 0 at the end. A fragment may stay mapped, with softirqs off, after the return, so the
// caller must read on until 0 or call skb_abort_seq_read.
extern "C" unsigned int skb_seq_read(unsigned int consumed, const u8 **data,
                                     skb_reader_state *st) {
    unsigned int abs_offset = consumed + st->lower_offset;
    if (unlikely(abs_offset >= st->upper_offset)) {
        skb_seq_unmap(st);
        return 0;
    }
    for (;;) {
        skbuff *cur = st->cur_skb;
        unsigned int limit = skb_headlen(cur) + st->stepped_offset;
        if (abs_offset < limit && !st->frag_data) {
            *data = cur->data + (abs_offset - st->stepped_offset);
            // The count runs to the end of the piece and may pass upper_offset; skb_find_text
            // therefore checks its match afterwards.
            return limit - abs_offset;
        }
        // The linear part is stepped over once per buffer: a non-zero frag_idx or a live mapping
        // means that it has been counted already.
        if (st->frag_idx == 0 && !st->frag_data)
            st->stepped_offset += skb_headlen(cur);
        skb_shared_area *sh = skb_shinfo(cur);
        while (st->frag_idx < sh->frag_count) {
            page_frag *f = &sh->page_frags[st->frag_idx];
            limit = f->size + st->stepped_offset;
            if (abs_offset < limit) {
                // When the last block was consumed only in part, the page is still mapped and is
                // used again.
                if (!st->frag_data) {
                    local_bh_disable();
                    st->frag_data = (u8 *)kmap_atomic(f->page, km_skb_data);
                }
                *data = st->frag_data + f->page_offset + (abs_offset - st->stepped_offset);
                return limit - abs_offset;
            }
            skb_seq_unmap(st);
            st->frag_idx++;
            st->stepped_offset += f->size;
        }
        skb_seq_unmap(st);
        // From the first buffer the cursor goes to its chain, then along queue_next. The first
        // buffer's own queue_next is not followed, as it links whole packets in a queue.
        if (cur == st->root_skb && skb_has_frags(cur))
            st->cur_skb = skb_shinfo(cur)->frag_chain;
        else if (cur != st->root_skb && cur->queue_next)
            st->cur_skb = cur->queue_next;
        else
            return 0;
        st->frag_idx = 0;
    }
}
EXPORT_KSYM(skb_seq_read);

extern "C" void skb_abort_seq_read(skb_reader_state *st) { skb_seq_unmap(st); }
EXPORT_KSYM(skb_abort_seq_read);

// The reader state is kept in the search state's cb bytes, so it has to fit there.
static_assert(sizeof(skb_reader_state) <= sizeof(((textsearch_state *)nullptr)->cb));

static unsigned int skb_ts_next_block(unsigned int consumed, const u8 **text,
                                      textsearch_config *conf, textsearch_state *state) {
    return skb_seq_read(consumed, text, (skb_reader_state *)state->cb);
}

static void skb_ts_finish(textsearch_config *conf, textsearch_state *state) {
    skb_abort_seq_read((skb_reader_state *)state->cb);
}

// Returns the match's position relative to from, or 0xffffffff when there is none. It overwrites
// the config's two callbacks.
extern "C" unsigned int skb_find_text(skbuff *skb, unsigned int from, unsigned int to,
                                      textsearch_config *config, textsearch_state *state) {
    config->get_next_block = skb_ts_next_block;
    config->finish = skb_ts_finish;
    skb_prepare_seq_read(skb, from, to, (skb_reader_state *)state->cb);
    state->offset = 0;
    unsigned int ret = config->ops->find(config, state);
    // A match can end the search in the middle of a mapped fragment, and this releases the
    // mapping.
    config->finish(config, state);
    // With from 40 and to 100, a match at 61 is dropped, because the last block may reach beyond
    // the range.
    return ret <= to - from ? ret : 0xffffffffu;
}
EXPORT_KSYM(skb_find_text);

// Scatter lists and DMA.

extern "C" int skb_fill_sgvec(skbuff *skb, scatterlist *sg, int offset, int len) {
    int n = 0;
    auto fill = [&](u8 *lin, page *pg, u32 pgoff, int count, int pos) {
        if (lin)
            sg_set_buf(&sg[n], lin, (unsigned)count);
        else
            sg_set_page(&sg[n], pg, (unsigned)count, pgoff);
        n++;
    };
    BUG_ON(skb_walk(skb, offset, len, 0, fill));
    return n;
}
EXPORT_KSYM(skb_fill_sgvec);

extern "C" int skb_to_sgvec(skbuff *skb, scatterlist *sg, int offset, int len) {
    int n = skb_fill_sgvec(skb, sg, offset, len);
    // An empty result has no last entry to mark.
    if (n)
        sg_mark_end(&sg[n - 1]);
    return n;
}
EXPORT_KSYM(skb_to_sgvec);

static const dma_mapping_ops *skb_dma_ops(device *dev) {
    return dev && dev->archdata.dma_ops ? dev->archdata.dma_ops : &dma_direct_ops;
}

// The mapping_error operation is optional; without it each mapping counts as successful.
static bool skb_dma_failed(const dma_mapping_ops *ops, device *dev, u64 addr) {
    return ops->mapping_error && ops->mapping_error(dev, addr);
}

// Maps the linear part and the page fragments, but not the chain, and keeps the bus addresses in
// the shared area for skb_dma_unmap. That function passes the sizes again, so they must not change
// in between.
extern "C" int skb_dma_map(device *dev, skbuff *skb, int dir) {
    BUG_ON(dir < DMA_BIDIRECTIONAL || dir > DMA_FROM_DEVICE);
    const dma_mapping_ops *ops = skb_dma_ops(dev);
    dma_data_direction d = (dma_data_direction)dir;
    skb_shared_area *sh = skb_shinfo(skb);
    u64 addr = ops->map_page(dev, virt_to_page(skb->data), (unsigned long)skb->data & ~PAGE_MASK,
                             skb_headlen(skb), d, nullptr);
    if (skb_dma_failed(ops, dev, addr))
        return -ENOMEM;
    sh->head_dma = addr;
    for (unsigned i = 0; i < sh->frag_count; i++) {
        page_frag *f = &sh->page_frags[i];
        addr = ops->map_page(dev, f->page, f->page_offset, f->size, d, nullptr);
        if (skb_dma_failed(ops, dev, addr)) {
            // Undoes only what was mapped: a failure at fragment 2 unmaps 1 and 0, then the linear
            // part.
            while (i-- > 0)
                ops->unmap_page(dev, sh->frag_dma[i], sh->page_frags[i].size, d, nullptr);
            ops->unmap_page(dev, sh->head_dma, skb_headlen(skb), d, nullptr);
            return -ENOMEM;
        }
        sh->frag_dma[i] = addr;
    }
    return 0;
}
EXPORT_KSYM(skb_dma_map);

extern "C" void skb_dma_unmap(device *dev, skbuff *skb, int dir) {
    BUG_ON(dir < DMA_BIDIRECTIONAL || dir > DMA_FROM_DEVICE);
    const dma_mapping_ops *ops = skb_dma_ops(dev);
    dma_data_direction d = (dma_data_direction)dir;
    skb_shared_area *sh = skb_shinfo(skb);
    ops->unmap_page(dev, sh->head_dma, skb_headlen(skb), d, nullptr);
    for (unsigned i = 0; i < sh->frag_count; i++)
        ops->unmap_page(dev, sh->frag_dma[i], sh->page_frags[i].size, d, nullptr);
}
EXPORT_KSYM(skb_dma_unmap);

// Making a packet writable in place.

extern "C" int skb_cow_data(skbuff *skb, int tailbits, skbuff **trailer) {
    // Pulling all page fragments into the linear part also gives a cloned buffer a head of its
    // own.
    if ((skb_cloned(skb) || skb_shinfo(skb)->frag_count) &&
        !__pskb_pull_tail(skb, (int)(skb_pagelen(skb) - skb_headlen(skb))))
        return -ENOMEM;
    if (!skb_has_frags(skb)) {
        // Only the shortage is added, plus 128 spare bytes: tailbits 20 with 4 bytes of tailroom
        // grows the tail by 144.
        if ((int)skb_tailroom(skb) < tailbits &&
            pskb_expand_head(skb, 0, tailbits - (int)skb_tailroom(skb) + 128, GFP_ATOMIC))
            return -ENOMEM;
        *trailer = skb;
        return 1;
    }
    int elt = 1;
    bool copyflag = false;
    skbuff **mp = &skb_shinfo(skb)->frag_chain;
    for (skbuff *m; (m = *mp);) {
        int ntail = 0;
        // Only the last buffer of the chain has to take the trailer, so only there is tailroom
        // asked for.
        if (m->queue_next == nullptr && tailbits > 0 &&
            (skb_shinfo(m)->frag_count || skb_has_frags(m) || (int)skb_tailroom(m) < tailbits))
            ntail = tailbits + 128;
        // The flag is not reset: from the first shared buffer on, each later one is copied as
        // well.
        if (skb_shared(m))
            copyflag = true;
        if (copyflag || skb_cloned(m) || ntail || skb_shinfo(m)->frag_count || skb_has_frags(m)) {
            skbuff *n = ntail ? skb_copy_expand(m, (int)skb_headroom(m), ntail, GFP_ATOMIC)
                              : skb_copy(m, GFP_ATOMIC);
            if (!n)
                return -ENOMEM;
            // The copy takes over the place in the chain before the old buffer is freed. If a
            // later copy fails, the chain is still whole and keeps the copies made so far.
            n->queue_next = m->queue_next;
            m->queue_next = nullptr;
            *mp = n;
            kfree_skb(m);
            m = n;
        }
        elt++;
        *trailer = m;
        mp = &m->queue_next;
    }
    return elt;
}
EXPORT_KSYM(skb_cow_data);

// Error-queue reports: 24 bytes of the network layer, then the error
// number and its origin.
static const unsigned skb_err_report_len = 44, skb_err_errno_at = 24, skb_err_origin_at = 28;
static const u8 skb_err_origin_timestamping = 4;

// On -ENOMEM the buffer still belongs to the caller; on success the error queue owns it.
extern "C" int sock_queue_err_skb(sock *sk, skbuff *skb) {
    if (atomic_read(&sk->rmem_charged) + (int)skb->mem_charge >= sk->rcvbuf_limit)
        return -ENOMEM;
    if (skb->release_hook)
        skb->release_hook(skb);
    skb_set_owner_r(skb, sk);
    skb_queue_tail(&sk->err_queue, skb);
    // A dead socket keeps the queued report but is not notified.
    if (!sock_flag(sk, SOCK_DEAD) && sk->on_data)
        sk->on_data(sk, (int)skb->len);
    return 0;
}
EXPORT_KSYM(sock_queue_err_skb);

// Queues a clone of a sent buffer on its socket's error queue, carrying the hardware stamps if
// given and the current real time otherwise. Without an owner socket or memory the report is
// silently dropped.
extern "C" void skb_tstamp_tx(skbuff *orig, const ktime *hw_stamps) {
    sock *sk = orig->owner_sock;
    if (!sk)
        return;
    skbuff *skb = skb_clone(orig, GFP_ATOMIC);
    if (!skb)
        return;
    if (hw_stamps) {
        // A clone shares its shared area with the original, so these stamps show up in orig too,
        // while stamp below belongs to the clone alone.
        skb_shinfo(skb)->hw_stamps[0] = hw_stamps[0];
        skb_shinfo(skb)->hw_stamps[1] = hw_stamps[1];
    } else {
        skb->stamp = ktime_get_real();
    }
    memset(skb->control_block, 0, skb_err_report_len);
    u32 err = ENOMSG;
    memcpy(skb->control_block + skb_err_errno_at, &err, sizeof(err));
    skb->control_block[skb_err_origin_at] = skb_err_origin_timestamping;
    // A refused clone has no other owner, so it is freed here.
    if (sock_queue_err_skb(sk, skb))
        kfree_skb(skb);
}
EXPORT_KSYM(skb_tstamp_tx);

extern "C" void __skb_warn_lro_forwarding(const skbuff *skb) {
    if (net_ratelimit())
        printk(KERN_WARNING "%s: received packets cannot be forwarded while LRO is enabled\n",
               skb->dev->name);
}
EXPORT_KSYM(__skb_warn_lro_forwarding);

// Pipe buffers of socket splicing: pages the buffers lent, never merged
// or stolen.
static void skb_pipe_buf_release(pipe_info *, pipe_buf *buf) { put_page(buf->page); }
// A non-zero result refuses the steal: the page may still be in use by the socket or by other
// buffers.
static int skb_pipe_buf_steal(pipe_info *, pipe_buf *) { return 1; }
static const pipe_buf_ops skb_pipe_page_ops = {
    .can_merge = 0,
    .map = generic_pipe_buf_map,
    .unmap = generic_pipe_buf_unmap,
    .confirm = generic_pipe_buf_confirm,
    .release = skb_pipe_buf_release,
    .steal = skb_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

// Called for the pages that splice_to_pipe could not place in the pipe, to drop their references.
static void skb_splice_release_page(splice_page_batch *spd, unsigned i) { put_page(spd->pages[i]); }

// Bytes of a buffer into a pipe, the socket's owner lock held: the linear
// bytes copied into the socket's send page, page fragments lent as they
// are, 16 pipe pages at most.
extern "C" int skb_splice_to_pipe(const skbuff *skb, unsigned offset, pipe_info *pipe, unsigned len,
                                  unsigned flags) NO_THREAD_SAFETY_ANALYSIS {
    sock *sk = skb->owner_sock;
    if (WARN_ON(!sk))
        return 0;
    splice_page_batch spd;
    spd.nr_pages = 0;
    spd.flags = flags;
    spd.ops = &skb_pipe_page_ops;
    spd.spd_release = skb_splice_release_page;
    bool full = false;
    // Adds a page range to the batch with a reference of its own. When the batch is full it sets
    // full, which turns the remaining calls of collect into no-ops, as skb_walk itself cannot be
    // stopped.
    auto lend = [&](page *p, unsigned off, unsigned n) {
        if (spd.nr_pages >= PIPE_BUFFERS) {
            full = true;
            return false;
        }
        get_page(p);
        spd.pages[spd.nr_pages] = p;
        spd.partial[spd.nr_pages] = { off, n, 0 };
        spd.nr_pages++;
        return true;
    };
    auto collect = [&](u8 *lin, page *pg, u32 pgoff, int n, int) {
        while (n > 0 && !full) {
            unsigned c;
            if (lin) {
                unsigned room = sk->send_page ? (unsigned)PAGE_SIZE - sk->send_page_off : 0;
                // A nearly full page is given up only if the bytes do not fit. With 36 bytes left,
                // a piece of 20 still goes in, while one of 100 starts a new page. Having no page
                // counts as no room.
                if (room <= 63 && room < (unsigned)n) {
                    if (sk->send_page)
                        put_page(sk->send_page);
                    sk->send_page = alloc_page(sk->alloc_mode);
                    sk->send_page_off = 0;
                    if (!sk->send_page) {
                        // Without memory the splice goes on with what has been collected so far.
                        full = true;
                        return;
                    }
                    room = PAGE_SIZE;
                }
                c = min(room, (unsigned)n);
                memcpy((u8 *)page_address(sk->send_page) + sk->send_page_off, lin, c);
                if (!lend(sk->send_page, sk->send_page_off, c))
                    return;
                // Advanced only after the range was lent, so bytes copied for a refused range are
                // overwritten next time.
                sk->send_page_off += c;
                lin += c;
            } else {
                // A fragment may span several pages, and each pipe buffer covers one at most: with
                // 4096-byte pages, pgoff 5000 means offset 904 in the second page.
                page *p = pg + pgoff / PAGE_SIZE;
                unsigned off = pgoff % PAGE_SIZE;
                c = min((unsigned)PAGE_SIZE - off, (unsigned)n);
                if (!lend(p, off, c))
                    return;
                pgoff += c;
            }
            n -= (int)c;
        }
    };
    if (offset > skb->len)
        return 0;
    skb_walk(skb, (int)offset, (int)min(len, skb->len - offset), 0, collect);
    if (!spd.nr_pages)
        return 0;
    // splice_to_pipe can sleep until the pipe has room, so the socket is unlocked meanwhile. The
    // caller gets the lock back, but the socket's state may have changed by then.
    release_sock(sk);
    int ret = (int)splice_to_pipe(pipe, &spd);
    lock_sock(sk);
    return ret;
}
EXPORT_KSYM(skb_splice_to_pipe);
