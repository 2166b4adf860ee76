// The network utilities: the IPv4 and IPv6 text parsers, in_aton, the
// incremental checksum update and the shared message rate limit.
#include <net/checksum.h>
#include <net/skbuff.h>
#include <net/utils.h>
#include <xumel/jiffies.h>
#include <xumel/ratelimit.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

#include <net/core/dev_internal.h>

// Runs tables of good and bad texts through the address parsers and compares the result, the
// output bytes and, where asked for, the place where parsing stopped. The output is filled with
// 0xee beforehand, since a failed parse must leave it untouched. The checksum case checks each
// incremental update against a sum computed afresh, and the rate limit case counts how many calls
// get through the shared state.
static void netdev_in4_pton(xtest *t) {
    static const struct {
        const char *text;
        int len, delim;
        int ok;
        u8 addr[4];
        // Checked for failures too: "1.2.3.4.5" stops at 7, on the dot after the fourth number,
        // and "1..3.4" at 2, on the second dot.
        int stop; // where parsing stopped
    } cases[] = {
        { "10.0.0.1", -1, 0, 1, { 10, 0, 0, 1 }, 8 },
        { "10.0.0.1:80", -1, 0, 1, { 10, 0, 0, 1 }, 8 },
        { "192.168.1.255", -1, -1, 1, { 192, 168, 1, 255 }, 13 },
        { "1.2.3.4/24", -1, '/', 1, { 1, 2, 3, 4 }, 7 },
        { "1.2.3.4x", -1, -1, 1, { 1, 2, 3, 4 }, 7 },
        { "1.2.3.45", 7, 0, 1, { 1, 2, 3, 4 }, 7 },
        { "0.0.0.0", -1, 0, 1, { 0, 0, 0, 0 }, 7 },
        { "1.2.3", -1, 0, 0, {}, 5 },
        { "1.2.3.256", -1, 0, 0, {}, 9 },
        { "1.2.3.4.5", -1, 0, 0, {}, 7 },
        { "1..3.4", -1, 0, 0, {}, 2 },
        { ".1.2.3", -1, 0, 0, {}, 0 },
        { "1.2.3.4x", -1, 0, 0, {}, 7 },
        { "", -1, 0, 0, {}, 0 },
        { "1.2.3.", -1, 0, 0, {}, 6 },
    };
    for (const auto &c : cases) {
        u8 out[4] = { 0xee, 0xee, 0xee, 0xee };
        const char *end = nullptr;
        int ok = in4_pton(c.text, c.len, out, c.delim, &end);
        static const u8 untouched[4] = { 0xee, 0xee, 0xee, 0xee };
        if (ok != c.ok || memcmp(out, c.ok ? c.addr : untouched, 4) || end != c.text + c.stop)
            xtest_fail(t, __FILE__, __LINE__, "\"%s\": %d %u.%u.%u.%u stop %d", c.text, ok, out[0],
                       out[1], out[2], out[3], (int)(end - c.text));
    }
}

static void netdev_in6_pton(xtest *t) {
    static const struct {
        const char *text;
        int delim;
        int ok;
        u8 addr[16];
    } cases[] = {
        { "::", 0, 1, {} },
        { "::1", 0, 1, { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 } },
        { "fe80::2a0:c9ff:fe12:3456", 0, 1, { 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0xa0, 0xc9, 0xff, 0xfe, 0x12, 0x34, 0x56 } },
        { "FE80::1", 0, 1, { 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 } },
        { "::ffff:192.0.2.1", 0, 1, { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1 } },
        { "1:2:3:4:5:6:7:8", 0, 1, { 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8 } },
        { "1:2:3:4:5:6:1.2.3.4", 0, 1, { 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 1, 2, 3, 4 } },
        { "2001:db8::", 0, 1, { 0x20, 0x01, 0x0d, 0xb8 } },
        { "1::8]", ']', 1, { 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8 } },
        { "1::2::3", 0, 0, {} },
        { "12345::1", 0, 0, {} },
        { "1:2:3:4:5:6:7:8:9", 0, 0, {} },
        { "1:2:3:4:5:6:7", 0, 0, {} },
        { "1:2:3:4:5:6:7:8::", 0, 0, {} },
        { ":1::2", 0, 0, {} },
        { "1:", 0, 0, {} },
        { "1:::2", 0, 0, {} },
        { "1:2:3:4:5:6:7:1.2.3.4", 0, 0, {} },
        { "::1.2.3", 0, 0, {} },
        { "::1.2.3.4:5", 0, 0, {} },
        { "1.2::", 0, 0, {} },
        { "g::1", 0, 0, {} },
        { "", 0, 0, {} },
    };
    for (const auto &c : cases) {
        u8 out[16];
        memset(out, 0xee, sizeof(out));
        // The end pointer is optional; here the parser gets none.
        int ok = in6_pton(c.text, -1, out, c.delim, nullptr);
        u8 want[16];
        if (c.ok)
            memcpy(want, c.addr, 16);
        else
            memset(want, 0xee, 16);
        if (ok != c.ok || memcmp(out, want, 16))
            xtest_fail(t, __FILE__, __LINE__, "\"%s\": %d %02x%02x..%02x%02x", c.text, ok, out[0],
                       out[1], out[14], out[15]);
    }
    // The address ends where the length does.
    u8 out[16];
    const char *end;
    XT_EXPECT_EQ(t, in6_pton("::1junk", 3, out, -1, &end), 1);
    XT_EXPECT_EQ(t, out[15], 1);
    // With delim -1 the blank ends the address, and end is left pointing at it.
    XT_EXPECT_EQ(t, in6_pton("::2 rest", -1, out, -1, &end), 1);
    XT_EXPECT_EQ(t, out[15], 2);
    XT_EXPECT_STREQ(t, end, " rest");
}

static void netdev_in_aton(xtest *t) {
    XT_EXPECT_EQ(t, in_aton("1.2"), htonl(0x01020000));
    XT_EXPECT_EQ(t, in_aton("10.0.0.1"), htonl(0x0a000001));
    XT_EXPECT_EQ(t, in_aton("192.168.0.9\n"), htonl(0xc0a80009));
    XT_EXPECT_EQ(t, in_aton(""), 0u);
}

// The updated checksum is the one recomputed over the changed bytes.
static void netdev_csum_replace4(xtest *t) {
    u8 data[20];
    for (int i = 0; i < 20; i++)
        data[i] = (u8)(i * 37 + 11);
    // The checksum field counts as zero while its own sum is taken. The sum is kept in a variable
    // and never written here, so the recomputed sums in the loop stay comparable.
    data[10] = data[11] = 0;
    u16 sum = csum_fold(csum_partial(data, 20, 0));
    skbuff skb = {};
    skb.ip_summed = csum_none;
    static const __be32 news[] = { 0, 0xffffffff, 0x0a000001, 0x12345678 };
    // Each round starts from the sum the last one left, so an error would carry on. Zero and
    // 0xffffffff come first because both count as zero in ones' complement arithmetic.
    for (__be32 to : news) {
        __be32 from;
        memcpy(&from, data + 4, 4);
        inet_proto_csum_replace4(&sum, &skb, from, to, 0);
        memcpy(data + 4, &to, 4);
        u16 want = csum_fold(csum_partial(data, 20, 0));
        if (sum != want)
            xtest_fail(t, __FILE__, __LINE__, "to %#x: %#x, recomputed %#x", to, sum, want);
    }
    // A pseudo-header field (outside the data) of a buffer whose complete
    // sum covers the data and its checksum field.
    u8 pkt[8] = { 0x12, 0x34, 0, 0, 0xab, 0xcd, 0x01, 0x02 };
    __be32 from = htonl(0x0a000001), to = htonl(0xc0a80001);
    // The field covers the address and the packet with bytes 2 and 3 still zero; it is stored only
    // after that.
    u16 field = csum_fold(csum_partial(pkt, 8, csum_partial(&from, 4, 0)));
    memcpy(pkt + 2, &field, 2);
    skb.ip_summed = csum_complete;
    // This sum includes the stored field but not the address. When the address changes, the field
    // changes with it, and the buffer's sum has to follow the field.
    skb.csum = csum_partial(pkt, 8, 0);
    inet_proto_csum_replace4(&field, &skb, from, to, 1);
    memcpy(pkt + 2, &field, 2);
    XT_EXPECT_EQ(t, csum_fold(skb.csum), csum_fold(csum_partial(pkt, 8, 0)));
    u8 zeroed[8];
    memcpy(zeroed, pkt, 8);
    zeroed[2] = zeroed[3] = 0;
    XT_EXPECT_EQ(t, field, csum_fold(csum_partial(zeroed, 8, csum_partial(&to, 4, 0))));
    // An offloaded one keeps its seed unless the field is in the pseudo-header.
    skb.ip_summed = csum_offload;
    u16 seed = 0x1234;
    inet_proto_csum_replace4(&seed, &skb, from, to, 0);
    XT_EXPECT_EQ(t, seed, 0x1234);
    // In the pseudo-header the change from 0 to 1 is added to the seed as it is, without
    // inversion: 0x1234 becomes 0x1235.
    inet_proto_csum_replace4(&seed, &skb, 0, htonl(1), 1);
    XT_EXPECT_EQ(t, seed, 0x1235);
}

// Ten messages in a window; the eleventh is held back.
static void netdev_ratelimit(xtest *t) {
    // The state is shared, so what earlier messages used up is cleared and the window starts now;
    // the eleven calls have to fall within it.
    net_ratelimit_state.begin = jiffies;
    net_ratelimit_state.printed = 0;
    net_ratelimit_state.missed = 0;
    int allowed = 0;
    for (int i = 0; i < 11; i++)
        allowed += net_ratelimit() != 0;
    XT_EXPECT_EQ(t, allowed, 10);
    net_ratelimit_state.begin = 0;
}

XTEST_SUITE(netdev_utils, XTEST_CASE(netdev_in4_pton), XTEST_CASE(netdev_in6_pton),
            XTEST_CASE(netdev_in_aton), XTEST_CASE(netdev_csum_replace4), XTEST_CASE(netdev_ratelimit));
