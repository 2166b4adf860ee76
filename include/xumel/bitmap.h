// Bit arrays of any length in 32-bit words (lib/bitmap.cpp): whole-map
// logic, shifts, counts, aligned regions, remapping of positions, and the
// text forms (hexadecimal words and lists of ranges).
//
// Bit i is bit i % 32 of word i / 32. The bits at or above the map's size in
// its last word mean nothing: every operation masks them off when reading;
// whole-word writes may change them.
#pragma once

#include <xumel/bitops.h>
#include <xumel/string.h>
#include <xumel/types.h>

#define DECLARE_BITMAP(name, bits) unsigned long name[BITS_TO_LONGS(bits)]

// The meaningful bits of a map's last word.
#define BITMAP_LAST_WORD_MASK(nbits)                                               \
    (((nbits) % BITS_PER_LONG) ? (1UL << ((nbits) % BITS_PER_LONG)) - 1 : ~0UL)

extern "C" {
int __bitmap_empty(const unsigned long *bitmap, int bits);
int __bitmap_full(const unsigned long *bitmap, int bits);
int __bitmap_equal(const unsigned long *bitmap1, const unsigned long *bitmap2, int bits);
void __bitmap_complement(unsigned long *dst, const unsigned long *src, int bits);
void __bitmap_shift_right(unsigned long *dst, const unsigned long *src, int shift, int bits);
void __bitmap_shift_left(unsigned long *dst, const unsigned long *src, int shift, int bits);
int __bitmap_and(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2,
                 int bits);
void __bitmap_or(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2,
                 int bits);
void __bitmap_xor(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2,
                  int bits);
int __bitmap_andnot(unsigned long *dst, const unsigned long *bitmap1,
                    const unsigned long *bitmap2, int bits);
int __bitmap_intersects(const unsigned long *bitmap1, const unsigned long *bitmap2, int bits);
int __bitmap_subset(const unsigned long *bitmap1, const unsigned long *bitmap2, int bits);
int __bitmap_weight(const unsigned long *bitmap, int bits);

// Little-endian copy for on-disk maps: dst receives the bits in byte order,
// ceil(nbits / 8) bytes.
void bitmap_copy_le(void *dst, const unsigned long *src, int nbits);

// Aligned regions of 2^order bits. find_free_region returns the position it
// claimed or -ENOMEM; allocate_region returns 0 or -EBUSY.
int bitmap_find_free_region(unsigned long *bitmap, int bits, int order);
void bitmap_release_region(unsigned long *bitmap, int pos, int order);
int bitmap_allocate_region(unsigned long *bitmap, int pos, int order);

// Remapping of positions: the n-th set bit of oldmap goes to the
// (n mod weight(newmap))-th set bit of newmap.
int bitmap_bitremap(int oldbit, const unsigned long *oldmap, const unsigned long *newmap,
                    int bits);
void bitmap_remap(unsigned long *dst, const unsigned long *src, const unsigned long *oldmap,
                  const unsigned long *newmap, int bits);
void bitmap_onto(unsigned long *dst, const unsigned long *orig, const unsigned long *relmap,
                 int bits);
void bitmap_fold(unsigned long *dst, const unsigned long *orig, int sz, int bits);

// Text forms. The print routines are bounded by the buffer and return the
// characters written (the terminating NUL not counted).
int bitmap_scnprintf(char *buf, unsigned int buflen, const unsigned long *maskp, int nmaskbits);
int bitmap_scnlistprintf(char *buf, unsigned int buflen, const unsigned long *maskp,
                         int nmaskbits);
int __bitmap_parse(const char *buf, unsigned int buflen, int is_user, unsigned long *maskp,
                   int nmaskbits);
int bitmap_parse_user(const char *ubuf, unsigned int ulen, unsigned long *maskp, int nmaskbits);
int bitmap_parselist(const char *buf, unsigned long *maskp, int nmaskbits);
}

static inline void bitmap_zero(unsigned long *dst, int nbits) {
    memset(dst, 0, BITS_TO_LONGS(nbits) * sizeof(unsigned long));
}
static inline void bitmap_fill(unsigned long *dst, int nbits) {
    int nlongs = BITS_TO_LONGS(nbits);
    memset(dst, 0xff, nlongs * sizeof(unsigned long));
    if (nlongs)
        dst[nlongs - 1] = BITMAP_LAST_WORD_MASK(nbits);
}
static inline void bitmap_copy(unsigned long *dst, const unsigned long *src, int nbits) {
    memcpy(dst, src, BITS_TO_LONGS(nbits) * sizeof(unsigned long));
}
static inline int bitmap_and(unsigned long *dst, const unsigned long *a, const unsigned long *b,
                             int nbits) {
    return __bitmap_and(dst, a, b, nbits);
}
static inline void bitmap_or(unsigned long *dst, const unsigned long *a, const unsigned long *b,
                             int nbits) {
    __bitmap_or(dst, a, b, nbits);
}
static inline void bitmap_xor(unsigned long *dst, const unsigned long *a, const unsigned long *b,
                              int nbits) {
    __bitmap_xor(dst, a, b, nbits);
}
static inline int bitmap_andnot(unsigned long *dst, const unsigned long *a,
                                const unsigned long *b, int nbits) {
    return __bitmap_andnot(dst, a, b, nbits);
}
static inline void bitmap_complement(unsigned long *dst, const unsigned long *src, int nbits) {
    __bitmap_complement(dst, src, nbits);
}
static inline int bitmap_equal(const unsigned long *a, const unsigned long *b, int nbits) {
    return __bitmap_equal(a, b, nbits);
}
static inline int bitmap_intersects(const unsigned long *a, const unsigned long *b, int nbits) {
    return __bitmap_intersects(a, b, nbits);
}
static inline int bitmap_subset(const unsigned long *a, const unsigned long *b, int nbits) {
    return __bitmap_subset(a, b, nbits);
}
static inline int bitmap_empty(const unsigned long *src, int nbits) {
    return __bitmap_empty(src, nbits);
}
static inline int bitmap_full(const unsigned long *src, int nbits) {
    return __bitmap_full(src, nbits);
}
static inline int bitmap_weight(const unsigned long *src, int nbits) {
    return __bitmap_weight(src, nbits);
}
static inline void bitmap_shift_right(unsigned long *dst, const unsigned long *src, int n,
                                      int nbits) {
    __bitmap_shift_right(dst, src, n, nbits);
}
static inline void bitmap_shift_left(unsigned long *dst, const unsigned long *src, int n,
                                     int nbits) {
    __bitmap_shift_left(dst, src, n, nbits);
}
// A hexadecimal map from kernel text.
static inline int bitmap_parse(const char *buf, unsigned int buflen, unsigned long *maskp,
                               int nmaskbits) {
    return __bitmap_parse(buf, buflen, 0, maskp, nmaskbits);
}
