// Tuple hashes against MD5 compressions computed on the host for a fixed
// key, the sequence numbers' 64 ns clock, and a key drawn at start-up.
#include <net/secure_seq.h>
#include <xumel/delay.h>
#include <xumel/string.h>
#include <xumel/time.h>
#include <tests/kernel/framework/xtest.h>

#include <net/core/secure_seq_internal.h>

static const u32 SADDR = 0x0a000001, DADDR = 0xc0a80102;
static const u16 SPORT = 1234, DPORT = 80;
static const u32 SADDR6[4] = {0x20010db8, 0, 0, 1}, DADDR6[4] = {0x20010db8, 0, 0, 2};

// Runs f with the key k[i] = 0x11111111 (i + 1) + i, k[14] = 13; the
// values below are the host's (secure_seq_vectors.py).
template <typename F>
static void with_fixed_key(F f) {
    u32 saved[16];
    memcpy(saved, seq_hash_key, sizeof(saved));
    for (u32 i = 0; i < 16; i++)
        seq_hash_key[i] = 0x11111111u * (i + 1) + i;
    f();
    memcpy(seq_hash_key, saved, sizeof(saved));
}

static u32 clock_ticks(void) {
    timespec ts;
    getnstimeofday(&ts);
    return (u32)(((u64)ts.tv_sec * 1000000000ull + (u64)ts.tv_nsec) >> 6);
}

static void secure_seq_against_host(xtest *t) {
    with_fixed_key([t] {
        XT_EXPECT_EQ(t, seq_hash_key[14], 0xdu);
        XT_EXPECT_EQ(t, secure_ipv4_port_ephemeral(SADDR, DADDR, DPORT), 0xac3e94d1u);
        XT_EXPECT_EQ(t, secure_ipv4_ident(DADDR), 0x1741cd1au);
        XT_EXPECT_EQ(t, secure_ipv6_port_offset(SADDR6, DADDR6, DPORT), 0xd42998bau);
        // The clock term is what is left over the hash.
        u32 before = clock_ticks();
        u32 seq4 = secure_tcpv4_sequence_number(SADDR, DADDR, SPORT, DPORT) - 0x407a5093u;
        u32 seq6 = secure_tcpv6_sequence_number(SADDR6, DADDR6, SPORT, DPORT) - 0x21662526u;
        u32 after = clock_ticks();
        XT_EXPECT(t, seq4 - before <= after - before);
        XT_EXPECT(t, seq6 - seq4 <= after - before);
        XT_EXPECT(t, after - before < 100);
    });
    // The key itself is untouched by the IPv6 forms.
    u32 k4 = seq_hash_key[4];
    secure_ipv6_port_offset(SADDR6, DADDR6, DPORT);
    XT_EXPECT_EQ(t, seq_hash_key[4], k4);
}

static void secure_seq_clock(xtest *t) {
    // One call takes longer than a 64 ns tick under -icount, so equal
    // values within a tick show as the clock term bracketed by the clock
    // (secure_seq_against_host); here the term's rate.
    u32 a = secure_tcpv4_sequence_number(SADDR, DADDR, SPORT, DPORT);
    udelay(1000);
    u32 d = secure_tcpv4_sequence_number(SADDR, DADDR, SPORT, DPORT) - a;
    XT_EXPECT(t, d >= 15625 && d < 15625 + 100);
    // Swapped ends hash apart; the offsets stay put over time.
    XT_EXPECT(t, secure_ipv4_port_ephemeral(DADDR, SADDR, DPORT) !=
                     secure_ipv4_port_ephemeral(SADDR, DADDR, DPORT));
    u32 eph = secure_ipv4_port_ephemeral(SADDR, DADDR, DPORT), id = secure_ipv4_ident(DADDR);
    udelay(100);
    XT_EXPECT_EQ(t, secure_ipv4_port_ephemeral(SADDR, DADDR, DPORT), eph);
    XT_EXPECT_EQ(t, secure_ipv4_ident(DADDR), id);
}

static void secure_seq_key_random(xtest *t) {
    bool nonzero = false;
    for (u32 w : seq_hash_key)
        nonzero |= w != 0;
    XT_EXPECT(t, nonzero);
}

XTEST_SUITE(net_secure_seq, XTEST_CASE(secure_seq_against_host), XTEST_CASE(secure_seq_clock),
            XTEST_CASE(secure_seq_key_random));
