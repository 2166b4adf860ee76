// Binary-coded decimal bytes, as real-time clocks keep their fields.
#include <xumel/bcd.h>

extern "C" unsigned int bcd2bin(unsigned char val) { return (val >> 4) * 10 + (val & 15); }

extern "C" unsigned char bin2bcd(unsigned int val) {
    return (unsigned char)(((val / 10) << 4) + val % 10);
}
