// Bit arrays of any length: whole-map logic and shifts, population counts,
// aligned power-of-two regions, remapping of bit positions between maps, and
// the hexadecimal-word and range-list text forms read from and shown to users.
#include <asm/uaccess.h>
#include <xumel/bitmap.h>
#include <xumel/cmdline.h>
#include <xumel/ctype.h>
#include <xumel/errno.h>
#include <xumel/kernel.h>
#include <xumel/export.h>
#include "lib_internal.h"

// Word k of a map of bits bits, with the meaningless bits of the last word cleared.
static inline unsigned long map_word(const unsigned long *map, int k, int bits) {
    unsigned long w = map[k];
    if (k == BITS_TO_LONGS(bits) - 1)
        w &= BITMAP_LAST_WORD_MASK(bits);
    return w;
}

extern "C" int __bitmap_empty(const unsigned long *bitmap, int bits) {
    for (int k = 0; k < BITS_TO_LONGS(bits); k++)
        if (map_word(bitmap, k, bits))
            return 0;
    return 1;
}
EXPORT_KSYM(__bitmap_empty);

extern "C" int __bitmap_full(const unsigned long *bitmap, int bits) {
    int lim = BITS_TO_LONGS(bits);
    for (int k = 0; k < lim - 1; k++)
        if (~bitmap[k])
            return 0;
    if (lim && map_word(bitmap, lim - 1, bits) != BITMAP_LAST_WORD_MASK(bits))
        return 0;
    return 1;
}
EXPORT_KSYM(__bitmap_full);

extern "C" int __bitmap_equal(const unsigned long *bitmap1, const unsigned long *bitmap2,
                              int bits) {
    for (int k = 0; k < BITS_TO_LONGS(bits); k++)
        if (map_word(bitmap1, k, bits) != map_word(bitmap2, k, bits))
            return 0;
    return 1;
}
EXPORT_KSYM(__bitmap_equal);

extern "C" void __bitmap_complement(unsigned long *dst, const unsigned long *src, int bits) {
    int lim = BITS_TO_LONGS(bits);
    for (int k = 0; k < lim; k++)
        dst[k] = ~src[k];
    if (lim)
        dst[lim - 1] &= BITMAP_LAST_WORD_MASK(bits);
}
EXPORT_KSYM(__bitmap_complement);

// dst word k takes the bits of source words k + off and k + off + 1; reading
// upwards, so dst may be src.
extern "C" void __bitmap_shift_right(unsigned long *dst, const unsigned long *src, int shift,
                                     int bits) {
    int lim = BITS_TO_LONGS(bits);
    int off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;
    for (int k = 0; k < lim; k++) {
        int idx = k + off;
        unsigned long lower = idx < lim ? map_word(src, idx, bits) : 0;
        unsigned long upper = rem && idx + 1 < lim ? map_word(src, idx + 1, bits) : 0;
        dst[k] = rem ? lower >> rem | upper << (BITS_PER_LONG - rem) : lower;
    }
}
EXPORT_KSYM(__bitmap_shift_right);

// dst word k takes the bits of source words k - off and k - off - 1; written
// downwards, so dst may be src.
extern "C" void __bitmap_shift_left(unsigned long *dst, const unsigned long *src, int shift,
                                    int bits) {
    int lim = BITS_TO_LONGS(bits);
    int off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;
    for (int k = lim - 1; k >= 0; k--) {
        int idx = k - off;
        unsigned long upper = idx >= 0 ? src[idx] : 0;
        unsigned long lower = rem && idx >= 1 ? src[idx - 1] : 0;
        dst[k] = rem ? upper << rem | lower >> (BITS_PER_LONG - rem) : upper;
    }
    if (lim)
        dst[lim - 1] &= BITMAP_LAST_WORD_MASK(bits);
}
EXPORT_KSYM(__bitmap_shift_left);

extern "C" int __bitmap_and(unsigned long *dst, const unsigned long *bitmap1,
                            const unsigned long *bitmap2, int bits) {
    unsigned long result = 0;
    for (int k = 0; k < BITS_TO_LONGS(bits); k++) {
        dst[k] = bitmap1[k] & bitmap2[k];
        result |= map_word(dst, k, bits);
    }
    return result != 0;
}
EXPORT_KSYM(__bitmap_and);

extern "C" void __bitmap_or(unsigned long *dst, const unsigned long *bitmap1,
                            const unsigned long *bitmap2, int bits) {
    for (int k = 0; k < BITS_TO_LONGS(bits); k++)
        dst[k] = bitmap1[k] | bitmap2[k];
}
EXPORT_KSYM(__bitmap_or);

extern "C" void __bitmap_xor(unsigned long *dst, const unsigned long *bitmap1,
                             const unsigned long *bitmap2, int bits) {
    for (int k = 0; k < BITS_TO_LONGS(bits); k++)
        dst[k] = bitmap1[k] ^ bitmap2[k];
}
EXPORT_KSYM(__bitmap_xor);

extern "C" int __bitmap_andnot(unsigned long *dst, const unsigned long *bitmap1,
                               const unsigned long *bitmap2, int bits) {
    unsigned long result = 0;
    for (int k = 0; k < BITS_TO_LONGS(bits); k++) {
        dst[k] = bitmap1[k] & ~bitmap2[k];
        result |= map_word(dst, k, bits);
    }
    return result != 0;
}
EXPORT_KSYM(__bitmap_andnot);

extern "C" int __bitmap_intersects(const unsigned long *bitmap1, const unsigned long *bitmap2,
                                   int bits) {
    for (int k = 0; k < BITS_TO_LONGS(bits); k++)
        if (map_word(bitmap1, k, bits) & bitmap2[k])
            return 1;
    return 0;
}
EXPORT_KSYM(__bitmap_intersects);

extern "C" int __bitmap_subset(const unsigned long *bitmap1, const unsigned long *bitmap2,
                               int bits) {
    for (int k = 0; k < BITS_TO_LONGS(bits); k++)
        if (map_word(bitmap1, k, bits) & ~bitmap2[k])
            return 0;
    return 1;
}
EXPORT_KSYM(__bitmap_subset);

extern "C" int __bitmap_weight(const unsigned long *bitmap, int bits) {
    int w = 0;
    for (int k = 0; k < BITS_TO_LONGS(bits); k++)
        w += hweight32(map_word(bitmap, k, bits));
    return w;
}
EXPORT_KSYM(__bitmap_weight);

// A partial last word is copied too, by the bytes that hold its bits, so
// nothing past ceil(nbits / 8) bytes is written.
extern "C" void bitmap_copy_le(void *dst, const unsigned long *src, int nbits) {
    u8 *d = (u8 *)dst;
    int nbytes = (nbits + BITS_PER_BYTE - 1) / BITS_PER_BYTE;
    for (int i = 0; i < nbytes; i++)
        d[i] = (u8)(map_word(src, i / 4, nbits) >> (8 * (i % 4)));
}
EXPORT_KSYM(bitmap_copy_le);

enum reg_op { REG_OP_ISFREE, REG_OP_ALLOC, REG_OP_RELEASE };

// A region of order k spans ceil(2^k / 32) words; within each the mask is the
// low min(2^k, 32) bits shifted to the position's offset in its first word.
static int region_op(unsigned long *bitmap, int pos, int order, reg_op op) {
    int nbits_reg = 1 << order;
    int index = pos / BITS_PER_LONG;
    int nlongs = BITS_TO_LONGS(nbits_reg);
    int inword = min(nbits_reg, BITS_PER_LONG);
    unsigned long mask = inword == BITS_PER_LONG ? ~0UL : (1UL << inword) - 1;
    mask <<= pos % BITS_PER_LONG;

    for (int i = 0; i < nlongs; i++) {
        switch (op) {
        case REG_OP_ISFREE:
            if (bitmap[index + i] & mask)
                return 0;
            break;
        case REG_OP_ALLOC:
            bitmap[index + i] |= mask;
            break;
        case REG_OP_RELEASE:
            bitmap[index + i] &= ~mask;
            break;
        }
    }
    return 1;
}

extern "C" int bitmap_find_free_region(unsigned long *bitmap, int bits, int order) {
    int step = 1 << order;
    for (int pos = 0; pos <= bits - step; pos += step) {
        if (!region_op(bitmap, pos, order, REG_OP_ISFREE))
            continue;
        region_op(bitmap, pos, order, REG_OP_ALLOC);
        return pos;
    }
    return -ENOMEM;
}

extern "C" void bitmap_release_region(unsigned long *bitmap, int pos, int order) {
    region_op(bitmap, pos, order, REG_OP_RELEASE);
}
EXPORT_KSYM(bitmap_release_region);

extern "C" int bitmap_allocate_region(unsigned long *bitmap, int pos, int order) {
    if (!region_op(bitmap, pos, order, REG_OP_ISFREE))
        return -EBUSY;
    region_op(bitmap, pos, order, REG_OP_ALLOC);
    return 0;
}

// Ordinal of set bit pos: the number of set bits below it; -1 when pos is
// outside the map or clear.
static int pos_to_ord(const unsigned long *map, int pos, int bits) {
    if (pos < 0 || pos >= bits || !test_bit(pos, map))
        return -1;
    int ord = 0;
    for (int i = find_first_bit(map, bits); i < pos; i = find_next_bit(map, bits, i + 1))
        ord++;
    return ord;
}

// Position of the ord-th set bit (counting from 0); 0 when there is none.
static int ord_to_pos(const unsigned long *map, int ord, int bits) {
    if (ord < 0 || ord >= bits)
        return 0;
    int pos;
    for (pos = find_first_bit(map, bits); pos < bits && ord; pos = find_next_bit(map, bits, pos + 1))
        ord--;
    return pos < bits ? pos : 0;
}

extern "C" int bitmap_bitremap(int oldbit, const unsigned long *oldmap,
                               const unsigned long *newmap, int bits) {
    int w = bitmap_weight(newmap, bits);
    int n = pos_to_ord(oldmap, oldbit, bits);
    if (n < 0 || w == 0)
        return oldbit;
    return ord_to_pos(newmap, n % w, bits);
}
EXPORT_KSYM(bitmap_bitremap);

extern "C" void bitmap_remap(unsigned long *dst, const unsigned long *src,
                             const unsigned long *oldmap, const unsigned long *newmap, int bits) {
    if (dst == src)
        return;
    bitmap_zero(dst, bits);
    int w = bitmap_weight(newmap, bits);
    unsigned long b;
    for_each_set_bit(b, src, (unsigned long)bits) {
        int n = pos_to_ord(oldmap, (int)b, bits);
        if (n < 0 || w == 0)
            __set_bit((int)b, dst);
        else
            __set_bit(ord_to_pos(newmap, n % w, bits), dst);
    }
}
EXPORT_KSYM(bitmap_remap);

extern "C" void bitmap_onto(unsigned long *dst, const unsigned long *orig,
                            const unsigned long *relmap, int bits) {
    if (dst == orig)
        return;
    bitmap_zero(dst, bits);
    int m = 0;
    unsigned long n;
    for_each_set_bit(n, relmap, (unsigned long)bits) {
        if (test_bit(m, orig))
            __set_bit((int)n, dst);
        m++;
    }
}
EXPORT_KSYM(bitmap_onto);

// A fold onto no bits at all leaves dst empty.
extern "C" void bitmap_fold(unsigned long *dst, const unsigned long *orig, int sz, int bits) {
    if (dst == orig)
        return;
    bitmap_zero(dst, bits);
    if (sz <= 0)
        return;
    unsigned long b;
    for_each_set_bit(b, orig, (unsigned long)bits)
        __set_bit((int)(b % (unsigned long)sz), dst);
}
EXPORT_KSYM(bitmap_fold);

#define CHUNKSZ 32

// Most significant chunk first; the first has just the digits its bits need.
extern "C" int bitmap_scnprintf(char *buf, unsigned int buflen, const unsigned long *maskp,
                                int nmaskbits) {
    int len = 0;
    const char *sep = "";
    int chunksz = nmaskbits % CHUNKSZ ? nmaskbits % CHUNKSZ : CHUNKSZ;
    if (buflen)
        buf[0] = '\0';
    for (int i = BITS_TO_LONGS(nmaskbits) - 1; i >= 0; i--) {
        unsigned long chunkmask = chunksz == CHUNKSZ ? ~0UL : (1UL << chunksz) - 1;
        len += scnprintf(buf + len, buflen - len, "%s%0*lx", sep, (chunksz + 3) / 4,
                         maskp[i] & chunkmask);
        chunksz = CHUNKSZ;
        sep = ",";
    }
    return len;
}

static int list_emit(char *buf, unsigned int buflen, int rbot, int rtop, int len) {
    if (len > 0)
        len += scnprintf(buf + len, buflen - len, ",");
    if (rbot == rtop)
        len += scnprintf(buf + len, buflen - len, "%d", rbot);
    else
        len += scnprintf(buf + len, buflen - len, "%d-%d", rbot, rtop);
    return len;
}

extern "C" int bitmap_scnlistprintf(char *buf, unsigned int buflen, const unsigned long *maskp,
                                    int nmaskbits) {
    int len = 0;
    if (buflen == 0)
        return 0;
    buf[0] = '\0';
    unsigned long n = (unsigned long)nmaskbits;
    unsigned long rbot = find_first_bit(maskp, n), cur = rbot;
    while (cur < n) {
        unsigned long rtop = cur;
        cur = find_next_bit(maskp, n, cur + 1);
        if (cur >= n || cur > rtop + 1) {
            len = list_emit(buf, buflen, (int)rbot, (int)rtop, len);
            rbot = cur;
        }
    }
    return len;
}

// Chunks of up to 8 hexadecimal digits, most significant first, separated by
// ','. Blanks may surround a chunk but not split one.
extern "C" int __bitmap_parse(const char *buf, unsigned int buflen, int is_user,
                              unsigned long *maskp, int nmaskbits) {
    int c = 0, old_c, totaldigits = 0, nchunks = 0, nbits = 0;
    bitmap_zero(maskp, nmaskbits);
    do {
        u32 chunk = 0;
        int ndigits = 0;
        while (buflen) {
            old_c = c;
            if (is_user) {
                unsigned char ch;
                if (get_user(ch, (const unsigned char *)buf++))
                    return -EFAULT;
                c = ch;
            } else {
                c = (unsigned char)*buf++;
            }
            buflen--;
            if (isspace(c))
                continue;
            if (totaldigits && c && isspace(old_c))
                return -EINVAL;
            if (c == '\0' || c == ',')
                break;
            if (!isxdigit(c))
                return -EINVAL;
            // The digit would push bits out of the top of the chunk.
            if (chunk & ~((1UL << (CHUNKSZ - 4)) - 1))
                return -EOVERFLOW;
            chunk = chunk << 4 | (isdigit(c) ? c - '0' : tolower(c) - 'a' + 10);
            ndigits++;
            totaldigits++;
        }
        if (ndigits == 0)
            return -EINVAL;
        if (nchunks == 0 && chunk == 0)
            continue;
        __bitmap_shift_left(maskp, maskp, CHUNKSZ, nmaskbits);
        if (nmaskbits > 0)
            *maskp |= chunk;
        nchunks++;
        nbits += nchunks == 1 ? fls(chunk) : CHUNKSZ;
        if (nbits > nmaskbits)
            return -EOVERFLOW;
    } while (buflen && c == ',');
    return 0;
}
EXPORT_KSYM(__bitmap_parse);

extern "C" int bitmap_parse_user(const char *ubuf, unsigned int ulen, unsigned long *maskp,
                                 int nmaskbits) {
    if (!access_ok(ubuf, ulen))
        return -EFAULT;
    return __bitmap_parse(ubuf, ulen, 1, maskp, nmaskbits);
}
EXPORT_KSYM(bitmap_parse_user);

// A decimal number at *bp; one too large for any map reads as the largest
// value, so that it fails the range checks below.
static bool list_number(const char **bp, unsigned long long *val) {
    if (!isdigit(**bp))
        return false;
    unsigned int rv = _parse_integer(*bp, 10, val);
    if (rv & KSTRTOX_OVERFLOW)
        *val = ULLONG_MAX;
    *bp += rv & ~KSTRTOX_OVERFLOW;
    return true;
}

extern "C" int bitmap_parselist(const char *bp, unsigned long *maskp, int nmaskbits) {
    bitmap_zero(maskp, nmaskbits);
    do {
        unsigned long long a, b;
        if (!list_number(&bp, &a))
            return -EINVAL;
        b = a;
        if (*bp == '-') {
            bp++;
            if (!list_number(&bp, &b))
                return -EINVAL;
        }
        if (a > b)
            return -EINVAL;
        if (b >= (unsigned long long)nmaskbits)
            return -ERANGE;
        for (int i = (int)a; i <= (int)b; i++)
            __set_bit(i, maskp);
        if (*bp == ',')
            bp++;
    } while (*bp != '\0' && *bp != '\n');
    return 0;
}
EXPORT_KSYM(bitmap_parselist);
