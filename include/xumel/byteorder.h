// Byte order of values on the wire and on disk. The processor is
// big-endian: the big-endian forms are the value itself, the little-endian
// ones swap.
#pragma once

#include <xumel/types.h>

// These are plain aliases of the unsigned integers, so the compiler accepts a __le32 where a u32
// is expected. The names alone record the order, and a missing conversion compiles silently.
typedef u16 __be16;
typedef u32 __be32;
typedef u64 __be64;
typedef u16 __le16;
typedef u32 __le32;
typedef u64 __le64;

// The shift works on a promoted int, so the cast must cut the bits above 15: 0x1234 gives
// 0x123412, then 0x3412.
static constexpr u16 swab16(u16 x) { return (u16)((x << 8) | (x >> 8)); }
static constexpr u32 swab32(u32 x) { return __builtin_bswap32(x); }
static constexpr u64 swab64(u64 x) { return __builtin_bswap64(x); }

static constexpr __be16 cpu_to_be16(u16 x) { return x; }
static constexpr __be32 cpu_to_be32(u32 x) { return x; }
static constexpr __be64 cpu_to_be64(u64 x) { return x; }
static constexpr u16 be16_to_cpu(__be16 x) { return x; }
static constexpr u32 be32_to_cpu(__be32 x) { return x; }
static constexpr u64 be64_to_cpu(__be64 x) { return x; }
static constexpr __le16 cpu_to_le16(u16 x) { return swab16(x); }
static constexpr __le32 cpu_to_le32(u32 x) { return swab32(x); }
static constexpr __le64 cpu_to_le64(u64 x) { return swab64(x); }
// Swapping twice restores the value, so the same swap serves both directions.
static constexpr u16 le16_to_cpu(__le16 x) { return swab16(x); }
static constexpr u32 le32_to_cpu(__le32 x) { return swab32(x); }
static constexpr u64 le64_to_cpu(__le64 x) { return swab64(x); }

static constexpr __be16 htons(u16 x) { return cpu_to_be16(x); }
static constexpr u16 ntohs(__be16 x) { return be16_to_cpu(x); }
static constexpr __be32 htonl(u32 x) { return cpu_to_be32(x); }
static constexpr u32 ntohl(__be32 x) { return be32_to_cpu(x); }

// Reads and writes at any alignment.
static inline u16 get_unaligned_be16(const void *p) {
    const u8 *b = (const u8 *)p;
    // Reading single bytes needs no alignment and does not depend on the processor's order: bytes
    // 0x12, 0x34 give 0x1234.
    return (u16)((b[0] << 8) | b[1]);
}
static inline u32 get_unaligned_be32(const void *p) {
    const u8 *b = (const u8 *)p;
    // Without the u32 casts, a top byte of 0x80 or more would be shifted into the sign bit of an
    // int.
    return ((u32)b[0] << 24) | ((u32)b[1] << 16) | ((u32)b[2] << 8) | b[3];
}
static inline u16 get_unaligned_le16(const void *p) {
    const u8 *b = (const u8 *)p;
    return (u16)(b[0] | (b[1] << 8));
}
static inline u32 get_unaligned_le32(const void *p) {
    const u8 *b = (const u8 *)p;
    return b[0] | ((u32)b[1] << 8) | ((u32)b[2] << 16) | ((u32)b[3] << 24);
}
static inline u64 get_unaligned_le64(const void *p) {
    const u8 *b = (const u8 *)p;
    // The low half lies first in memory. The high half is widened before the shift, since shifting
    // a 32-bit value by 32 is undefined.
    return get_unaligned_le32(b) | ((u64)get_unaligned_le32(b + 4) << 32);
}
static inline void put_unaligned_be16(u16 v, void *p) {
    u8 *b = (u8 *)p;
    b[0] = (u8)(v >> 8);
    b[1] = (u8)v;
}
static inline void put_unaligned_be32(u32 v, void *p) {
    u8 *b = (u8 *)p;
    b[0] = (u8)(v >> 24);
    b[1] = (u8)(v >> 16);
    b[2] = (u8)(v >> 8);
    b[3] = (u8)v;
}
static inline void put_unaligned_le16(u16 v, void *p) {
    u8 *b = (u8 *)p;
    // Lowest byte first, so 0x1234 is stored as 0x34, 0x12.
    b[0] = (u8)v;
    b[1] = (u8)(v >> 8);
}
static inline void put_unaligned_le32(u32 v, void *p) {
    u8 *b = (u8 *)p;
    b[0] = (u8)v;
    b[1] = (u8)(v >> 8);
    b[2] = (u8)(v >> 16);
    b[3] = (u8)(v >> 24);
}
