// CRC-32, table driven four bytes at a time, sixteen words a round, in the
// most-significant-bit-first form and the reflected (little-endian) form.
//
// Both run the same left-shifting loop on this big-endian processor: the
// reflected tables are stored byte-swapped and the register is swapped on
// entry and exit, so that whole words can be xored in as loaded.
#include <xumel/crc32.h>
#include <xumel/export.h>

namespace {

constexpr u32 swab32(u32 x) {
    return (x >> 24) | ((x >> 8) & 0xff00u) | ((x << 8) & 0xff0000u) | (x << 24);
}

// Slice 0 steps the register by one byte; slice k by a byte with k zero
// bytes after it.
constexpr crc32_tables make_slices(crc32_tables t) {
    for (int k = 1; k < 4; k++)
        for (u32 i = 0; i < 256; i++) {
            u32 c = t.v[k - 1][i];
            t.v[k][i] = t.v[0][c >> 24] ^ (c << 8);
        }
    return t;
}

constexpr crc32_tables make_be_tables() {
    crc32_tables t{};
    for (u32 i = 0; i < 256; i++) {
        u32 crc = i << 24;
        for (int j = 0; j < 8; j++)
            crc = (crc << 1) ^ ((crc & 0x80000000u) ? 0x04c11db7u : 0);
        t.v[0][i] = crc;
    }
    return make_slices(t);
}

constexpr crc32_tables make_le_tables() {
    crc32_tables t{};
    for (u32 i = 0; i < 256; i++) {
        u32 crc = i;
        for (int j = 0; j < 8; j++)
            crc = (crc >> 1) ^ ((crc & 1) ? 0xedb88320u : 0);
        t.v[0][i] = swab32(crc);
    }
    return make_slices(t);
}

constexpr crc32_tables crc32table_be = make_be_tables();
static_assert(crc32table_be.v[0][1] == 0x04c11db7u);
static_assert(make_le_tables().v[0][1] == 0x96300777u);

// Byte steps up to a word boundary, word steps, then the tail bytes.
u32 crc32_body(const crc32_tables *tables, u32 crc, const unsigned char *buf, size_t len) {
    const crc32_slices t = crc32_slices_of(tables);
    while (len && ((uintptr_t)buf & 3)) {
        crc = crc32_byte_step(t, crc, *buf++);
        len--;
    }
    const u32 *b = (const u32 *)buf;
#pragma clang loop unroll_count(16)
    for (size_t n = len >> 2; n; n--)
        crc = crc32_word_step(t, crc, *b++);
    buf = (const unsigned char *)b;
    for (len &= 3; len; len--)
        crc = crc32_byte_step(t, crc, *buf++);
    return crc;
}

} // namespace

extern "C" constinit const crc32_tables crc32_le_tables = make_le_tables();

extern "C" u32 crc32_be(u32 crc, const unsigned char *p, size_t len) {
    return crc32_body(&crc32table_be, crc, p, len);
}
EXPORT_KSYM(crc32_be);

extern "C" u32 crc32_le(u32 crc, const unsigned char *p, size_t len) {
    return swab32(crc32_body(&crc32_le_tables, swab32(crc), p, len));
}
