// Searches of bit arrays for the next set or clear bit, in the native word
// order and in the little-endian order of on-disk maps, and for the last set bit.
#include <xumel/bitops.h>
#include <xumel/export.h>

// Word i of the map as a word whose set bits are the ones searched for:
// inverted for a clear-bit search, byte-swapped for a little-endian map.
static inline unsigned long search_word(const unsigned long *addr, unsigned long i,
                                        unsigned long invert, bool le) {
    unsigned long w = addr[i];
    if (le)
        w = __builtin_bswap32(w);
    return w ^ invert;
}

// The partial first word has the bits below the offset masked away, the
// partial last word the bits at or above size.
static unsigned long search(const unsigned long *addr, unsigned long size, unsigned long offset,
                            unsigned long invert, bool le) {
    if (offset >= size)
        return size;
    unsigned long i = BIT_WORD(offset);
    unsigned long last = BIT_WORD(size - 1);
    unsigned long w = search_word(addr, i, invert, le) & (~0UL << (offset % BITS_PER_LONG));
    for (;;) {
        if (i == last && size % BITS_PER_LONG)
            w &= ~0UL >> (BITS_PER_LONG - size % BITS_PER_LONG);
        if (w)
            return i * BITS_PER_LONG + __ffs(w);
        if (i == last)
            return size;
        w = search_word(addr, ++i, invert, le);
    }
}

extern "C" unsigned long find_next_bit(const unsigned long *addr, unsigned long size,
                                       unsigned long offset) {
    return search(addr, size, offset, 0, false);
}

extern "C" unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size,
                                            unsigned long offset) {
    return search(addr, size, offset, ~0UL, false);
}

extern "C" unsigned long generic_find_next_le_bit(const unsigned long *addr, unsigned long size,
                                                  unsigned long offset) {
    return search(addr, size, offset, 0, true);
}
EXPORT_KSYM(generic_find_next_le_bit);

extern "C" unsigned long generic_find_next_zero_le_bit(const unsigned long *addr,
                                                       unsigned long size, unsigned long offset) {
    return search(addr, size, offset, ~0UL, true);
}

extern "C" unsigned long find_last_bit(const unsigned long *addr, unsigned long size) {
    if (!size)
        return size;
    unsigned long i = BIT_WORD(size - 1);
    unsigned long w = addr[i];
    if (size % BITS_PER_LONG)
        w &= ~0UL >> (BITS_PER_LONG - size % BITS_PER_LONG);
    for (;;) {
        if (w)
            return i * BITS_PER_LONG + __fls(w);
        if (!i)
            return size;
        w = addr[--i];
    }
}
EXPORT_KSYM(find_last_bit);
