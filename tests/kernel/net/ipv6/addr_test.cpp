// IPv6 address classification as a table of addresses and their type and
// scope words, and the walk past extension headers over crafted packets:
// each header kind's length rule, a later fragment stopping the walk, no
// next header, and headers cut short.
#include <net/ipv6.h>
#include <net/skbuff.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

// Each case walks a table, or the whole range of a byte, and compares one kernel function's answer
// with the expected value. A wrong table row is reported by name, and the loop then goes on to the
// rows after it. The classification rows go through addr6, which takes eight words as they read in
// the written address and stores them big-endian. The header walk gets a fresh buffer for each
// row, holding only the bytes that row calls present.
static in6_addr addr6(u16 a, u16 b, u16 c, u16 d, u16 e, u16 f, u16 g, u16 h) {
    in6_addr x;
    const u16 w[8] = { a, b, c, d, e, f, g, h };
    for (int i = 0; i < 8; i++)
        x.s6_addr16[i] = cpu_to_be16(w[i]);
    return x;
}

static void ipv6_addr_types(xtest *t) {
    // The low half of type holds the address kind and the high half its scope. For ff18::1, 0x0008
    // is the scope digit of ff18 and 0x0002 the multicast bit; the flag digit 1 leaves no trace.
    // fe80 and febf are the two ends of one /10 prefix, so both give 0x00020021, while fec0, the
    // next value, does not.
    static const struct {
        const char *name;
        u16 w[8];
        u32 type;
    } rows[] = {
        { "::", { 0, 0, 0, 0, 0, 0, 0, 0 }, 0 },
        { "::1", { 0, 0, 0, 0, 0, 0, 0, 1 }, 0x00020011 },
        { "::10.0.0.1", { 0, 0, 0, 0, 0, 0, 0x0a00, 1 }, 0x000E0081 },
        { "::ffff:10.0.0.1", { 0, 0, 0, 0, 0, 0xffff, 0x0a00, 1 }, 0x000E1000 },
        { "::1:0:0:1", { 0, 0, 0, 0, 0, 1, 0, 1 }, 0x000E2000 },
        { "2001:db8::1", { 0x2001, 0xdb8, 0, 0, 0, 0, 0, 1 }, 0x000E0001 },
        { "c000::1", { 0xc000, 0, 0, 0, 0, 0, 0, 1 }, 0x000E0001 },
        { "e000::1", { 0xe000, 0, 0, 0, 0, 0, 0, 1 }, 0x000E2000 },
        { "100::1", { 0x0100, 0, 0, 0, 0, 0, 0, 1 }, 0x000E2000 },
        { "fe80::1", { 0xfe80, 0, 0, 0, 0, 0, 0, 1 }, 0x00020021 },
        { "febf::1", { 0xfebf, 0, 0, 0, 0, 0, 0, 1 }, 0x00020021 },
        { "fec0::1", { 0xfec0, 0, 0, 0, 0, 0, 0, 1 }, 0x00050041 },
        { "fc00::1", { 0xfc00, 0, 0, 0, 0, 0, 0, 1 }, 0x000E0001 },
        { "fdff::1", { 0xfdff, 0, 0, 0, 0, 0, 0, 1 }, 0x000E0001 },
        { "ff01::1", { 0xff01, 0, 0, 0, 0, 0, 0, 1 }, 0x00010012 },
        { "ff02::1", { 0xff02, 0, 0, 0, 0, 0, 0, 1 }, 0x00020022 },
        { "ff05::2", { 0xff05, 0, 0, 0, 0, 0, 0, 2 }, 0x00050042 },
        { "ff0e::1", { 0xff0e, 0, 0, 0, 0, 0, 0, 1 }, 0x000E0002 },
        { "ff18::1", { 0xff18, 0, 0, 0, 0, 0, 0, 1 }, 0x00080002 },
    };
    for (const auto &r : rows) {
        in6_addr a = addr6(r.w[0], r.w[1], r.w[2], r.w[3], r.w[4], r.w[5], r.w[6], r.w[7]);
        int got = __ipv6_addr_type(&a);
        if ((u32)got != r.type)
            xtest_fail(t, __FILE__, __LINE__, "%s: got 0x%08x, want 0x%08x", r.name, got, r.type);
    }
}

static void ipv6_ext_hdr_values(xtest *t) {
    int n = 0;
    // The counter is an int because a u8 would wrap at 255 and never end the loop.
    for (int v = 0; v < 256; v++)
        n += ipv6_ext_hdr((u8)v);
    // The total guards against extra values: with six in all and the six below each giving 1, no
    // other value can count.
    XT_EXPECT_EQ(t, n, 6);
    static const u8 ext[] = { 0, 43, 44, 51, 59, 60 };
    for (u8 v : ext)
        XT_EXPECT_EQ(t, ipv6_ext_hdr(v), 1);
    // TCP (6) and UDP (17) are upper-layer protocols, where a walk has to stop.
    XT_EXPECT_EQ(t, ipv6_ext_hdr(6), 0);
    XT_EXPECT_EQ(t, ipv6_ext_hdr(17), 0);
}

static void ipv6_skip_exthdr_walks(xtest *t) {
    // Unlisted bytes are zero, so a length byte left out means the shortest header, (0 + 1) x 8 =
    // 8 bytes. In the routing row, length 1 gives (1 + 1) x 8 = 16, the destination header there
    // adds 8, and the walk ends at 24. A fragment's offset is the upper 13 bits of its word:
    // 0x0001 is only the more flag and the walk goes on, while 0x0008 is a real offset and the
    // walk stops at the fragment header itself, leaving 44.
    static const struct {
        const char *name;
        u8 first;     // the next-header value the walk starts with
        u8 bytes[40]; // the packet from the first extension header on
        int len;      // bytes of it present
        int start;
        int want;     // offset returned
        u8 want_next; // next header left (when want >= 0)
    } rows[] = {
        { "no extension header", 6, { 0 }, 8, 4, 4, 6 },
        { "hop-by-hop, 8 bytes", 0, { 6, 0 }, 16, 0, 8, 6 },
        { "routing 16 then destination 8", 43, { 60, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                 17, 0 },
          32, 0, 24, 17 },
        { "authentication, (4 + 2) x 4", 51, { 6, 4 }, 32, 0, 24, 6 },
        { "first fragment with more to come", 44, { 17, 0, 0x00, 0x01 }, 16, 0, 8, 17 },
        { "later fragment", 44, { 17, 0, 0x05, 0xc8 }, 16, 0, 0, 44 },
        { "later fragment after hop-by-hop", 0, { 44, 0, 0, 0, 0, 0, 0, 0, 17, 0, 0x00, 0x08 }, 24, 0,
          8, 44 },
        { "no next header", 59, { 0 }, 8, 0, -1, 0 },
        { "no next header after hop-by-hop", 0, { 59, 0 }, 16, 0, -1, 0 },
        { "header cut to one byte", 0, { 6 }, 1, 0, -1, 0 },
        { "second header past the packet", 0, { 43, 0 }, 8, 0, -1, 0 },
        { "fragment offset cut off", 44, { 17, 0 }, 2, 0, -1, 0 },
    };
    for (const auto &r : rows) {
        skbuff *skb = alloc_skb(64, GFP_KERNEL);
        XT_ASSERT(t, skb);
        // Only len bytes enter the packet, which is what makes the cut-short rows short; len must
        // fit both bytes and the 64-byte buffer.
        memcpy(skb_put(skb, (unsigned)r.len), r.bytes, (size_t)r.len);
        u8 next = r.first;
        int got = ipv6_skip_exthdr(skb, r.start, &next);
        // After a failed walk (-1) the next-header value is not compared.
        if (got != r.want || (r.want >= 0 && next != r.want_next))
            xtest_fail(t, __FILE__, __LINE__, "%s: got %d next %u, want %d next %u", r.name, got, next,
                       r.want, r.want_next);
        kfree_skb(skb);
    }
}

XTEST_SUITE(net_ipv6_addr, XTEST_CASE(ipv6_addr_types), XTEST_CASE(ipv6_ext_hdr_values),
            XTEST_CASE(ipv6_skip_exthdr_walks));
