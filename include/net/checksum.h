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

// The TCP/UDP pseudo-header (source, destination, length and protocol)
// added to sum with end-around carry, unfolded: csum_tcpudp_magic's sum in
// line, for callers that would otherwise keep a frame for the call.
static inline u32 csum_pseudo_add(u32 saddr, u32 daddr, u16 len, u16 proto, u32 sum) {
#ifdef __powerpc__
    u32 res;
    asm("addc %0,%1,%2\n\tadde %0,%0,%3\n\tadde %0,%0,%4\n\taddze %0,%0"
        : "=&r"(res)
        : "r"(saddr), "r"(daddr), "r"((u32)proto << 16 | len), "r"(sum)
        : "xer");
    return res;
#else
    return csum_add(csum_add(csum_add(saddr, daddr), (u32)proto << 16 | len), sum);
#endif
}

// The unfolded sum of a short run of whole words at a word-aligned buf,
// bytes long (a multiple of 4, at most 64), in line: a branch into a run
// of sixteen loads and carrying adds that the count's words finish. The
// entry is bytes * 2 before the run's end; the shift of bytes by 31 makes
// the sum 0 and clears the carry in one instruction.
static inline u32 csum_words_short(const void *buf, unsigned bytes) {
#ifdef __powerpc__
    u32 sum, w, at;
    asm("lis %2,1f@ha\n\t"
        "addi %2,%2,1f@l\n\t"
        "slwi %1,%4,1\n\t"
        "subf %2,%1,%2\n\t"
        "mtctr %2\n\t"
        "srawi %0,%4,31\n\t"
        "bctr\n\t"
        ".irp i,15,14,13,12,11,10,9,8,7,6,5,4,3,2,1,0\n\t"
        "lwz %1,4*\\i(%3)\n\t"
        "adde %0,%0,%1\n\t"
        ".endr\n"
        "1:\taddze %0,%0"
        : "=&r"(sum), "=&r"(w), "=&b"(at)
        : "b"(buf), "r"(bytes), "m"(*(const u32(*)[16])buf)
        : "ctr", "xer");
    return sum;
#else
    const u8 *p = (const u8 *)buf;
    u64 sum = 0;
    for (unsigned i = 0; i < bytes / 4; i++, p += 4)
        sum += ((u32)p[0] << 24) | ((u32)p[1] << 16) | ((u32)p[2] << 8) | p[3];
    while (sum >> 32)
        sum = (sum & 0xffffffffu) + (sum >> 32);
    return (u32)sum;
#endif
}

// The same for a copy: up to sixteen aligned words (bytes long) copied
// from src to dst, each summed as it passes; the entry is bytes * 3 before
// the run's end.
static inline u32 csum_copy_words_short(const void *src, void *dst, unsigned bytes) {
#ifdef __powerpc__
    u32 sum, w, at;
    asm volatile("lis %2,1f@ha\n\t"
                 "addi %2,%2,1f@l\n\t"
                 "mulli %1,%5,3\n\t"
                 "subf %2,%1,%2\n\t"
                 "mtctr %2\n\t"
                 "srawi %0,%5,31\n\t"
                 "bctr\n\t"
                 ".irp i,15,14,13,12,11,10,9,8,7,6,5,4,3,2,1,0\n\t"
                 "lwz %1,4*\\i(%3)\n\t"
                 "stw %1,4*\\i(%4)\n\t"
                 "adde %0,%0,%1\n\t"
                 ".endr\n"
                 "1:\taddze %0,%0"
                 : "=&r"(sum), "=&r"(w), "=&b"(at)
                 : "b"(src), "b"(dst), "r"(bytes)
                 : "ctr", "xer", "memory");
    return sum;
#else
    u8 *d = (u8 *)dst;
    const u8 *s = (const u8 *)src;
    for (unsigned i = 0; i < bytes; i++)
        d[i] = s[i];
    return csum_words_short(dst, bytes);
#endif
}
