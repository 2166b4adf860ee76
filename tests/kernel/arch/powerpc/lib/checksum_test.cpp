// The Internet checksum against published vectors and against a byte-wise
// reference over every short length, alignment and carry-heavy start sum.
#include <asm/checksum.h>
#include <net/checksum.h>
#include <xumel/kernel.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

// One's-complement sum of big-endian 16-bit words plus start, folded to 16
// bits; an odd last byte is the high half of a word.
static u16 ref_sum(const u8 *p, size_t n, u32 start) {
    u64 s = start;
    for (size_t i = 0; i + 1 < n; i += 2)
        s += (u32)p[i] << 8 | p[i + 1];
    if (n & 1)
        s += (u32)p[n - 1] << 8;
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return (u16)s;
}

static u16 fold(u32 sum) {
    u64 s = sum;
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return (u16)s;
}

static void checksum_known_vectors(xtest *t) {
    // The example of RFC 1071, section 3.
    static const u8 rfc[] = { 0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7 };
    XT_EXPECT_EQ(t, fold(csum_partial(rfc, sizeof(rfc), 0)), 0xddf2);
    static const u8 odd[] = { 0x01, 0x02, 0x03 };
    XT_EXPECT_EQ(t, csum_partial(odd, 3, 0), 0x0402u);
    XT_EXPECT_EQ(t, csum_partial(odd, 0, 0x12345678), 0x12345678u);
    // A sum split at an even offset continues where it stopped.
    XT_EXPECT_EQ(t, fold(csum_partial(rfc + 2, 6, csum_partial(rfc, 2, 0))), 0xddf2);
}

static u8 sum_buf[1600] __aligned(8);
static u8 sum_dst[160] __aligned(8);

// Every start offset and length up to a few rounds of the word loops, then
// lengths around the load-multiple rounds of 64 and 256 bytes and with every
// count of words after them, with start sums that make the carries run.
static void checksum_partial_vs_reference(xtest *t) {
    static const u32 starts[] = { 0, 1, 0xffff, 0x12345678, 0xfffffffe, 0xffffffff };
    static const size_t long_lens[] = { 116, 120, 127, 128, 190, 244, 255, 256, 257, 319, 320, 383, 447, 1448, 1501, 1520 };
    for (size_t i = 0; i < sizeof(sum_buf); i++)
        sum_buf[i] = (u8)(0xff - i * 3);
    memset(sum_buf + 64, 0xff, 40); // all-ones words: carries on every add
    memset(sum_buf + 600, 0xff, 300);
    for (u32 start : starts) {
        for (size_t off = 0; off < 4; off++) {
            for (size_t n = 0; n < 110 + ARRAY_SIZE(long_lens); n++) {
                size_t len = n < 110 ? n : long_lens[n - 110];
                const u8 *p = sum_buf + off + (len & 1 ? 40 : 0);
                u16 got = fold(csum_partial(p, (int)len, start));
                u16 want = ref_sum(p, len, start);
                if (got != want) {
                    xtest_fail(t, __FILE__, __LINE__, "len %u +%u start %x: %04x, want %04x",
                               (unsigned)len, (unsigned)off, start, got, want);
                    return;
                }
            }
        }
    }
}

// The in-line sums of up to sixteen aligned words, plain and copying:
// every count, on mixed words and on all-ones words that carry on every
// add.
static void checksum_words_short_vs_reference(xtest *t) {
    static u32 words[2][16];
    for (unsigned i = 0; i < 16; i++) {
        words[0][i] = 0xfedcba98u - i * 0x01030507u;
        words[1][i] = 0xffffffffu;
    }
    for (auto &w : words) {
        for (unsigned n = 0; n <= 16; n++) {
            u16 got = fold(csum_words_short(w, n * 4));
            u16 want = ref_sum((const u8 *)w, n * 4, 0);
            if (got != want) {
                xtest_fail(t, __FILE__, __LINE__, "%u words: %04x, want %04x", n, got, want);
                return;
            }
            // The copying form: the same sum, the n words copied and the
            // word after them left alone.
            u32 dst[17];
            memset(dst, 0x5a, sizeof(dst));
            got = fold(csum_copy_words_short(w, dst, n * 4));
            if (got != want || memcmp(dst, w, n * 4) || dst[n] != 0x5a5a5a5au) {
                xtest_fail(t, __FILE__, __LINE__, "copy of %u words: %04x, want %04x", n, got, want);
                return;
            }
        }
    }
}

// The copying form sums the same, copies every byte and nothing more, and
// leaves the error words alone when nothing faults.
static void checksum_copy_vs_reference(xtest *t) {
    for (size_t i = 0; i < sizeof(sum_buf); i++)
        sum_buf[i] = (u8)(i * 29 + 7);
    for (size_t soff = 0; soff < 4; soff++) {
        for (size_t doff = 0; doff < 4; doff++) {
            for (size_t len = 0; len < 90; len++) {
                int src_err = 0x7777, dst_err = 0x7777;
                memset(sum_dst, 0xa5, sizeof(sum_dst));
                u32 s = csum_partial_copy_generic(sum_buf + soff, sum_dst + doff, (int)len,
                                                  0xfffffff0, &src_err, &dst_err);
                bool ok = fold(s) == ref_sum(sum_buf + soff, len, 0xfffffff0) &&
                          !memcmp(sum_dst + doff, sum_buf + soff, len) &&
                          (doff == 0 || sum_dst[doff - 1] == 0xa5) &&
                          sum_dst[doff + len] == 0xa5 && src_err == 0x7777 &&
                          dst_err == 0x7777;
                if (!ok) {
                    xtest_fail(t, __FILE__, __LINE__, "copy len %u src +%u dst +%u",
                               (unsigned)len, (unsigned)soff, (unsigned)doff);
                    return;
                }
            }
        }
    }
}

static void checksum_ip_header(xtest *t) {
    // 20-byte header with its checksum 0xb861 at bytes 10-11.
    static u8 hdr[24] __aligned(4) = { 0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00,
                                       0x40, 0x11, 0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01,
                                       0xc0, 0xa8, 0x00, 0xc7, 0x01, 0x02, 0x03, 0x04 };
    XT_EXPECT_EQ(t, ip_fast_csum(hdr, 5), 0);
    hdr[10] = hdr[11] = 0;
    XT_EXPECT_EQ(t, ip_fast_csum(hdr, 5), 0xb861);
    hdr[10] = 0xb8;
    hdr[11] = 0x61;
    for (unsigned words = 3; words <= 6; words++)
        XT_EXPECT_EQ(t, ip_fast_csum(hdr, words), (u16)~ref_sum(hdr, words * 4, 0));
    static const u32 ones[4] = { 0xffffffff, 0xffffffff, 0xffffffff, 0xffff0000 };
    XT_EXPECT_EQ(t, ip_fast_csum(ones, 4), (u16)~ref_sum((const u8 *)ones, 16, 0));
}

static void checksum_tcpudp_magic(xtest *t) {
    static const struct {
        u32 saddr, daddr;
        u16 len, proto;
        u32 sum;
    } cases[] = {
        { 0xc0a80001, 0xc0a800c7, 0x005f, 17, 0 },
        { 0xffffffff, 0xffffffff, 0xffff, 0xff, 0xffffffff },
        { 0, 0, 0, 0, 0 },
        { 0x01020304, 0x05060708, 8, 6, 0x12345678 },
        { 0x7f000001, 0x7f000001, 40, 6, 0xfffe0001 },
    };
    for (auto &c : cases) {
        const u8 pseudo[12] = { (u8)(c.saddr >> 24), (u8)(c.saddr >> 16), (u8)(c.saddr >> 8),
                                (u8)c.saddr,         (u8)(c.daddr >> 24), (u8)(c.daddr >> 16),
                                (u8)(c.daddr >> 8),  (u8)c.daddr,         0,
                                (u8)c.proto,         (u8)(c.len >> 8),    (u8)c.len };
        u16 want = (u16)~ref_sum(pseudo, sizeof(pseudo), c.sum);
        u16 got = csum_tcpudp_magic(c.saddr, c.daddr, c.len, c.proto, c.sum);
        if (got != want)
            xtest_fail(t, __FILE__, __LINE__, "%08x %08x %u %u %08x: %04x, want %04x", c.saddr,
                       c.daddr, c.len, c.proto, c.sum, got, want);
    }
}

XTEST_SUITE(checksum, XTEST_CASE(checksum_known_vectors),
            XTEST_CASE(checksum_partial_vs_reference),
            XTEST_CASE(checksum_words_short_vs_reference), XTEST_CASE(checksum_copy_vs_reference),
            XTEST_CASE(checksum_ip_header), XTEST_CASE(checksum_tcpudp_magic));
