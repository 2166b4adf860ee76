// Binary-coded decimal conversion of one byte (lib/bcd.cpp).
#pragma once

extern "C" {
unsigned int bcd2bin(unsigned char val);
// Meaningful for 0-99; the result is cut to 8 bits.
unsigned char bin2bcd(unsigned int val);
}
