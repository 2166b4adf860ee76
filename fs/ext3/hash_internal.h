// The directory hash's common case in line: half-MD4 of a short aligned
// name with the volume's seed, which the index walks and the leaf split
// take without a call.
#pragma once

#include <xumel/cryptohash.h>
#include <xumel/ext3_fs_dx.h>

// Half-MD4 of a name of 1 to 32 bytes at a word-aligned address, packed a
// word at a time into words the in-line transform keeps in registers: a
// big-endian word holds its four bytes as hash_pack shifts them in, and a
// byte below 0x80 is the same taken signed or unsigned. The last word's
// bytes past the name, in the same aligned word, are shifted out. false,
// buf untouched: a signed byte above 0x7F, for hash_pack.
typedef u32 __attribute__((may_alias)) name_word;
static __always_inline bool half_md4_words(const char *msg, int len, u32 buf[4], bool is_unsigned) {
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

// The hash and minor hash stored, the hash's low bit cleared and the end
// of the hash range kept for none.
static __always_inline void dx_hash_store(dir_hash_request *hinfo, u32 hash, u32 minor_hash) {
    hash &= ~1u;
    if (hash == (EXT3_HTREE_EOF << 1))
        hash = (EXT3_HTREE_EOF - 1) << 1;
    hinfo->hash = hash;
    hinfo->minor_hash = minor_hash;
}

// ext3_name_hash for a half-MD4 volume with a seed and a name of 1 to 32
// bytes at a word-aligned address that packs a word at a time: true with
// the hashes stored; false, nothing stored, for ext3_name_hash.
static __always_inline bool ext3_name_hash_fast(const char *name, int len, dir_hash_request *hinfo) {
    const u32 *seed = hinfo->seed;
    const int version = hinfo->hash_version;
    if (unlikely(!seed || (version != DX_HASH_HALF_MD4 && version != DX_HASH_HALF_MD4_UNSIGNED) || len <= 0 ||
                 len > 32 || ((unsigned long)name & 3)))
        return false;
    // The state stays in registers.
    u32 state[4] = {seed[0], seed[1], seed[2], seed[3]};
    if (unlikely(!(state[0] | state[1] | state[2] | state[3])) ||
        !half_md4_words(name, len, state, version == DX_HASH_HALF_MD4_UNSIGNED))
        return false;
    dx_hash_store(hinfo, state[1], state[2]);
    return true;
}

// ext3_name_hash with its common case in line.
static __always_inline void ext3_name_hash_in_line(const char *name, int len, dir_hash_request *hinfo) {
    if (unlikely(!ext3_name_hash_fast(name, len, hinfo)))
        ext3_name_hash(name, len, hinfo);
}
