// Bounce buffers: a bio with one high page gets a new bio that shares its
// low page; writes are copied in and counted until they complete, reads
// are copied back, and a failed read copies nothing. A queue that asks for
// ISA bouncing makes the ISA pool.
#include <xumel/bio.h>
#include <xumel/blkdev.h>
#include <xumel/errno.h>
#include <xumel/gfp.h>
#include <xumel/highmem.h>
#include <xumel/mm.h>
#include <xumel/string.h>
#include <xumel/vmstat.h>
#include <tests/kernel/framework/xtest.h>

static int done_calls, done_error;

static void orig_done(bio *b, int error) {
    done_calls++;
    done_error = error;
}

struct bounce_fixture {
    blkdev_queue *q = blk_alloc_queue(GFP_KERNEL);
    page *low = alloc_page(GFP_KERNEL);
    page *high = alloc_page(GFP_HIGHUSER);
    bio *b = nullptr;

    bool ok() const { return q && low && high && PageHighMem(high) && !PageHighMem(low); }
    bio *make(u32 rw) {
        b = bio_alloc(GFP_KERNEL, 2);
        b->io_vecs[0] = { low, 512, 0 };
        b->io_vecs[1] = { high, 1024, 256 };
        b->io_vec_count = 2;
        b->io_size = 1536;
        b->io_rw = rw;
        b->io_sector = 77;
        b->io_done = orig_done;
        return b;
    }
    ~bounce_fixture() {
        if (b)
            bio_put(b);
        if (low)
            __free_page(low);
        if (high)
            __free_page(high);
        if (q)
            blk_put_queue(q);
    }
};

static void fill(page *p, u8 v) {
    u8 *a = (u8 *)kmap(p);
    memset(a, v, PAGE_SIZE);
    kunmap(p);
}

static u8 byte_at(page *p, unsigned off) {
    u8 *a = (u8 *)kmap(p);
    u8 v = a[off];
    kunmap(p);
    return v;
}

static void bounce_one_high_page(xtest *t) {
    bounce_fixture f;
    XT_ASSERT(t, f.ok());
    blk_queue_bounce_limit(f.q, (u64)blk_max_low_pfn << PAGE_SHIFT);
    fill(f.high, 0x5a);
    bio *orig = f.make(IOF_WRITE);
    bio *b = orig;
    long bounced = global_page_state(vm_nr_bounce);
    blk_queue_bounce(f.q, &b);
    XT_ASSERT(t, b != orig);
    XT_EXPECT(t, bio_flagged(b, IOF_BOUNCED));
    XT_EXPECT(t, b->io_vecs[0].bv_page == f.low);
    page *bp = b->io_vecs[1].bv_page;
    XT_EXPECT(t, bp != f.high && !PageHighMem(bp));
    XT_EXPECT_EQ(t, b->io_vecs[1].bv_len, 1024u);
    XT_EXPECT_EQ(t, b->io_vecs[1].bv_offset, 256u);
    XT_EXPECT_EQ(t, byte_at(bp, 256), 0x5a);
    XT_EXPECT_EQ(t, b->io_sector, 77ull);
    XT_EXPECT_EQ(t, b->io_size, 1536u);
    XT_EXPECT_EQ(t, global_page_state(vm_nr_bounce), bounced + 1);
    done_calls = 0;
    b->io_flags |= IOF_UPTODATE;
    bio_endio(b, 0);
    XT_EXPECT_EQ(t, done_calls, 1);
    XT_EXPECT_EQ(t, global_page_state(vm_nr_bounce), bounced);

    // A read is copied back into the high page; a failed one is not.
    static const struct {
        bool uptodate;
        int error;
        u8 want;
    } reads[] = { { true, 0, 0xc3 }, { false, -EIO, 0x11 } };
    for (auto &r : reads) {
        fill(f.high, 0x11);
        bio_put(f.b);
        orig = f.make(0);
        b = orig;
        blk_queue_bounce(f.q, &b);
        XT_ASSERT(t, b != orig);
        fill(b->io_vecs[1].bv_page, 0xc3);
        done_calls = 0;
        if (r.uptodate)
            b->io_flags |= IOF_UPTODATE;
        bio_endio(b, r.error);
        XT_EXPECT_EQ(t, done_calls, 1);
        XT_EXPECT_EQ(t, done_error, r.error);
        XT_EXPECT_EQ(t, byte_at(f.high, 300), r.want);
        XT_EXPECT_EQ(t, byte_at(f.high, 100), 0x11); // outside the vector
    }
    XT_EXPECT_EQ(t, global_page_state(vm_nr_bounce), bounced);
}

// Pages within the limit, or a queue that reaches every page, need none.
static void bounce_not_needed(xtest *t) {
    bounce_fixture f;
    XT_ASSERT(t, f.ok());
    blk_queue_bounce_limit(f.q, ~0ull);
    bio *orig = f.make(IOF_WRITE);
    bio *b = orig;
    blk_queue_bounce(f.q, &b);
    XT_EXPECT(t, b == orig);
    blk_queue_bounce_limit(f.q, (u64)blk_max_low_pfn << PAGE_SHIFT);
    orig->io_vecs[1].bv_page = f.low;
    blk_queue_bounce(f.q, &b);
    XT_EXPECT(t, b == orig);
    orig->io_vecs[1].bv_page = f.high;
}

// A queue limited below low memory bounces into the DMA zone's pool.
static void bounce_isa_queue(xtest *t) {
    bounce_fixture f;
    XT_ASSERT(t, f.ok());
    blk_queue_bounce_limit(f.q, 16ull << 20);
    XT_EXPECT(t, f.q->bounce_gfp & __GFP_DMA);
    bio *orig = f.make(IOF_WRITE);
    bio *b = orig;
    blk_queue_bounce(f.q, &b);
    XT_ASSERT(t, b != orig);
    XT_EXPECT(t, b->io_vecs[1].bv_page != f.high && !PageHighMem(b->io_vecs[1].bv_page));
    b->io_flags |= IOF_UPTODATE;
    done_calls = 0;
    bio_endio(b, 0);
    XT_EXPECT_EQ(t, done_calls, 1);
}

XTEST_SUITE(mm_bounce, XTEST_CASE(bounce_one_high_page), XTEST_CASE(bounce_not_needed),
            XTEST_CASE(bounce_isa_queue));
