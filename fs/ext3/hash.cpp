// Directory name hashes: the legacy hash, half-MD4 and TEA, each with
// name bytes taken signed or unsigned.
#include <xumel/cryptohash.h>
#include <xumel/export.h>

#include "ext3_internal.h"
#include "hash_internal.h"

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

extern "C" void hash_pack_signed(const char *msg, int len, u32 *buf, int num) { hash_pack(msg, len, buf, num, false); }
extern "C" void hash_pack_unsigned(const char *msg, int len, u32 *buf, int num) { hash_pack(msg, len, buf, num, true); }

extern "C" int ext3_name_hash(const char *name, int len, dir_hash_request *hinfo) {
    if (likely(ext3_name_hash_fast(name, len, hinfo)))
        return 0;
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
    switch (version) {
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
    dx_hash_store(hinfo, hash, minor_hash);
    return 0;
}
EXPORT_KSYM(ext3_name_hash);
