// The in-line record copy: exactly its size from word-aligned buffers, the
// whole 64-byte steps and the tail's words, nothing before or after; the
// caller's values held across it.
#include <asm/copy_words.h>
#include <xumel/kernel.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

static u32 copy_src[400], copy_dst[402];

// The destination's first and last words guard the copy at copy_dst + 1.
template <unsigned bytes> static bool copy_record_exact(xtest *t) {
    static_assert(bytes / 4 + 2 <= ARRAY_SIZE(copy_dst));
    for (unsigned i = 0; i < ARRAY_SIZE(copy_src); i++)
        copy_src[i] = 0x10000 * bytes + i;
    memset(copy_dst, 0xa5, sizeof(copy_dst));
    // Values live across the copy, which takes r16-r31.
    volatile unsigned before = bytes * 3;
    unsigned held = before, held2 = held ^ 0x5a5a;
    copy_record<bytes>(copy_dst + 1, copy_src);
    bool ok = held == bytes * 3 && held2 == ((bytes * 3) ^ 0x5a5a);
    ok &= !memcmp(copy_dst + 1, copy_src, bytes);
    ok &= copy_dst[0] == 0xa5a5a5a5 && copy_dst[bytes / 4 + 1] == 0xa5a5a5a5;
    if (!ok)
        xtest_fail(t, __FILE__, __LINE__, "copy_record<%u>", bytes);
    return ok;
}

// One step, a step and a word, steps and fifteen words, the sizes fork's
// records take, and the largest the buffers hold.
static void copy_record_sizes(xtest *t) {
    copy_record_exact<64>(t);
    copy_record_exact<68>(t);
    copy_record_exact<124>(t);
    copy_record_exact<128>(t);
    copy_record_exact<480>(t);
    copy_record_exact<1280>(t);
    copy_record_exact<1596>(t);
}

XTEST_SUITE(copy_words, XTEST_CASE(copy_record_sizes));
