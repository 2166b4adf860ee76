// Character classes: ASCII, with the Latin-1 letters, spaces and signs in the
// upper half (lib/ctype.cpp holds the table).
#pragma once

#include <xumel/types.h>

#define _U 0x01  // upper
#define _L 0x02  // lower
#define _D 0x04  // digit
#define _C 0x08  // control
#define _P 0x10  // punctuation
#define _S 0x20  // white space
#define _X 0x40  // hex digit
#define _SP 0x80 // hard space

extern "C" const unsigned char _ctype[256];

static inline unsigned char __ismask(int c) { return _ctype[(unsigned char)c]; }
static inline bool isalnum(int c) { return __ismask(c) & (_U | _L | _D); }
static inline bool isalpha(int c) { return __ismask(c) & (_U | _L); }
static inline bool iscntrl(int c) { return __ismask(c) & _C; }
static inline bool isdigit(int c) { return (unsigned)(c - '0') < 10; }
static inline bool isgraph(int c) { return __ismask(c) & (_P | _U | _L | _D); }
static inline bool islower(int c) { return __ismask(c) & _L; }
static inline bool isprint(int c) { return __ismask(c) & (_P | _U | _L | _D | _SP); }
static inline bool ispunct(int c) { return __ismask(c) & _P; }
static inline bool isspace(int c) { return __ismask(c) & _S; }
static inline bool isupper(int c) { return __ismask(c) & _U; }
static inline bool isxdigit(int c) { return __ismask(c) & (_D | _X); }
static inline bool isascii(int c) { return (unsigned)c <= 0x7f; }
static inline int tolower(int c) { return isupper(c) ? c - 'A' + 'a' : c; }
// Sharp s and y with diaeresis have no upper-case letter in Latin-1.
static inline int toupper(int c) {
    unsigned char u = (unsigned char)c;
    return islower(c) && u != 0xdf && u != 0xff ? c - 'a' + 'A' : c;
}
