// Keyed hashes of connection tuples: one MD5 compression of a state made
// from the tuple, the boot-time key as the message block. Sequence
// numbers add the real-time clock in 64 ns ticks.
#include "secure_seq_internal.h"
#include <net/secure_seq.h>
#include <xumel/cryptohash.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/random.h>
#include <xumel/string.h>
#include <xumel/time.h>

u32 seq_hash_key[16];

static int __init seq_hash_key_init(void) {
    get_random_bytes(seq_hash_key, sizeof(seq_hash_key));
    return 0;
}
late_initcall(seq_hash_key_init);

static u32 seq_clock(void) {
    timespec ts;
    getnstimeofday(&ts);
    u64 ns = (u64)ts.tv_sec * 1000000000ull + (u64)ts.tv_nsec;
    return (u32)(ns >> 6);
}

static u32 seq_hash4(u32 h0, u32 h1, u32 h2, u32 h3, const u32 *block) {
    u32 h[4] = {h0, h1, h2, h3};
    md5_transform(h, block);
    return h[0];
}

// The IPv6 forms mix the destination and the ports into a copy of the key.
static u32 seq_hash6(const __be32 *saddr, const __be32 *daddr, u32 word4) {
    u32 block[16];
    memcpy(block, seq_hash_key, sizeof(block));
    for (int i = 0; i < 4; i++)
        block[i] += daddr[i];
    block[4] += word4;
    return seq_hash4(saddr[0], saddr[1], saddr[2], saddr[3], block);
}

extern "C" u32 secure_tcpv4_sequence_number(__be32 saddr, __be32 daddr, __be16 sport, __be16 dport) {
    return seq_hash4(saddr, daddr, ((u32)sport << 16) + dport, seq_hash_key[15], seq_hash_key) + seq_clock();
}
EXPORT_KSYM(secure_tcpv4_sequence_number);

extern "C" u32 secure_ipv4_port_ephemeral(__be32 saddr, __be32 daddr, __be16 dport) {
    return seq_hash4(saddr, daddr, dport ^ seq_hash_key[14], seq_hash_key[15], seq_hash_key);
}
EXPORT_KSYM(secure_ipv4_port_ephemeral);

extern "C" u32 secure_ipv4_ident(__be32 daddr) {
    return seq_hash4(daddr, seq_hash_key[13], seq_hash_key[14], seq_hash_key[15], seq_hash_key);
}
EXPORT_KSYM(secure_ipv4_ident);

extern "C" u32 secure_tcpv6_sequence_number(const __be32 *saddr, const __be32 *daddr, __be16 sport,
                                            __be16 dport) {
    return seq_hash6(saddr, daddr, ((u32)sport << 16) + dport) + seq_clock();
}
EXPORT_KSYM(secure_tcpv6_sequence_number);

extern "C" u32 secure_ipv6_port_offset(const __be32 *saddr, const __be32 *daddr, __be16 dport) {
    return seq_hash6(saddr, daddr, dport);
}
EXPORT_KSYM(secure_ipv6_port_offset);
