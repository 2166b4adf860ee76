// Directory name hashes: the legacy hash, half-MD4 and TEA, each with
// name bytes taken signed or unsigned.
#include <xumel/cryptohash.h>
#include <xumel/export.h>

#include "ext3_internal.h"

static void tea_transform(u32 buf[2], const u32 in[4]) {
    u32 sum = 0, x = buf[0], y = buf[1];
    u32 a = in[0], b = in[1], c = in[2], d = in[3];
    for (int n = 16; n > 0; n--) {
        sum += 0x9E3779B9;
        x += ((y << 4) + a) ^ (y + sum) ^ ((y >> 5) + b);
        y += ((x << 4) + c) ^ (x + sum) ^ ((x >> 5) + d);
    }
    buf[0] += x;
    buf[1] += y;
}

static u32 dx_hack_hash(const char *name, int len, bool is_unsigned) {
    u32 hash0 = 0x12A3FE2D, hash1 = 0x37ABE8F9;
    for (int i = 0; i < len; i++) {
        u32 c = is_unsigned ? (u32)(unsigned char)name[i] : (u32)(int)(signed char)name[i];
        u32 hash = hash1 + (hash0 ^ (c * 7152373));
        if (hash & 0x80000000)
            hash -= 0x7FFFFFFF;
        hash1 = hash0;
        hash0 = hash;
    }
    return hash0 << 1;
}

// The first min(len, 4 num) bytes in num words, padded with the length:
// each byte shifted in behind the ones before it, a word starting from
// the pad, which four bytes push out whole.
template <bool is_unsigned> static inline u32 hash_byte(char c) {
    return is_unsigned ? (u32)(unsigned char)c : (u32)(int)(signed char)c;
}
template <bool is_unsigned> static void hash_pack_as(const char *msg, int len, u32 *buf, int num) {
    u32 pad = (u32)len | ((u32)len << 8);
    pad |= pad << 16;
    if (len > num * 4)
        len = num * 4;
    int i = 0;
    for (; i + 4 <= len; i += 4, num--)
        *buf++ = (hash_byte<is_unsigned>(msg[i]) << 24) + (hash_byte<is_unsigned>(msg[i + 1]) << 16) +
                 (hash_byte<is_unsigned>(msg[i + 2]) << 8) + hash_byte<is_unsigned>(msg[i + 3]);
    u32 val = pad;
    for (; i < len; i++)
        val = hash_byte<is_unsigned>(msg[i]) + (val << 8);
    if (--num >= 0)
        *buf++ = val;
    while (--num >= 0)
        *buf++ = pad;
}
static void hash_pack(const char *msg, int len, u32 *buf, int num, bool is_unsigned) {
    if (is_unsigned)
        hash_pack_as<true>(msg, len, buf, num);
    else
        hash_pack_as<false>(msg, len, buf, num);
}

// Half-MD4 of a name of 1 to 32 bytes at a word-aligned address, packed a
// word at a time into words the in-line transform keeps in registers: a
// big-endian word holds its four bytes as hash_pack shifts them in, and a
// byte below 0x80 is the same taken signed or unsigned. The last word's
// bytes past the name, in the same aligned word, are shifted out. false,
// buf untouched: a signed byte above 0x7F, for hash_pack.
typedef u32 __attribute__((may_alias)) name_word;
static inline bool half_md4_words(const char *msg, int len, u32 buf[4], bool is_unsigned) {
    const name_word *w = (const name_word *)msg;
    const u32 pad = (u32)len * 0x01010101u;
    const unsigned words = (unsigned)len >> 2, tail = (unsigned)len & 3;
    u32 last = pad, high = 0;
    if (tail) {
        u32 t = w[words] >> (32 - 8 * tail);
        high = t;
        last = (pad << 8 * tail) | t;
    }
    u32 in[8];
    if (len < 8) {
        // At most one whole word, as most names: two words made, the rest
        // the pad, with no select for the others.
        u32 first = last, second = pad;
        if (words) {
            first = w[0];
            high |= first;
            second = last;
        }
        in[0] = first;
        in[1] = second;
#pragma clang loop unroll(full)
        for (unsigned k = 2; k < 8; k++)
            in[k] = pad;
    } else {
#pragma clang loop unroll(full)
        for (unsigned k = 0; k < 8; k++) {
            u32 v = pad;
            if (k < words) {
                v = w[k];
                high |= v;
            } else if (k == words) {
                v = last;
            }
            in[k] = v;
        }
    }
    if (!is_unsigned && (high & 0x80808080u))
        return false;
    half_md4_rounds(buf, in);
    return true;
}

extern "C" void hash_pack_signed(const char *msg, int len, u32 *buf, int num) { hash_pack(msg, len, buf, num, false); }
extern "C" void hash_pack_unsigned(const char *msg, int len, u32 *buf, int num) { hash_pack(msg, len, buf, num, true); }

extern "C" int ext3_name_hash(const char *name, int len, dir_hash_request *hinfo) {
    // The state stays in registers on the word-packed path: the transforms
    // that take its address work on copies.
    // An all-zero seed is none; the constants are made only then.
    u32 state[4];
    const u32 *seed = hinfo->seed;
    if (likely(seed)) {
        for (int k = 0; k < 4; k++)
            state[k] = seed[k];
    }
    if (unlikely(!seed || !(state[0] | state[1] | state[2] | state[3]))) {
        state[0] = 0x67452301;
        state[1] = 0xEFCDAB89;
        state[2] = 0x98BADCFE;
        state[3] = 0x10325476;
    }
    u32 in[8], hash, minor_hash = 0;
    int version = hinfo->hash_version;
    bool is_unsigned = version >= DX_HASH_LEGACY_UNSIGNED;
    // Half-MD4, the usual volume's, tested first.
    const bool md4 = version == DX_HASH_HALF_MD4 || version == DX_HASH_HALF_MD4_UNSIGNED;
    if (likely(md4 && len > 0 && len <= 32 && !((unsigned long)name & 3)) &&
        half_md4_words(name, len, state, is_unsigned)) {
        hash = state[1];
        minor_hash = state[2];
    } else switch (version) {
    case DX_HASH_LEGACY:
    case DX_HASH_LEGACY_UNSIGNED:
        hash = dx_hack_hash(name, len, is_unsigned);
        break;
    case DX_HASH_HALF_MD4:
    case DX_HASH_HALF_MD4_UNSIGNED: {
        u32 buf[4] = {state[0], state[1], state[2], state[3]};
        for (const char *p = name; len > 0; len -= 32, p += 32) {
            hash_pack(p, len, in, 8, is_unsigned);
            half_md4_transform(buf, in);
        }
        hash = buf[1];
        minor_hash = buf[2];
        break;
    }
    case DX_HASH_TEA:
    case DX_HASH_TEA_UNSIGNED: {
        u32 buf[4] = {state[0], state[1], state[2], state[3]};
        for (const char *p = name; len > 0; len -= 16, p += 16) {
            hash_pack(p, len, in, 4, is_unsigned);
            tea_transform(buf, in);
        }
        hash = buf[0];
        minor_hash = buf[1];
        break;
    }
    default:
        hinfo->hash = 0;
        return -1;
    }
    hash &= ~1u;
    if (hash == (EXT3_HTREE_EOF << 1))
        hash = (EXT3_HTREE_EOF - 1) << 1;
    hinfo->hash = hash;
    hinfo->minor_hash = minor_hash;
    return 0;
}
EXPORT_KSYM(ext3_name_hash);
