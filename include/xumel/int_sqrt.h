// Integer square root (lib/int_sqrt.cpp).
#pragma once

extern "C" {
// Floor of the square root of x.
unsigned long int_sqrt(unsigned long x);
}
