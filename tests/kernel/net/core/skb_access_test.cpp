// Packet bytes across the linear part, page fragments and the chain:
// copies in and out, checksums at odd positions, partial-checksum bounds,
// sequential reads and text search, scatter lists, DMA mapping and making
// a chained packet private.
#include <asm/dma-mapping.h>
#include <net/checksum.h>
#include <net/skbuff.h>
#include <net/socket.h>
#include <xumel/err.h>
#include <xumel/scatterlist.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/textsearch.h>
#include <tests/kernel/framework/xtest.h>

#include <net/core/skbuff_internal.h>
#include <tests/kernel/mm/slab_fixture.h>

#include "skb_fixture.h"

// Builds one packet from linear bytes, page fragments and a chained member, filled with a pattern
// that depends on the position, and runs the access functions over ranges that cross the seams.
// The expected values are the pattern itself or results computed over a flat copy. Several cases
// count buffer heads before building and after freeing to show that nothing is left over. The
// fragment lengths 101 and 77 are odd, so later pieces start at odd and even positions.
static const unsigned three_frags[] = { 101, 77, 160 };

// 30 linear bytes, three fragments, then a member of 25 linear bytes and
// one fragment of 40: 433 bytes.
static skbuff *skb_build_mixed(void) {
    // Pieces start at 0, 30, 131 and 208, the member at 368 and its fragment at 393; the end is
    // 433. The offsets in the cases below are chosen around these.
    skbuff *skb = skb_build(20, 30, three_frags);
    static const unsigned mfrag[] = { 40 };
    // The last argument is where the member's bytes begin in the whole packet, 368, so the pattern
    // runs on across the chain.
    skbuff *m = skb_build(0, 25, mfrag, 30 + 101 + 77 + 160);
    // One of the two may have been built although the other failed, so both are released.
    if (!skb || !m) {
        kfree_skb(skb);
        kfree_skb(m);
        return nullptr;
    }
    skb_chain_append(skb, m);
    return skb;
}

static void skb_copy_store_bits(xtest *t) {
    long heads = slab_cache_in_use(skbuff_head_cache);
    skbuff *skb = skb_build_mixed();
    XT_ASSERT(t, skb && skb->len == 433);
    XT_EXPECT(t, skb_holds_pattern(skb, 0, 433, 0));
    XT_EXPECT(t, skb_holds_pattern(skb, 129, 300, 129)); // starts in a fragment
    u8 out[8];
    // 430 + 4 is one byte past the end, while 429 + 4 = 433 just fits.
    XT_EXPECT_EQ(t, skb_copy_bits(skb, 430, out, 4), -EFAULT);
    XT_EXPECT_EQ(t, skb_copy_bits(skb, 429, out, 4), 0);
    // Header bytes in front of the data.
    memcpy(skb->data - 6, "header", 6);
    // A negative offset reads the room in front of the data: six header bytes, then the first two
    // of the packet.
    XT_EXPECT_EQ(t, skb_copy_bits(skb, -6, out, 8), 0);
    XT_EXPECT_EQ(t, memcmp(out, "header", 6), 0);
    XT_EXPECT_EQ(t, out[6], skb_pat(0));

    // The inverted pattern differs from the old content in every byte, so a byte the store missed
    // would show when read back.
    static u8 buf[433];
    for (int i = 0; i < 433; i++)
        buf[i] = (u8)~skb_pat(i);
    XT_EXPECT_EQ(t, skb_store_bits(skb, 0, buf, 433), 0);
    static u8 back[433];
    XT_EXPECT_EQ(t, skb_copy_bits(skb, 0, back, 433), 0);
    XT_EXPECT_EQ(t, memcmp(buf, back, 433), 0);
    XT_EXPECT_EQ(t, skb_store_bits(skb, 400, buf, 34), -EFAULT);
    kfree_skb(skb);
    XT_EXPECT_EQ(t, slab_cache_in_use(skbuff_head_cache), heads);
}

// Any range, at any parity, sums to what the same bytes sum to flat.
static void skb_checksum_odd_offsets(xtest *t) {
    skbuff *skb = skb_build_mixed();
    XT_ASSERT(t, skb);
    static u8 flat[433];
    XT_ASSERT(t, skb_copy_bits(skb, 0, flat, 433) == 0);
    // The ranges start or end at the seams: 31+100 stops at 131, 207+226 begins with the last byte
    // of the second fragment, and 368+65 is exactly the member. A piece that begins at an odd
    // place in the range has its bytes in swapped halves of the 16-bit words, which the sum must
    // allow for.
    static const int ranges[][2] = { { 0, 433 }, { 1, 432 }, { 31, 100 }, { 131, 201 },
                                     { 133, 77 }, { 207, 226 }, { 368, 65 }, { 369, 1 } };
    for (auto &r : ranges) {
        u16 want = csum_fold(csum_partial(flat + r[0], r[1], 0));
        // Folded sums are compared, since two 32-bit partial sums can differ and still stand for
        // the same checksum.
        XT_EXPECT_EQ(t, csum_fold(skb_checksum(skb, r[0], r[1], 0)), want);
        static u8 copy[433];
        u32 s = skb_copy_and_csum_bits(skb, r[0], copy, r[1], 0);
        XT_EXPECT_EQ(t, csum_fold(s), want);
        XT_EXPECT_EQ(t, memcmp(copy, flat + r[0], (size_t)r[1]), 0);
    }
    kfree_skb(skb);
}

// A message's vector copied in while summed: every split of the bytes,
// with an offset into the vector, copies them and sums them as flat.
static void iovec_csum_copy_splits(xtest *t) {
    static u8 src[97];
    for (unsigned i = 0; i < sizeof(src); i++)
        src[i] = (u8)(i * 7 + 3);
    struct split {
        int offset;
        unsigned lens[4];
    };
    // The lengths add up to 97 in each row. An offset of 13 uses up the first entry exactly, 5
    // skips an entry of 3 and two bytes of the next, and one row has an empty entry in the middle.
    static const split splits[] = { { 0, { 97 } },         { 0, { 1, 96 } },     { 0, { 3, 5, 89 } },
                                    { 0, { 2, 2, 93 } },   { 0, { 4, 0, 93 } },  { 7, { 97 } },
                                    { 5, { 3, 6, 88 } },   { 13, { 13, 1, 83 } } };
    // The vector points at kernel memory, so the copy needs the raised limit; it is restored after
    // the loop.
    unsigned long saved = current->thread.addr_limit;
    current->thread.addr_limit = KERNEL_ADDR_LIMIT;
    for (const split &sp : splits) {
        iovec iov[4] = {};
        unsigned at = 0;
        for (int i = 0; i < 4; i++) {
            // The entries lie back to back in src, so the flat bytes from the offset on are what
            // the copy must give.
            iov[i].iov_base = src + at;
            iov[i].iov_len = sp.lens[i];
            at += sp.lens[i];
        }
        unsigned len = (unsigned)sizeof(src) - (unsigned)sp.offset;
        static u8 dst[97];
        memset(dst, 0, sizeof(dst));
        // A start value other than zero shows that the copy adds to the sum it is given and does
        // not replace it.
        u32 sum = 0x1234;
        XT_EXPECT_EQ(t, csum_partial_copy_fromiovecend(dst, iov, sp.offset, len, &sum), 0);
        XT_EXPECT_EQ(t, memcmp(dst, src + sp.offset, len), 0);
        XT_EXPECT_EQ(t, csum_fold(sum), csum_fold(csum_partial(src + sp.offset, (int)len, 0x1234)));
    }
    current->thread.addr_limit = saved;
}

static void skb_partial_csum_bounds(xtest *t) {
    skbuff *skb = skb_build_linear(16, 60);
    XT_ASSERT(t, skb);
    XT_EXPECT(t, skb_partial_csum_set(skb, 20, 38)); // start + off = len - 2
    XT_EXPECT_EQ(t, skb->ip_summed, csum_offload);
    // Counted from the start of the buffer, not of the data: 16 bytes of headroom plus 20.
    XT_EXPECT_EQ(t, skb->csum_begin, 36);
    XT_EXPECT_EQ(t, skb->csum_field_off, 38);
    // Reset so that the refused calls below can be seen to leave it alone.
    skb->ip_summed = csum_none;
    XT_EXPECT(t, !skb_partial_csum_set(skb, 20, 39));
    XT_EXPECT(t, !skb_partial_csum_set(skb, 61, 0));
    XT_EXPECT_EQ(t, skb->ip_summed, csum_none);

    // The device copy stores the folded sum where the field lies.
    XT_EXPECT(t, skb_partial_csum_set(skb, 20, 4));
    // The sum runs over the field as well, so it is zeroed to add nothing. The result goes to 20 +
    // 4 = 24, and the bytes before that are copied unchanged.
    memset(skb->data + 24, 0, 2);
    static u8 out[60];
    skb_copy_and_csum_dev(skb, out);
    u16 field;
    memcpy(&field, out + 24, 2);
    XT_EXPECT_EQ(t, field, csum_fold(csum_partial(skb->data + 20, 40, 0)));
    XT_EXPECT_EQ(t, memcmp(out, skb->data, 24), 0);
    kfree_skb(skb);
}

// A search over blocks: the first offset where the byte pattern starts.
struct block_search {
    u8 pat[4];
    unsigned len;
};

// Asks for blocks by the number of bytes used so far until it gets an empty one. The count of
// matched bytes lives outside the block loop, so a pattern split between two blocks is found. The
// result counts from the start of the search, and 0xffffffff means no match.
static unsigned int block_find(textsearch_config *conf, textsearch_state *state) {
    block_search *s = (block_search *)textsearch_config_priv(conf);
    static u8 window[4];
    unsigned matched = 0, pos = 0, consumed = 0;
    const u8 *data;
    unsigned n;
    while ((n = conf->get_next_block(consumed, &data, conf, state))) {
        for (unsigned i = 0; i < n; i++, pos++) {
            window[matched] = data[i];
            matched = window[matched] == s->pat[matched] ? matched + 1 : (data[i] == s->pat[0]);
            if (matched == s->len)
                return pos + 1 - s->len;
        }
        consumed += n;
    }
    return 0xffffffffu;
}

static textsearch_ops block_search_ops = { .name = "xt_block", .find = block_find };

static void skb_seq_read_and_find(xtest *t) {
    skbuff *skb = skb_build_mixed();
    XT_ASSERT(t, skb);
    // The blocks are the pieces: 30, 101, 77, 160, 25, 40.
    skb_reader_state st;
    // Starting at 10 leaves 20 of the 30 linear bytes in the first block; consumed then counts
    // from 10, not from the start of the packet.
    skb_prepare_seq_read(skb, 10, 433, &st);
    static const unsigned blocks[] = { 20, 101, 77, 160, 25, 40 };
    unsigned consumed = 0;
    for (unsigned b : blocks) {
        const u8 *d;
        unsigned n = skb_seq_read(consumed, &d, &st);
        XT_EXPECT_EQ(t, n, b);
        XT_EXPECT_EQ(t, d[0], skb_pat(10 + (int)consumed));
        consumed += n;
    }
    const u8 *d;
    XT_EXPECT_EQ(t, skb_seq_read(consumed, &d, &st), 0u);
    skb_abort_seq_read(&st);

    textsearch_config *conf = textsearch_config_alloc(sizeof(block_search), GFP_KERNEL);
    XT_ASSERT(t, !IS_ERR(conf));
    conf->ops = &block_search_ops;
    block_search *s = (block_search *)textsearch_config_priv(conf);
    s->len = 3;
    for (int i = 0; i < 3; i++)
        s->pat[i] = skb_pat(129 + i); // across the first two fragments
    textsearch_state ts;
    // The pattern sits at 129 to 131, with its last byte in the second fragment; from 100 that is
    // 29. The search below ends at 120, before the pattern begins.
    XT_EXPECT_EQ(t, skb_find_text(skb, 100, 433, conf, &ts), 29u);
    // A match beyond the requested range is no match.
    XT_EXPECT_EQ(t, skb_find_text(skb, 100, 120, conf, &ts), 0xffffffffu);
    textsearch_destroy(conf);
    kfree_skb(skb);
}

static void skb_sgvec_and_dma(xtest *t) {
    skbuff *skb = skb_build_mixed();
    XT_ASSERT(t, skb);
    scatterlist sg[8];
    memset(sg, 0, sizeof(sg));
    XT_EXPECT_EQ(t, skb_to_sgvec(skb, sg, 0, 433), 6);
    XT_EXPECT_EQ(t, sg[0].length, 30u);
    XT_EXPECT_EQ(t, sg[1].length, 101u);
    // The fixture puts fragment data 100 bytes into its page, and the list must carry that offset.
    XT_EXPECT_EQ(t, sg[1].offset, 100u);
    XT_EXPECT(t, sg_page(&sg[1]) == skb_shinfo(skb)->page_frags[0].page);
    // The end mark belongs on the last entry filled, not on the last of the array.
    XT_EXPECT(t, sg_is_last(&sg[5]) && !sg_is_last(&sg[4]));
    memset(sg, 0, sizeof(sg));
    XT_EXPECT_EQ(t, skb_to_sgvec(skb, sg, 190, 60), 2); // from inside a fragment
    // Offset 190 is 59 bytes into the fragment that starts at 131, which leaves 208 - 190 = 18
    // bytes there; the next one supplies the other 42.
    XT_EXPECT_EQ(t, sg[0].offset, 100u + 59);
    XT_EXPECT_EQ(t, sg[0].length, 18u);
    XT_EXPECT_EQ(t, sg[1].length, 42u);

    skb_shared_area *sh = skb_shinfo(skb);
    XT_EXPECT_EQ(t, skb_dma_map(nullptr, skb, DMA_TO_DEVICE), 0);
    // The device sees memory shifted by pci_dram_offset, so the mapping is the physical address
    // plus that; a fragment also adds its offset of 100 in the page.
    XT_EXPECT_EQ(t, sh->head_dma, (u64)__pa(skb->data) + pci_dram_offset);
    XT_EXPECT_EQ(t, sh->frag_dma[2],
                 (u64)page_to_pfn(sh->page_frags[2].page) * PAGE_SIZE + 100 + pci_dram_offset);
    skb_dma_unmap(nullptr, skb, DMA_TO_DEVICE);
    kfree_skb(skb);
}

// A transform gets every buffer private and its tail room: the shared
// chain member is replaced by a copy with room at the end.
static void skb_cow_data_chain(xtest *t) {
    long heads = slab_cache_in_use(skbuff_head_cache);
    skbuff *skb = skb_build_mixed();
    XT_ASSERT(t, skb);
    skbuff *member = skb_shinfo(skb)->frag_chain;
    // The extra reference makes the member shared, which forces the function to copy it and keeps
    // the old one alive for the checks.
    skb_get(member);
    skbuff *trailer = nullptr;
    // Two buffers remain, the head with its fragments pulled into linear data and the copied
    // member, which is also where the trailer goes.
    XT_EXPECT_EQ(t, skb_cow_data(skb, 16, &trailer), 2);
    XT_EXPECT_EQ(t, skb_shinfo(skb)->frag_count, 0);
    XT_EXPECT(t, trailer && trailer != member && skb_shinfo(skb)->frag_chain == trailer);
    XT_EXPECT(t, skb_tailroom(trailer) >= 16u && !skb_is_nonlinear(trailer));
    XT_EXPECT(t, skb_holds_pattern(skb, 0, 433, 0));
    // The chain has dropped its reference to the old member, so the one taken above is the last
    // and is released separately.
    XT_EXPECT_EQ(t, atomic_read(&member->refs), 1);
    kfree_skb(member);
    kfree_skb(skb);
    XT_EXPECT_EQ(t, slab_cache_in_use(skbuff_head_cache), heads);
}

XTEST_SUITE(net_skb_access, XTEST_CASE(skb_copy_store_bits), XTEST_CASE(skb_checksum_odd_offsets),
            XTEST_CASE(iovec_csum_copy_splits),
            XTEST_CASE(skb_partial_csum_bounds), XTEST_CASE(skb_seq_read_and_find),
            XTEST_CASE(skb_sgvec_and_dma), XTEST_CASE(skb_cow_data_chain));
