// The window's block moves on RAM standing in for the window: copies out of
// it and bus-word loads into it, at the lengths and alignments that take
// each of their loops and tails, with the bytes around the range untouched.
#include <xumel/kernel.h>
#include <xumel/mtd/map.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

static u8 window[512], out[512];

static u8 fill(u32 i) { return (u8)(i * 7 + 3); }

static void chipreg_window_copy(xtest *t) {
    // Lengths around the 64-byte step, the word tail and the byte tail.
    static const u32 lens[] = { 0, 1, 3, 4, 7, 60, 63, 64, 65, 68, 127, 128, 200, 256 };
    static const u32 offs[][2] = { { 0, 0 }, { 4, 8 }, { 1, 0 }, { 0, 2 }, { 3, 3 } };
    for (u32 i = 0; i < sizeof(window); i++)
        window[i] = fill(i);
    for (u32 len : lens)
        for (const auto &o : offs) {
            memset(out, 0xa5, sizeof(out));
            map_window_copy(out + 16 + o[0], window + 16 + o[1], len);
            u32 bad = 0;
            for (u32 i = 0; i < sizeof(out); i++) {
                u32 at = i - 16 - o[0];
                u8 want = i >= 16 + o[0] && at < len ? fill(16 + o[1] + at) : 0xa5;
                bad += out[i] != want;
            }
            if (bad)
                xtest_fail(t, __FILE__, __LINE__, "length %u, offsets %u and %u: %u bytes wrong",
                           len, o[0], o[1], bad);
        }
}

static void chipreg_write_words(xtest *t) {
    // Word counts around the 32-word step; the source aligned for the
    // paired loads and not.
    static const u32 counts[] = { 0, 1, 2, 31, 32, 33, 64, 65, 100 };
    static const u32 src_offs[] = { 0, 2, 1 };
    static u8 src[256];
    for (u32 i = 0; i < sizeof(src); i++)
        src[i] = fill(i);
    flash_map map = {};
    map.virt_base = window;
    map.bank_width = 2;
    for (u32 n : counts)
        for (u32 s_off : src_offs) {
            memset(window, 0xa5, sizeof(window));
            map_write_words(&map, 32, src + s_off, n);
            u32 bad = 0;
            for (u32 i = 0; i < sizeof(window); i++) {
                u8 want = i >= 32 && i < 32 + 2 * n ? fill(s_off + i - 32) : 0xa5;
                bad += window[i] != want;
            }
            if (bad)
                xtest_fail(t, __FILE__, __LINE__, "%u words from offset %u: %u bytes wrong", n,
                           s_off, bad);
        }
}

XTEST_SUITE(chipreg, XTEST_CASE(chipreg_window_copy), XTEST_CASE(chipreg_write_words));
