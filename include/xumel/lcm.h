// Least common multiple (lib/lcm.cpp).
#pragma once

extern "C" {
// lcm of two non-zero values; with a zero argument the other one (0 for two).
unsigned long lcm(unsigned long a, unsigned long b);
}
