// CRC-32 in both bit orders (lib/crc32.cpp). Neither form inverts the
// register before or after: seeds and final inversions are the caller's.
#pragma once

#include <xumel/types.h>

extern "C" {
// Polynomial 0x04c11db7, most significant bit first.
u32 crc32_be(u32 crc, const unsigned char *p, size_t len);
// Reflected polynomial 0xedb88320: the IEEE 802.3 and gzip bit order.
u32 crc32_le(u32 crc, const unsigned char *p, size_t len);
}

// Four tables of 256 entries: v[0] steps the register by one byte, v[k] by
// a byte with k zero bytes after it, so that a word's four bytes are looked
// up at once.
struct crc32_tables {
    u32 v[4][256];
};

// The reflected tables with each entry byte-swapped: on this big-endian
// processor crc32_le keeps its register swapped, so that whole words are
// xored in as loaded.
extern "C" const crc32_tables crc32_le_tables;

// The four slices' bases, each in a register of its own: a look-up is then
// one indexed load, where the compiler would otherwise add the index to one
// base and load at the slice's offset.
struct crc32_slices {
    const u32 *s0, *s1, *s2, *s3;
};

static inline crc32_slices crc32_slices_of(const crc32_tables *t) {
    crc32_slices p = {t->v[0], t->v[1], t->v[2], t->v[3]};
    asm("" : "+r"(p.s1), "+r"(p.s2), "+r"(p.s3));
    return p;
}

// One byte of the register's loop.
static inline u32 crc32_byte_step(const crc32_slices &t, u32 crc, u32 x) {
    return t.s0[((crc >> 24) ^ x) & 255] ^ (crc << 8);
}

// One word: the word xored in as loaded and its four bytes looked up in
// their slices.
static inline u32 crc32_word_step(const crc32_slices &t, u32 crc, u32 w) {
    crc ^= w;
    return t.s3[crc >> 24] ^ t.s2[(crc >> 16) & 255] ^ t.s1[(crc >> 8) & 255] ^ t.s0[crc & 255];
}

// crc32_le over n whole words at the word-aligned p, in line: the word steps
// of crc32_le without its call, its alignment steps and its tail, for the
// small fixed records that are checked one by one.
static inline u32 crc32_le_words(u32 crc, const u32 *p, unsigned n) {
    const crc32_slices t = crc32_slices_of(&crc32_le_tables);
    crc = __builtin_bswap32(crc);
    for (unsigned i = 0; i < n; i++)
        crc = crc32_word_step(t, crc, p[i]);
    return __builtin_bswap32(crc);
}

// crc32_le_words for a record of N words, the loop unrolled whole, so that
// a word takes no loop steps; from the register's byte-swapped form, which
// a caller may keep so.
template <unsigned N> static inline u32 crc32_le_words_n_swapped(u32 reg, const u32 *p) {
    const crc32_slices t = crc32_slices_of(&crc32_le_tables);
#pragma clang loop unroll(full)
    for (unsigned i = 0; i < N; i++)
        reg = crc32_word_step(t, reg, p[i]);
    return __builtin_bswap32(reg);
}

template <unsigned N> static inline u32 crc32_le_words_n(u32 crc, const u32 *p) {
    return crc32_le_words_n_swapped<N>(__builtin_bswap32(crc), p);
}
