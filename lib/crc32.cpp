// CRC-32, table driven, in the most-significant-bit-first form and the
// reflected (little-endian) form.
//
// Both run the same left-shifting loop on this big-endian processor: the
// reflected table is stored byte-swapped and the register is swapped on
// entry and exit, so that whole words can be xored in as loaded.
#include <xumel/crc32.h>
#include <xumel/export.h>

namespace {

constexpr crc32_table make_be_table() {
    crc32_table t{};
    for (u32 i = 0; i < 256; i++) {
        u32 crc = i << 24;
        for (int j = 0; j < 8; j++)
            crc = (crc << 1) ^ ((crc & 0x80000000u) ? 0x04c11db7u : 0);
        t.v[i] = crc;
    }
    return t;
}

constexpr u32 swab32(u32 x) {
    return (x >> 24) | ((x >> 8) & 0xff00u) | ((x << 8) & 0xff0000u) | (x << 24);
}

constexpr crc32_table make_le_table() {
    crc32_table t{};
    for (u32 i = 0; i < 256; i++) {
        u32 crc = i;
        for (int j = 0; j < 8; j++)
            crc = (crc >> 1) ^ ((crc & 1) ? 0xedb88320u : 0);
        t.v[i] = swab32(crc);
    }
    return t;
}

constexpr crc32_table crc32table_be = make_be_table();
static_assert(crc32table_be.v[1] == 0x04c11db7u);
static_assert(make_le_table().v[1] == 0x96300777u);

inline u32 crc_byte(const u32 *tab, u32 crc, u32 x) {
    return tab[((crc >> 24) ^ x) & 255] ^ (crc << 8);
}

// Byte steps up to a word boundary, word steps, then the tail bytes.
u32 crc32_body(const u32 *tab, u32 crc, const unsigned char *buf, size_t len) {
    while (len && ((uintptr_t)buf & 3)) {
        crc = crc_byte(tab, crc, *buf++);
        len--;
    }
    const u32 *b = (const u32 *)buf;
    for (size_t n = len >> 2; n; n--) {
        crc ^= *b++;
        crc = crc_byte(tab, crc, 0);
        crc = crc_byte(tab, crc, 0);
        crc = crc_byte(tab, crc, 0);
        crc = crc_byte(tab, crc, 0);
    }
    buf = (const unsigned char *)b;
    for (len &= 3; len; len--)
        crc = crc_byte(tab, crc, *buf++);
    return crc;
}

} // namespace

extern "C" constinit const crc32_table crc32_le_table = make_le_table();

extern "C" u32 crc32_be(u32 crc, const unsigned char *p, size_t len) {
    return crc32_body(crc32table_be.v, crc, p, len);
}
EXPORT_KSYM(crc32_be);

extern "C" u32 crc32_le(u32 crc, const unsigned char *p, size_t len) {
    return swab32(crc32_body(crc32_le_table.v, swab32(crc), p, len));
}
