// The access order of the device-memory block helpers (io.cpp): which bytes
// go as single bytes and which as 32-bit words. A mover does the accesses.
#pragma once

#include <xumel/types.h>

// Bytes while either address is unaligned, words while more than four bytes
// remain, so the last one to four bytes always go bytewise.
template <typename Mover>
static inline void io_copy_split(unsigned long dst, unsigned long src, unsigned long n, Mover &m) {
    for (; n && ((dst | src) & 3); n--)
        m.byte(dst++, src++);
    for (; n > 4; n -= 4, dst += 4, src += 4)
        m.word(dst, src);
    for (; n; n--)
        m.byte(dst++, src++);
}

// Bytes up to alignment, words while at least four bytes remain, then bytes.
template <typename Mover>
static inline void io_set_split(unsigned long dst, unsigned long n, Mover &m) {
    for (; n && (dst & 3); n--)
        m.byte(dst++);
    for (; n >= 4; n -= 4, dst += 4)
        m.word(dst);
    for (; n; n--)
        m.byte(dst++);
}
