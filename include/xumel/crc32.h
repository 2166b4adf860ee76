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

// crc32_le over n whole words at the word-aligned p, in line: the word steps
// of crc32_le without its call, its alignment steps and its tail, for the
// small fixed records that are checked one by one.
static inline u32 crc32_le_words(u32 crc, const u32 *p, unsigned n) {
    const u32 *tab = crc32_le_table.v;
    crc = __builtin_bswap32(crc);
    for (unsigned i = 0; i < n; i++) {
        crc ^= p[i];
        crc = tab[crc >> 24] ^ (crc << 8);
        crc = tab[crc >> 24] ^ (crc << 8);
        crc = tab[crc >> 24] ^ (crc << 8);
        crc = tab[crc >> 24] ^ (crc << 8);
    }
    return __builtin_bswap32(crc);
}
