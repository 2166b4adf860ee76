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

struct crc32_table {
    u32 v[256];
};

// The reflected table with each entry byte-swapped: on this big-endian
// processor crc32_le keeps its register swapped, so that whole words are
// xored in as loaded.
extern "C" const crc32_table crc32_le_table;

// One word of the swapped register's loop: the word xored in as loaded
// and its four bytes stepped through the table.
static inline u32 crc32_le_word_step(const u32 *tab, u32 crc, u32 w) {
    crc ^= w;
    crc = tab[crc >> 24] ^ (crc << 8);
    crc = tab[crc >> 24] ^ (crc << 8);
    crc = tab[crc >> 24] ^ (crc << 8);
    return tab[crc >> 24] ^ (crc << 8);
}

// crc32_le over n whole words at the word-aligned p, in line: the word steps
// of crc32_le without its call, its alignment steps and its tail, for the
// small fixed records that are checked one by one.
static inline u32 crc32_le_words(u32 crc, const u32 *p, unsigned n) {
    const u32 *tab = crc32_le_table.v;
    crc = __builtin_bswap32(crc);
    for (unsigned i = 0; i < n; i++)
        crc = crc32_le_word_step(tab, crc, p[i]);
    return __builtin_bswap32(crc);
}

// crc32_le_words for a record of N words, the loop unrolled whole, so that
// a word takes no loop steps.
template <unsigned N> static inline u32 crc32_le_words_n(u32 crc, const u32 *p) {
    const u32 *tab = crc32_le_table.v;
    crc = __builtin_bswap32(crc);
#pragma clang loop unroll(full)
    for (unsigned i = 0; i < N; i++)
        crc = crc32_le_word_step(tab, crc, p[i]);
    return __builtin_bswap32(crc);
}
