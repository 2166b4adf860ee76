// Bit-order reversal: the byte table and the 16- and 32-bit forms built on it.
#include <xumel/bitrev.h>
#include <xumel/export.h>

static constexpr u8 rev8(unsigned int x) {
    u8 r = 0;
    for (int i = 0; i < 8; i++)
        if (x & (1u << i))
            r |= (u8)(0x80u >> i);
    return r;
}

struct rev_table {
    u8 v[256];
};

static constexpr rev_table make_rev_table() {
    rev_table t{};
    for (unsigned int i = 0; i < 256; i++)
        t.v[i] = rev8(i);
    return t;
}

static constexpr rev_table rev = make_rev_table();
static_assert(rev.v[1] == 0x80 && rev.v[0x0f] == 0xf0 && rev.v[0xa5] == 0xa5);

extern "C" const u8 byte_rev_table[256] = {
#define R(i) rev.v[i], rev.v[i + 1], rev.v[i + 2], rev.v[i + 3]
#define R16(i) R(i), R(i + 4), R(i + 8), R(i + 12)
#define R64(i) R16(i), R16(i + 16), R16(i + 32), R16(i + 48)
    R64(0), R64(64), R64(128), R64(192),
#undef R64
#undef R16
#undef R
};

extern "C" u16 bitrev16(u16 x) {
    return (u16)((bitrev8(x & 0xff) << 8) | bitrev8(x >> 8));
}
EXPORT_KSYM(bitrev16);

extern "C" u32 bitrev32(u32 x) {
    return ((u32)bitrev16(x & 0xffff) << 16) | bitrev16(x >> 16);
}
