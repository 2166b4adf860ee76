// Bits in 32-bit words: single-bit set, clear and test (atomic and plain
// forms), the lowest and highest set bit, population counts, and the
// searches over bit arrays (lib/find_bit.cpp).
#pragma once

#include <asm/bitops.h>
#include <xumel/compiler.h>
#include <xumel/types.h>

#define BITS_PER_BYTE 8
#define BITS_PER_LONG 32
#define BIT(nr) (1UL << (nr))
#define BIT_MASK(nr) (1UL << ((nr) % BITS_PER_LONG))
#define BIT_WORD(nr) ((nr) / BITS_PER_LONG)
#define BITS_TO_LONGS(nr) (((nr) + BITS_PER_LONG - 1) / BITS_PER_LONG)

// Plain forms: not atomic, for maps nobody else touches meanwhile.
static inline void __set_bit(int nr, volatile unsigned long *addr) {
    volatile unsigned long *p = addr + BIT_WORD((unsigned int)nr);
    *p = *p | BIT_MASK((unsigned int)nr);
}
static inline void __clear_bit(int nr, volatile unsigned long *addr) {
    volatile unsigned long *p = addr + BIT_WORD((unsigned int)nr);
    *p = *p & ~BIT_MASK((unsigned int)nr);
}
static inline void __change_bit(int nr, volatile unsigned long *addr) {
    volatile unsigned long *p = addr + BIT_WORD((unsigned int)nr);
    *p = *p ^ BIT_MASK((unsigned int)nr);
}
static inline int __test_and_set_bit(int nr, volatile unsigned long *addr) {
    unsigned long mask = BIT_MASK((unsigned int)nr);
    volatile unsigned long *p = addr + BIT_WORD((unsigned int)nr);
    unsigned long old = *p;
    *p = old | mask;
    return (old & mask) != 0;
}
static inline int __test_and_clear_bit(int nr, volatile unsigned long *addr) {
    unsigned long mask = BIT_MASK((unsigned int)nr);
    volatile unsigned long *p = addr + BIT_WORD((unsigned int)nr);
    unsigned long old = *p;
    *p = old & ~mask;
    return (old & mask) != 0;
}
static inline int __test_and_change_bit(int nr, volatile unsigned long *addr) {
    unsigned long mask = BIT_MASK((unsigned int)nr);
    volatile unsigned long *p = addr + BIT_WORD((unsigned int)nr);
    unsigned long old = *p;
    *p = old ^ mask;
    return (old & mask) != 0;
}
static inline int test_bit(int nr, const volatile unsigned long *addr) {
    return (addr[BIT_WORD((unsigned int)nr)] >> ((unsigned int)nr % BITS_PER_LONG)) & 1;
}

// The lowest set bit is isolated (x & -x) and its leading zeros counted.
// __ffs: its number (x must not be 0). ffs: its number plus 1, 0 for 0.
static inline unsigned long __ffs(unsigned long x) { return 31 - __cntlzw(x & -x); }
static inline int ffs(int x) { return 32 - __cntlzw((unsigned long)x & -(unsigned long)x); }
// fls: number of the highest set bit plus 1, 0 for 0; __fls: its number.
static inline int fls(unsigned int x) { return 32 - __cntlzw(x); }
static inline unsigned long __fls(unsigned long x) { return 31 - __cntlzw(x); }
static inline int fls64(u64 x) {
    u32 hi = (u32)(x >> 32);
    return hi ? fls(hi) + 32 : fls((u32)x);
}
// First clear bit; 32 when every bit is set.
static inline unsigned long ffz(unsigned long x) {
    x = ~x;
    return x ? __ffs(x) : BITS_PER_LONG;
}

// Parallel bit count: sums of pairs, then nibbles, then bytes.
static constexpr unsigned int hweight32(u32 w) {
    w = w - ((w >> 1) & 0x55555555);
    w = (w & 0x33333333) + ((w >> 2) & 0x33333333);
    w = (w + (w >> 4)) & 0x0f0f0f0f;
    w = w + (w >> 8);
    return (w + (w >> 16)) & 0xff;
}
static constexpr unsigned int hweight16(u16 v) {
    unsigned int w = v;
    w = w - ((w >> 1) & 0x5555);
    w = (w & 0x3333) + ((w >> 2) & 0x3333);
    w = (w + (w >> 4)) & 0x0f0f;
    return (w + (w >> 8)) & 0xff;
}
static constexpr unsigned int hweight8(u8 v) {
    unsigned int w = v;
    w = w - ((w >> 1) & 0x55);
    w = (w & 0x33) + ((w >> 2) & 0x33);
    return (w + (w >> 4)) & 0x0f;
}
static constexpr unsigned long hweight64(u64 w) {
    return hweight32((u32)(w >> 32)) + hweight32((u32)w);
}
static constexpr unsigned long hweight_long(unsigned long w) { return hweight32(w); }

// Searches return the bit number found, or size when there is none.
extern "C" {
unsigned long find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset);
unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size,
                                 unsigned long offset);
unsigned long find_last_bit(const unsigned long *addr, unsigned long size);
// Little-endian maps as the file systems store them: bit i is bit i % 8 of byte i / 8.
unsigned long generic_find_next_le_bit(const unsigned long *addr, unsigned long size,
                                       unsigned long offset);
unsigned long generic_find_next_zero_le_bit(const unsigned long *addr, unsigned long size,
                                            unsigned long offset);
}

static inline unsigned long find_first_bit(const unsigned long *addr, unsigned long size) {
    return find_next_bit(addr, size, 0);
}
static inline unsigned long find_first_zero_bit(const unsigned long *addr, unsigned long size) {
    return find_next_zero_bit(addr, size, 0);
}

#define for_each_set_bit(bit, addr, size)                                          \
    for ((bit) = find_first_bit((addr), (size)); (bit) < (size);                   \
         (bit) = find_next_bit((addr), (size), (bit) + 1))
