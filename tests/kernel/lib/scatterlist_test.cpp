// Scatter lists: chunked tables with chain entries across page-sized
// chunks, release after a failed allocation, the mapping cursor across page
// boundaries, the copies to and from a linear buffer, and pages above low
// memory reached through temporary mappings (on the 1 GB board).
#include <mm/highmem_internal.h>
#include <xumel/errno.h>
#include <xumel/gfp.h>
#include <xumel/highmem.h>
#include <xumel/scatterlist.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/uaccess.h>
#include <tests/kernel/framework/xtest.h>

#include "ds_test.h"

// Exercises scatter lists from allocation to data transfer. The first cases check where chain
// entries and the end mark fall and which chunks are released after a failure, using an allocator
// and a release that log their calls in shared static counters. The others lay entries over sg_buf
// or over high pages and compare what the mapping cursor and the linear copies deliver with byte
// patterns computed from the offset. The log must be reset before each run, as the failing call is
// picked by its number.
static void sg_one_and_two_chunks(xtest *t) {
    sg_chain_table table;
    XT_ASSERT(t, sg_alloc_table(&table, 128, GFP_KERNEL) == 0);
    XT_EXPECT_EQ(t, table.nents, 128u);
    XT_EXPECT_EQ(t, table.orig_nents, 128u);
    XT_EXPECT_EQ(t, (unsigned long)table.sgl & ~PAGE_MASK, 0ul);
    for (int i = 0; i < 128; i++)
        XT_ASSERT(t, !sg_is_chain(&table.sgl[i]));
    XT_EXPECT(t, sg_is_last(&table.sgl[127]));
    XT_EXPECT(t, sg_next(&table.sgl[127]) == nullptr);
    XT_EXPECT(t, sg_last(table.sgl, 128) == &table.sgl[127]);
    sg_free_table(&table);
    XT_EXPECT(t, table.sgl == nullptr);

    // One entry more than a chunk holds: slot 127 of the first chunk becomes the link, so the
    // chunk keeps 127 entries and the other two go to the second chunk.
    XT_ASSERT(t, sg_alloc_table(&table, 129, GFP_KERNEL) == 0);
    XT_EXPECT_EQ(t, table.orig_nents, 129u);
    scatterlist *first = table.sgl;
    XT_ASSERT(t, sg_is_chain(&first[127]));
    // A chain entry must not carry the end mark, or a walk would stop before the second chunk.
    XT_EXPECT(t, !sg_is_last(&first[127]));
    XT_EXPECT_EQ(t, first[127].length, 0u);
    scatterlist *second = sg_chain_ptr(&first[127]);
    // Stepping on from entry 126 must pass over the link and land on real data.
    XT_EXPECT(t, sg_next(&first[126]) == second);
    XT_EXPECT(t, !sg_is_last(&second[0]));
    XT_EXPECT(t, sg_is_last(&second[1]));
    XT_EXPECT(t, sg_last(first, 129) == &second[1]);
    sg_free_table(&table);

    // A long list walks through every chunk in order.
    XT_ASSERT(t, sg_alloc_table(&table, 400, GFP_KERNEL) == 0);
    scatterlist *sg;
    unsigned i, chains = 0;
    for_each_sg(table.sgl, sg, 400, i) {
        XT_ASSERT(t, sg && !sg_is_chain(sg));
        // Each entry is stamped with its position, so that the check of sg_last below can tell
        // which entry it reached.
        sg->length = i;
        // Links follow the data entries 126, 253 and 380, which makes three; the last chunk holds
        // the remaining 19. The look at sg + 1 takes the raw next slot, because sg_next would skip
        // the link.
        if (i % 127 == 126 && i < 399)
            chains += sg_is_chain(sg + 1);
    }
    XT_EXPECT_EQ(t, chains, 3u);
    XT_EXPECT(t, sg_last(table.sgl, 400)->length == 399);
    XT_EXPECT(t, sg_is_last(sg_last(table.sgl, 400)));
    sg_free_table(&table);
}

// A chunk allocator that fails at a chosen call, and a release that
// records what it is given.
static int fail_at, alloc_calls, free_calls;
// The first eight calls are logged, while the counters go on beyond that.
static scatterlist *allocated[8], *freed[8];
static unsigned freed_sizes[8];

static scatterlist *counting_alloc(unsigned int nents, gfp_t gfp) {
    // Calls are numbered from 1, so a fail_at of 0 lets all of them succeed.
    if (++alloc_calls == fail_at)
        return nullptr;
    scatterlist *sg = (scatterlist *)kmalloc(nents * sizeof(scatterlist), gfp);
    if (alloc_calls <= 8)
        allocated[alloc_calls - 1] = sg;
    return sg;
}

static void counting_free(scatterlist *sg, unsigned int nents) {
    if (free_calls < 8) {
        freed[free_calls] = sg;
        freed_sizes[free_calls] = nents;
    }
    free_calls++;
}

static void sg_failed_chunk_released(xtest *t) {
    static const struct {
        // max counts the slots of a chunk including the one for the link, and fail is the number
        // of the allocation that fails, with 0 for none.
        unsigned nents, max, fail;
        int frees;
        unsigned sizes[3];
    } cases[] = {
        {300, 16, 2, 1, {16}},          // second chunk fails
        {300, 16, 3, 2, {16, 16}},      // third chunk fails
        {20, 16, 1, 0, {}},             // first chunk fails: nothing to free
        {20, 16, 0, 2, {16, 5}},        // no failure: 15 + 5 entries
    };
    for (unsigned c = 0; c < ARRAY_SIZE(cases); c++) {
        sg_chain_table table;
        fail_at = cases[c].fail;
        // Both counters restart for each row, because fail_at and the logged positions refer to
        // calls of this row alone.
        alloc_calls = free_calls = 0;
        int err = __sg_alloc_table(&table, cases[c].nents, cases[c].max, GFP_KERNEL, counting_alloc);
        XT_EXPECT_EQ(t, err, cases[c].fail ? -ENOMEM : 0);
        // The release runs after a failed allocation too: the chunks obtained before the failure
        // are still held by the table and have to be given back through it.
        __sg_free_table(&table, cases[c].max, counting_free);
        XT_EXPECT_EQ(t, free_calls, cases[c].frees);
        for (int i = 0; i < cases[c].frees && i < 3; i++) {
            XT_EXPECT_EQ(t, freed_sizes[i], cases[c].sizes[i]);
            // Chunks are released in the order they were allocated.
            XT_EXPECT(t, freed[i] == allocated[i]);
        }
        XT_EXPECT(t, table.sgl == nullptr);
    }
}

// Page alignment makes an index into sg_buf show directly where the page boundaries at 4096 and
// 8192 lie.
static u8 sg_buf[3 * 4096] __aligned(4096);
static u8 lin[3 * 4096];

static void sg_cursor_steps(xtest *t) {
    scatterlist sgl[2];
    sg_init_table(sgl, 2);
    // The first entry crosses a page boundary.
    sg_set_buf(&sgl[0], sg_buf + 4000, 200);
    sg_set_buf(&sgl[1], sg_buf + 8192 + 10, 50);

    // The first entry covers 4000 to 4199 and is split at 4096 into 96 and 104 bytes. The second
    // starts at 8192 + 10 and fits in its page.
    static const struct {
        unsigned off, len;
    } want[] = {{4000, 96}, {4096, 104}, {8202, 50}};
    sg_mapping_cursor miter;
    sg_miter_start(&miter, sgl, 2, SG_MITER_FROM_SG);
    unsigned n = 0;
    while (sg_miter_next(&miter)) {
        XT_ASSERT(t, n < ARRAY_SIZE(want));
        XT_EXPECT(t, miter.addr == sg_buf + want[n].off);
        XT_EXPECT_EQ(t, miter.length, (size_t)want[n].len);
        n++;
    }
    sg_miter_stop(&miter);
    XT_EXPECT_EQ(t, n, 3u);

    // Consuming less than a step resumes inside it.
    sg_miter_start(&miter, sgl, 2, SG_MITER_FROM_SG);
    XT_ASSERT(t, sg_miter_next(&miter));
    // Of the 96 bytes in the first step 40 are taken, so the next step must start at 4040 with the
    // 56 left in that page.
    miter.consumed = 40;
    XT_ASSERT(t, sg_miter_next(&miter));
    XT_EXPECT(t, miter.addr == sg_buf + 4040);
    XT_EXPECT_EQ(t, miter.length, (size_t)56);
    sg_miter_stop(&miter);
}

static void sg_copies(xtest *t) {
    for (unsigned i = 0; i < sizeof(sg_buf); i++)
        sg_buf[i] = (u8)(i * 7 + 1);
    scatterlist sgl[3];
    sg_init_table(sgl, 3);
    // The three entries hold 20, 30 and 300 bytes and lie out of address order. The first and the
    // last cross a page boundary.
    sg_set_buf(&sgl[0], sg_buf + 4090, 20);
    sg_set_buf(&sgl[1], sg_buf + 100, 30);
    sg_set_buf(&sgl[2], sg_buf + 8000, 300);

    memset(lin, 0, sizeof(lin));
    // The limit of 35 takes all 20 bytes of the first entry and 15 of the second; lin[35] shows
    // that the copy went no further.
    XT_EXPECT_EQ(t, sg_copy_to_buffer(sgl, 3, lin, 35), (size_t)35);
    XT_EXPECT(t, memcmp(lin, sg_buf + 4090, 20) == 0);
    XT_EXPECT(t, memcmp(lin + 20, sg_buf + 100, 15) == 0);
    XT_EXPECT_EQ(t, lin[35], 0);

    memset(lin, 0, sizeof(lin));
    // Here the list is the shorter side, so the result is its 350 bytes and not the size of the
    // buffer.
    XT_EXPECT_EQ(t, sg_copy_to_buffer(sgl, 3, lin, sizeof(lin)), (size_t)350);
    XT_EXPECT(t, memcmp(lin + 50, sg_buf + 8000, 300) == 0);

    for (unsigned i = 0; i < sizeof(lin); i++)
        lin[i] = (u8)(0xa0 ^ i);
    // The 25 bytes fill the first entry and five bytes of the second, so sg_buf[105] must keep its
    // old pattern.
    XT_EXPECT_EQ(t, sg_copy_from_buffer(sgl, 3, lin, 25), (size_t)25);
    XT_EXPECT(t, memcmp(sg_buf + 4090, lin, 20) == 0);
    XT_EXPECT(t, memcmp(sg_buf + 100, lin + 20, 5) == 0);
    XT_EXPECT_EQ(t, sg_buf[105], (u8)(105 * 7 + 1));

    scatterlist one;
    sg_init_one(&one, sg_buf + 5, 10);
    XT_EXPECT(t, sg_is_last(&one));
    XT_EXPECT_EQ(t, one.offset, 5u);
    XT_EXPECT_EQ(t, sg_copy_to_buffer(&one, 1, lin, 100), (size_t)10);
    XT_EXPECT(t, memcmp(lin, sg_buf + 5, 10) == 0);
}

// An entry over two high-memory pages: both cursor kinds and both copies
// see the pages' own bytes, and every mapping is given back.
static void sg_high_pages(xtest *t) {
    if (!highmem_free_pages())
        return; // this board has no high memory
    // Order 1 gives two adjacent pages. They have no lasting kernel address, so each is mapped on
    // its own to be filled.
    page *p = alloc_pages(GFP_KERNEL | __GFP_HIGHMEM, 1);
    XT_ASSERT(t, p);
    XT_ASSERT(t, PageHighMem(p) && PageHighMem(p + 1));
    for (int i = 0; i < 2; i++) {
        u8 *va = (u8 *)kmap(p + i);
        for (unsigned j = 0; j < PAGE_SIZE; j++)
            va[j] = (u8)(j * 3 + i * 101);
        kunmap(p + i);
    }
    // The term for the page number makes equal offsets in the two pages differ: offset 0 gives 0
    // and offset 4096 gives 101, so a mapping of the wrong page shows.
    auto expected = [](unsigned off) { return (u8)((off & 4095) * 3 + (off >> 12) * 101); };
    scatterlist sg;
    sg_init_table(&sg, 1);
    sg_set_page(&sg, p, 200, 4000);
    // Taken after the test's own mappings are undone, so the comparison at the end shows a mapping
    // that was kept.
    int free_slots = pkmap_free_count.counter;
    int accounted = pkmap_user_count.counter;

    memset(lin, 0, sizeof(lin));
    XT_EXPECT_EQ(t, sg_copy_to_buffer(&sg, 1, lin, sizeof(lin)), (size_t)200);
    unsigned bad = 0;
    for (unsigned i = 0; i < 200; i++)
        bad += lin[i] != expected(4000 + i);
    XT_EXPECT_EQ(t, bad, 0u);

    for (unsigned i = 0; i < 200; i++)
        lin[i] = (u8)(0x5a ^ i);
    XT_EXPECT_EQ(t, sg_copy_from_buffer(&sg, 1, lin, 200), (size_t)200);
    // The entry starts at 4000, so 96 bytes land in the first page and lin + 96 is what the second
    // page begins with. Byte 104 lies just past the entry and must be unchanged.
    u8 *va = (u8 *)kmap(p + 1);
    XT_EXPECT(t, memcmp(va, lin + 96, 104) == 0);
    XT_EXPECT_EQ(t, va[104], expected(4096 + 104));
    kunmap(p + 1);

    // The sleeping cursor, with what the copy wrote.
    sg_mapping_cursor miter;
    // Without the atomic flag the cursor uses the mappings that the two counters track.
    sg_miter_start(&miter, &sg, 1, SG_MITER_FROM_SG);
    size_t seen = 0;
    while (sg_miter_next(&miter)) {
        XT_EXPECT(t, memcmp(miter.addr, lin + seen, miter.length) == 0);
        seen += miter.length;
    }
    sg_miter_stop(&miter);
    XT_EXPECT_EQ(t, seen, (size_t)200);
    XT_EXPECT_EQ(t, pkmap_free_count.counter, free_slots);
    XT_EXPECT_EQ(t, pkmap_user_count.counter, accounted);
    // Atomic mappings hold page faults off while they last, so this shows that the copies undid
    // theirs.
    XT_EXPECT(t, !pagefaults_disabled());
    __free_pages(p, 1);
}

XTEST_SUITE(scatterlist, XTEST_CASE(sg_one_and_two_chunks), XTEST_CASE(sg_failed_chunk_released),
            XTEST_CASE(sg_copies), XTEST_CASE(sg_cursor_steps), XTEST_CASE(sg_high_pages));
