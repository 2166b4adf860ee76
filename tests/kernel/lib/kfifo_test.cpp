// The byte FIFO: sizes, partial puts and gets, wrap-around of the buffer
// and of the free-running counters.
#include <xumel/err.h>
#include <xumel/kfifo.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

// Allocates small FIFOs, moves literal strings through them and checks the returned counts, the
// bytes and the raw in and out counters. Both counters run freely: their difference is the fill
// level, and the size, a power of two, maps them to buffer positions. The steps in a case build on
// each other, so a changed put or get shifts the numbers expected after it.
static DEFINE_SPINLOCK(kfifo_test_lock);

static void kfifo_sizes(xtest *t) {
    static const struct {
        unsigned int ask, size;
    } cases[] = { { 100, 128 }, { 128, 128 }, { 129, 256 }, { 1, 1 }, { 3, 4 }, { 4096, 4096 } };
    for (const auto &c : cases) {
        kfifo *f = kfifo_alloc(c.ask, GFP_KERNEL, &kfifo_test_lock);
        XT_ASSERT(t, !IS_ERR(f));
        XT_EXPECT_EQ(t, f->size, c.size);
        XT_EXPECT(t, ksize(f->buffer) >= c.size);
        XT_EXPECT_EQ(t, f->in, 0u);
        XT_EXPECT_EQ(t, f->out, 0u);
        XT_EXPECT(t, f->lock == &kfifo_test_lock);
        kfifo_free(f);
    }

    // A caller's buffer is used as it is.
    static u8 buf[16];
    kfifo *f = kfifo_init(buf, sizeof(buf), GFP_KERNEL, nullptr);
    XT_ASSERT(t, !IS_ERR(f));
    XT_EXPECT(t, f->buffer == buf);
    XT_EXPECT_EQ(t, f->size, 16u);
    // buf is static storage and not from the allocator, so just the kfifo structure is freed here.
    kfree(f);
}

static void kfifo_put_get(xtest *t) {
    kfifo *f = kfifo_alloc(8, GFP_KERNEL, nullptr);
    XT_ASSERT(t, !IS_ERR(f));
    u8 out[16];

    // From empty nothing comes and nothing changes.
    XT_EXPECT_EQ(t, __kfifo_get(f, out, sizeof(out)), 0u);
    XT_EXPECT_EQ(t, f->in, 0u);
    XT_EXPECT_EQ(t, f->out, 0u);

    XT_EXPECT_EQ(t, __kfifo_put(f, (const u8 *)"abc", 3), 3u);
    // Three of the eight bytes are taken, so five of the ten offered are stored and the rest is
    // left to the caller.
    XT_EXPECT_EQ(t, __kfifo_put(f, (const u8 *)"0123456789", 10), 5u);
    XT_EXPECT_EQ(t, f->in - f->out, 8u);
    XT_EXPECT_EQ(t, __kfifo_put(f, (const u8 *)"z", 1), 0u);

    XT_EXPECT_EQ(t, __kfifo_get(f, out, 2), 2u);
    XT_EXPECT_EQ(t, memcmp(out, "ab", 2), 0);
    XT_EXPECT_EQ(t, __kfifo_get(f, out, sizeof(out)), 6u);
    XT_EXPECT_EQ(t, memcmp(out, "c01234", 6), 0);
    // Draining does not reset the counters: both stand at 8, and equal counters mean empty.
    XT_EXPECT_EQ(t, f->in, 8u);
    XT_EXPECT_EQ(t, f->out, 8u);
    kfifo_free(f);
}

static void kfifo_wrap(xtest *t) {
    kfifo *f = kfifo_alloc(8, GFP_KERNEL, nullptr);
    XT_ASSERT(t, !IS_ERR(f));
    u8 out[8];

    XT_EXPECT_EQ(t, __kfifo_put(f, (const u8 *)"ABCDEF", 6), 6u);
    XT_EXPECT_EQ(t, __kfifo_get(f, out, 4), 4u);
    // Two bytes fit before the end, the other three go to the start.
    XT_EXPECT_EQ(t, __kfifo_put(f, (const u8 *)"vwxyz", 5), 5u);
    XT_EXPECT_EQ(t, memcmp(f->buffer + 6, "vw", 2), 0);
    XT_EXPECT_EQ(t, memcmp(f->buffer, "xyz", 3), 0);
    XT_EXPECT_EQ(t, __kfifo_get(f, out, sizeof(out)), 7u);
    XT_EXPECT_EQ(t, memcmp(out, "EFvwxyz", 7), 0);

    // The counters wrap at 2^32 without disturbing the data.
    f->in = f->out = 0xfffffffdu;
    // 0xfffffffd modulo 8 is 5, so "123" fills positions 5 to 7 and "45678" starts at 0. The
    // counter passes 2^32 and ends at 5.
    XT_EXPECT_EQ(t, __kfifo_put(f, (const u8 *)"12345678", 8), 8u);
    XT_EXPECT_EQ(t, f->in, 5u);
    // Unsigned 5 - 0xfffffffd is still 8, so the FIFO counts as full.
    XT_EXPECT_EQ(t, __kfifo_put(f, (const u8 *)"9", 1), 0u);
    XT_EXPECT_EQ(t, __kfifo_get(f, out, 3), 3u);
    XT_EXPECT_EQ(t, memcmp(out, "123", 3), 0);
    XT_EXPECT_EQ(t, __kfifo_put(f, (const u8 *)"abc", 3), 3u);
    XT_EXPECT_EQ(t, __kfifo_get(f, out, sizeof(out)), 8u);
    XT_EXPECT_EQ(t, memcmp(out, "45678abc", 8), 0);
    XT_EXPECT_EQ(t, f->in, f->out);
    kfifo_free(f);
}

XTEST_SUITE(kfifo, XTEST_CASE(kfifo_sizes), XTEST_CASE(kfifo_put_get), XTEST_CASE(kfifo_wrap));
