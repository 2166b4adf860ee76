// The test image's datagram family (xtdgram_family.cpp).
#pragma once

#define XTDGRAM_FAMILY 36
// The family word, two bytes of padding, then the 32-bit port.
#define XTDGRAM_ADDR_LEN 8
