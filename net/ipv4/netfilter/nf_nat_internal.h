// What the NAT files share.
#pragma once

#include <net/checksum.h>
#include <net/netfilter.h>
#include <net/skbuff.h>
#include <xumel/types.h>

// The "nat" table of every namespace and its targets.
int nat_rules_init(void);
void nat_rules_cleanup(void);

// Start-up and teardown, undone in reverse.
int nat_core_init(void);
void nat_core_exit(void);
int nat_tftp_init(void);
void nat_tftp_exit(void);
int nat_standalone_init(void);
void nat_standalone_exit(void);

// Where the port and identifier searches start.
extern u16 nat_tcp_rover, nat_udp_rover, nat_icmp_next_id;

// A 16-bit checksum with one 32-bit word changed from from to to
// (RFC 1624), as the sum of ~from and to over the unfolded old one.
static inline u16 nat_csum_replace4(u16 check, u32 from, u32 to) {
    return csum_fold(csum_add(csum_add(~(u32)check, ~from), to));
}

// skb_make_writable, without its call when the bytes are in the head and
// the data is the packet's own.
static inline bool nat_writable(skbuff *skb, unsigned len) {
    if (__builtin_expect(len <= skb_headlen(skb) && !skb_cloned(skb), 1))
        return true;
    return skb_make_writable(skb, len);
}
