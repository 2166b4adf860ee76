// The Internet checksum (one's-complement sum of big-endian 16-bit words; a
// trailing odd byte is the high half of a word) in its unfolded, copying and
// folded forms (arch/powerpc/lib/checksum_32.S).
#pragma once

#include <xumel/types.h>

extern "C" {
// The unfolded 32-bit sum of the buffer added to sum.
u32 csum_partial(const void *buf, int len, u32 sum);
// The same while copying src to dst; either may be user memory. A fault
// stores -EFAULT through the matching error pointer (when not null) and
// returns the sum so far; a fault reading zeroes the rest of dst.
u32 csum_partial_copy_generic(const void *src, void *dst, int len, u32 sum, int *src_err,
                              int *dst_err);
extern const unsigned int csum_partial_copy_generic_end[];
// Folded, complemented checksum of an IP header of words 32-bit words (>= 3).
u16 ip_fast_csum(const void *iph, unsigned int words);
// Folded, complemented checksum of the TCP/UDP pseudo-header plus sum.
u16 csum_tcpudp_magic(u32 saddr, u32 daddr, unsigned short len, unsigned short proto, u32 sum);
}
