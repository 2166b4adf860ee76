// The Internet checksum as the network code combines it: unfolded 32-bit
// sums added with end-around carry, blocks that start at an odd position,
// and the folded 16-bit form (the sums themselves are asm/checksum.h's).
#pragma once

#include <asm/checksum.h>
#include <xumel/types.h>

static inline u32 csum_add(u32 csum, u32 addend) {
#ifdef __powerpc__
    // The carry added back by the carrying adds: two instructions.
    if (!__builtin_constant_p(csum) || !__builtin_constant_p(addend)) {
        u32 res;
        asm("addc %0,%1,%2\n\taddze %0,%0" : "=r"(res) : "r"(csum), "r"(addend) : "xer");
        return res;
    }
#endif
    u32 res = csum + addend;
    return res + (res < addend);
}
static inline u32 csum_sub(u32 csum, u32 addend) { return csum_add(csum, ~addend); }

// A block's sum at position offset of the range: an odd start swaps the
// bytes of each half.
static inline u32 csum_block_add(u32 csum, u32 csum2, int offset) {
    if (offset & 1)
        csum2 = ((csum2 & 0x00ff00ffu) << 8) | ((csum2 >> 8) & 0x00ff00ffu);
    return csum_add(csum, csum2);
}
static inline u32 csum_block_sub(u32 csum, u32 csum2, int offset) {
    if (offset & 1)
        csum2 = ((csum2 & 0x00ff00ffu) << 8) | ((csum2 >> 8) & 0x00ff00ffu);
    return csum_sub(csum, csum2);
}

// The folded, complemented 16-bit checksum of an unfolded sum.
static inline u16 csum_fold(u32 sum) {
    // The halves added with the low half's carry in the high one.
    return (u16)(~(sum + ((sum << 16) | (sum >> 16))) >> 16);
}
